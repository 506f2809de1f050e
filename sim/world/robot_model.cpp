#include "robot_model.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace sim {

using hostport::Time;

namespace {

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint16_t kRegMode = 0;
constexpr std::uint16_t kRegElements = 8;
constexpr std::uint16_t kRegVersion = 26;
constexpr std::uint16_t kBootParam1 = 992;
constexpr std::uint16_t kBootCmd = 994;

constexpr std::uint32_t kSectorSize[RobotModel::kSectors] = {
    8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 65536, 65536, 8192, 8192, 8192, 8192, 8192, 8192, 8192};

std::uint32_t sector_start(int s) {
  std::uint32_t a = 0;
  for (int i = 0; i < s; ++i) a += kSectorSize[i];
  return a;
}

std::uint32_t le32(const std::vector<std::uint8_t> &v, std::size_t at) {
  std::uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = (w << 8) | (at + i < v.size() ? v[at + i] : 0);
  return w;
}

// SHA-256 (FIPS 180-4), enough for a flash dump digest.
class Sha256 {
 public:
  void update(std::span<const std::uint8_t> data) {
    for (auto b : data) {
      block_[used_++] = b;
      ++length_;
      if (used_ == 64) compress();
    }
  }
  std::string hex() {
    std::uint64_t bits = length_ * 8;
    std::uint8_t pad = 0x80;
    update({&pad, 1});
    pad = 0;
    while (used_ != 56) update({&pad, 1});
    for (int i = 7; i >= 0; --i) {
      std::uint8_t b = static_cast<std::uint8_t>(bits >> (8 * i));
      update({&b, 1});
    }
    std::string out;
    char buf[9];
    for (auto w : h_) {
      std::snprintf(buf, sizeof buf, "%08x", w);
      out += buf;
    }
    return out;
  }

 private:
  static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  void compress() {
    static constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = (std::uint32_t(block_[4 * i]) << 24) | (std::uint32_t(block_[4 * i + 1]) << 16) |
             (std::uint32_t(block_[4 * i + 2]) << 8) | block_[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
    used_ = 0;
  }

  std::uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::uint8_t block_[64] = {};
  std::size_t used_ = 0;
  std::uint64_t length_ = 0;
};

// A program that does nothing but is valid: seven branches to themselves'
// handlers and the checksum word, so the robot boots from the start.
std::vector<std::uint8_t> factory_flash() {
  std::vector<std::uint8_t> f(RobotModel::kFlashSize, 0xFF);
  std::uint32_t words[8] = {0xE59FF018, 0xE59FF018, 0xE59FF018, 0xE59FF018,
                            0xE59FF018, 0,          0xE59FF018, 0xE59FF018};
  std::uint32_t sum = 0;
  for (auto w : words) sum += w;
  words[5] = 0u - sum;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) f[4 * i + j] = static_cast<std::uint8_t>(words[i] >> (8 * j));
  return f;
}

RegReply ack(std::vector<std::uint8_t> data = {}, Time delay = 0) {
  data.insert(data.begin(), kAck);
  return {std::move(data), delay, std::nullopt};
}

}  // namespace

constexpr std::uint32_t kLine = 512;  // the smallest copy: flash is programmed in lines of this size

RobotModel::RobotModel(RobotOptions opt)
    : opt_(opt), flash_(factory_flash()), ram_(kRamSize, 0), line_programmed_(kFlashSize / kLine, true) {
  power_up_bootloader();
}

// Static RAM holds no defined value after power-up: a different pattern each time.
void RobotModel::power_up_bootloader() {
  std::uint32_t x = 0x9E3779B9u * (++power_ups_);
  for (auto &b : ram_) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  std::fill(std::begin(param_), std::end(param_), 0u);
  status_ = BootStatus::PowerOn;
  work_.reset();
  held_.clear();  // frames waiting in the UART are gone with the power
  held_bytes_ = 0;
  prepared_.reset();
  ram_write_active_ = false;
  flashing_done_ = flashing_total_ = 0;
  exit_pending_ = false;
}

