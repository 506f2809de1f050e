/*
 * Turns reported pin levels and bus bytes into single level changes and writes them as Value
 * Change Dump text. The feeds all pass through put, which queues each change on its source's lane;
 * advance and close then merge the lanes by time through flush_until. emit tracks the current
 * level of each signal and writes a change only when it alters a level inside the time window.
 * Text gathers in buf_ until the buffer is full or the trace closes, and a failed write only sets
 * failed_, so that flag is final only after close.
 */
#include "vcd_trace.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace sim {

namespace {

// Indexed by the numeric value of Signal, so the order must follow the enum.
constexpr std::string_view kNames[kSignalCount] = {
    "uart2_tx", "uart2_rx",  "radio_reset", "uart1_tx",  "i2c1_scl",  "i2c1_sda",    "spi2_sck",
    "spi2_mosi", "spi2_miso", "card_cs",     "btn_left",  "btn_right", "btn_up",      "btn_down",
    "btn_joy1",  "btn_joy2",  "card_detect", "card_wp",   "robot_power"};

struct Group {
  std::string_view name;
  Signal first, last;
};
// Each group is an inclusive range of the enum, so moving an enumerator can change what a group
// contains.
constexpr Group kGroups[] = {
    {"uart2", Signal::Uart2Tx, Signal::RadioReset}, {"uart1", Signal::Uart1Tx, Signal::Uart1Tx},
    {"i2c", Signal::I2c1Scl, Signal::I2c1Sda},      {"spi", Signal::Spi2Sck, Signal::CardCs},
    {"buttons", Signal::BtnLeft, Signal::BtnJoy2},  {"card", Signal::CardDetect, Signal::CardProtect},
    {"all", Signal::Uart2Tx, Signal::RobotPower},
};

constexpr std::size_t kBufSize = 1 << 20;

char id_of(std::size_t sig) { return static_cast<char>('!' + sig); }

// Rounds once from t0 rather than bit by bit, so errors don't add up: 9 bits of 8680.56 ns end at
// 78125, not at 9 * 8681 = 78129.
Time at(Time t0, double k, double bit_ns) { return t0 + static_cast<Time>(std::llround(k * bit_ns)); }

}  // namespace

std::string_view signal_name(Signal s) { return kNames[static_cast<std::size_t>(s)]; }

bool parse_signals(std::string_view list, std::vector<Signal> &out, std::string &error) {
  out.clear();
  std::size_t pos = 0;
  // With <= an empty list or a trailing comma still yields an empty name, which is rejected as
  // unknown.
  while (pos <= list.size()) {
    const std::size_t comma = std::min(list.find(',', pos), list.size());
    const std::string_view name = list.substr(pos, comma - pos);
    pos = comma + 1;
    bool found = false;
    for (std::size_t i = 0; i < kSignalCount && !found; ++i)
      if (kNames[i] == name) {
        out.push_back(static_cast<Signal>(i));
        found = true;
      }
    for (const Group &g : kGroups)
      if (!found && g.name == name) {
        for (auto i = static_cast<std::size_t>(g.first); i <= static_cast<std::size_t>(g.last); ++i)
          out.push_back(static_cast<Signal>(i));
        found = true;
      }
    if (!found) {
      error = "--vcd-signals: '" + std::string(name) + "' is not a signal (";
      for (std::size_t i = 0; i < kSignalCount; ++i) error += std::string(kNames[i]) + ", ";
      error += "or a group: uart2, uart1, i2c, spi, buttons, card, all)";
      return false;
    }
  }
  return true;
}

std::unique_ptr<VcdTrace> VcdTrace::open(const VcdOptions &o, std::string &error) {
  // Checked before fopen, whose "wb" mode would empty an existing file.
  if (o.to && *o.to < o.from) {
    error = "--vcd-to lies before --vcd-from";
    return nullptr;
  }
  std::FILE *f = std::fopen(o.path.c_str(), "wb");
  if (!f) {
    error = "cannot write " + o.path;
    return nullptr;
  }
  return std::unique_ptr<VcdTrace>(new VcdTrace(o, f));
}

