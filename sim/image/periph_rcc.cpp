/*
 * Models the clock tree by computing it on demand: frequencies are derived from CFGR and the
 * source in use, and oscillator readiness from the time each one was switched on. Register writes
 * store the new bits and then try to move the system clock to the requested source; if that source
 * is still starting, an event is posted for the moment it becomes ready. A generation counter
 * voids such events once CFGR is rewritten or a reset comes. Changes of clock or flash latency are
 * checked against the wait states, and violations are recorded as faults while the simulation
 * carries on.
 */
#include "periph_rcc.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace sim::image {

namespace {

// Marks a source that will not come up with the present settings. Test for it before adding a
// delay, since the sum would overflow.
constexpr Time kNever = std::numeric_limits<Time>::max();

constexpr std::uint32_t CR_HSION = bit(0), CR_HSIRDY = bit(1), CR_HSEON = bit(16), CR_HSERDY = bit(17),
                        CR_PLLON = bit(24), CR_PLLRDY = bit(25);
constexpr std::uint32_t CFGR_PLL_BITS = (1u << 16) | (1u << 17) | (15u << 18);
constexpr std::uint32_t CSR_LSION = bit(0), CSR_LSIRDY = bit(1), CSR_RMVF = bit(24), CSR_FLAGS = 0xFCu << 24;
constexpr std::uint32_t CSR_PINRSTF = bit(26), CSR_SFTRSTF = bit(28), CSR_IWDGRSTF = bit(29);

std::string mhz(std::uint32_t hz) {
  char b[32];
  std::snprintf(b, sizeof b, "%g MHz", hz / 1e6);
  return b;
}

}  // namespace

Rcc::Rcc(Machine &m, bool crystal) : m_(m), crystal_(crystal) {}

void Rcc::reset() {
  // Every internal reset drives the reset pin too: PINRSTF comes with it.
  const std::uint32_t cause = next_cause_ == ResetCause::Watchdog ? CSR_IWDGRSTF : CSR_SFTRSTF;
  // Falls back to software so that a watchdog cause marks one reset only.
  next_cause_ = ResetCause::Software;
  reset_by(CSR_PINRSTF | cause);
}

// Flags accumulate: a software reset after a watchdog one leaves both set until RMVF. The
// peripheral hooks are not run from here, and the new generation voids a clock switch still
// waiting.
void Rcc::reset_by(std::uint32_t csr_flags) {
  const std::uint32_t flags = (csr_ | csr_flags) & CSR_FLAGS;
  cr_ = 0x0083;
  cfgr_ = cir_ = apb2rstr_ = apb1rstr_ = apb2enr_ = apb1enr_ = 0;
  ahbenr_ = 0x14;
  csr_ = flags;  // LSI off; the backup domain (BDCR) keeps its state
  sws_ = 0;
  ++switch_generation_;
}

void Rcc::on_reset(BusEnable bus, unsigned b, std::function<void()> reset) {
  resets_.push_back({bus, b, std::move(reset)});
}

bool Rcc::enabled(BusEnable bus, unsigned b) const {
  const std::uint32_t r = bus == BusEnable::Ahb ? ahbenr_ : bus == BusEnable::Apb2 ? apb2enr_ : apb1enr_;
  return (r >> b) & 1u;
}

// The PLL's lock time starts when both it and its input are up. With HSE and PLL switched on
// together at 0, HSE is ready at 1,000,000 ns and the PLL at 1,200,000 ns; on HSI, whose ready
// time is 0, only the PLL's own switch-on counts.
Time Rcc::ready_at(unsigned source) const {
  switch (source) {
    case 0: return (cr_ & CR_HSION) ? 0 : kNever;
    case 1: return crystal_ && (cr_ & CR_HSEON) ? hse_on_at_ + kHseStartup : kNever;
    case 2: {
      if (!(cr_ & CR_PLLON) || pll_broken_) return kNever;
      const Time src = ready_at((cfgr_ & bit(16)) ? 1 : 0);
      return src == kNever ? kNever : std::max(src, pll_on_at_) + kPllLock;
    }
    default: return kNever;
  }
}

bool Rcc::ready(unsigned source) const { return m_.now() >= ready_at(source); }

std::uint32_t Rcc::source_hz(unsigned source) const {
  return source == 0 ? kHsiHz : source == 1 ? kHseHz : pll_hz();
}

