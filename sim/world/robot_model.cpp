/*
 * Simulates a robot that is driven by register frames: a running program with modes and byte
 * registers, and a bootloader that erases and programs its flash. A frame enters as raw bytes
 * through hear or already parsed through handle, is checked, run past the drop rules, and then
 * served by the program or the bootloader, or held while an erase or copy is under way. Nothing
 * runs by itself: callers pass in the current time, and advance brings flash up to that moment
 * before a frame is served. A held frame yields a ticket, which the caller takes to answer_held
 * once the delay has passed.
 */
#include "robot_model.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <cstdio>

#include "json_out.h"

namespace sim {

using hostport::Time;

namespace {

constexpr std::uint8_t kAck = 0x06;
constexpr std::uint16_t kRegMode = 0;
constexpr std::uint16_t kRegElements = 8;
constexpr std::uint16_t kRegVersion = 26;
constexpr std::uint16_t kBootParam1 = 992;
constexpr std::uint16_t kBootCmd = 994;

// Sectors 0 to 7 take up the first 0x10000 bytes, the two large ones start at 0x10000 and 0x20000,
// and the small ones resume at 0x30000. Every size is a multiple of the 512-byte line, which the
// per-line bookkeeping depends on.
constexpr std::uint32_t kSectorSize[RobotModel::kSectors] = {
    8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 65536, 65536, 8192, 8192, 8192, 8192, 8192, 8192, 8192};

std::uint32_t sector_start(int s) {
  std::uint32_t a = 0;
  for (int i = 0; i < s; ++i) a += kSectorSize[i];
  return a;
}

// Bytes past the end of the vector count as zero, so a short input gives a smaller value instead
// of a read out of bounds.
std::uint32_t le32(const std::vector<std::uint8_t> &v, std::size_t at) {
  std::uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = (w << 8) | (at + i < v.size() ? v[at + i] : 0);
  return w;
}

// A program that does nothing but is valid: seven branches to themselves'
// handlers and the checksum word, so the robot boots from the start.
std::vector<std::uint8_t> factory_flash() {
  std::vector<std::uint8_t> f(RobotModel::kFlashSize, 0xFF);
  std::uint32_t words[8] = {0xE59FF018, 0xE59FF018, 0xE59FF018, 0xE59FF018,
                            0xE59FF018, 0,          0xE59FF018, 0xE59FF018};
  std::uint32_t sum = 0;
  for (auto w : words) sum += w;
  // Unsigned arithmetic wraps, so this makes all eight words add up to zero, which is what
  // valid_program tests. The other seven are 0xE59FF018 each, so this word becomes 0xB8A06F58.
  words[5] = 0u - sum;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) f[4 * i + j] = static_cast<std::uint8_t>(words[i] >> (8 * j));
  return f;
}

// Puts the acknowledge byte in front of the data, which must already be in wire order. The empty
// last member marks a reply that is final, not one to be fetched later by ticket.
RegReply ack(std::vector<std::uint8_t> data = {}, Time delay = 0) {
  data.insert(data.begin(), kAck);
  return {std::move(data), delay, std::nullopt};
}

}  // namespace

const char *robot_mode_name(std::uint8_t m) {
  switch (m) {
    case 0: return "stopped";
    case 1: return "initialising";
    case 2: return "initialised";
    case 3: return "stopping";
    case 5: return "CPG on";
    default: return "?";
  }
}

constexpr std::uint32_t kLine = 512;  // the smallest copy: flash is programmed in lines of this size

// All lines start as programmed, so a copy into flash that was not erased first is reported even
// where the bytes happen to be 0xFF.
RobotModel::RobotModel(RobotOptions opt)
    : opt_(opt), flash_(factory_flash()), ram_(kRamSize, 0), line_programmed_(kFlashSize / kLine, true) {
  power_up_bootloader();
}