VcdTrace::VcdTrace(const VcdOptions &o, std::FILE *f) : opt_(o), f_(f) {
  buf_.reserve(kBufSize);
  if (opt_.signals.empty())
    for (bool &b : on_) b = true;
  for (Signal s : opt_.signals) on_[static_cast<std::size_t>(s)] = true;
  for (auto &l : level_) l = 1;  // lines idle high, buttons released
  level_[static_cast<std::size_t>(Signal::Spi2Sck)] = 0;
  level_[static_cast<std::size_t>(Signal::RadioReset)] = 2;  // not driven before the pin table
  level_[static_cast<std::size_t>(Signal::CardCs)] = 2;
  out("$version tavrel-sim $end\n$timescale 1ns $end\n$scope module handset $end\n");
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (!on_[i]) continue;
    out("$var wire 1 ");
    const char id[2] = {id_of(i), ' '};
    out({id, 2});
    out(kNames[i]);
    out(" $end\n");
  }
  out("$upscope $end\n$enddefinitions $end\n");
}

VcdTrace::~VcdTrace() {
  if (!closed_) close(written_);
}

void VcdTrace::out(std::string_view s) {
  if (buf_.size() + s.size() > kBufSize && !buf_.empty()) {
    if (std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) failed_ = true;
    buf_.clear();
  }
  buf_.insert(buf_.end(), s.begin(), s.end());
  bytes_ += s.size();
}

void VcdTrace::out_time(Time t) {
  char s[24];
  s[0] = '#';
  auto r = std::to_chars(s + 1, s + sizeof s - 1, t);
  *r.ptr++ = '\n';
  out({s, static_cast<std::size_t>(r.ptr - s)});
  stamped_ = t;
}

void VcdTrace::put(Lane lane, Time t, Signal s, int level) {
  if (!on_[static_cast<std::size_t>(s)] || closed_) return;
  // The file's time can't run backwards: with written_ at 1000, a change for 900 is recorded at
  // 1000.
  if (t < written_) {
    t = written_;
    ++late_;
  }
  // seq_ breaks ties, so changes of equal time keep the order in which they were reported.
  const Change c{t, seq_++, static_cast<std::uint8_t>(s), static_cast<std::int8_t>(level)};
  std::deque<Change> &q = lanes_[lane];
  if (q.empty() || !(c < q.back()))
    q.push_back(c);
  else  // a source that went back in time: rare, kept in order
    q.insert(std::upper_bound(q.begin(), q.end(), c), c);
}

void VcdTrace::start_window() {
  window_open_ = true;
  out_time(opt_.from);
  out("$dumpvars\n");
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (!on_[i]) continue;
    const char v[3] = {level_[i] == 2 ? 'x' : static_cast<char>('0' + level_[i]), id_of(i), '\n'};
    out({v, 3});
  }
  out("$end\n");
}

// Takes changes in time order. With a window from 100 to 200, a change at 100 only sets a starting
// level, one at 150 writes #100 with the dump and then #150, and one at 250 writes #200 and ends
// the window.
void VcdTrace::emit(const Change &c) {
  written_ = c.t;
  // Changes up to the window's start only set the levels it starts with.
  if (c.t > opt_.from && !window_done_ && !window_open_) start_window();
  if (opt_.to && c.t > *opt_.to && window_open_ && !window_done_) {
    if (stamped_ < *opt_.to) out_time(*opt_.to);
    window_done_ = true;
  }
  std::int8_t &l = level_[c.sig];
  // Repeated levels add no text: a 0x00 byte in 8N1 on an idle line writes only its start and stop
  // edges.
  if (l == c.level) return;
  l = c.level;
  if (!window_open_ || window_done_) return;
  if (c.t != stamped_) out_time(c.t);
  const char v[3] = {l == 2 ? 'x' : static_cast<char>('0' + l), id_of(c.sig), '\n'};
  out({v, 3});
}

void VcdTrace::flush_until(Time t) {
  for (;;) {
    std::deque<Change> *first = nullptr;
    // Every lane is sorted, so the earliest change overall is among the fronts.
    for (auto &q : lanes_)
      if (!q.empty() && (!first || q.front() < first->front())) first = &q;
    if (!first || first->front().t > t) return;
    emit(first->front());
    first->pop_front();
  }
}

void VcdTrace::advance(Time t) {
  // The first horizon of a run writes nothing; with 50 ms, advance at 60 ms writes up to and
  // including 10 ms.
  if (t > opt_.horizon) flush_until(t - opt_.horizon);
}

