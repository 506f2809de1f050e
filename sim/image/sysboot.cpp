/*
 * Plays the chip's side of the serial bootloader protocol. receive() takes host bytes one at a
 * time through the states in st_, gathers a command's parameters in buf_, and hands them to the
 * matching handler once the last byte is in. Timed answers are queued one behind the other on
 * out_at_, so erasing and programming take simulated time although memory changes at once. Each
 * queued event carries the gen_ it was made under, and boot() bumps that number to void the ones
 * still pending.
 */
#include "sysboot.h"

#include <algorithm>

namespace sim::image {

namespace {

constexpr std::uint8_t kCommands[] = {0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43, 0x63, 0x73, 0x82, 0x92};

// XOR checksum over n bytes; the handlers compare it with the byte the host sent after them.
std::uint8_t xor_of(const std::uint8_t *p, std::size_t n, std::uint8_t seed = 0) {
  for (std::size_t i = 0; i < n; ++i) seed = static_cast<std::uint8_t>(seed ^ p[i]);
  return seed;
}

}  // namespace

SystemBootloader::SystemBootloader(Machine &m, SysBootMemory &mem, Hooks hooks)
    : m_(m), mem_(mem), hooks_(std::move(hooks)) {}

// The protections rdp_ and wrp_ are not touched here, so they outlast the reset that follows the
// commands changing them.
void SystemBootloader::boot() {
  ++gen_;  // answers still queued from before the reset never leave
  st_ = St::Sync;
  synced_ = false;
  baud_ = 0;
  buf_.clear();
  out_at_ = m_.now();
}

void SystemBootloader::send_after(Time delay, std::uint8_t b) {
  // 8E1: start, 8 data, parity, stop.
  const Time char_ns = baud_ ? (11ull * 1'000'000'000ull + baud_ / 2) / baud_ : 0;
  // out_at_ is when the last queued character ends, so a new one starts there, or now if the line
  // is idle. At 115200 baud a character takes 95486 ns: two queued together with no delay end
  // 95486 and 190972 ns from now.
  out_at_ = std::max(out_at_, m_.now()) + delay + char_ns;
  const std::uint64_t gen = gen_;
  m_.post(out_at_, [this, gen, b] {
    if (gen == gen_ && hooks_.tx) hooks_.tx(b);
  });
}

void SystemBootloader::reset_after_answers() {
  const std::uint64_t gen = gen_;
  // Waits until the last queued answer has left; resetting at once would bump gen_ in boot() and
  // drop that answer.
  m_.post(std::max(out_at_, m_.now()), [this, gen] {
    if (gen == gen_ && hooks_.reset) hooks_.reset();
  });
  st_ = St::Sync;  // nothing more is taken before the reset
  synced_ = false;
}

bool SystemBootloader::in_flash(std::uint32_t a, std::uint32_t n) const {
  // Testing n against the size first keeps the subtraction from wrapping, and comparing offsets
  // avoids a sum a + n that could overflow near the top of the address space.
  return a >= kFlashBase && n <= kFlashSize && a - kFlashBase <= kFlashSize - n;
}
bool SystemBootloader::in_ram(std::uint32_t a, std::uint32_t n) const {
  return a >= kRamBase && n <= kRamSize && a - kRamBase <= kRamSize - n;
}
bool SystemBootloader::readable(std::uint32_t a, std::uint32_t n) const {
  const bool sysmem = a >= kSysMem && n <= 0x810 && a - kSysMem <= 0x810 - n;  // system memory and option bytes
  return in_flash(a, n) || in_ram(a, n) || sysmem;
}

void SystemBootloader::receive(std::uint8_t byte, bool error, std::uint32_t host_baud) {
  // A character with a framing or parity error is not taken: the host's
  // command then goes unanswered and it times out, as on the part.
  if (error) return;
  switch (st_) {
    case St::Sync:
      if (byte != kSync) return;
      // The rate must be known before the first answer, since it sets the character time of all
      // that follow.
      baud_ = host_baud;
      synced_ = true;
      st_ = St::Cmd;
      send(kAck);
      return;
    case St::Cmd:
      cmd_ = byte;
      st_ = St::CmdComplement;
      return;
    case St::CmdComplement:
      st_ = St::Cmd;
      // Command 0x11, for example, must be followed by 0xEE. After a mismatch the state is already
      // back at Cmd, so the host can simply try again.
      if (byte != (cmd_ ^ 0xFF)) return send(kNack);
      return command(cmd_);
    case St::Addr:
      buf_.push_back(byte);
      if (buf_.size() == 5) address_done();
      return;
    case St::Count:
      buf_.push_back(byte);
      if (buf_.size() == 2) count_done();
      return;
    case St::Data:
      buf_.push_back(byte);
      // want_ still holds the previous command's length until the first byte sets it, so this must
      // come before the comparison. A first byte of 3 gives 6: the count, four data bytes and the
      // checksum.
      if (buf_.size() == 1) want_ = byte + 3u;  // N, N + 1 bytes, checksum
      if (buf_.size() == want_) data_done();
      return;
    case St::EraseCount:
    case St::ErasePages:
      buf_.push_back(byte);
      if (buf_.size() == 1) {
        want_ = byte == 0xFF ? 2u : byte + 3u;  // global: 0xFF 0x00; else N, N + 1 pages, checksum
        st_ = St::ErasePages;
      }
      if (buf_.size() == want_) erase_done();
      return;
    case St::WrpCount:
    case St::WrpSectors:
      buf_.push_back(byte);
      if (buf_.size() == 1) {
        want_ = byte + 3u;
        st_ = St::WrpSectors;
      }
      if (buf_.size() == want_) wrp_done();
      return;
  }
}

void SystemBootloader::command(std::uint8_t c) {
  buf_.clear();
  const bool refused_when_protected = c == 0x11 || c == 0x21 || c == 0x31 || c == 0x43 || c == 0x63 || c == 0x73;
  // Commands 0x82 and 0x92 are not in the refused set, so the protection can still be lifted, at
  // the price of the flash contents.
  if (rdp_ && refused_when_protected) return send(kNack);
  switch (c) {
    case 0x00:
      send(kAck);
      send(static_cast<std::uint8_t>(sizeof kCommands));  // bytes that follow, less one: the version and 11 commands
      send(kVersion);
      for (std::uint8_t k : kCommands) send(k);
      return send(kAck);
    case 0x01:
      send(kAck);
      send(kVersion);
      send(0x00);  // option bytes as this protocol version gives them: 0
      send(0x00);
      return send(kAck);
    case 0x02:
      send(kAck);
      send(0x01);  // two bytes follow
      send(static_cast<std::uint8_t>(kProductId >> 8));
      send(static_cast<std::uint8_t>(kProductId & 0xFF));
      return send(kAck);
    case 0x11:
    case 0x21:
    case 0x31:
      st_ = St::Addr;
      return send(kAck);
    case 0x43:
      st_ = St::EraseCount;
      return send(kAck);
    case 0x63:
      st_ = St::WrpCount;
      return send(kAck);
    case 0x73:
      send(kAck);
      wrp_ = 0;
      // The first answer accepts the command and this second one reports it done, later by the
      // erase time; the reset waits for both.
      send_after(kPageEraseNs, kAck);  // the option bytes erased and written again
      return reset_after_answers();
    case 0x82:
      send(kAck);
      rdp_ = true;
      send_after(kPageEraseNs, kAck);
      return reset_after_answers();
    case 0x92: {
      send(kAck);
      // Removing the protection erases the whole flash first.
      std::vector<std::uint8_t> erased(kFlashSize, 0xFF);
      mem_.write(kFlashBase, erased.data(), kFlashSize);
      rdp_ = false;
      wrp_ = 0;
      send_after(kMassEraseNs + kPageEraseNs, kAck);
      return reset_after_answers();
    }
    default: return send(kNack);
  }
}

void SystemBootloader::address_done() {
  // Set first so that each refusal below leaves the bootloader waiting for a new command; the
  // accepted cases then choose their own next state.
  st_ = St::Cmd;
  if (xor_of(buf_.data(), 4) != buf_[4]) return send(kNack);
  // The address comes most significant byte first: 08 00 10 00 with checksum 18 gives 0x08001000.
  addr_ = std::uint32_t{buf_[0]} << 24 | std::uint32_t{buf_[1]} << 16 | std::uint32_t{buf_[2]} << 8 | buf_[3];
  buf_.clear();
  switch (cmd_) {
    case 0x11:
      if (!readable(addr_, 1)) return send(kNack);
      st_ = St::Count;
      return send(kAck);
    case 0x21: {
      if (!in_flash(addr_, 8) && !in_ram(addr_, 8)) return send(kNack);
      send(kAck);
      const std::uint64_t gen = gen_;
      const std::uint32_t to = addr_;
      // The jump is due at out_at_, behind the queued answers. The address is captured by value
      // because addr_ belongs to the command in progress.
      m_.post(out_at_, [this, gen, to] {
        if (gen == gen_ && hooks_.go) hooks_.go(to);
      });
      st_ = St::Sync;  // the bootloader has left (the chip no longer routes USART1 here)
      synced_ = false;
      return;
    }
    default:  // 0x31
      // The length is not known yet, so just the first word is checked here; data_done() checks
      // the whole range. RAM below kRamUser is refused for writing though it can be read.
      if ((addr_ & 3u) || !(in_flash(addr_, 4) || (in_ram(addr_, 4) && addr_ >= kRamUser))) return send(kNack);
      st_ = St::Data;
      return send(kAck);
  }
}

void SystemBootloader::count_done() {
  st_ = St::Cmd;
  if (buf_[1] != (buf_[0] ^ 0xFF)) return send(kNack);
  // The host sends the count less one, so 0xFF followed by its complement 0x00 asks for 256 bytes.
  const std::uint32_t n = buf_[0] + 1u;
  if (!readable(addr_, n)) return send(kNack);
  std::vector<std::uint8_t> out(n, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t a = addr_ + i;
    if (a >= kOptionBytes && a < kOptionBytes + 16) {
      // RDP, USER, DATA0, DATA1, WRP0..3, each with its complement.
      const std::uint32_t k = (a - kOptionBytes) / 2;
      std::uint8_t v = 0xFF;
      if (k == 0) v = rdp_ ? 0x00 : 0xA5;
      // A set bit in wrp_ means protected, while the option byte shows it as 0. With wrp_ = 1,
      // offset 8 reads 0xFE and offset 9 its complement 0x01.
      if (k >= 4) v = static_cast<std::uint8_t>(~(wrp_ >> (8 * (k - 4))));
      out[i] = (a - kOptionBytes) % 2 ? static_cast<std::uint8_t>(~v) : v;
    } else if (!mem_.read(a, &out[i], 1)) {
      out[i] = 0;
    }
  }
  send(kAck);
  for (std::uint8_t b : out) send(b);
}

// Programs half-word by half-word and stops at the first failure. Half-words already written stay
// written, and cost covers them. The data length must be even, which the caller's multiple-of-4
// check ensures.
bool SystemBootloader::program(std::uint32_t addr, const std::vector<std::uint8_t> &data, Time &cost) {
  for (std::size_t i = 0; i < data.size(); i += 2) {
    const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
    if (page_protected((a - kFlashBase) / kPageSize)) return false;
    std::uint8_t old[2];
    if (!mem_.read(a, old, 2)) return false;
    const std::uint8_t now[2] = {data[i], data[i + 1]};
    const bool erased = old[0] == 0xFF && old[1] == 0xFF;
    const bool zeroing = now[0] == 0 && now[1] == 0;  // a half-word may always be cleared to 0
    // Programming a half-word that is not erased fails (PGERR).
    if (!erased && !zeroing) return false;
    if (!mem_.write(a, now, 2)) return false;
    cost += kHalfWordNs;
  }
  return true;
}

void SystemBootloader::data_done() {
  st_ = St::Cmd;
  const std::uint32_t n = buf_[0] + 1u;
  // The checksum covers the count byte as well as the n data bytes, hence n + 1.
  if (xor_of(buf_.data(), n + 1) != buf_[n + 1]) return send(kNack);
  const std::vector<std::uint8_t> data(buf_.begin() + 1, buf_.begin() + 1 + n);
  if (n % 4) return send(kNack);
  if (in_flash(addr_, n)) {
    Time cost = 0;
    const bool ok = program(addr_, data, cost);
    // A failure is also reported only after the time spent on the half-words that did succeed.
    return send_after(cost, ok ? kAck : kNack);
  }
  if (in_ram(addr_, n) && addr_ >= kRamUser) {
    mem_.write(addr_, data.data(), n);
    return send(kAck);
  }
  send(kNack);
}

bool SystemBootloader::erase_pages(const std::vector<std::uint16_t> &pages, Time &cost) {
  // All pages are checked before the first is erased, so a list with one bad page changes nothing.
  // A page listed twice is erased and charged twice.
  for (std::uint16_t p : pages)
    if (p >= kFlashSize / kPageSize || page_protected(p)) return false;
  const std::vector<std::uint8_t> erased(kPageSize, 0xFF);
  for (std::uint16_t p : pages) {
    mem_.write(kFlashBase + p * kPageSize, erased.data(), kPageSize);
    cost += kPageEraseNs;
  }
  return true;
}

void SystemBootloader::erase_done() {
  st_ = St::Cmd;
  std::vector<std::uint16_t> pages;
  Time cost = 0;
  if (buf_[0] == 0xFF) {
    if (buf_[1] != 0x00) return send(kNack);
    if (wrp_) return send(kNack);  // a mass erase with a page protected fails
    for (std::uint16_t p = 0; p < kFlashSize / kPageSize; ++p) pages.push_back(p);
    erase_pages(pages, cost);
    // The per-page cost is dropped here: a global erase is charged the single mass erase time.
    return send_after(kMassEraseNs, kAck);
  }
  const std::size_t n = buf_[0] + 1u;
  if (xor_of(buf_.data(), n + 1) != buf_[n + 1]) return send(kNack);
  // Each page number is one byte. The bytes 01 04 05 00 erase pages 4 and 5, the last being the
  // checksum 01 ^ 04 ^ 05.
  for (std::size_t i = 1; i <= n; ++i) pages.push_back(buf_[i]);
  const bool ok = erase_pages(pages, cost);
  send_after(cost, ok ? kAck : kNack);
}

void SystemBootloader::wrp_done() {
  st_ = St::Cmd;
  const std::size_t n = buf_[0] + 1u;
  if (xor_of(buf_.data(), n + 1) != buf_[n + 1]) return send(kNack);
  // Gathered apart from wrp_, so an invalid sector refuses the whole list with no protection
  // changed. Sectors 0 and 3 give 0x09.
  std::uint32_t bits = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    if (buf_[i] >= kWrpSectors) return send(kNack);
    bits |= 1u << buf_[i];
  }
  // New sectors add to those already protected; a repeated one has no further effect.
  wrp_ |= bits;
  send_after(kPageEraseNs, kAck);
  reset_after_answers();
}

}  // namespace sim::image
