// Reset and clock control, and the flash interface's wait states: the clock
// tree the core and every bus run on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "periph_common.h"

namespace sim::image {

class FlashInterface;

// A clock-enable bit of RCC. A peripheral used while its bit is clear reads
// 0 and ignores writes, as on the chip; each such use is a recorded fault.
enum class BusEnable { Ahb, Apb2, Apb1 };

class Rcc : public WordRegisters, public CoreClock {
 public:
  static constexpr std::uint32_t kHsiHz = 8'000'000;
  static constexpr std::uint32_t kHseHz = 8'000'000;  // the board's crystal
  static constexpr Time kHseStartup = 1'000'000;      // 1 ms for the crystal to swing
  static constexpr Time kPllLock = 200'000;           // 200 us
  static constexpr Time kLsiStartup = 85'000;

  // `crystal`: false when the board's crystal does not start (HSERDY never
  // comes).
  Rcc(Machine &m, bool crystal);
  void attach_flash(FlashInterface &f) { flash_ = &f; }
  // A system reset: registers to their reset values, the reset flags kept
  // and the pin flag set with the cause's (software unless told otherwise).
  void reset() override;
  // A reset whose cause sets these CSR flags (bits 26..31: pin, power-on,
  // software, independent and window watchdog, low power); the flags of
  // earlier resets stay until RMVF.
  void reset_by(std::uint32_t csr_flags);
  // A part whose PLL never locks (damaged, or its input out of range):
  // PLLRDY never comes.
  void pll_never_locks() { pll_broken_ = true; }
  // What the next system reset is: SYSRESETREQ (SFTRSTF) unless a watchdog
  // says it is its own (IWDGRSTF). Taken back to software by the reset.
  enum class ResetCause { Software, Watchdog };
  void set_reset_cause(ResetCause c) { next_cause_ = c; }
  // A peripheral's reset bit in APB1RSTR/APB2RSTR runs `reset` when set.
  void on_reset(BusEnable bus, unsigned bit, std::function<void()> reset);

  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;

  bool enabled(BusEnable bus, unsigned bit) const;
  std::uint32_t sysclk_hz() const;
  std::uint32_t hclk_hz() const override;
  std::uint32_t pclk1_hz() const;
  std::uint32_t pclk2_hz() const;
  std::uint32_t adcclk_hz() const;
  unsigned flash_wait_states() const override;
  unsigned apb_divider(int bus) const override;
  // The system clock source in use (SWS): 0 HSI, 1 HSE, 2 PLL.
  unsigned clock_source() const { return sws_; }
  // Checks the flash wait states against the system clock; called whenever
  // either changes.
  void check_wait_states();

 private:
  bool ready(unsigned source) const;
  Time ready_at(unsigned source) const;
  void try_switch();
  std::uint32_t pll_hz() const;
  std::uint32_t source_hz(unsigned source) const;
  void clock_changed();

  Machine &m_;
  bool crystal_;
  bool pll_broken_ = false;
  FlashInterface *flash_ = nullptr;
  std::uint32_t cr_ = 0x0083;  // HSION, HSIRDY, HSITRIM 16
  std::uint32_t cfgr_ = 0;
  std::uint32_t cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0;
  std::uint32_t ahbenr_ = 0x14;  // SRAM and flash interface clocked
  std::uint32_t apb2enr_ = 0, apb1enr_ = 0, bdcr_ = 0;
  std::uint32_t csr_ = (1u << 26) | (1u << 27);  // pin and power-on reset flags
  unsigned sws_ = 0;
  ResetCause next_cause_ = ResetCause::Software;
  Time hse_on_at_ = 0, pll_on_at_ = 0, lsi_on_at_ = 0;
  std::uint64_t switch_generation_ = 0;
  struct ResetHook {
    BusEnable bus;
    unsigned bit;
    std::function<void()> reset;
  };
  std::vector<ResetHook> resets_;
};

// The flash interface (FLASH_ACR and the programming registers, which only
// the ACR of is modelled).
class FlashInterface : public WordRegisters {
 public:
  FlashInterface(Machine &m, Rcc &rcc) : m_(m), rcc_(rcc) { rcc.attach_flash(*this); }
  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;
  unsigned latency() const { return acr_ & 7u; }
  void reset() override { acr_ = 0x30; }

 private:
  Machine &m_;
  Rcc &rcc_;
  std::uint32_t acr_ = 0x30;  // prefetch on, and its status
};

// The wait states the flash needs at a system clock: 0 up to 24 MHz, 1 up to
// 48 MHz, 2 above.
constexpr unsigned wait_states_needed(std::uint32_t sysclk_hz) {
  return sysclk_hz <= 24'000'000 ? 0 : sysclk_hz <= 48'000'000 ? 1 : 2;
}

// Gate of one peripheral's clock: checked at every register access.
class ClockGate {
 public:
  ClockGate(Machine &m, const Rcc &rcc, BusEnable bus, unsigned bit, std::string name)
      : m_(m), rcc_(rcc), bus_(bus), bit_(bit), name_(std::move(name)) {}
  // True when clocked; otherwise records the use.
  bool open() const {
    if (rcc_.enabled(bus_, bit_)) return true;
    m_.record_fault(name_ + " used with its clock off");
    return false;
  }
  bool clocked() const { return rcc_.enabled(bus_, bit_); }

 private:
  Machine &m_;
  const Rcc &rcc_;
  BusEnable bus_;
  unsigned bit_;
  std::string name_;
};

}  // namespace sim::image
