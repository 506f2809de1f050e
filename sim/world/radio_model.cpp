/*
 * Plays the radio module on the MCU's UART, from the bytes the firmware sends to the answers it
 * gets back. Incoming bytes are checked for baud rate, framing and readiness, then gathered by a
 * small state machine into a sync preamble or a register frame. A finished frame is answered by
 * the module itself or passed over a lossy simulated air link to the robot model, and answers go
 * back as timed events. A sync must succeed before frames are accepted, and a reset undoes it.
 * Each scheduled event carries the generation it was made in, so a reset silences answers still
 * under way.
 */
#include "radio_model.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using hostport::Time;

namespace {
constexpr std::uint8_t kPreambleByte = 0xFF;
constexpr std::uint8_t kSyncByte = 0xAA;
constexpr int kPreambleLength = 24;
constexpr std::size_t kFaultLimit = 1000;

// Request bytes after the two header bytes, by operation (7: the length byte;
// its data follow).
constexpr std::size_t kRequestData[8] = {0, 0, 0, 0, 1, 2, 4, 1};
}  // namespace

// Without a wired reset line control_line ignores every level, so no rising edge could set
// ready_at_; it is set to 0 here instead.
RadioModel::RadioModel(RadioOptions opt, RobotModel &robot) : opt_(opt), robot_(robot), rng_(opt.seed) {
  if (!opt_.reset_wired) ready_at_ = 0;
}

void RadioModel::uart_started(std::uint32_t baud) { baud_ = baud; }

void RadioModel::uart_framing(const hostport::UartFraming &framing) { framing_ = framing; }

// What the module's 8N1 receiver makes of a character sent with the MCU's
// framing: the first eight bits after the start bit are its data, the ninth
// must be a stop bit (high), else the character is lost to a framing error.
std::optional<std::uint8_t> RadioModel::as_heard_at_8n1(std::uint8_t b) {
  const int n = framing_.data_bits;
  std::uint32_t data = n >= 8 ? b : b & ((1u << n) - 1);  // a ninth data bit is 0
  std::uint32_t line = data;
  int bits = n;
  if (framing_.parity != 'N') {
    const bool odd_ones = __builtin_popcount(data) & 1;
    line |= static_cast<std::uint32_t>(framing_.parity == 'E' ? odd_ones : !odd_ones) << bits;
    ++bits;
  }
  line |= ~0u << bits;  // stop bits, then the idle line
  if (!(line & 0x100)) return std::nullopt;
  return static_cast<std::uint8_t>(line);
}

bool RadioModel::in_reset() const { return !line_high_; }

bool RadioModel::ready() const { return opt_.present && line_high_ && hostport::now() >= ready_at_; }

void RadioModel::control_line(bool level) {
  // A repeated level is no edge: it must not restart the ready delay or be recorded.
  if (!opt_.present || !opt_.reset_wired || level == line_high_) return;
  line_high_ = level;
  edges_.push_back({hostport::now(), level});
  if (level) {
    ready_at_ = hostport::now() + kReadyDelay;
    return;
  }
  // Reset: the module forgets the link and the channel and drops what it was answering.
  synchronised_ = false;
  channel_ = 0;
  // Posted events are not withdrawn; they compare this number with the one they captured and do
  // nothing when it has moved on.
  ++generation_;
  parse_ = Parse::Idle;
  frame_.clear();
  // The cancelled answers no longer occupy the line, so the first reply after the reset must not
  // queue behind them.
  busy_until_ = 0;
  tx_free_at_ = 0;
}

void RadioModel::script_sync_answers(std::vector<std::optional<std::uint8_t>> answers) {
  sync_script_.assign(answers.begin(), answers.end());
}

void RadioModel::script_channel_answers(std::vector<std::optional<std::uint8_t>> answers) {
  channel_script_.assign(answers.begin(), answers.end());
}

void RadioModel::script_raw_reply(std::vector<std::uint8_t> bytes) { raw_reply_ = std::move(bytes); }

// Only requests that `which` accepts count towards `n`; it is given the whole frame, header bytes
// included, and is not called once the count is used up.
void RadioModel::lose_requests(std::function<bool(std::span<const std::uint8_t>)> which, int n) {
  lose_which_ = std::move(which);
  lose_left_ = n;
}

std::vector<std::uint8_t> RadioModel::sent() const {
  std::vector<std::uint8_t> out;
  for (const auto &w : trace_)
    if (!w.to_mcu) out.push_back(w.byte);
  return out;
}

std::vector<std::uint8_t> RadioModel::received() const {
  std::vector<std::uint8_t> out;
  for (const auto &w : trace_)
    if (w.to_mcu) out.push_back(w.byte);
  return out;
}

