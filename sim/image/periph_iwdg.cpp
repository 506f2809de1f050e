#include "periph_iwdg.h"

#include <algorithm>

#include "periph_rcc.h"

namespace sim::image {

namespace {

constexpr std::uint32_t kKeyUnlock = 0x5555, kKeyReload = 0xAAAA, kKeyStart = 0xCCCC;
constexpr std::uint32_t SR_PVU = bit(0), SR_RVU = bit(1);
// A value written to PR or RLR takes up to five LSI cycles to reach the
// watchdog's domain; until then its busy flag is set and the old value acts.
constexpr std::uint32_t kUpdateCycles = 5;

}  // namespace

Iwdg::Iwdg(Machine &m, Rcc &rcc, std::uint32_t lsi_hz) : m_(m), rcc_(rcc), lsi_hz_(std::max<std::uint32_t>(lsi_hz, 1)) {}

void Iwdg::reset() {
  running_ = unlocked_ = false;
  pr_ = 0;
  rlr_ = 0xFFF;
  pvu_until_ = rvu_until_ = 0;
  seg_count_ = 0xFFF;
  posted_ = false;
  ++gen_;
  ++epoch_;
}

Time Iwdg::lsi_cycles(std::uint32_t n) const { return (Time{n} * 1'000'000'000u + lsi_hz_ - 1) / lsi_hz_; }

// Prescaler 4 << PR, /256 for 6 and 7.
Time Iwdg::tick_ns() const { return lsi_cycles(4u << std::min<std::uint32_t>(pr_, 6)); }

std::uint32_t Iwdg::counter() const {
  if (!running_) return seg_count_;
  const Time ticks = (m_.now() - seg_t_) / tick_ns();
  return ticks >= seg_count_ ? 0 : seg_count_ - static_cast<std::uint32_t>(ticks);
}

void Iwdg::rebase(std::uint32_t count) {
  seg_t_ = m_.now();
  seg_count_ = count;
  schedule();
}

// The reset comes one count after the counter reached 0: a reload value of
// 0 lasts one count, 0xFFF 4096.
Time Iwdg::expiry() const { return seg_t_ + (Time{seg_count_} + 1) * tick_ns(); }

// One event at a time: a feed moves the expiry later, and the event already
// posted then only posts itself again (a feed every tick stays cheap).
void Iwdg::schedule() {
  if (!running_ || (posted_ && posted_at_ <= expiry())) return;
  const std::uint64_t gen = ++gen_;
  posted_ = true;
  posted_at_ = expiry();
  m_.post(posted_at_, [this, gen] { expire(gen); });
}

void Iwdg::expire(std::uint64_t gen) {
  if (gen != gen_) return;
  posted_ = false;
  if (!running_) return;
  // Fed since it was posted: the count runs out later. (Judged by the time it
  // was posted for, not by now(), which stands still once the core has stopped.)
  if (expiry() > posted_at_) return schedule();
  rcc_.set_reset_cause(Rcc::ResetCause::Watchdog);
  m_.system_reset();
}

std::uint32_t Iwdg::read32(std::uint32_t off) {
  const Time now = m_.now();
  switch (off) {
    case 0x04: return pr_;
    case 0x08: return rlr_;
    case 0x0C: return (now < pvu_until_ ? SR_PVU : 0u) | (now < rvu_until_ ? SR_RVU : 0u);
    default: return 0;  // KR is write-only
  }
}

void Iwdg::write32(std::uint32_t off, std::uint32_t v) {
  const Time now = m_.now();
  switch (off) {
    case 0x00:
      v &= 0xFFFFu;
      unlocked_ = v == kKeyUnlock;  // any other key protects PR and RLR again
      if (v == kKeyReload) rebase(rlr_);
      if (v == kKeyStart && !running_) {
        running_ = true;  // from the reset value; nothing stops it but a reset
        rebase(0xFFF);
      }
      return;
    case 0x04:
    case 0x08: {
      const bool is_pr = off == 0x04;
      if (!unlocked_) return m_.record_fault(std::string("IWDG: ") + (is_pr ? "PR" : "RLR") + " written without the 0x5555 key");
      Time &busy = is_pr ? pvu_until_ : rvu_until_;
      if (now < busy)
        return m_.record_fault(std::string("IWDG: ") + (is_pr ? "PR" : "RLR") + " written while " +
                               (is_pr ? "PVU" : "RVU") + " is set");
      busy = now + lsi_cycles(kUpdateCycles);
      const std::uint32_t value = v & (is_pr ? 7u : 0xFFFu);
      m_.post(busy, [this, is_pr, value, epoch = epoch_] {
        if (epoch != epoch_) return;  // a reset came in between
        if (!is_pr) {
          rlr_ = value;
          return;
        }
        const std::uint32_t c = counter();
        pr_ = value;
        if (running_) rebase(c);  // counts on at the new rate
      });
      return;
    }
    default: return;
  }
}

}  // namespace sim::image
