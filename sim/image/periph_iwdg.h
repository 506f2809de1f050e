// The independent watchdog (IWDG): a 12-bit down counter on the LSI that,
// once started, resets the chip unless it is reloaded in time.
#pragma once

#include <cstdint>

#include "periph_common.h"

namespace sim::image {

class Rcc;

class Iwdg : public WordRegisters {
 public:
  static constexpr std::uint32_t kLsiNominalHz = 40'000;
  // `lsi_hz`: the LSI's rate on this chip (30 to 60 kHz on the part).
  Iwdg(Machine &m, Rcc &rcc, std::uint32_t lsi_hz);
  void reset() override;

  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;

  bool running() const { return running_; }
  // The LSI of this part (30 to 60 kHz), set before the watchdog starts.
  void set_lsi_hz(std::uint32_t hz) { lsi_hz_ = hz ? hz : 1; }
  // The clock divider PR selects (4 to 256).
  std::uint32_t prescaler() const { return 4u << (pr_ < 6 ? pr_ : 6); }
  // The counter now (12 bits).
  std::uint32_t counter() const;

 private:
  Time tick_ns() const;  // one count: LSI / prescaler
  Time lsi_cycles(std::uint32_t n) const;
  void rebase(std::uint32_t count);
  Time expiry() const;
  void schedule();
  void expire(std::uint64_t gen);

  Machine &m_;
  Rcc &rcc_;
  std::uint32_t lsi_hz_;
  bool running_ = false, unlocked_ = false;
  std::uint32_t pr_ = 0, rlr_ = 0xFFF;  // in effect (the watchdog's own domain)
  Time pvu_until_ = 0, rvu_until_ = 0;  // PVU, RVU: a write crossing into it
  Time seg_t_ = 0;                      // the counter held seg_count_ at seg_t_
  std::uint32_t seg_count_ = 0xFFF;
  bool posted_ = false;  // an expiry event is on its way, at posted_at_
  Time posted_at_ = 0;
  std::uint64_t gen_ = 0;    // expiries of an earlier count are void
  std::uint64_t epoch_ = 0;  // updates written before a reset are void
};

}  // namespace sim::image
