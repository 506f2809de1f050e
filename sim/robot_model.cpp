/*
 * Holds the robot's options and a flash image that starts erased, as 0xFF bytes, and answers on a
 * channel only while switched on and tuned to it.
 */
#include "robot_model.h"

namespace sim {
RobotModel::RobotModel(RobotOptions opt) : opt_(opt), flash_(kFlashSize, 0xFF) {}
bool RobotModel::answers_on(std::uint8_t channel) const { return opt_.on && channel == opt_.channel; }
std::optional<RegReply> RobotModel::handle(const RegFrame &, hostport::Time) { return std::nullopt; }
void RobotModel::set_on(bool on) { opt_.on = on; }
std::uint8_t RobotModel::mode(hostport::Time) const { return 0; }
bool RobotModel::valid_program() const { return false; }
std::optional<std::uint8_t> RobotModel::last_write(int reg) const {
  // at() throws std::out_of_range for a register outside 0..26.
  if (writes_.at(reg).empty()) return std::nullopt;
  return writes_.at(reg).back().value;
}
std::string RobotModel::flash_sha256() const { return ""; }
std::string RobotModel::state_json(hostport::Time) const { return "{}"; }
}  // namespace sim
