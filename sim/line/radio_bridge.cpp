/*
 * Carries bytes between a serial device and virtual time, puts the radio link on top of that, and
 * groups carried bytes into log lines. Inbound, take_input() reads the port, strips error marks
 * and posts each character one character time after the one before; outbound, send() collects a
 * train that flush_output() hands to the port. The carrier's marks, train and next free arrival
 * time persist between calls, so neither a read nor a run has to end on a frame boundary. Stop
 * signals just set a flag that the run has to poll.
 */
#include "radio_bridge.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using hostport::kMs;

namespace {
volatile std::sig_atomic_t stop_flag = 0;
void on_stop(int sig) { stop_flag = sig; }
}  // namespace

StopSignals::StopSignals() {
  // Cleared before the handlers go in, so a signal that ended an earlier run does not end this one
  // at once.
  stop_flag = 0;
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &old_int_);
  sigaction(SIGTERM, &sa, &old_term_);
}

StopSignals::~StopSignals() {
  sigaction(SIGINT, &old_int_, nullptr);
  sigaction(SIGTERM, &old_term_, nullptr);
}

bool StopSignals::requested() { return stop_flag != 0; }
int StopSignals::signal_number() { return stop_flag; }

void LineCarrier::wait(int max_ms, int also_fd) {
  const bool busy = std::chrono::steady_clock::now() - last_activity_ < std::chrono::milliseconds(100);
  port_.wait(std::min(max_ms, busy ? kBusyPollMs : kIdlePollMs), also_fd);
}

void LineCarrier::take_input() {
  buf_.clear();
  port_.read_available(buf_);
  if (buf_.empty()) return;
  last_activity_ = std::chrono::steady_clock::now();
  std::vector<std::pair<std::uint8_t, bool>> chars;
  chars.reserve(buf_.size());
  const bool marked = port_.settings().parity != 'N' && port_.carries_parity();
  for (std::uint8_t b : buf_) {
    if (marked)
      unmark(mark_, b, chars);
    else
      chars.emplace_back(b, false);
  }
  const Time now = hostport::now();
  // Arrivals queue behind the last one scheduled, even from an earlier call, so two quick reads
  // cannot overlap on the virtual line.
  Time t = std::max(now, next_in_);
  for (const auto &[b, error] : chars) {
    // At 57,600 8N1 a character takes about 173.6 us, so 4096 of them are about 711 ms ahead. A
    // dropped byte does not advance t, so the rest of this batch is dropped too.
    if (t - now >= kMaxBacklog * byte_time_) {
      ++dropped_;
      continue;
    }
    // Posted events hold this, so the carrier must outlive them. Bytes count as received on
    // delivery, not when read.
    hostport::post(t, [this, b = b, error = error] {
      ++in_;
      if (observer) observer(hostport::now(), true, b);
      deliver_(b, error);
    });
    t += byte_time_;
  }
  next_in_ = t;
}

// The caller keeps the state, so a mark split over two reads still decodes: 0xFF ending one and
// 0x00 0x41 starting the next give 0x41 with its error flag set.
void LineCarrier::unmark(int &mark_, std::uint8_t b, std::vector<std::pair<std::uint8_t, bool>> &out) {
  switch (mark_) {
    case 0:
      if (b == 0xFF)
        mark_ = 1;
      else
        out.emplace_back(b, false);
      return;
    case 1:
      mark_ = b == 0x00 ? 2 : 0;
      if (b != 0x00) out.emplace_back(b, false);  // 0xFF 0xFF: a data 0xFF (or a stray byte after a lone 0xFF)
      return;
    default:
      mark_ = 0;
      out.emplace_back(b, true);  // 0xFF 0x00 X: X came with a parity or framing error (0x00 also a break)
      return;
  }
}

