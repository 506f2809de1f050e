/*
 * Stores the options and a reference to the robot, which must outlive this object; incoming bytes
 * change nothing.
 */
#include "radio_model.h"

namespace sim {
RadioModel::RadioModel(RadioOptions opt, RobotModel &robot) : opt_(opt), robot_(robot) {}
void RadioModel::uart_started(std::uint32_t) {}
void RadioModel::rx(std::uint8_t) {}
void RadioModel::control_line(bool) {}
bool RadioModel::in_reset() const { return false; }
bool RadioModel::ready() const { return false; }
}  // namespace sim
