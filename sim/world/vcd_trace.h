// The handset's wires as a logic analyzer on the board would record them: a
// Value Change Dump in virtual time (1 ns resolution), bit by bit.
//
// Devices report traffic at whole-byte level with its timing; the trace lays
// out the bits (UART frames, I2C start/address/ACK/stop, SPI mode 0 clocks)
// and writes each change to the file as it becomes final. Reports may come
// late (a UART byte is known when it has left the pin, an I2C write when it
// is over), so changes wait in a small reorder queue until `horizon` behind
// the latest time any caller has promised through advance(); nothing of the
// whole trace is kept in memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hostport.h"

namespace sim {

using hostport::Time;

enum class Signal : std::uint8_t {
  Uart2Tx,     // MCU to radio module
  Uart2Rx,     // radio module to MCU
  RadioReset,  // PA4, the module's reset (low resets)
  Uart1Tx,     // debug console
  I2c1Scl,
  I2c1Sda,
  Spi2Sck,
  Spi2Mosi,
  Spi2Miso,
  CardCs,      // PB12, low selects the card
  BtnLeft,
  BtnRight,
  BtnUp,
  BtnDown,
  BtnJoy1,
  BtnJoy2,
  CardDetect,   // PA11, low while a card is in the slot
  CardProtect,  // PA12, high while protected or empty
  RobotPower,   // the robot's supply (not a handset pin)
  Count
};
inline constexpr std::size_t kSignalCount = static_cast<std::size_t>(Signal::Count);

// Name of a signal in the file and in --vcd-signals.
std::string_view signal_name(Signal s);
// Parses a comma-separated list of names; a group name stands for its
// signals: uart2, uart1, i2c, spi, buttons, card, all.
bool parse_signals(std::string_view list, std::vector<Signal> &out, std::string &error);

struct VcdOptions {
  std::string path;
  std::vector<Signal> signals;  // empty: all
  Time from = 0;                // window of virtual time written
  std::optional<Time> to;
  Time horizon = 50 * hostport::kMs;  // longest lateness of a report
};

class VcdTrace {
 public:
  // Opens the file and writes the header; nullptr with a reason otherwise.
  static std::unique_ptr<VcdTrace> open(const VcdOptions &o, std::string &error);
  ~VcdTrace();
  VcdTrace(const VcdTrace &) = delete;
  VcdTrace &operator=(const VcdTrace &) = delete;

  // ---- Feeds, each with its own timing (times may lie up to the horizon in
  // the past, and any distance in the future).
  // A pin level from t on (2 = unknown, 'x').
  void pin(Time t, Signal s, int level);
  // One character on a UART line, its start bit at t_start.
  void uart_byte(Signal line, Time t_start, double bit_ns, std::uint16_t byte, const hostport::UartFraming &f);
  // A master write on I2C: start at t, the address with its R/W bit 0, the
  // bytes, each acknowledged (or the address not, then stop), stop. Takes
  // (9 * (1 + bytes) + 2) bit times, or 11 when not acknowledged.
  void i2c_transfer(Time t, double bit_ns, std::uint8_t addr, std::span<const std::uint8_t> bytes, bool acked);
  // One SPI byte in mode 0, MSB first, starting at t; 8 bit times.
  void spi_byte(Time t, double bit_ns, std::uint8_t mosi, std::uint8_t miso);

  // Nothing earlier than t - horizon will be reported any more: changes up
  // to there are written.
  void advance(Time t);
  // Writes everything still queued and closes the window at `end`.
  void close(Time end);

  std::uint64_t bytes_written() const { return bytes_; }
  // Changes reported behind what was already written (moved to the written
  // time so the file stays valid); 0 unless a device reported later than the
  // horizon.
  std::uint64_t late() const { return late_; }
  bool failed() const { return failed_; }
  bool enabled(Signal s) const { return on_[static_cast<std::size_t>(s)]; }

 private:
  struct Change {
    Time t;
    std::uint64_t seq;
    std::uint8_t sig;
    std::int8_t level;
    bool operator<(const Change &o) const { return t != o.t ? t < o.t : seq < o.seq; }
  };
  // Each source reports in time order on a lane of its own; the lanes are
  // merged when written.
  enum Lane { kPins, kUart1, kUart2Tx, kUart2Rx, kI2c, kSpi, kLanes };
  explicit VcdTrace(const VcdOptions &o, std::FILE *f);
  void put(Lane lane, Time t, Signal s, int level);
  void flush_until(Time t);
  void emit(const Change &c);
  void start_window();
  void out(std::string_view s);
  void out_time(Time t);

  VcdOptions opt_;
  std::FILE *f_;
  std::vector<char> buf_;
  std::deque<Change> lanes_[kLanes];
  std::uint64_t seq_ = 0;
  bool on_[kSignalCount] = {};
  std::int8_t level_[kSignalCount] = {};  // as of the last change taken from the queue
  Time written_ = 0;                       // time of the last change taken
  Time stamped_ = 0;                       // last "#t" in the file
  bool window_open_ = false, window_done_ = false, closed_ = false, failed_ = false;
  std::uint64_t bytes_ = 0, late_ = 0;
};

}  // namespace sim
