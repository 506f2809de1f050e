// The radio module on the far end of SD2: control line, synchronisation,
// channel registers, and the air link to the robot.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <span>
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
  // false: nothing drives the module's reset input (a far end served on a
  // pseudo-terminal, say). It then counts as reset and ready from power-on and
  // ignores the control line; it still serves frames only once synchronised.
  bool reset_wired = true;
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
  static constexpr std::uint32_t kBaud = 57600;
  static constexpr std::uint16_t kChannelSelectReg = 961;
  static constexpr std::uint16_t kChannelAnswerReg = 993;
  static constexpr std::uint8_t kAck = 0x06;
  static constexpr std::uint8_t kNak = 0x15;
  static constexpr hostport::Time kReadyDelay = 1000 * hostport::kMs;  // after the control line rises
  static constexpr hostport::Time kFrameGap = 20 * hostport::kMs;      // longer silence cuts a frame
  static constexpr std::size_t kTraceLimit = 1'000'000;

  RadioModel(RadioOptions opt, RobotModel &robot);

  void uart_started(std::uint32_t baud);
  void uart_framing(const hostport::UartFraming &framing);
  void rx(std::uint8_t byte);           // a byte from the MCU, complete now
  void control_line(bool level);        // port A pin 4
  // Told of every byte the module sends towards the MCU, as it ends (traces).
  std::function<void(std::uint8_t)> on_send;

  bool present() const { return opt_.present; }
  bool in_reset() const;
  bool ready() const;
  bool reset_seen() const { return ready_at_ != kNever; }  // a reset pulse has ended
  bool synchronised() const { return synchronised_; }
  std::uint8_t channel() const { return channel_; }
  // The framing the MCU's UART was last started with; the module runs at 8N1.
  const hostport::UartFraming &framing() const { return framing_; }
  static hostport::UartFraming expected_framing() { return {kBaud, 8, 'N', 2, false}; }
  struct LineEdge {
    hostport::Time t;
    bool level;
  };
  // Every change of the control line, in order.
  const std::vector<LineEdge> &control_edges() const { return edges_; }
  // Malformed or interleaved frames seen, each described with its time.
  const std::vector<std::string> &faults() const { return faults_; }
  const std::vector<WireByte> &trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  // Bytes sent by the MCU / to the MCU in the trace, in order.
  std::vector<std::uint8_t> sent() const;
  std::vector<std::uint8_t> received() const;

  // Test hooks. The next synchronisations answer these bytes (nullopt: no
  // answer) before the normal behaviour resumes.
  void script_sync_answers(std::vector<std::optional<std::uint8_t>> answers);
  // The next reads of register 993 answer these channels (nullopt: NAK).
  void script_channel_answers(std::vector<std::optional<std::uint8_t>> answers);
  // The next exchange gets exactly these bytes back (after the air latency),
  // whatever it asked for; for garbage, short and overlong replies.
  void script_raw_reply(std::vector<std::uint8_t> bytes);
  // The next `n` requests over the air whose bytes satisfy `which` are lost
  // there, as seeded loss would lose them.
  void lose_requests(std::function<bool(std::span<const std::uint8_t>)> which, int n = 1);

 private:
  enum class Parse { Idle, Preamble, Frame };

  void fault(const std::string &what);
  void begin_frame(std::uint8_t b);
  void frame_complete();
  void answer_sync();
  void reply(std::vector<std::uint8_t> bytes, hostport::Time delay, bool over_air);
  void relay_held(std::uint64_t ticket, hostport::Time delay, hostport::Time asked);
  std::optional<std::uint8_t> air(std::uint8_t b);
  std::optional<std::uint8_t> as_heard_at_8n1(std::uint8_t b);
  double draw();
  void record(bool to_mcu, std::uint8_t b);

  RadioOptions opt_;
  RobotModel &robot_;
  std::mt19937 rng_;
  bool synchronised_ = false;
  std::uint8_t channel_ = 0;
  bool line_high_ = true;
  static constexpr hostport::Time kNever = ~hostport::Time{0};
  hostport::Time ready_at_ = kNever;  // serves nothing until it has been reset
  std::uint32_t baud_ = 0;
  hostport::UartFraming framing_{0, 8, 'N', 2, false};
  std::vector<LineEdge> edges_;
  std::uint32_t generation_ = 0;  // bumped by a reset: pending answers are dropped
  int syncs_answered_ = 0;

  Parse parse_ = Parse::Idle;
  hostport::Time last_rx_ = 0;
  int ff_run_ = 0;
  std::vector<std::uint8_t> frame_;
  std::size_t frame_len_ = 0;
  hostport::Time busy_until_ = 0;  // an answer is pending or on the wire until then
  hostport::Time tx_free_at_ = 0;

  std::deque<std::optional<std::uint8_t>> sync_script_;
  std::deque<std::optional<std::uint8_t>> channel_script_;
  std::optional<std::vector<std::uint8_t>> raw_reply_;
  std::function<bool(std::span<const std::uint8_t>)> lose_which_;
  int lose_left_ = 0;

  std::vector<std::string> faults_;
  std::vector<WireByte> trace_;
};

}  // namespace sim
