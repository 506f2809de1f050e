// The Cortex-M3's exception state and its System Control Space registers:
// NVIC, SCB (with the fault status registers) and SysTick. No CPU in here:
// the engine asks which exception to take and tells what it entered and
// left; SysTick counts the core's cycles.
#pragma once

#include <array>
#include <cstdint>

#include "fault_rules.h"

namespace sim::image {

inline constexpr int kIrqCount = 68;
inline constexpr int kExceptionCount = 16 + kIrqCount;
// Execution priority with nothing active and nothing masked.
inline constexpr int kThreadPriority = 256;

enum Exception : int {
  kNmi = 2,
  kHardFault = 3,
  kMemManage = 4,
  kBusFault = 5,
  kUsageFault = 6,
  kSvcall = 11,
  kDebugMonitor = 12,
  kPendSV = 14,
  kSysTick = 15,
  kIrq0 = 16,
};

// Configurable fault status bits (CFSR) and HardFault status (HFSR).
enum : std::uint32_t {
  kCfsrIaccviol = 1u << 0,
  kCfsrDaccviol = 1u << 1,
  kCfsrMmarvalid = 1u << 7,
  kCfsrIbuserr = 1u << 8,
  kCfsrPreciserr = 1u << 9,
  kCfsrUnstkerr = 1u << 11,
  kCfsrStkerr = 1u << 12,
  kCfsrBfarvalid = 1u << 15,
  kCfsrUndefinstr = 1u << 16,
  kCfsrInvstate = 1u << 17,
  kCfsrInvpc = 1u << 18,
  kCfsrNocp = 1u << 19,
  kCfsrUnaligned = 1u << 24,
  kCfsrDivbyzero = 1u << 25,
  kHfsrVecttbl = 1u << 1,
  kHfsrForced = 1u << 30,
  kHfsrDebugevt = 1u << 31,
};

class Exceptions {
 public:
  Exceptions() { reset(); }
  // Reset values (power-on and system reset).
  void reset();

  // The SCS at 0xE000E000: `off` from there. `cyc` is the core's cycle
  // count now (SysTick). `known` says whether the address is modelled.
  std::uint32_t read(std::uint32_t off, std::uint64_t cyc, bool &known);
  void write(std::uint32_t off, std::uint32_t value, unsigned size, std::uint64_t cyc, bool &known);

  void set_pending(int n);
  void clear_pending(int n);
  bool pending(int n) const { return pending_[idx(n)] || (n >= kIrq0 && level_[idx(n)] && !active_[idx(n)]); }
  bool active(int n) const { return active_[idx(n)]; }
  bool enabled(int n) const;
  // An interrupt line held asserted pends again after every return of its handler.
  void set_level(int irq, bool asserted);

  // Full priority (fixed -3..-1, else the implemented upper four bits) and
  // its group part under AIRCR.PRIGROUP.
  int priority(int n) const;
  int group_priority(int n) const;
  // Priority the core runs at: the active exceptions and the mask registers.
  int execution_priority(std::uint32_t basepri, bool primask, bool faultmask) const;
  // Same, from the active exceptions alone.
  int active_priority() const;
  // The pending enabled exception that would be taken first, 0 if none.
  int best_pending() const;

  // Exception entry and return as the core performs them.
  void enter(int n);
  void leave(int n);
  // Exception number the core runs in (IPSR), for ICSR.VECTACTIVE.
  void set_current(int n) { current_ = n; }
  int current() const { return current_; }
  // A fault the core raises: whether it may be taken as itself (enabled and
  // above the current execution priority) or escalates to HardFault.
  bool fault_takeable(int n, int exec_priority) const;

  // SysTick: the cycle of the next time the counter reaches zero (UINT64_MAX
  // when it never will), and the effects of every such time up to `cyc`.
  std::uint64_t systick_next() const { return st_next_; }
  void systick_advance(std::uint64_t cyc);

  std::uint32_t vtor() const { return vtor_; }
  bool stkalign() const { return (ccr_ & (1u << 9)) != 0; }
  bool div0_trap() const { return (ccr_ & (1u << 4)) != 0; }
  bool unalign_trap() const { return (ccr_ & (1u << 3)) != 0; }
  TrapBits trap_bits() const { return TrapBits{unalign_trap(), div0_trap()}; }
  // A return to Thread mode with other exceptions still active is allowed.
  bool nonbase_thread_enable() const { return (ccr_ & 1u) != 0; }
  // Exceptions active now, for the return-to-Thread check.
  int active_count() const;
  bool sleep_on_exit() const { return (scr_ & 2u) != 0; }
  // A system reset was asked for (AIRCR.SYSRESETREQ); the engine performs it.
  bool take_reset_request() {
    const bool r = reset_request_;
    reset_request_ = false;
    return r;
  }
  // Something changed that may make an exception deliverable: the engine
  // looks again before the next instruction. Cleared by the engine.
  bool changed = false;
  // Any change of state forgets the answers kept for best_pending and
  // active_priority.
  void touch() {
    changed = true;
    best_cache_ = -1;
    active_cache_ = kNoCache;
  }

  std::uint32_t cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;

 private:
  static std::size_t idx(int n) { return static_cast<std::size_t>(n); }
  std::uint32_t group_mask() const { return (0xFFu << (prigroup_ + 1)) & 0xFFu; }
  std::uint32_t systick_value(std::uint64_t cyc) const;
  std::uint64_t systick_div() const { return (st_ctrl_ & 4u) ? 1 : 8; }
  void systick_restart(std::uint64_t cyc, std::uint32_t value);
  std::uint32_t icsr() const;
  std::uint32_t shcsr() const;

  std::array<bool, kExceptionCount> pending_{}, active_{}, level_{}, irq_enabled_{};
  std::array<std::uint8_t, kExceptionCount> prio_{};  // configured bytes, upper four bits kept
  unsigned prigroup_ = 0;
  std::uint32_t vtor_ = 0, ccr_ = 0, scr_ = 0, shcsr_enables_ = 0;
  int current_ = 0;
  bool reset_request_ = false;
  // SysTick: CTRL (COUNTFLAG kept apart), LOAD, the value while stopped, and
  // while running the cycle it next reaches zero.
  std::uint32_t st_ctrl_ = 0, st_load_ = 0, st_stopped_value_ = 0;
  bool st_countflag_ = false;
  std::uint64_t st_next_ = UINT64_MAX;
  static constexpr int kNoCache = INT32_MIN;
  mutable int best_cache_ = -1, active_cache_ = kNoCache;
};

}  // namespace sim::image
