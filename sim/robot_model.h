// The Kelvora robot at the far end of the radio link: registers, modes, the
// bootloader and the LPC2129 flash it programs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostport.h"

namespace sim {

struct RobotOptions {
  bool on = true;
  std::uint8_t channel = 108;
  std::uint8_t version = 2;
  std::uint8_t elements = 9;
  hostport::Time init_time = 300 * hostport::kMs;
  hostport::Time stop_time = 400 * hostport::kMs;
  hostport::Time erase_time = 400 * hostport::kMs;
  hostport::Time reply_time = 0;  // processing time of an ordinary register access
};

// A register access as it travels over the air (the MCU's request frame).
struct RegFrame {
  std::uint8_t op = 0;     // 0..7
  std::uint16_t addr = 0;  // 10 bits
  std::vector<std::uint8_t> data;
};

// The robot's answer: the bytes the MCU receives (acknowledgement, then data
// for reads) and how long after the request they are ready.
struct RegReply {
  std::vector<std::uint8_t> bytes;
  hostport::Time delay = 0;
};

struct RegWrite {
  hostport::Time t;
  std::uint8_t value;
};

class RobotModel {
 public:
  static constexpr std::size_t kFlashSize = 253952;

  explicit RobotModel(RobotOptions opt = {});

  // Whether a robot answers on this channel right now (it is on and tuned there).
  bool answers_on(std::uint8_t channel) const;
  // Handles a frame heard at virtual time `now`; nullopt when it stays silent.
  std::optional<RegReply> handle(const RegFrame &f, hostport::Time now);

  void set_on(bool on);
  bool on() const { return opt_.on; }
  std::uint8_t channel() const { return opt_.channel; }
  std::uint8_t version() const { return opt_.version; }
  std::uint8_t mode(hostport::Time now) const;
  bool in_bootloader() const { return in_bootloader_; }
  bool valid_program() const;
  const std::vector<std::uint8_t> &flash() const { return flash_; }
  // Last value written to register r (1..6), and every write with its time.
  std::optional<std::uint8_t> last_write(int reg) const;
  const std::vector<RegWrite> &writes(int reg) const { return writes_.at(reg); }
  std::uint32_t write_count(int reg) const { return static_cast<std::uint32_t>(writes_.at(reg).size()); }
  // Bytes staged for flashing so far in the bootloader's current RAM write, of the expected total.
  std::uint32_t flashing_done() const { return flashing_done_; }
  std::uint32_t flashing_total() const { return flashing_total_; }
  std::string flash_sha256() const;
  std::string state_json(hostport::Time now) const;

 private:
  RobotOptions opt_;
  bool in_bootloader_ = false;
  std::vector<std::uint8_t> flash_;
  std::array<std::vector<RegWrite>, 27> writes_{};
  std::uint32_t flashing_done_ = 0;
  std::uint32_t flashing_total_ = 0;
};

}  // namespace sim
