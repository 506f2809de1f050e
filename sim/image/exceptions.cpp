/*
 * Keeps the exception state as one array per property, indexed by exception number, and answers
 * register accesses from it. best_pending() names a candidate and execution_priority() the level
 * it has to beat; enter() and leave() record what was taken. Lower numbers mean higher priority.
 * Both searches are cached, so code that alters pending, active, enable or priority state has to
 * call touch(). SysTick is not counted tick by tick: st_next_ holds the cycle of the next zero,
 * and systick_advance() catches up before the counter is read or changed.
 */
#include "exceptions.h"

#include <algorithm>

namespace sim::image {

namespace {

// SCS offsets from 0xE000E000.
constexpr std::uint32_t kIctr = 0x004, kStCtrl = 0x010, kStLoad = 0x014, kStVal = 0x018, kStCalib = 0x01C;
constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300, kIpr = 0x400;
constexpr std::uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10, kCcr = 0xD14;
constexpr std::uint32_t kShpr = 0xD18, kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C, kDfsr = 0xD30, kMmfar = 0xD34,
                        kBfar = 0xD38, kAfsr = 0xD3C, kStir = 0xF00;
// Cortex-M3 r1p1, as in the STM32F103.
constexpr std::uint32_t kCpuidValue = 0x411FC231;
// TENMS: 1 ms at the 9 MHz external SysTick clock (72 MHz / 8).
constexpr std::uint32_t kCalibValue = 9000;

constexpr int kIrqWords = (kIrqCount + 31) / 32;

}  // namespace

// Held lines are dropped too, so a source still asserting one has to call set_level() again.
// UINT64_MAX in st_next_ stands for a counter that will not reach zero.
void Exceptions::reset() {
  pending_.fill(false);
  active_.fill(false);
  level_.fill(false);
  irq_enabled_.fill(false);
  prio_.fill(0);
  prigroup_ = 0;
  vtor_ = 0;
  ccr_ = 0;  // r1p1: STKALIGN is clear at reset
  scr_ = 0;
  shcsr_enables_ = 0;
  current_ = 0;
  reset_request_ = false;
  st_ctrl_ = 0;
  st_load_ = 0;
  st_stopped_value_ = 0;
  st_countflag_ = false;
  st_next_ = UINT64_MAX;
  cfsr = hfsr = mmfar = bfar = 0;
  touch();
}

bool Exceptions::enabled(int n) const {
  if (n >= kIrq0) return irq_enabled_[idx(n)];
  switch (n) {
    case kMemManage: return (shcsr_enables_ & (1u << 16)) != 0;
    case kBusFault: return (shcsr_enables_ & (1u << 17)) != 0;
    case kUsageFault: return (shcsr_enables_ & (1u << 18)) != 0;
    case kDebugMonitor: return false;
    default: return true;
  }
}

// The range check matters for STIR writes, which can ask for numbers up to 16 + 511, far past the
// arrays.
void Exceptions::set_pending(int n) {
  if (n <= 0 || n >= kExceptionCount) return;
  pending_[idx(n)] = true;
  touch();
}

void Exceptions::clear_pending(int n) {
  if (n <= 0 || n >= kExceptionCount) return;
  pending_[idx(n)] = false;
  touch();
}

// The line is kept apart from pending_, so clearing the pending bit does not release it: pending()
// goes on reporting an asserted line while its handler is not active.
void Exceptions::set_level(int irq, bool asserted) {
  if (irq < 0 || irq >= kIrqCount) return;
  level_[idx(kIrq0 + irq)] = asserted;
  touch();
}

int Exceptions::priority(int n) const {
  if (n == 1) return -3;
  if (n == kNmi) return -2;
  if (n == kHardFault) return -1;
  return prio_[idx(n)];
}

// With prigroup_ 5 the mask is 0xC0, so 0x70 falls into group 0x40 and cannot preempt a handler at
// 0x40. Negative priorities skip the mask, which would turn -1 into 0xC0.
int Exceptions::group_priority(int n) const {
  const int p = priority(n);
  return p < 0 ? p : static_cast<int>(static_cast<std::uint32_t>(p) & group_mask());
}

// Nested handlers run at the strongest active group, not at the latest one's. The empty cache is
// kNoCache because -1 to -3 are real answers.
int Exceptions::active_priority() const {
  if (active_cache_ != kNoCache) return active_cache_;
  int p = kThreadPriority;
  for (int n = 1; n < kExceptionCount; ++n)
    if (active_[idx(n)]) p = std::min(p, group_priority(n));
  return active_cache_ = p;
}

// Each mask can only raise the priority. BASEPRI of 0 masks nothing; PRIMASK gives 0, which leaves
// NMI and HardFault able to preempt, and FAULTMASK gives -1, which leaves just NMI.
int Exceptions::execution_priority(std::uint32_t basepri, bool primask, bool faultmask) const {
  int p = active_priority();
  if (basepri & 0xF0u) p = std::min(p, static_cast<int>(basepri & 0xF0u & group_mask()));
  if (primask) p = std::min(p, 0);
  if (faultmask) p = std::min(p, -1);
  return p;
}

// Compares full priorities, subpriority included. The strict comparison lets the lower number win
// a tie: exceptions 16 and 21 both at 0x40 give 16. Here 0 is a real answer, so the empty cache is
// -1.
int Exceptions::best_pending() const {
  if (best_cache_ >= 0) return best_cache_;
  int best = 0, best_prio = 0;
  for (int n = kNmi; n < kExceptionCount; ++n) {
    if (!pending(n) || !enabled(n)) continue;
    const int p = priority(n);
    if (!best || p < best_prio) best = n, best_prio = p;
  }
  return best_cache_ = best;
}

bool Exceptions::fault_takeable(int n, int exec_priority) const {
  return enabled(n) && group_priority(n) < exec_priority;
}

// level_ stays as it is; the active flag alone hides a held line from pending() until leave().
void Exceptions::enter(int n) {
  pending_[idx(n)] = false;
  active_[idx(n)] = true;
  current_ = n;
  touch();
}

int Exceptions::active_count() const {
  int k = 0;
  for (int n = 1; n < kExceptionCount; ++n) k += active_[idx(n)];
  return k;
}

void Exceptions::leave(int n) {
  active_[idx(n)] = false;
  touch();
}

// ---- SysTick: a 24-bit down-counter that reloads one tick after reaching
// zero; the period is LOAD + 1 ticks.

std::uint32_t Exceptions::systick_value(std::uint64_t cyc) const {
  if (!(st_ctrl_ & 1u)) return st_stopped_value_;
  if (st_next_ == UINT64_MAX) return 0;
  const std::uint64_t div = systick_div();
  // Rounds the remaining cycles up to ticks: 20 cycles before zero at 8 cycles a tick reads 3.
  const std::uint64_t left = st_next_ > cyc ? (st_next_ - cyc + div - 1) / div : 0;
  // One tick past zero the counter holds LOAD; at zero it holds 0.
  return left == std::uint64_t{st_load_} + 1 ? 0 : static_cast<std::uint32_t>(left);
}

// Re-anchors st_next_ so the counter holds `value` at `cyc`. From 0 it first has to reload, one
// extra tick: LOAD 8999 at 8 cycles a tick puts the next zero 72000 cycles on. A stopped counter
// just keeps the value for a later start.
void Exceptions::systick_restart(std::uint64_t cyc, std::uint32_t value) {
  if (!(st_ctrl_ & 1u)) {
    st_stopped_value_ = value;
    st_next_ = UINT64_MAX;
    return;
  }
  const std::uint64_t div = systick_div();
  if (value > 0)
    st_next_ = cyc + value * div;
  else
    st_next_ = st_load_ > 0 ? cyc + (std::uint64_t{st_load_} + 1) * div : UINT64_MAX;
}

// Steps from the previous zero and not from `cyc`, so a late call does not shift the period.
// Several missed zeros leave one pending SysTick, as pending_ holds a single flag for it.
void Exceptions::systick_advance(std::uint64_t cyc) {
  while (st_next_ <= cyc) {
    st_countflag_ = true;
    if (st_ctrl_ & 2u) set_pending(kSysTick);
    st_next_ = st_load_ > 0 ? st_next_ + (std::uint64_t{st_load_} + 1) * systick_div() : UINT64_MAX;
  }
}

// ---- Registers

std::uint32_t Exceptions::icsr() const {
  std::uint32_t v = static_cast<std::uint32_t>(current_) & 0x1FFu;
  if (active_count() <= 1) v |= 1u << 11;  // RETTOBASE
  // best_pending() skips disabled exceptions, while the ISRPENDING scan below ignores the enable
  // bits, so that bit can be set with this field 0.
  v |= static_cast<std::uint32_t>(best_pending()) << 12;
  for (int n = kIrq0; n < kExceptionCount; ++n)
    if (pending(n)) {
      v |= 1u << 22;  // ISRPENDING
      break;
    }
  if (pending_[kNmi]) v |= 1u << 31;
  if (pending_[kPendSV]) v |= 1u << 28;
  if (pending_[kSysTick]) v |= 1u << 26;
  return v;
}

std::uint32_t Exceptions::shcsr() const {
  std::uint32_t v = shcsr_enables_;
  auto bit = [&](bool on, int b) { v |= on ? 1u << b : 0u; };
  bit(active_[kMemManage], 0);
  bit(active_[kBusFault], 1);
  bit(active_[kUsageFault], 3);
  bit(active_[kSvcall], 7);
  bit(active_[kDebugMonitor], 8);
  bit(active_[kPendSV], 10);
  bit(active_[kSysTick], 11);
  bit(pending_[kUsageFault], 12);
  bit(pending_[kMemManage], 13);
  bit(pending_[kBusFault], 14);
  bit(pending_[kSvcall], 15);
  return v;
}

std::uint32_t Exceptions::read(std::uint32_t off, std::uint64_t cyc, bool &known) {
  known = true;
  off &= ~3u;
  auto bytes = [&](std::size_t first) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
      if (first + i < prio_.size()) v |= std::uint32_t{prio_[first + i]} << (8 * i);
    return v;
  };
  // Word and bit give the interrupt: offset 0x104, bit 3 is interrupt 35, exception 51. Bits past
  // the last interrupt read as 0.
  auto irq_bits = [&](std::uint32_t base, auto &&pick) {
    const int word = static_cast<int>((off - base) / 4);
    std::uint32_t v = 0;
    for (int b = 0; b < 32; ++b) {
      const int irq = word * 32 + b;
      if (irq < kIrqCount && pick(kIrq0 + irq)) v |= 1u << b;
    }
    return v;
  };
  if (off >= kIser && off < kIser + 0x20) return irq_bits(kIser, [&](int n) { return irq_enabled_[idx(n)]; });
  if (off >= kIcer && off < kIcer + 0x20) return irq_bits(kIcer, [&](int n) { return irq_enabled_[idx(n)]; });
  if (off >= kIspr && off < kIspr + 0x20) return irq_bits(kIspr, [&](int n) { return pending(n); });
  if (off >= kIcpr && off < kIcpr + 0x20) return irq_bits(kIcpr, [&](int n) { return pending(n); });
  if (off >= kIabr && off < kIabr + 0x20) return irq_bits(kIabr, [&](int n) { return active_[idx(n)]; });
  if (off >= kIpr && off < kIpr + 0xF0) return bytes(static_cast<std::size_t>(kIrq0) + (off - kIpr));
  if (off >= kShpr && off < kShpr + 12) return bytes(4 + (off - kShpr));
  if (off >= 0xD40 && off < 0xD80) return 0;  // feature registers: nothing we report
  switch (off) {
    case 0x000: return 0;
    case kIctr: return (kIrqCount - 1) / 32;
    case 0x008: return 0;  // ACTLR
    case kStCtrl: {
      systick_advance(cyc);
      const std::uint32_t v = (st_ctrl_ & 7u) | (st_countflag_ ? 1u << 16 : 0u);
      st_countflag_ = false;  // cleared by reading
      return v;
    }
    case kStLoad: return st_load_;
    case kStVal: systick_advance(cyc); return systick_value(cyc);
    case kStCalib: return kCalibValue;
    case kCpuid: return kCpuidValue;
    case kIcsr: return icsr();
    case kVtor: return vtor_;
    case kAircr: return 0xFA050000u | (prigroup_ << 8);
    case kScr: return scr_;
    case kCcr: return ccr_;
    case kShcsr: return shcsr();
    case kCfsr: return cfsr;
    case kHfsr: return hfsr;
    case kDfsr: return 0;
    case kMmfar: return mmfar;
    case kBfar: return bfar;
    case kAfsr: return 0;
    case 0xD88: return 0;  // CPACR: no coprocessors
    case 0xD90: return 0;  // MPU_TYPE: no MPU on this part
    default: known = false; return 0;
  }
}

