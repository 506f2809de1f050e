// A serial device (USB serial adapter, or one side of a pseudo-terminal) at
// the radio link's settings: 57,600 bit/s, 8N1, raw, no flow control.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace sim {

enum class ModemLine { Dtr, Rts };
// A line's framing: its rate, 8 data bits, parity 'N', 'E' or 'O', 1 or 2
// stop bits.
struct LineSettings {
  unsigned baud = 57600;
  char parity = 'N';
  int stop_bits = 1;
  bool operator==(const LineSettings &) const = default;
  std::string name() const;  // "115200 8E1"
};
// Which adapter line carries the radio module's reset (the firmware's A4).
enum class ResetLine { Dtr, Rts, None };
const char *reset_line_name(ResetLine r);

class SerialPort {
 public:
  static constexpr unsigned kBaud = 57600;

  SerialPort() = default;
  ~SerialPort();
  SerialPort(const SerialPort &) = delete;
  SerialPort &operator=(const SerialPort &) = delete;

  // Opens and configures `path`; false with the reason in `error`. A path
  // /dev/fd/N takes descriptor N, already open in this process (for example
  // the master side of a pseudo-terminal that a parent opened).
  bool open(const std::string &path, std::string &error) { return open(path, error, LineSettings{}); }
  // At other settings. With parity, characters received with a parity or
  // framing error are marked in the input (0xFF 0x00 before them, a data
  // 0xFF doubled): see LineCarrier.
  bool open(const std::string &path, std::string &error, const LineSettings &settings);
  // Sets the device to other settings; false if it refuses them.
  bool set_settings(const LineSettings &settings);
  // False when the device does not keep a parity setting (a pseudo-terminal:
  // Linux gives those 8N1 whatever is asked), so no error is ever marked.
  bool carries_parity() const { return carries_parity_; }
  const LineSettings &settings() const { return settings_; }
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string &path() const { return path_; }

  // Pseudo-terminals have no modem lines.
  bool has_modem_lines() const { return modem_lines_; }
  // Asserts (true) or releases a modem line; false when it cannot be set.
  bool set_line(ModemLine line, bool asserted);

  // Appends what has arrived, without waiting. Returns false once the device
  // has gone away (see gone_reason()).
  bool read_available(std::vector<std::uint8_t> &out);
  // Queues bytes and writes what the device takes now; the rest goes out on
  // later calls of flush(), in order. Nothing is dropped while the device lives.
  void write(std::span<const std::uint8_t> bytes);
  bool flush();
  std::size_t pending() const { return out_.size(); }

  // Waits at most `timeout_ms` for input on the device or on `also_fd` (-1:
  // none), or for room when output is pending.
  void wait(int timeout_ms, int also_fd = -1);

  bool gone() const { return gone_; }
  const std::string &gone_reason() const { return gone_reason_; }

 private:
  void lost(const std::string &why);
  void close();

  int fd_ = -1;
  std::string path_;
  bool modem_lines_ = false;
  bool carries_parity_ = true;
  LineSettings settings_;
  bool gone_ = false;
  std::string gone_reason_;
  std::deque<std::uint8_t> out_;
};

}  // namespace sim