void RobotModel::leave_bootloader() {
  exit_pending_ = false;
  prepared_.reset();
  ram_write_active_ = false;
  // The boot ROM starts the user program only when its vectors check.
  in_bootloader_ = !valid_program();
}

void RobotModel::flash_fault(const std::string &what) {
  if (flash_faults_.size() < 1000) flash_faults_.push_back(what);
}

void RobotModel::drop(std::function<bool(const RegFrame &)> match, unsigned nth, Drop how, bool every) {
  drops_.push_back({std::move(match), nth, how, every ? nth : 0});
}

bool RobotModel::answers_on(std::uint8_t channel) const { return opt_.on && channel == opt_.channel; }

void RobotModel::set_on(bool on, Time now) {
  if (!on && opt_.on) {
    advance(now);
    if (work_) finish_work(now, true);
  }
  if (on && !opt_.on) {
    mode_ = 0;
    next_mode_.reset();
    // Whatever the bootloader held (prepared sector, RAM, a command under way) is gone.
    power_up_bootloader();
    in_bootloader_ = !valid_program();
  }
  opt_.on = on;
}

std::uint8_t RobotModel::mode(Time now) const {
  if (next_mode_ && now >= mode_change_at_) return *next_mode_;
  return mode_;
}

void RobotModel::set_mode(std::uint8_t m) {
  mode_ = m;
  next_mode_.reset();
}

bool RobotModel::valid_program() const {
  std::uint32_t sum = 0;
  for (int i = 0; i < 8; ++i) sum += le32(flash_, 4 * i);
  return sum == 0;
}

std::optional<std::uint8_t> RobotModel::last_write(int reg) const {
  if (writes_.at(reg).empty()) return std::nullopt;
  return writes_.at(reg).back().value;
}

void RobotModel::clear_writes() {
  for (auto &w : writes_) w.clear();
}

void RobotModel::record_write(std::uint16_t reg, std::uint8_t v, Time now) {
  if (reg < writes_.size()) writes_[reg].push_back({now, v});
}

void RobotModel::load_flash(std::span<const std::uint8_t> image) {
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  std::copy_n(image.begin(), std::min(image.size(), flash_.size()), flash_.begin());
  std::fill(line_programmed_.begin(), line_programmed_.end(), true);
}

bool RobotModel::flash_matches(std::span<const std::uint8_t> image) const {
  if (image.size() > flash_.size()) return false;
  for (std::size_t i = 0; i < image.size(); ++i)
    if (flash_[i] != image[i] && (i < 20 || i > 23)) return false;
  return true;
}

void RobotModel::script_reads(std::uint16_t addr, std::vector<std::optional<std::uint8_t>> values) {
  read_script_[addr].assign(values.begin(), values.end());
}

void RobotModel::refuse(BootCommand cmd, unsigned nth) { refusals_[cmd].push_back(uses_[cmd] + nth); }

void RobotModel::refuse_ram_data(unsigned chunk, unsigned nth) {
  data_refusals_.push_back({uses_[BootCommand::RamWrite] + nth, chunk});
}

bool RobotModel::take_refusal(BootCommand cmd) {
  unsigned use = ++uses_[cmd];
  auto &r = refusals_[cmd];
  auto it = std::find(r.begin(), r.end(), use);
  if (it == r.end()) return false;
  r.erase(it);
  return true;
}

namespace {
// Payload bytes a request of each operation carries (7: a counted block).
constexpr std::size_t kPayload[8] = {0, 0, 0, 0, 1, 2, 4, 0};

// What is wrong with a frame, or nothing when it is well formed.
std::optional<std::string> malformed(const RegFrame &f) {
  if (f.op > 7) return "operation " + std::to_string(f.op);
  if (f.addr > 1023) return "address " + std::to_string(f.addr);
  if (f.op == 7 ? f.data.size() > 29 : f.data.size() != kPayload[f.op])
    return "operation " + std::to_string(f.op) + " with " + std::to_string(f.data.size()) + " data bytes";
  return std::nullopt;
}
}  // namespace