void RadioModel::record(bool to_mcu, std::uint8_t b) {
  // Dropping the older half at once keeps the costly shift rare; sent() and received() then cover
  // only what remains.
  if (trace_.size() >= kTraceLimit) trace_.erase(trace_.begin(), trace_.begin() + kTraceLimit / 2);
  trace_.push_back({hostport::now(), to_mcu, b});
}

void RadioModel::fault(const std::string &what) {
  if (faults_.size() >= kFaultLimit) return;
  char at[32];
  std::snprintf(at, sizeof at, "%.3f ms: ", static_cast<double>(hostport::now()) / hostport::kMs);
  faults_.push_back(at + what);
}

double RadioModel::draw() { return static_cast<double>(rng_()) / 4294967296.0; }

std::optional<std::uint8_t> RadioModel::air(std::uint8_t b) {
  // A rate of zero draws no random number, so switching one effect off leaves the sequence to the
  // other.
  if (opt_.loss > 0 && draw() < opt_.loss) return std::nullopt;
  // The mask is 1 to 255, never 0, so a corrupted byte always differs from the original.
  if (opt_.corrupt > 0 && draw() < opt_.corrupt) return static_cast<std::uint8_t>(b ^ (1 + rng_() % 255));
  return b;
}

void RadioModel::rx(std::uint8_t b) {
  record(false, b);
  if (!opt_.present) return;
  if (baud_ != kBaud) {
    fault("byte at " + std::to_string(baud_) + " bit/s, the module runs at 57600");
    return;
  }
  if (!(framing_ == expected_framing())) {
    char what[80];
    std::snprintf(what, sizeof what, "byte 0x%02X sent as %s, the module runs at 8N1", b, framing_.name().c_str());
    fault(what);
    auto heard = as_heard_at_8n1(b);
    if (!heard) return;
    b = *heard;
  }
  if (!ready()) {
    fault(in_reset()            ? "byte while the module is held in reset"
          : ready_at_ == kNever ? "byte before the module was reset"
                                : "byte before the module is ready");
    return;
  }
  const Time now = hostport::now();
  // A stale partial frame is dropped, and the present byte is then parsed as the start of
  // something new.
  if (parse_ != Parse::Idle && now - last_rx_ > kFrameGap) {
    fault("frame cut off by a gap");
    parse_ = Parse::Idle;
  }
  last_rx_ = now;
  if (now < busy_until_) fault("request byte while an answer is pending");

  switch (parse_) {
    case Parse::Idle:
      if (b == kPreambleByte) {
        parse_ = Parse::Preamble;
        ff_run_ = 1;
      } else {
        begin_frame(b);
      }
      break;
    case Parse::Preamble:
      if (b == kPreambleByte) {
        ++ff_run_;
      } else if (b == kSyncByte) {
        if (ff_run_ < kPreambleLength) fault("preamble of " + std::to_string(ff_run_) + " bytes");
        parse_ = Parse::Idle;
        answer_sync();
      } else {
        fault("preamble broken by a frame");
        parse_ = Parse::Idle;
        begin_frame(b);
      }
      break;
    case Parse::Frame:
      frame_.push_back(b);
      // begin_frame set the length to 3 for a block write, just enough to reach the length byte.
      // The real length must replace it before the completion test below; a block of 0 bytes
      // completes at once.
      if ((frame_[0] >> 2) == 7 && frame_.size() == 3) {
        if (b > 29) {
          fault("block write of " + std::to_string(b) + " bytes");
          parse_ = Parse::Idle;
          return;
        }
        frame_len_ = 3 + b;
      }
      if (frame_.size() == frame_len_) frame_complete();
      break;
  }
}

void RadioModel::begin_frame(std::uint8_t b) {
  // Header bytes stay below 0x20, which keeps them distinct from the preamble and sync bytes and
  // the table index within 0 to 7.
  if (b & 0xE0) {
    char what[40];
    std::snprintf(what, sizeof what, "impossible op byte 0x%02X", b);
    fault(what);
    return;
  }
  frame_.assign(1, b);
  // For 0x12 the operation is 4 and the top address bits are 2, so the frame is 2 + 1 = 3 bytes
  // long.
  frame_len_ = 2 + kRequestData[b >> 2];
  parse_ = Parse::Frame;
}

void RadioModel::answer_sync() {
  // A scripted answer, or silence for an empty entry, uses up one entry and leaves synchronised_
  // as it was.
  if (!sync_script_.empty()) {
    auto a = sync_script_.front();
    sync_script_.pop_front();
    if (a) reply({*a}, 0, false);
    return;
  }
  if (syncs_answered_ < opt_.fail_first_syncs) {
    ++syncs_answered_;
    reply({0x00}, 0, false);
    return;
  }
  synchronised_ = true;
  reply({kSyncByte}, 0, false);
}