void VcdTrace::close(Time end) {
  if (closed_) return;
  // Also takes changes that lie in the future, so end is raised to the last of them.
  flush_until(~Time{0});
  if (end < written_) end = written_;
  // No change came after the window's start, so its starting levels are still to be written.
  if (!window_open_ && !window_done_ && end >= opt_.from) start_window();
  if (window_open_ && !window_done_) {
    const Time last = opt_.to ? std::min(end, *opt_.to) : end;
    if (last > stamped_) out_time(last);
  }
  closed_ = true;
  if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) failed_ = true;
  buf_.clear();
  if (std::fclose(f_) != 0) failed_ = true;
  f_ = nullptr;
}

void VcdTrace::pin(Time t, Signal s, int level) { put(kPins, t, s, level); }

void VcdTrace::uart_byte(Signal line, Time t0, double bit_ns, std::uint16_t byte, const hostport::UartFraming &f) {
  if (!on_[static_cast<std::size_t>(line)]) return;
  // Each UART line has its own lane, since frames on different lines can overlap in time.
  const Lane lane = line == Signal::Uart1Tx ? kUart1 : line == Signal::Uart2Tx ? kUart2Tx : kUart2Rx;
  auto put = [&](Time t, Signal s, int level) { this->put(lane, t, s, level); };
  put(t0, line, 0);  // start bit
  int ones = 0;
  for (int i = 0; i < f.data_bits; ++i) {
    const int b = (byte >> i) & 1;
    ones += b;
    put(at(t0, 1 + i, bit_ns), line, b);
  }
  int k = 1 + f.data_bits;
  // Even parity makes the count of ones even: 0x07 has three, so 'E' sends 1 and other parity
  // settings send 0.
  if (f.parity != 'N') put(at(t0, k++, bit_ns), line, f.parity == 'E' ? ones & 1 : !(ones & 1));
  put(at(t0, k, bit_ns), line, 1);  // stop bits, then idle
}

void VcdTrace::i2c_transfer(Time t, double bit_ns, std::uint8_t addr, std::span<const std::uint8_t> bytes, bool acked) {
  if (!on_[static_cast<std::size_t>(Signal::I2c1Scl)] && !on_[static_cast<std::size_t>(Signal::I2c1Sda)]) return;
  constexpr Signal scl = Signal::I2c1Scl, sda = Signal::I2c1Sda;
  auto put = [&](Time at, Signal s, int level) { this->put(kI2c, at, s, level); };
  put(at(t, 0.5, bit_ns), sda, 0);  // start: SDA falls while SCL is high
  put(at(t, 1, bit_ns), scl, 0);
  // Bit times since t at which SCL is low and the next bit begins; with one data byte it reaches
  // 19 and the stop ends at 20.
  double slot = 1;
  // Data changes while SCL is low, a quarter bit into it; sampled on SCL high.
  auto clock_bit = [&](int level) {
    put(at(t, slot + 0.25, bit_ns), sda, level);
    put(at(t, slot + 0.5, bit_ns), scl, 1);
    put(at(t, slot + 1, bit_ns), scl, 0);
    slot += 1;
  };
  auto send = [&](std::uint8_t b, bool ack) {
    for (int i = 7; i >= 0; --i) clock_bit((b >> i) & 1);
    clock_bit(ack ? 0 : 1);  // the slave holds SDA low to acknowledge
  };
  send(static_cast<std::uint8_t>(addr << 1), acked);
  if (acked)
    for (auto b : bytes) send(b, true);
  // SDA may be high after a refused address, so it must go low before it can rise for the stop.
  put(at(t, slot + 0.25, bit_ns), sda, 0);  // stop: SDA rises while SCL is high
  put(at(t, slot + 0.5, bit_ns), scl, 1);
  put(at(t, slot + 1, bit_ns), sda, 1);
}

void VcdTrace::spi_byte(Time t, double bit_ns, std::uint8_t mosi, std::uint8_t miso) {
  auto put = [&](Time at, Signal s, int level) { this->put(kSpi, at, s, level); };
  for (int i = 0; i < 8; ++i) {
    const Time b = at(t, i, bit_ns);
    put(b, Signal::Spi2Mosi, (mosi >> (7 - i)) & 1);
    put(b, Signal::Spi2Miso, (miso >> (7 - i)) & 1);
    put(at(t, i + 0.5, bit_ns), Signal::Spi2Sck, 1);
    put(at(t, i + 1, bit_ns), Signal::Spi2Sck, 0);
  }
}

}  // namespace sim