void RobotModel::frame_fault(const std::string &what, Time now) {
  constexpr std::size_t kLimit = 1000;
  ++frame_fault_count_;
  if (frame_faults_.size() >= kLimit) return;
  char at[32];
  std::snprintf(at, sizeof at, "%.3f ms: ", static_cast<double>(now) / hostport::kMs);
  frame_faults_.push_back(at + ("malformed frame: " + what));
}

std::optional<RegReply> RobotModel::hear(std::span<const std::uint8_t> frame, Time now) {
  if (!opt_.on) return std::nullopt;
  if (frame.size() < 2) {
    frame_fault(std::to_string(frame.size()) + " bytes", now);
    return std::nullopt;
  }
  if (frame[0] & 0xE0) {
    char what[32];
    std::snprintf(what, sizeof what, "operation byte 0x%02X", frame[0]);
    frame_fault(what, now);
    return std::nullopt;
  }
  RegFrame f;
  f.op = frame[0] >> 2;
  f.addr = static_cast<std::uint16_t>(((frame[0] & 3) << 8) | frame[1]);
  std::size_t data_at = 2;
  if (f.op == 7) {
    // The length byte must account for exactly the bytes that follow it.
    if (frame.size() < 3 || frame[2] != frame.size() - 3) {
      frame_fault("counted block of " + (frame.size() < 3 ? std::string("no") : std::to_string(frame[2])) +
                      " bytes in a frame of " + std::to_string(frame.size()),
                  now);
      return std::nullopt;
    }
    data_at = 3;
  }
  f.data.assign(frame.begin() + static_cast<std::ptrdiff_t>(data_at), frame.end());
  return handle(f, now);
}