void LineCarrier::send(std::uint8_t b) {
  ++out_;
  last_activity_ = std::chrono::steady_clock::now();
  last_out_ = hostport::now();
  if (observer) observer(last_out_, false, b);
  train_.push_back(b);
  if (train_.size() >= kMaxTrain) flush_output();
}

void LineCarrier::flush_output() {
  // Each send() moves last_out_, so the train grows while bytes keep coming. With the last byte at
  // 10.000 ms, a short train leaves at the first call from about 10.174 ms on.
  if (!train_.empty() && (train_.size() >= kMaxTrain || hostport::now() >= last_out_ + byte_time_)) {
    // Once the line is gone, bytes still leave the UART and go nowhere.
    port_.write(train_);
    train_.clear();
  }
  port_.flush();
}

std::optional<std::string> LineCarrier::take_gone_report() {
  if (!port_.gone() || gone_reported_) return std::nullopt;
  gone_reported_ = true;
  return port_.gone_reason();
}

bool RadioBridge::open(const std::string &path, std::string &error) {
  if (!line_.open(path, error)) return false;
  // Has to follow the open, which finds out whether the device has modem lines; without them this
  // does nothing.
  control_line(true);
  return true;
}

std::string RadioBridge::describe() const {
  std::string s = line_.port().path() + ", 57600 8N1";
  if (reset_ == ResetLine::None)
    s += ", reset line not wired";
  else if (!line_.port().has_modem_lines())
    s += ", no modem lines (far end taken as reset and ready)";
  else
    s += std::string(", reset on ") + (reset_ == ResetLine::Dtr ? "DTR" : "RTS");
  return s;
}

std::vector<std::string> RadioBridge::pane() const {
  std::vector<std::string> p;
  p.push_back("Radio   real module on a serial line");
  p.push_back("        " + line_.port().path());
  if (line_.port().gone())
    p.push_back("        LINE GONE: " + line_.port().gone_reason());
  else if (reset_ == ResetLine::None)
    p.push_back("        57600 8N1, reset line not wired");
  else if (!line_.port().has_modem_lines())
    p.push_back("        57600 8N1, no modem lines");
  else
    p.push_back(std::string("        57600 8N1, reset on ") + (reset_ == ResetLine::Dtr ? "DTR" : "RTS"));
  p.push_back("        " + std::to_string(line_.bytes_out()) + " bytes sent, " + std::to_string(line_.bytes_in()) +
              " received");
  if (line_.dropped()) p.push_back("        " + std::to_string(line_.dropped()) + " bytes dropped (overrun)");
  p.push_back("Robot   the real one: its state is not known here");
  return p;
}

void RadioBridge::control_line(bool level) {
  if (!drives_reset()) return;
  // A4 low holds the module in reset: the adapter line is asserted, which
  // drives its pin low on the usual inverting adapters.
  line_.port().set_line(reset_ == ResetLine::Dtr ? ModemLine::Dtr : ModemLine::Rts, !level);
}

void FrameLog::add(Time t, bool in, std::uint8_t b) {
  // A pause of exactly 10 ms stays in the frame: bytes at 0, 10 and 20.5 ms make two frames, the
  // last byte alone in the second.
  if (open_ && (in != in_ || t - last_ > kGap)) close_frame();
  if (!open_) {
    open_ = true;
    in_ = in;
    start_ = t;
    bytes_.clear();
  }
  bytes_.push_back(b);
  last_ = t;
}

void FrameLog::close_frame() {
  if (!open_) return;
  open_ = false;
  ++frames_;
  char head[48];
  std::snprintf(head, sizeof head, "%12.3f ms  %s ", static_cast<double>(start_) / kMs, in_ ? "in " : "out");
  std::string line = head;
  for (std::uint8_t b : bytes_) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02X", b);
    line += hex;
  }
  lines_.push_back(std::move(line));
}

std::vector<std::string> FrameLog::take_lines() {
  std::vector<std::string> out;
  out.swap(lines_);
  return out;
}

}  // namespace sim
