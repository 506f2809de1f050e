// The radio module on the far end of SD2: control line, synchronisation,
// channel registers, and the air link to the robot.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hostport.h"
#include "robot_model.h"

namespace sim {

struct RadioOptions {
  bool present = true;
  std::uint32_t seed = 1;
  double loss = 0.0;     // probability that an air byte is lost
  double corrupt = 0.0;  // probability that an air byte is corrupted
  int fail_first_syncs = 0;
  hostport::Time air_latency = 2 * hostport::kMs;  // per exchange over the air
  hostport::Time air_timeout = 450 * hostport::kMs;  // NAK when the robot stays silent this long
  hostport::Time probe_timeout = 10 * hostport::kMs; // register 993: NAK when nobody answers
};

struct WireByte {
  hostport::Time t;
  bool to_mcu;  // false: MCU to module
  std::uint8_t byte;
};

class RadioModel {
 public:
  RadioModel(RadioOptions opt, RobotModel &robot);

  void uart_started(std::uint32_t baud);
  void rx(std::uint8_t byte);           // a byte from the MCU, complete now
  void control_line(bool level);        // port A pin 4

  bool present() const { return opt_.present; }
  bool in_reset() const;
  bool ready() const;
  bool synchronised() const { return synchronised_; }
  std::uint8_t channel() const { return channel_; }
  // Malformed or interleaved frames seen, each described with its time.
  const std::vector<std::string> &faults() const { return faults_; }
  const std::vector<WireByte> &trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }

 private:
  RadioOptions opt_;
  RobotModel &robot_;
  bool synchronised_ = false;
  std::uint8_t channel_ = 0;
  std::vector<std::string> faults_;
  std::vector<WireByte> trace_;
};

}  // namespace sim