std::uint32_t Rcc::pll_hz() const {
  const std::uint32_t in = (cfgr_ & bit(16)) ? ((cfgr_ & bit(17)) ? kHseHz / 2 : kHseHz) : kHsiHz / 2;
  // Field 7 gives x9, so 8 MHz HSE becomes 72 MHz; 14 and 15 both give x16.
  const std::uint32_t mul = std::min<std::uint32_t>(((cfgr_ >> 18) & 15u) + 2, 16);
  return in * mul;
}

std::uint32_t Rcc::sysclk_hz() const { return source_hz(sws_); }

std::uint32_t Rcc::hclk_hz() const {
  const std::uint32_t hpre = (cfgr_ >> 4) & 15u;
  // Values below 8 leave the clock undivided; 8 divides by 2, 11 by 16, and 12 by 64, as there is
  // no division by 32.
  if (!(hpre & 8u)) return sysclk_hz();
  static constexpr std::uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return sysclk_hz() / kDiv[hpre & 7u];
}

namespace {
// Below 4 means undivided; 4, 5, 6 and 7 divide by 2, 4, 8 and 16.
std::uint32_t apb_div(std::uint32_t ppre) { return (ppre & 4u) ? 2u << (ppre & 3u) : 1u; }
}  // namespace

std::uint32_t Rcc::pclk1_hz() const { return hclk_hz() / apb_div((cfgr_ >> 8) & 7u); }
std::uint32_t Rcc::pclk2_hz() const { return hclk_hz() / apb_div((cfgr_ >> 11) & 7u); }
std::uint32_t Rcc::adcclk_hz() const { return pclk2_hz() / (2 * (((cfgr_ >> 14) & 3u) + 1)); }

unsigned Rcc::apb_divider(int bus) const { return apb_div((cfgr_ >> (bus == 2 ? 11 : 8)) & 7u); }

unsigned Rcc::flash_wait_states() const { return flash_ ? flash_->latency() : 0; }

void Rcc::check_wait_states() {
  const unsigned need = wait_states_needed(sysclk_hz());
  const unsigned have = flash_wait_states();
  // Only too few wait states are a fault; more than needed passes.
  if (have < need)
    m_.record_fault("flash: " + std::to_string(have) + " wait state" + (have == 1 ? "" : "s") + " at " +
                    mhz(sysclk_hz()) + ", needs " + std::to_string(need));
}

void Rcc::clock_changed() {
  check_wait_states();
  if (sws_ == 2 && pll_hz() > 72'000'000) m_.record_fault("RCC: PLL at " + mhz(pll_hz()) + ", above 72 MHz");
  if (pclk1_hz() > 36'000'000) m_.record_fault("RCC: APB1 at " + mhz(pclk1_hz()) + ", above 36 MHz");
}

// The switch happens once the wanted source is ready, and not before.
void Rcc::try_switch() {
  const unsigned sw = cfgr_ & 3u;
  // 3 selects no source, so the current clock stays.
  if (sw == 3 || sw == sws_) return;
  if (ready(sw)) {
    sws_ = sw;
    clock_changed();
    return;
  }
  const Time at = ready_at(sw);
  // Nothing is posted for a source that is off or cannot start; a later CR or CFGR write tries
  // again.
  if (at == kNever) return;
  // Each wait replaces the one before it, so at most one posted event can still act. That event
  // runs the whole check again, because the source may have been turned off meanwhile.
  const std::uint64_t gen = ++switch_generation_;
  m_.post(at, [this, gen] {
    if (gen == switch_generation_) try_switch();
  });
}

std::uint32_t Rcc::read32(std::uint32_t off) {
  switch (off) {
    case 0x00: {
      std::uint32_t v = cr_ & ~(CR_HSIRDY | CR_HSERDY | CR_PLLRDY);
      if (ready(0)) v |= CR_HSIRDY;
      if (ready(1)) v |= CR_HSERDY;
      if (ready(2)) v |= CR_PLLRDY;
      return v;
    }
    // SWS shows the source in use, not the one requested, so firmware can poll it for the end of
    // the switch.
    case 0x04: return (cfgr_ & ~(3u << 2)) | (sws_ << 2);
    case 0x08: return cir_;
    case 0x0C: return apb2rstr_;
    case 0x10: return apb1rstr_;
    case 0x14: return ahbenr_;
    case 0x18: return apb2enr_;
    case 0x1C: return apb1enr_;
    case 0x20: return bdcr_;
    case 0x24: {
      std::uint32_t v = csr_ & ~CSR_LSIRDY;
      if ((csr_ & CSR_LSION) && m_.now() >= lsi_on_at_ + kLsiStartup) v |= CSR_LSIRDY;
      return v;
    }
    default: return 0;
  }
}