// Static RAM holds no defined value after power-up: a different pattern each time.
void RobotModel::power_up_bootloader() {
  // The multiplier is odd, so the seed is not zero for any count from 1 up to the 32-bit wrap. A
  // zero seed would stay zero through the shifts and fill RAM with zeros.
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

// Parameters, status and flash stay as they are. If the first eight flash words do not add up to
// zero, the robot remains in the bootloader even though it was told to leave.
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

// nth counts matching frames from 1. With every set, the period is stored as well and the rule
// rearms: nth 3 hits the 3rd, 6th and 9th match. Otherwise a period of 0 makes it fire once.
void RobotModel::drop(std::function<bool(const RegFrame &)> match, unsigned nth, Drop how, bool every) {
  drops_.push_back({std::move(match), nth, how, every ? nth : 0});
}

bool RobotModel::answers_on(std::uint8_t channel) const { return opt_.on && channel == opt_.channel; }

void RobotModel::set_on(bool on, Time now) {
  if (!on && opt_.on) {
    // Work that was due before the power went is completed first; only what is still unfinished at
    // this moment is recorded as cut. Both steps need the work record, which a later power-up
    // clears.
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

// A timed mode change is not applied by any event; it is worked out from the time on each query,
// so this can stay const. The stored mode catches up at the next write to the mode register.
std::uint8_t RobotModel::mode(Time now) const {
  if (next_mode_ && now >= mode_change_at_) return *next_mode_;
  return mode_;
}

void RobotModel::set_mode(std::uint8_t m) {
  mode_ = m;
  next_mode_.reset();
}

// The first eight words must add up to zero modulo 2^32. Fully erased flash fails: eight times
// 0xFFFFFFFF wraps to 0xFFFFFFF8.
bool RobotModel::valid_program() const {
  std::uint32_t sum = 0;
  for (int i = 0; i < 8; ++i) sum += le32(flash_, 4 * i);
  return sum == 0;
}

// Returns nothing if the register was not written since the log was last cleared. A register
// outside the log throws, because at() checks the index.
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

// A short image is padded with 0xFF and a long one is cut at the end of flash. Every line counts
// as programmed afterwards, so a copy over it needs an erase first.
void RobotModel::load_flash(std::span<const std::uint8_t> image) {
  std::fill(flash_.begin(), flash_.end(), 0xFF);
  std::copy_n(image.begin(), std::min(image.size(), flash_.size()), flash_.begin());
  std::fill(line_programmed_.begin(), line_programmed_.end(), true);
}

bool RobotModel::flash_matches(std::span<const std::uint8_t> image) const {
  if (image.size() > flash_.size()) return false;
  // Bytes 20 to 23 are the checksum word, which may differ between the image and what was flashed.
  // Flash beyond the end of the image is not compared.
  for (std::size_t i = 0; i < image.size(); ++i)
    if (flash_[i] != image[i] && (i < 20 || i > 23)) return false;
  return true;
}

void RobotModel::script_reads(std::uint16_t addr, std::vector<std::optional<std::uint8_t>> values) {
  read_script_[addr].assign(values.begin(), values.end());
}

// The position is relative to the uses so far: after four erases, nth 1 refuses the fifth.
void RobotModel::refuse(BootCommand cmd, unsigned nth) { refusals_[cmd].push_back(uses_[cmd] + nth); }

void RobotModel::refuse_ram_data(unsigned chunk, unsigned nth) {
  data_refusals_.push_back({uses_[BootCommand::RamWrite] + nth, chunk});
}

bool RobotModel::take_refusal(BootCommand cmd) {
  // Each call counts as one use, whether or not it is refused, so a command must call this exactly
  // once or later refusals hit the wrong use.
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
  // The operation is tested first because it indexes kPayload below.
  if (f.op > 7) return "operation " + std::to_string(f.op);
  if (f.addr > 1023) return "address " + std::to_string(f.addr);
  if (f.op == 7 ? f.data.size() > 29 : f.data.size() != kPayload[f.op])
    return "operation " + std::to_string(f.op) + " with " + std::to_string(f.data.size()) + " data bytes";
  return std::nullopt;
}
}  // namespace

void RobotModel::frame_fault(const std::string &what, Time now) {
  constexpr std::size_t kLimit = 1000;
  // The count goes on after the list of descriptions is full, so it remains the true total.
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
  // The top three bits must be clear. Below them lie three bits of operation and the upper two
  // bits of the address: a byte write to register 994 (0x3E2) starts with 0x13, 0xE2.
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
  // The observer sees every well-formed frame, including those that a drop rule discards next. It
  // may switch the robot off, hence the second check.
  if (on_frame) {
    on_frame(f);
    if (!opt_.on) return std::nullopt;
  }
  std::optional<Drop> dropped;
  for (auto it = drops_.begin(); it != drops_.end();) {
    // Each rule counts its own matches, even when an earlier rule has already claimed this frame.
    // If several fire at once, the first in the list decides how the frame is lost.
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
  // A lost request changes nothing in the robot, while a lost reply, further down, still has the
  // full effect of the frame and only leaves the sender without an answer.
  if (dropped == Drop::Request) return std::nullopt;
  advance(now);
  // Work that is due has just been completed by advance. Frames still waiting also force a hold,
  // otherwise this one would be served ahead of them.
  if (work_ || !held_.empty()) return hold(f, dropped == Drop::Reply, now);
  auto r = handle_heard(f, now);
  if (dropped == Drop::Reply) return std::nullopt;
  return r;
}

// While it erases or programs, the bootloader does nothing else: a frame
// heard meanwhile waits in its UART and is served, and answered, afterwards.
// The UART keeps 16 bytes; what comes beyond them is lost.
std::optional<RegReply> RobotModel::hold(const RegFrame &f, bool drop_reply, Time now) {
  // Two bytes of header, the data, and the length byte of a counted block. A word write takes 6
  // bytes, so two of them fit and a third would need 18, of which 2 are lost.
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
  // The delay is only the time until the current work ends. An earlier held frame may start new
  // work, in which case answer_held returns the same ticket with a new delay.
  r.delay = work_ ? work_->end - now : 0;
  r.held = ticket;
  return r;
}

std::optional<RegReply> RobotModel::answer_held(std::uint64_t ticket, Time now) {
  advance(now);
  // A ticket that was already served, or whose frame went with the power, gets no answer.
  auto mine = std::find_if(held_.begin(), held_.end(), [ticket](const Held &h) { return h.ticket == ticket; });
  if (!opt_.on || mine == held_.end()) return std::nullopt;
  // Frames are served in the order they came; one of them may start new work.
  while (!work_) {
    Held h = std::move(held_.front());
    held_.pop_front();
    held_bytes_ -= std::min(held_bytes_, h.size);
    auto r = handle_heard(h.frame, now);
    // After an overflow the count also includes the broken frame, which is not in the queue; this
    // releases its share.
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
    // A line time of zero means all lines are due at once, and it must not reach the division.
    // Otherwise only whole line times count: 8 lines at 1 ms each have 3 due after 3.5 ms. The
    // loop resumes at lines_done, so repeated calls do not program a line twice.
    const std::uint32_t due =
        per_line == 0 ? lines : static_cast<std::uint32_t>(std::min<Time>(lines, (now - w.start) / per_line));
    for (; w.lines_done < due; ++w.lines_done) {
      const std::uint32_t at = w.dest + w.lines_done * kLine;
      const std::uint32_t line = at / kLine;
      // Programming over an unerased line is recorded but still carried out, so the flash ends up
      // with the AND of old and new bytes: 0xF0 over 0x3C gives 0x30.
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
  // An erase takes effect as a whole at its end, so until then the sector keeps its old contents.
  if (w.cmd == 3) {
    std::fill_n(flash_.begin() + sector_start(static_cast<int>(w.sector)), kSectorSize[w.sector], 0xFF);
    std::fill_n(line_programmed_.begin() + sector_start(static_cast<int>(w.sector)) / kLine, kSectorSize[w.sector] / kLine,
                false);
  }
  // The planned end is passed, not the current time, so the trace does not depend on how late the
  // next call came.
  finish_work(w.end, false);
}

// Closes the work record and traces it, either at its regular end or at a power cut. On a cut,
// advance must have run for the same time, so that lines_done points at the line under way.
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
  // w refers into work_, so the record is copied before the reset and the trace uses the copy.
  const Work done = w;
  work_.reset();
  if (held_.empty()) held_bytes_ = 0;
  trace_command(done.cmd, done.params, done.start, &done, now, cut);
}

std::optional<RegReply> RobotModel::handle_heard(const RegFrame &f, Time now) {
  if (exit_pending_) {
    // After command 0 the bootloader answers the status read, then starts the program.
    const bool status_read = f.op == 0 && f.addr == kBootCmd;
    // A status read within the exit window is answered by the bootloader once, and the program
    // takes over after it. Any other frame, or a late one, ends the bootloader first and is then
    // served by whatever runs, which is the bootloader again if the program is not valid.
    if (!status_read || now >= exit_at_) {
      leave_bootloader();
    } else {
      auto r = handle_boot(f, now);
      leave_bootloader();
      return r;
    }
  }
  // Scripted values come before both the program and the bootloader, but only for byte reads. One
  // is used up per read, even if the reply is then dropped; an empty entry means silence.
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
      // Registers hold one byte each, so wider reads return it as the low byte and pad with zeros.
      return ack({regs_[f.addr], 0}, d);
    case 2:
      return ack({regs_[f.addr], 0, 0, 0}, d);
    case 3:
      return ack({0}, d);
    case 4: {
      const std::uint8_t v = f.data.at(0);
      record_write(f.addr, v, now);
      if (f.addr == kRegMode) {
        // A change that is already due is settled first, and one still pending is cancelled, so an
        // old timer cannot override the new command.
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

// Registers 992 to 994 map to parameters 0 to 2, and the operation decides what an access means.
// At 994 a byte write is a command, a word write sets the third parameter, and a counted block
// carries RAM data.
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
      // A word read of 992 gives the part identification, so the first parameter can be written
      // but not read back.
      const std::uint32_t v = f.addr == kBootParam1 ? kPartId : param_[idx];
      return ack({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                  static_cast<std::uint8_t>(v >> 24)},
                 d);
    }
    case 4:
      if (f.addr != kBootCmd) return ack({}, d);
      record_write(f.addr, f.data.at(0), now);
      // The acknowledgement says only that the frame arrived. Success or failure shows in the
      // status, and after an erase or copy has started, the read for it is held until the work
      // ends.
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
      // A block that would exceed the announced count ends the transfer and none of it is stored.
      // For 64 bytes, two blocks of 29 leave room for 6 more.
      if (flashing_done_ + f.data.size() > flashing_total_) {
        ram_write_active_ = false;
        status_ = BootStatus::BadCount;
        return ack({}, d);
      }
      std::copy(f.data.begin(), f.data.end(), ram_.begin() + off);
      flashing_done_ += static_cast<std::uint32_t>(f.data.size());
      ++ram_chunks_;
      // The use count was raised by the RAM write command, so here it names the current transfer.
      // The refused block is already in RAM, but the transfer is closed and the rest is not
      // accepted.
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

// Takes its arguments from param_ and leaves the outcome in status_. An erase or copy that starts
// returns early and is traced when it ends; everything else is traced at the bottom.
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
        // An empty prepared_ also compares unequal, so this covers both no prepared sector and a
        // different one.
        status_ = BootStatus::NotPrepared;
      } else {
        status_ = BootStatus::Done;
        prepared_.reset();
        start_work(3, now, opt_.erase_time);
        // start_work does not know the command's own fields. They must be set before advance,
        // which completes the work right here when its duration is zero.
        work_->sector = s;
        advance(now);
        return;
      }
      // A failed attempt uses up the preparation too, so the sector must be prepared again before
      // a retry.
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
        // A count of zero is complete at once, and a block sent after it is unexpected.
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
        // The destination must lie within the one prepared sector. With sector 0 prepared, 8192
        // bytes to 0x1000 would end at 0x3000, past its end at 0x2000, and give BadAddress.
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
  // The parameters are kept with the work because its trace is written only at the end.
  std::copy(std::begin(param_), std::end(param_), std::begin(work_->params));
}

namespace {
const char *command_name(std::uint8_t cmd) {
  static constexpr const char *kNames[] = {"exit", "enter", "prepare", "erase", "ram_write", "copy"};
  return cmd < std::size(kNames) ? kNames[cmd] : "unknown";
}
}  // namespace

// Emits one JSON object per command. Without a work record the command was immediate and has no
// end or cut entry. For a copy, lines tells how many were finished, which is fewer than count /
// 512 after a power cut.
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

// Covers the whole flash, including erased areas, and returns 64 lowercase hex digits.
std::string RobotModel::flash_sha256() const {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, flash_.size(), flash_.data());
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  std::string hex;
  char buf[3];
  for (auto b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

// The mode is worked out for the given time, but a const method cannot advance the flash work, so
// the hash shows flash as of the last call that did. Registers 1 to 6 show the last logged write,
// or null without one; 8 and 26 come from the options.
std::string RobotModel::state_json(Time now) const {
  Json registers = Json::object();
  for (int r = 1; r <= 6; ++r) {
    const auto v = last_write(r);
    registers[std::to_string(r)] = v ? Json(*v) : Json(nullptr);
  }
  registers["8"] = opt_.elements;
  registers["26"] = opt_.version;
  Json writes = Json::object();
  for (std::size_t r = 0; r < writes_.size(); ++r)
    if (!writes_[r].empty()) writes[std::to_string(r)] = writes_[r].size();
  Json faults = Json::array();
  for (const auto &f : flash_faults_) faults.push_back(json_bytes(f));
  Json cuts = Json::array();
  for (const auto &c : power_cuts_) cuts.push_back(json_bytes(c));
  const Json j = {{"on", opt_.on},
                  {"channel", opt_.channel},
                  {"mode", mode(now)},
                  {"registers", std::move(registers)},
                  {"in_bootloader", in_bootloader_},
                  {"flash_sha256", flash_sha256()},
                  {"valid_program", valid_program()},
                  {"malformed_frames", frame_fault_count_},
                  {"flash_faults", std::move(faults)},
                  {"power_cuts", std::move(cuts)},
                  {"writes", std::move(writes)}};
  return json_dump(j);
}

}  // namespace sim