void RadioModel::frame_complete() {
  parse_ = Parse::Idle;
  if (!synchronised_) {
    fault("frame before synchronisation");
    return;
  }
  RegFrame f;
  f.op = frame_[0] >> 2;
  f.addr = static_cast<std::uint16_t>(((frame_[0] & 3) << 8) | frame_[1]);
  f.data.assign(frame_.begin() + (f.op == 7 ? 3 : 2), frame_.end());

  // The raw reply serves one frame only and comes before the channel select, so a frame answered
  // this way has no other effect.
  if (raw_reply_) {
    auto bytes = std::move(*raw_reply_);
    raw_reply_.reset();
    reply(std::move(bytes), opt_.air_latency, false);
    return;
  }
  // The module handles its own channel register, so this answer needs neither the robot nor the
  // air.
  if (f.op == 4 && f.addr == kChannelSelectReg) {
    channel_ = f.data[0];
    reply({kAck}, 0, false);
    return;
  }

  // Everything else crosses the air: a lost request byte silences the far end,
  // a corrupted one reaches it changed.
  if (lose_left_ > 0 && lose_which_(frame_)) {
    --lose_left_;
    reply({kNak}, f.op == 0 && f.addr == kChannelAnswerReg ? opt_.probe_timeout : opt_.air_timeout, false);
    return;
  }
  std::vector<std::uint8_t> heard;
  for (auto b : frame_) {
    auto a = air(b);
    if (!a) {
      // The module itself reports the missing answer once its timeout has run out, so the NAK is
      // not exposed to air losses.
      reply({kNak}, f.op == 0 && f.addr == kChannelAnswerReg ? opt_.probe_timeout : opt_.air_timeout, false);
      return;
    }
    heard.push_back(*a);
  }
  if (f.op == 0 && f.addr == kChannelAnswerReg) {
    if (!channel_script_.empty()) {
      auto a = channel_script_.front();
      channel_script_.pop_front();
      if (a)
        reply({kAck, *a}, opt_.air_latency, true);
      else
        reply({kNak}, opt_.probe_timeout, false);
      return;
    }
    if (robot_.answers_on(channel_))
      reply({kAck, robot_.channel()}, opt_.air_latency, true);
    else
      reply({kNak}, opt_.probe_timeout, false);
    return;
  }

  std::optional<RegReply> r;
  // The robot parses what it heard: a frame damaged on the air may no longer
  // match its own operation, and is then left unanswered.
  if (robot_.answers_on(channel_)) r = robot_.hear(heard, hostport::now());
  if (!r || opt_.air_latency + r->delay > opt_.air_timeout) {
    reply({kNak}, opt_.air_timeout, false);
    return;
  }
  if (r->held) {
    relay_held(*r->held, r->delay, hostport::now());
    return;
  }
  reply(std::move(r->bytes), opt_.air_latency + r->delay, true);
}

// A frame the robot holds while it erases or programs is answered when the
// work is done, and not at all when the robot lost its power meanwhile.
void RadioModel::relay_held(std::uint64_t ticket, Time delay, Time asked) {
  const Time at = hostport::now() + delay;
  busy_until_ = std::max(busy_until_, at);
  hostport::post(at, [this, gen = generation_, ticket, asked] {
    if (gen != generation_) return;
    const Time now = hostport::now();
    auto r = robot_.answer_held(ticket, now);
    if (!r || now - asked + opt_.air_latency + r->delay > opt_.air_timeout) {
      // Waits out the rest of the timeout: asked at 10 ms with a 50 ms limit, a failure seen at 45
      // ms is reported 15 ms later. The min makes the wait zero when the limit has already passed.
      reply({kNak}, asked + opt_.air_timeout - std::min(now, asked + opt_.air_timeout), false);
      return;
    }
    if (r->held) {
      relay_held(*r->held, r->delay, asked);
      return;
    }
    reply(std::move(r->bytes), opt_.air_latency + r->delay, true);
  });
}

void RadioModel::reply(std::vector<std::uint8_t> bytes, Time delay, bool over_air) {
  const Time byte_time = hostport::uart_byte_time(kBaud);
  // Answers queue behind bytes already scheduled, so two replies never overlap on the line.
  const Time start = std::max(hostport::now() + delay, tx_free_at_);
  Time t = start;
  for (auto b : bytes) {
    t += byte_time;
    auto a = over_air ? air(b) : std::optional<std::uint8_t>(b);
    // A lost byte still takes its time slot, leaving a gap rather than moving later bytes forward.
    if (!a) continue;
    hostport::post(t, [this, gen = generation_, byte = *a] {
      if (gen != generation_) return;
      record(true, byte);
      if (on_send) on_send(byte);
      hostport::uart_rx(2, byte);
    });
  }
  tx_free_at_ = t;
  busy_until_ = t;
}

}  // namespace sim