void Exceptions::write(std::uint32_t off, std::uint32_t value, unsigned size, std::uint64_t cyc, bool &known) {
  known = true;
  touch();
  // The priority registers take bytes; the rest is written as whole words.
  auto write_bytes = [&](std::size_t first) {
    for (unsigned i = 0; i < size; ++i)
      if (first + i < prio_.size()) prio_[first + i] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xF0u);
  };
  if (off >= kIpr && off < kIpr + 0xF0) return write_bytes(static_cast<std::size_t>(kIrq0) + (off - kIpr));
  if (off >= kShpr && off < kShpr + 12) {
    // SHPR1-3 hold exceptions 4..15; 4..6, 11, 12, 14, 15 are implemented.
    const std::size_t first = 4 + (off - kShpr);
    for (unsigned i = 0; i < size; ++i) {
      const std::size_t n = first + i;
      if (n == 7 || n == 8 || n == 9 || n == 10 || n == 13) continue;
      prio_[n] = static_cast<std::uint8_t>((value >> (8 * i)) & 0xF0u);
    }
    return;
  }
  // Moves a narrow write into its place in the word: byte 0x10 at 0xD07 becomes bit 28, which
  // pends PendSV.
  const std::uint32_t v = value << (8 * (off & 3u));
  off &= ~3u;
  auto irq_bits = [&](std::uint32_t base, auto &&act) {
    const int word = static_cast<int>((off - base) / 4);
    if (word >= kIrqWords) return;
    for (int b = 0; b < 32; ++b) {
      const int irq = word * 32 + b;
      if (irq < kIrqCount && (v & (1u << b))) act(kIrq0 + irq);
    }
  };
  if (off >= kIser && off < kIser + 0x20) return irq_bits(kIser, [&](int n) { irq_enabled_[idx(n)] = true; });
  if (off >= kIcer && off < kIcer + 0x20) return irq_bits(kIcer, [&](int n) { irq_enabled_[idx(n)] = false; });
  if (off >= kIspr && off < kIspr + 0x20) return irq_bits(kIspr, [&](int n) { pending_[idx(n)] = true; });
  if (off >= kIcpr && off < kIcpr + 0x20) return irq_bits(kIcpr, [&](int n) { pending_[idx(n)] = false; });
  if (off >= kIabr && off < kIabr + 0x20) return;  // read-only
  switch (off) {
    case kStCtrl: {
      // Time up to now is settled under the old settings, since the divider comes from st_ctrl_.
      // Only a change of the enable or clock bit needs a new st_next_; the interrupt bit is looked
      // at when zero is reached.
      systick_advance(cyc);
      const std::uint32_t now = systick_value(cyc);
      const std::uint32_t old = st_ctrl_;
      st_ctrl_ = v & 7u;
      if ((old ^ st_ctrl_) & 5u) systick_restart(cyc, now);
      return;
    }
    case kStLoad: {
      // Zeros already passed reload with the old LOAD; a countdown under way keeps its end, and
      // the new value counts from the next reload.
      systick_advance(cyc);
      const bool stuck = (st_ctrl_ & 1u) && st_next_ == UINT64_MAX;
      st_load_ = v & 0xFFFFFFu;
      if (stuck) systick_restart(cyc, 0);  // a LOAD of 0 stopped it at zero
      return;
    }
    // The written value is ignored: any write zeroes the counter and clears COUNTFLAG, without
    // pending SysTick by itself.
    case kStVal:
      systick_advance(cyc);
      st_countflag_ = false;
      systick_restart(cyc, 0);
      return;
    case kIcsr:
      if (v & (1u << 31)) pending_[kNmi] = true;
      if (v & (1u << 28)) pending_[kPendSV] = true;
      if (v & (1u << 27)) pending_[kPendSV] = false;
      if (v & (1u << 26)) pending_[kSysTick] = true;
      if (v & (1u << 25)) pending_[kSysTick] = false;
      return;
    case kVtor: vtor_ = v & 0x3FFFFF80u; return;
    case kAircr:
      if ((v >> 16) != 0x05FA) return;  // without the key the write is ignored
      prigroup_ = (v >> 8) & 7u;
      if (v & 5u) reset_request_ = true;  // SYSRESETREQ (or VECTRESET)
      return;
    case kScr: scr_ = v & 0x16u; return;
    case kCcr: ccr_ = v & 0x31Bu; return;
    case kShcsr: shcsr_enables_ = v & (7u << 16); return;
    case kCfsr: cfsr &= ~v; return;
    case kHfsr: hfsr &= ~v; return;
    case kMmfar: mmfar = v; return;
    case kBfar: bfar = v; return;
    case kDfsr: case kAfsr: case 0xD88: case 0x008: return;
    // A number past the last interrupt is dropped by set_pending(): 68 gives 84, which is
    // kExceptionCount.
    case kStir: set_pending(kIrq0 + static_cast<int>(v & 0x1FFu)); return;
    default: known = false; return;
  }
}

}  // namespace sim::image