void Rcc::write32(std::uint32_t off, std::uint32_t v) {
  switch (off) {
    case 0x00: {
      // A source in use as the system clock (directly or through the PLL)
      // cannot be stopped.
      const bool pll_src_hse = cfgr_ & bit(16);
      if (sws_ == 0 || (sws_ == 2 && !pll_src_hse)) v |= CR_HSION;
      if (sws_ == 1 || (sws_ == 2 && pll_src_hse)) v |= CR_HSEON;
      if (sws_ == 2) v |= CR_PLLON;
      // Start-up is timed from the off-to-on edge, so rewriting a set bit does not restart it.
      // This needs the old cr_, and must come after the forced bits above.
      if ((v & CR_HSEON) && !(cr_ & CR_HSEON)) hse_on_at_ = m_.now();
      if ((v & CR_PLLON) && !(cr_ & CR_PLLON)) pll_on_at_ = m_.now();
      cr_ = (cr_ & 0xFF00u) | (v & 0x010D00F9u);  // HSICAL read-only; ready bits computed
      try_switch();
      return;
    }
    case 0x04:
      // Source, predivider and multiplier keep their old values while PLLON is set; the rest of
      // the write still takes effect.
      if ((cr_ & CR_PLLON) && ((v ^ cfgr_) & CFGR_PLL_BITS)) {
        m_.record_fault("RCC: PLL configuration written while the PLL runs");
        v = (v & ~CFGR_PLL_BITS) | (cfgr_ & CFGR_PLL_BITS);
      }
      cfgr_ = v & ~(3u << 2);
      // Voids a switch waiting on the previous SW value before the new one is tried.
      ++switch_generation_;
      try_switch();
      // Needed even without a switch, as the bus prescalers may have changed.
      clock_changed();
      return;
    case 0x08: cir_ = v & 0x00001F00u; return;
    case 0x0C:
    case 0x10: {
      const BusEnable bus = off == 0x0C ? BusEnable::Apb2 : BusEnable::Apb1;
      std::uint32_t &r = off == 0x0C ? apb2rstr_ : apb1rstr_;
      // Hooks run only for bits going from 0 to 1: with 0x4000 stored, writing 0x6000 resets bit
      // 13's peripheral alone.
      const std::uint32_t rising = v & ~r;
      r = v;
      for (const ResetHook &h : resets_)
        if (h.bus == bus && ((rising >> h.bit) & 1u)) h.reset();
      return;
    }
    case 0x14: ahbenr_ = v & 0x57u; return;
    case 0x18: apb2enr_ = v; return;
    case 0x1C: apb1enr_ = v; return;
    case 0x20: bdcr_ = v & ~2u; return;  // no LSE crystal answers
    case 0x24:
      if ((v & CSR_LSION) && !(csr_ & CSR_LSION)) lsi_on_at_ = m_.now();
      csr_ = (csr_ & CSR_FLAGS) | (v & CSR_LSION);
      // RMVF itself is not stored and reads back as 0; LSION is unaffected.
      if (v & CSR_RMVF) csr_ &= ~CSR_FLAGS;
      return;
    default: return;
  }
}

// ---- Flash interface ----------------------------------------------------------

std::uint32_t FlashInterface::read32(std::uint32_t off) {
  switch (off) {
    // The prefetch status bit follows its enable bit at once.
    case 0x00: return (acr_ & 0x1Fu) | ((acr_ & bit(4)) ? bit(5) : 0u);
    case 0x0C: return 0;           // SR: no operation in progress
    case 0x10: return bit(7);      // CR: locked
    case 0x1C: return 0x03FFFFFCu; // OBR: no read protection, user bits at 1
    case 0x20: return 0xFFFFFFFFu; // WRPR: nothing write-protected
    default: return 0;
  }
}

void FlashInterface::write32(std::uint32_t off, std::uint32_t v) {
  if (off != 0x00) {
    m_.record_fault("flash: programming register at offset " + std::to_string(off) + " written (not modelled)");
    return;
  }
  // A reserved latency is recorded but still stored, and latency() then returns it.
  if ((v & 7u) > 2) m_.record_fault("flash: reserved LATENCY value " + std::to_string(v & 7u));
  acr_ = v & 0x1Fu;
  // Must follow the store, since the check reads the latency back: writing 0 at 72 MHz records a
  // fault that 2 are needed.
  rcc_.check_wait_states();
}

}  // namespace sim::image
