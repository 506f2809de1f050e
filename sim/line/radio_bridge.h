// Hardware in the loop: a serial device carried into virtual time, and the
// handset's SD2 bridged to it.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hostport.h"
#include "pacer.h"
#include "serial_port.h"
#include "ui_line.h"
#include "world.h"

namespace sim {

using hostport::Time;

// SIGINT and SIGTERM end a run cleanly while this lives.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;
  static bool requested();
  static int signal_number();  // the signal that asked, 0 for none

 private:
  struct sigaction old_int_ {}, old_term_ {};
};

// A serial line in virtual time. Bytes read from the device enter the world
// one byte time (10 bits at 57,600 bit/s) apart, from the current virtual time
// on or after the last byte still on its way, as a UART receives a burst.
// Bytes sent leave for the device in trains: once the virtual line has been
// quiet for a byte time (or a train is long), so a frame leaves whole however
// late the host schedules us, and the far end does not see it cut by a pause.
class LineCarrier {
 public:
  // Time, direction (true: from the line) and byte of everything carried.
  using Observer = std::function<void(Time, bool, std::uint8_t)>;
  // Bytes read ahead of virtual time beyond this backlog are dropped, as an
  // overrun would: a line faster than 57,600 bit/s cannot flood the world.
  static constexpr std::size_t kMaxBacklog = 4096;
  static constexpr std::size_t kMaxTrain = 256;
  static constexpr Time kByteTime = hostport::uart_byte_time(SerialPort::kBaud);
  // Poll periods while bytes have moved in the last 100 ms, and while not.
  static constexpr int kBusyPollMs = 1;
  static constexpr int kIdlePollMs = 10;

  explicit LineCarrier(std::function<void(std::uint8_t)> deliver)
      : deliver_([d = std::move(deliver)](std::uint8_t b, bool) { d(b); }) {}
  // Delivers each byte with its error mark (parity or framing, as the device
  // marked it).
  explicit LineCarrier(std::function<void(std::uint8_t, bool)> deliver) : deliver_(std::move(deliver)) {}
  bool open(const std::string &path, std::string &error) { return port_.open(path, error); }
  bool open(const std::string &path, std::string &error, const LineSettings &s) {
    byte_time_ = char_time(s);
    return port_.open(path, error, s);
  }
  bool set_settings(const LineSettings &s) {
    byte_time_ = char_time(s);
    return port_.set_settings(s);
  }
  Time byte_time() const { return byte_time_; }
  static Time char_time(const LineSettings &s) {
    const Time bits = 1 + 8 + (s.parity != 'N' ? 1 : 0) + static_cast<Time>(s.stop_bits);
    return (bits * hostport::kSec + s.baud / 2) / s.baud;
  }
  SerialPort &port() { return port_; }
  const SerialPort &port() const { return port_; }

  // World context, between runs: schedules what has arrived.
  void take_input();
  // A byte leaves the UART now.
  void send(std::uint8_t b);
  // World context, after a run: writes the train once the line is quiet, and
  // what the device refused before.
  void flush_output();
  // Wall clock: waits for input on the line or `also_fd`, at most `max_ms`,
  // and less while the line is busy, so the world follows its bytes closely.
  void wait(int max_ms, int also_fd = -1);

  // Takes what a device set to mark errors (PARMRK) gives apart: 0xFF 0x00
  // before a character received with a parity or framing error, 0xFF 0xFF for
  // a data 0xFF. `state` is how far into a mark the last byte left it.
  static void unmark(int &state, std::uint8_t b, std::vector<std::pair<std::uint8_t, bool>> &out);

  // The line went away: the reason, given once.
  std::optional<std::string> take_gone_report();
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t bytes_in() const { return in_; }
  std::uint64_t bytes_out() const { return out_; }
  Observer observer;

 private:
  SerialPort port_;
  std::function<void(std::uint8_t, bool)> deliver_;
  Time byte_time_ = kByteTime;
  int mark_ = 0;
  std::vector<std::uint8_t> buf_;
  std::vector<std::uint8_t> train_;
  Time last_out_ = 0;
  Time next_in_ = 0;
  std::uint64_t dropped_ = 0, in_ = 0, out_ = 0;
  bool gone_reported_ = false;
  std::chrono::steady_clock::time_point last_activity_{};
};

// The handset's SD2 and control line on a serial device.
class RadioBridge : public RadioLink, public UiLine {
 public:
  explicit RadioBridge(ResetLine reset) : reset_(reset), line_([](std::uint8_t b) { hostport::uart_rx(2, b); }) {}
  // Opens the device and releases the reset line (A4 is high out of reset).
  bool open(const std::string &path, std::string &error);
  // True when A4 drives an adapter line; false with `none`, or on a device
  // without modem lines (a pseudo-terminal): the far end is then taken as
  // reset and ready.
  bool drives_reset() const { return reset_ != ResetLine::None && line_.port().has_modem_lines(); }
  std::string describe() const;

  LineCarrier &line() { return line_; }

  // RadioLink
  void tx(std::uint8_t byte) override { line_.send(byte); }
  void control_line(bool level) override;
  // UiLine
  void wait(int max_ms, int key_fd) override { line_.wait(max_ms, key_fd); }
  void take_input() override { line_.take_input(); }
  void after_run() override { line_.flush_output(); }
  std::vector<std::string> pane() const override;


 private:
  ResetLine reset_;
  LineCarrier line_;
};

// Groups carried bytes into frames for a log: a frame is a run of bytes in
// one direction without a pause of 10 ms.
class FrameLog {
 public:
  static constexpr Time kGap = 10 * hostport::kMs;
  void add(Time t, bool in, std::uint8_t b);
  // Lines completed so far ("  1234.567 ms  -> 13 C1 6C"), taken once each.
  std::vector<std::string> take_lines();
  // Closes the frame under way once the line has been quiet past the gap.
  void idle(Time now) {
    if (open_ && now - last_ > kGap) close_frame();
  }
  void finish() { close_frame(); }
  std::uint64_t frames() const { return frames_; }

 private:
  void close_frame();
  bool open_ = false;
  bool in_ = false;
  Time start_ = 0, last_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::vector<std::string> lines_;
  std::uint64_t frames_ = 0;
};

}  // namespace sim