std::optional<RegReply> RobotModel::handle(const RegFrame &f, Time now) {
  if (!opt_.on) return std::nullopt;
  if (auto what = malformed(f)) {
    frame_fault(*what, now);
    return std::nullopt;
  }
  if (on_frame) {
    on_frame(f);
    if (!opt_.on) return std::nullopt;
  }
  std::optional<Drop> dropped;
  for (auto it = drops_.begin(); it != drops_.end();) {
    if (it->match(f) && --it->left == 0) {
      if (!dropped) dropped = it->how;
      if (it->every) {
        it->left = it->every;
        ++it;
      } else {
        it = drops_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (dropped == Drop::Request) return std::nullopt;
  advance(now);
  if (work_ || !held_.empty()) return hold(f, dropped == Drop::Reply, now);
  auto r = handle_heard(f, now);
  if (dropped == Drop::Reply) return std::nullopt;
  return r;
}

// While it erases or programs, the bootloader does nothing else: a frame
// heard meanwhile waits in its UART and is served, and answered, afterwards.
// The UART keeps 16 bytes; what comes beyond them is lost.
std::optional<RegReply> RobotModel::hold(const RegFrame &f, bool drop_reply, Time now) {
  const std::size_t size = 2 + f.data.size() + (f.op == 7 ? 1 : 0);
  if (held_bytes_ + size > kUartBuffer) {
    frame_fault(std::to_string(held_bytes_ + size - kUartBuffer) + " of its " + std::to_string(size) +
                    " bytes lost beyond the 16-byte UART buffer while busy",
                now);
    held_bytes_ = kUartBuffer;  // the part that fitted is a broken frame, dropped once the work ends
    return std::nullopt;
  }
  held_bytes_ += size;
  const std::uint64_t ticket = next_ticket_++;
  held_.push_back({ticket, f, size, drop_reply});
  RegReply r;
  r.delay = work_ ? work_->end - now : 0;
  r.held = ticket;
  return r;
}

std::optional<RegReply> RobotModel::answer_held(std::uint64_t ticket, Time now) {
  advance(now);
  auto mine = std::find_if(held_.begin(), held_.end(), [ticket](const Held &h) { return h.ticket == ticket; });
  if (!opt_.on || mine == held_.end()) return std::nullopt;
  // Frames are served in the order they came; one of them may start new work.
  while (!work_) {
    Held h = std::move(held_.front());
    held_.pop_front();
    held_bytes_ -= std::min(held_bytes_, h.size);
    auto r = handle_heard(h.frame, now);
    if (held_.empty()) held_bytes_ = 0;
    if (h.ticket == ticket) {
      if (h.drop_reply) return std::nullopt;
      return r;
    }
  }
  RegReply again;
  again.delay = work_->end - now;
  again.held = ticket;
  return again;
}

void RobotModel::advance(Time now) {
  if (!work_) return;
  Work &w = *work_;
  if (w.cmd == 5) {
    const std::uint32_t lines = w.count / kLine;
    const Time per_line = opt_.copy_time_per_512;
    const std::uint32_t due =
        per_line == 0 ? lines : static_cast<std::uint32_t>(std::min<Time>(lines, (now - w.start) / per_line));
    for (; w.lines_done < due; ++w.lines_done) {
      const std::uint32_t at = w.dest + w.lines_done * kLine;
      const std::uint32_t line = at / kLine;
      if (line_programmed_[line]) {
        char what[96];
        std::snprintf(what, sizeof what, "%.3f ms: copy to 0x%05X programs flash that was not erased",
                      static_cast<double>(w.start + w.lines_done * per_line) / hostport::kMs, static_cast<unsigned>(at));
        flash_fault(what);
      }
      line_programmed_[line] = true;
      // Programming can only clear bits.
      const std::uint32_t from = w.src - kRamBase + w.lines_done * kLine;
      for (std::uint32_t i = 0; i < kLine; ++i) flash_[at + i] &= ram_[from + i];
    }
  }
  if (now < w.end) return;
  if (w.cmd == 3) {
    std::fill_n(flash_.begin() + sector_start(static_cast<int>(w.sector)), kSectorSize[w.sector], 0xFF);
    std::fill_n(line_programmed_.begin() + sector_start(static_cast<int>(w.sector)) / kLine, kSectorSize[w.sector] / kLine,
                false);
  }
  finish_work(w.end, false);
}

void RobotModel::finish_work(Time now, bool cut) {
  Work &w = *work_;
  if (cut) {
    char what[160];
    const double t = static_cast<double>(now) / hostport::kMs;
    if (w.cmd == 3) {
      std::snprintf(what, sizeof what, "%.3f ms: power lost %.3f ms into the erase of sector %u: left as it was", t,
                    static_cast<double>(now - w.start) / hostport::kMs, static_cast<unsigned>(w.sector));
    } else {
      // The line under way is left erased, but counts as programmed: only an erase makes it usable again.
      const std::uint32_t at = w.dest + w.lines_done * kLine;
      line_programmed_[at / kLine] = true;
      std::snprintf(what, sizeof what,
                    "%.3f ms: power lost programming line 0x%05X of the copy to 0x%05X (%u of %u lines done): "
                    "left erased",
                    t, static_cast<unsigned>(at), static_cast<unsigned>(w.dest), static_cast<unsigned>(w.lines_done),
                    static_cast<unsigned>(w.count / kLine));
    }
    power_cuts_.push_back(what);
  }
  const Work done = w;
  work_.reset();
  if (held_.empty()) held_bytes_ = 0;
  trace_command(done.cmd, done.params, done.start, &done, now, cut);
}

std::optional<RegReply> RobotModel::handle_heard(const RegFrame &f, Time now) {
  if (exit_pending_) {
    // After command 0 the bootloader answers the status read, then starts the program.
    const bool status_read = f.op == 0 && f.addr == kBootCmd;
    if (!status_read || now >= exit_at_) {
      leave_bootloader();
    } else {
      auto r = handle_boot(f, now);
      leave_bootloader();
      return r;
    }
  }
  if (auto it = read_script_.find(f.addr); it != read_script_.end() && f.op == 0 && !it->second.empty()) {
    auto v = it->second.front();
    it->second.pop_front();
    if (!v) return std::nullopt;
    return ack({*v}, opt_.reply_time);
  }
  return in_bootloader_ ? handle_boot(f, now) : handle_app(f, now);
}

std::optional<RegReply> RobotModel::handle_app(const RegFrame &f, Time now) {
  const Time d = opt_.reply_time;
  switch (f.op) {
    case 0:  // byte read
      if (f.addr == kRegMode) return ack({mode(now)}, d);
      if (f.addr == kRegElements) return ack({opt_.elements}, d);
      if (f.addr == kRegVersion) return ack({opt_.version}, d);
      if (f.addr == kBootParam1) return ack({kBootVersion}, d);
      if (f.addr == kBootCmd) return std::nullopt;  // no bootloader status without a bootloader
      return ack({regs_[f.addr]}, d);
    case 1:
      return ack({regs_[f.addr], 0}, d);
    case 2:
      return ack({regs_[f.addr], 0, 0, 0}, d);
    case 3:
      return ack({0}, d);
    case 4: {
      const std::uint8_t v = f.data.at(0);
      record_write(f.addr, v, now);
      if (f.addr == kRegMode) {
        mode_ = mode(now);
        next_mode_.reset();
        if (v == 1) {
          mode_ = 1, next_mode_ = 2, mode_change_at_ = now + opt_.init_time;
        } else if (v == 3) {
          mode_ = 3, next_mode_ = 0, mode_change_at_ = now + opt_.stop_time;
        } else if (v == 5) {
          mode_ = 5;
        }
      } else if (f.addr == kBootCmd) {
        // The program knows one bootloader command: the one that enters it.
        if (v != 1) return std::nullopt;
        in_bootloader_ = true;
        status_ = BootStatus::Done;
        prepared_.reset();
        ram_write_active_ = false;
        trace_command(1, param_, now, nullptr, now, false);
      } else {
        regs_[f.addr] = v;
      }
      return ack({}, d);
    }
    default:
      return ack({}, d);
  }
}

std::optional<RegReply> RobotModel::handle_boot(const RegFrame &f, Time heard) {
  const bool boot_reg = f.addr >= kBootParam1 && f.addr <= kBootCmd;
  if (!boot_reg) return std::nullopt;  // the bootloader knows only its own registers
  const Time now = heard;
  const Time d = opt_.reply_time;
  const int idx = f.addr - kBootParam1;
  switch (f.op) {
    case 0:
      if (f.addr == kBootCmd) return ack({static_cast<std::uint8_t>(status_)}, d);
      return ack({kBootVersion}, d);
    case 2: {
      const std::uint32_t v = f.addr == kBootParam1 ? kPartId : param_[idx];
      return ack({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                  static_cast<std::uint8_t>(v >> 24)},
                 d);
    }
    case 4:
      if (f.addr != kBootCmd) return ack({}, d);
      record_write(f.addr, f.data.at(0), now);
      boot_command(f.data.at(0), now);
      return ack({}, d);
    case 6:
      param_[idx] = le32(f.data, 0);
      return ack({}, d);
    case 7: {
      if (f.addr != kBootCmd) return ack({}, d);
      if (!ram_write_active_) {
        // An earlier error stays visible rather than being replaced by this one.
        if (status_ == BootStatus::Done || status_ == BootStatus::ReadyForData) status_ = BootStatus::NoDataExpected;
        return ack({}, d);
      }
      const std::uint32_t off = ram_addr_ - kRamBase + flashing_done_;
      if (flashing_done_ + f.data.size() > flashing_total_) {
        ram_write_active_ = false;
        status_ = BootStatus::BadCount;
        return ack({}, d);
      }
      std::copy(f.data.begin(), f.data.end(), ram_.begin() + off);
      flashing_done_ += static_cast<std::uint32_t>(f.data.size());
      ++ram_chunks_;
      const unsigned use = uses_[BootCommand::RamWrite];
      for (auto it = data_refusals_.begin(); it != data_refusals_.end(); ++it)
        if (it->first == use && ram_chunks_ >= it->second) {
          data_refusals_.erase(it);
          ram_write_active_ = false;
          status_ = BootStatus::Refused;
          return ack({}, d);
        }
      if (flashing_done_ == flashing_total_) {
        ram_write_active_ = false;
        status_ = BootStatus::Done;
      }
      return ack({}, d);
    }
    default:
      return ack({}, d);
  }
}

void RobotModel::boot_command(std::uint8_t cmd, Time now) {
  auto sector_ok = [](std::uint32_t s) { return s < static_cast<std::uint32_t>(kSectors); };
  switch (cmd) {
    case 0:
      status_ = BootStatus::Done;
      prepared_.reset();
      ram_write_active_ = false;
      exit_pending_ = true;
      exit_at_ = now + 100 * hostport::kMs;
      break;
    case 1:
      status_ = BootStatus::Done;
      break;
    case 2:
      if (take_refusal(BootCommand::Prepare)) {
        status_ = BootStatus::Refused;
      } else if (!sector_ok(param_[0])) {
        status_ = BootStatus::InvalidSector;
      } else {
        prepared_ = static_cast<int>(param_[0]);
        status_ = BootStatus::Done;
      }
      break;
    case 3: {
      const bool refused = take_refusal(BootCommand::Erase);
      const std::uint32_t s = param_[0];
      if (refused) {
        status_ = BootStatus::Refused;
      } else if (!sector_ok(s)) {
        status_ = BootStatus::InvalidSector;
      } else if (prepared_ != static_cast<int>(s)) {
        status_ = BootStatus::NotPrepared;
      } else {
        status_ = BootStatus::Done;
        prepared_.reset();
        start_work(3, now, opt_.erase_time);
        work_->sector = s;
        advance(now);
        return;
      }
      prepared_.reset();
      break;
    }
    case 4: {
      const std::uint32_t addr = param_[0], count = param_[1];
      ram_write_active_ = false;
      if (take_refusal(BootCommand::RamWrite)) {
        status_ = BootStatus::Refused;
      } else if (addr < kRamBase || addr - kRamBase > kRamSize || count > kRamSize - (addr - kRamBase) ||
                 addr % 4 != 0) {  // RAM is written from a word boundary
        status_ = BootStatus::BadAddress;
      } else {
        ram_addr_ = addr;
        ram_chunks_ = 0;
        flashing_done_ = 0;
        flashing_total_ = count;
        ram_write_active_ = count > 0;
        status_ = count > 0 ? BootStatus::ReadyForData : BootStatus::Done;
      }
      break;
    }
    case 5: {
      const std::uint32_t src = param_[0], dest = param_[1], count = param_[2];
      const bool refused = take_refusal(BootCommand::Copy);
      const bool count_ok = count == 512 || count == 1024 || count == 4096 || count == 8192;
      const std::uint32_t sec_start = prepared_ ? sector_start(*prepared_) : 0;
      const std::uint32_t sec_end = prepared_ ? sec_start + kSectorSize[*prepared_] : 0;
      if (refused) {
        status_ = BootStatus::Refused;
      } else if (!prepared_) {
        status_ = BootStatus::NotPrepared;
      } else if (!count_ok) {
        status_ = BootStatus::BadCount;
      } else if (dest % 512 != 0 || src % 4 != 0 || src < kRamBase || src - kRamBase + count > kRamSize ||
                 dest < sec_start || dest + count > sec_end) {
        status_ = BootStatus::BadAddress;
      } else {
        // One 512-byte line after the other, each taking its time.
        status_ = BootStatus::Done;
        prepared_.reset();
        start_work(5, now, opt_.copy_time_per_512 * (count / kLine));
        work_->src = src, work_->dest = dest, work_->count = count;
        advance(now);
        return;
      }
      prepared_.reset();
      break;
    }
    default:
      status_ = BootStatus::InvalidCommand;
      break;
  }
  trace_command(cmd, param_, now, nullptr, now, false);
}

void RobotModel::start_work(std::uint8_t cmd, Time now, Time duration) {
  work_.emplace();
  work_->cmd = cmd;
  work_->start = now;
  work_->end = now + duration;
  std::copy(std::begin(param_), std::end(param_), std::begin(work_->params));
}

namespace {
const char *command_name(std::uint8_t cmd) {
  static constexpr const char *kNames[] = {"exit", "enter", "prepare", "erase", "ram_write", "copy"};
  return cmd < std::size(kNames) ? kNames[cmd] : "unknown";
}
}  // namespace

void RobotModel::trace_command(std::uint8_t cmd, const std::uint32_t (&params)[3], Time now, const Work *work,
                               Time end, bool cut) {
  if (!on_trace) return;
  auto ms = [](Time t) { return static_cast<double>(t) / hostport::kMs; };
  nlohmann::ordered_json j;
  j["t"] = ms(now);
  j["cmd"] = cmd;
  j["name"] = command_name(cmd);
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  switch (cmd) {
    case 2:
    case 3:
      p["sector"] = params[0];
      break;
    case 4:
      p["addr"] = params[0];
      p["count"] = params[1];
      break;
    case 5:
      p["src"] = params[0];
      p["dest"] = params[1];
      p["count"] = params[2];
      break;
    default:
      break;
  }
  j["params"] = p;
  j["status"] = static_cast<int>(status_);
  j["lines"] = work && work->cmd == 5 ? work->lines_done : 0;
  if (work) {
    j["end"] = ms(end);
    j["cut"] = cut;
  }
  on_trace(j.dump());
}

std::string RobotModel::flash_sha256() const {
  Sha256 h;
  h.update(flash_);
  return h.hex();
}

std::string RobotModel::state_json(Time now) const {
  std::string s = "{\"on\":" + std::string(opt_.on ? "true" : "false");
  s += ",\"channel\":" + std::to_string(opt_.channel);
  s += ",\"mode\":" + std::to_string(mode(now));
  s += ",\"registers\":{";
  for (int r = 1; r <= 6; ++r) {
    auto v = last_write(r);
    s += (r > 1 ? "," : "") + ("\"" + std::to_string(r) + "\":") + (v ? std::to_string(*v) : "null");
  }
  s += ",\"8\":" + std::to_string(opt_.elements) + ",\"26\":" + std::to_string(opt_.version) + "}";
  s += ",\"in_bootloader\":" + std::string(in_bootloader_ ? "true" : "false");
  s += ",\"flash_sha256\":\"" + flash_sha256() + "\"";
  s += ",\"valid_program\":" + std::string(valid_program() ? "true" : "false");
  s += ",\"malformed_frames\":" + std::to_string(frame_fault_count_);
  s += ",\"flash_faults\":[";
  for (std::size_t i = 0; i < flash_faults_.size(); ++i) s += (i ? ",\"" : "\"") + flash_faults_[i] + "\"";
  s += "]";
  s += ",\"power_cuts\":[";
  for (std::size_t i = 0; i < power_cuts_.size(); ++i) s += (i ? ",\"" : "\"") + power_cuts_[i] + "\"";
  s += "]";
  s += ",\"writes\":{";
  bool first = true;
  for (std::size_t r = 0; r < writes_.size(); ++r) {
    if (writes_[r].empty()) continue;
    s += (first ? "\"" : ",\"") + std::to_string(r) + "\":" + std::to_string(writes_[r].size());
    first = false;
  }
  s += "}}";
  return s;
}

}  // namespace sim
