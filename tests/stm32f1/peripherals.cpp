/*
 * Simulates the STM32F1 peripherals that the drivers touch, at the level of register reads and
 * writes. Most models ignore writes and read 0 until their clock is enabled in the RCC model. Slow
 * hardware steps, such as oscillator start, calibration and the end of an I2C byte, advance with
 * the number of register reads instead of with time, so a driver has to poll to make progress.
 * Misuse is remembered in flags for a test to inspect. Chip attaches the models to the shared Bus
 * and links I2C, port B, SPI and RCC by callbacks; ADC conversions take place in Adc::run, which
 * passes the results to the DMA model.
 */
#include "peripherals.h"

#include <cstring>

extern "C" {
void irq_exti0(void);
void irq_exti1(void);
void irq_exti2(void);
void irq_exti3(void);
void irq_exti4(void);
void irq_exti9_5(void);
void irq_exti15_10(void);
void irq_dma1_ch1(void);
}

namespace regmodel {

namespace {
constexpr std::uint32_t APB2ENR = 0x18, APB1ENR = 0x1C, AHBENR = 0x14;
// The flash interface has no model here, so its access control register is a plain word on the
// bus.
std::uint32_t flash_acr() { return Bus::get().word(0x40022000u); }
}  // namespace

// ---- RCC --------------------------------------------------------------------
std::uint32_t Rcc::read(std::uint32_t off) {
  std::uint32_t &cr = reg_[0];
  switch (off) {
    case 0x00: {
      ++cr_reads;
      bool hserdy = false;
      // The crystal reports ready once CR has been read more than hse_start_reads times since
      // HSEON was set: with 3, the fourth read shows it. With crystal_ok false it never does.
      if (cr & (1u << 16)) hserdy = crystal_ok && ++reads_since_hseon_ > hse_start_reads;
      // A PLL fed from the crystal can lock only when the crystal is ready; the internal
      // oscillator counts as always ready.
      bool pll_src_ready = (reg_[1] & (1u << 16)) ? hserdy : true;
      bool pllrdy = (cr & (1u << 24)) && pll_locks && pll_src_ready;
      // The ready bits (1, 17 and 25) are masked out and computed afresh, so they never reflect
      // what the driver wrote.
      return (cr & ~0x02020002u) | ((cr & 1u) << 1) | (hserdy ? 1u << 17 : 0u) | (pllrdy ? 1u << 25 : 0u);
    }
    case 0x04:
      // SWS shows the clock really in use, which differs from the SW request while the PLL is not
      // locked.
      return (reg_[1] & ~0xCu) | (sws_ << 2);
    case 0x24:
      // LSIRDY (bit 1) follows LSION (bit 0) at once; the reset flags come from their own field.
      return (reg_[9] & 0x00FFFFFFu) | ((reg_[9] & 1u) << 1) | reset_flags;
    default:
      return off / 4 < reg_.size() ? reg_[off / 4] : 0;
  }
}

void Rcc::write(std::uint32_t off, std::uint32_t v) {
  if (off / 4 >= reg_.size()) return;
  if (off == 0x00) {
    // The start-up count begins again when HSEON goes from 0 to 1; writing CR with the bit already
    // set keeps the progress made.
    if ((v & (1u << 16)) && !(reg_[0] & (1u << 16))) reads_since_hseon_ = 0;
    reg_[0] = v & ~0x02020002u;
    return;
  }
  if (off == 0x04) {
    reg_[1] = v & ~0xCu;
    std::uint32_t sw = v & 3u;
    if (sw == 0) sws_ = 0;
    if (sw == 2) {
      // The switch happens only to a PLL that is locked.
      int saved = reads_since_hseon_;
      bool locked = (read(0x00) >> 25) & 1u;
      reads_since_hseon_ = saved;
      --cr_reads;
      if (locked) {
        sws_ = 2;
        // Kept from the moment of the switch, so a test can tell whether the flash wait states
        // were set before the clock went up.
        latency_at_pll_switch = static_cast<int>(flash_acr() & 7u);
      }
    }
    return;
  }
  // Resetting I2C1 through the RCC has the same effect on the I2C model as its own software reset
  // bit.
  if (off == 0x10 && (v & (1u << 21)) && on_i2c1_reset) on_i2c1_reset();
  if (off == 0x24) {
    if (v & (1u << 24)) reset_flags = 0;  // RMVF
    v &= 0x00FFFFFFu;
  }
  reg_[off / 4] = v;
}

std::uint32_t Rcc::sysclk() const {
  if (sws_ != 2) return 8'000'000u;
  // The multiplier field is two less than the factor: 7 gives 9, so 8 MHz becomes 72 MHz. Field 15
  // would give 17 and is held to 16.
  std::uint32_t mul = ((reg_[1] >> 18) & 15u) + 2;
  if (mul > 16) mul = 16;
  // The PLL takes the 8 MHz crystal, halved if bit 17 is set, or else half of the 8 MHz internal
  // oscillator.
  std::uint32_t src = (reg_[1] & (1u << 16)) ? ((reg_[1] & (1u << 17)) ? 4'000'000u : 8'000'000u) : 4'000'000u;
  return src * mul;
}

// ---- GPIO -------------------------------------------------------------------
bool Gpio::level(int pin) const {
  // The four bits are MODE (low two, 0 for an input) and CNF (high two). For outputs, CNF's low
  // bit means open drain and its high bit the alternate function.
  unsigned c = cfg(pin);
  if ((c & 3u) && (c & 4u)) {
    // Open drain: high only if nothing pulls the line low; the alternate
    // function's own driving is the peripheral model's business.
    bool out = (c & 8u) ? true : ((odr_ >> pin) & 1u);
    // Wired AND: the pin reads high when both the latch and the outside let it rise.
    if (drive_chip)
      if (auto d = drive_chip(pin)) return out && *d;
    return out;
  }
  if (c & 3u) return (odr_ >> pin) & 1u;
  unsigned cnf = c >> 2;
  // Analog mode: the digital input reads 0.
  if (cnf == 0) return false;
  if (drive)
    if (auto d = drive(pin)) return *d;
  // Input with a pull resistor: the output latch chooses the direction, 1 for up and 0 for down.
  if (cnf == 2) return (odr_ >> pin) & 1u;
  return true;  // floating and undriven
}

void Gpio::set_odr(std::uint32_t v) {
  std::uint32_t changed = (odr_ ^ v) & 0xFFFFu;
  // Stored before the callbacks, so one that reads the port back sees the new levels.
  odr_ = v & 0xFFFFu;
  for (int pin = 0; pin < 16; ++pin) {
    // Pins that did not change or are inputs give no callback. Alternate-function pins reach
    // on_output but not on_gpio_output, since the peripheral drives them and not the latch.
    if (!((changed >> pin) & 1u) || !(cfg(pin) & 3u)) continue;
    if (on_output) on_output(pin, (odr_ >> pin) & 1u);
    if (on_gpio_output && !(cfg(pin) & 8u)) on_gpio_output(pin, (odr_ >> pin) & 1u);
  }
}

std::uint32_t Gpio::read(std::uint32_t off) {
  if (!rcc_.clock_on(APB2ENR, 2 + index_)) return 0;
  switch (off) {
    case 0x00: return crl_;
    case 0x04: return crh_;
    case 0x08: {
      ++idr_reads;
      std::uint32_t v = 0;
      for (int pin = 0; pin < 16; ++pin) v |= static_cast<std::uint32_t>(level(pin)) << pin;
      return v;
    }
    case 0x0C: return odr_;
    default: return 0;
  }
}

void Gpio::write(std::uint32_t off, std::uint32_t v) {
  if (!rcc_.clock_on(APB2ENR, 2 + index_)) return;
  switch (off) {
    case 0x00: {
      // A pin that becomes a plain output drives its latch from now on.
      std::uint32_t old = crl_;
      crl_ = v;
      for (int pin = 0; pin < 8; ++pin) {
        unsigned was = (old >> (4 * pin)) & 0xFu, now = (v >> (4 * pin)) & 0xFu;
        bool gp_now = (now & 3u) && !(now & 8u), gp_was = (was & 3u) && !(was & 8u);
        if (gp_now && !gp_was && on_gpio_output) on_gpio_output(pin, (odr_ >> pin) & 1u);
      }
      break;
    }
    case 0x04: crh_ = v; break;
    case 0x0C: set_odr(v); break;
    case 0x10: set_odr((odr_ | (v & 0xFFFFu)) & ~(v >> 16)); break;
    case 0x14: set_odr(odr_ & ~(v & 0xFFFFu)); break;
    default: break;
  }
}

// ---- AFIO and EXTI ------------------------------------------------------------
void Exti::edge(int port, int pin, bool rising) {
  std::uint32_t bit = 1u << pin;
  // Four selection bits per pin, four pins per word from word 2 on: pin 7 is word 3, bits 12 to
  // 15, and the value 1 there selects port B.
  int selected = static_cast<int>((afio[2 + pin / 4] >> (4 * (pin % 4))) & 0xFu);
  if (selected != port) return;
  if (!((rising ? rtsr_ : ftsr_) & bit)) return;
  // The pending bit is latched even when the line is masked; the mask decides just whether the
  // NVIC is told.
  pr_ |= bit;
  if (imr_ & bit) Bus::get().pend_irq(pin < 5 ? 6 + pin : (pin < 10 ? 23 : 40));
}

std::uint32_t Exti::read(std::uint32_t off) {
  // AFIO and EXTI share one bus range, split at 0x400. The AFIO half needs its clock enabled; the
  // EXTI half answers without one.
  if (off < 0x400) return rcc_.clock_on(APB2ENR, 0) && off / 4 < afio.size() ? afio[off / 4] : 0;
  switch (off - 0x400) {
    case 0x00: return imr_;
    case 0x04: return emr_;
    case 0x08: return rtsr_;
    case 0x0C: return ftsr_;
    case 0x14: return pr_;
    default: return 0;
  }
}

void Exti::write(std::uint32_t off, std::uint32_t v) {
  if (off < 0x400) {
    if (rcc_.clock_on(APB2ENR, 0) && off / 4 < afio.size()) afio[off / 4] = v;
    return;
  }
  v &= 0x7FFFFu;
  switch (off - 0x400) {
    case 0x00: imr_ = v; break;
    case 0x04: emr_ = v; break;
    case 0x08: rtsr_ = v; break;
    case 0x0C: ftsr_ = v; break;
    case 0x14: pr_ &= ~v; break;  // a 1 clears the pending bit
    default: break;
  }
}

// ---- I2C --------------------------------------------------------------------
namespace {
constexpr std::uint32_t SB = 1u << 0, ADDR = 1u << 1, BTF = 1u << 2, TXE = 1u << 7, AF = 1u << 10;
}

// Ends any transfer without delivering its bytes. The latched busy state and the line levels are
// left alone, as software_reset decides about the former.
void I2c::reset_peripheral() {
  cr1_ = cr2_ = ccr_ = trise_ = sr1_ = 0;
  master_ = data_phase_ = sr1_read_ = false;
  addr_ = -1;
  bytes_.clear();
}

// False means the line is held low from outside; nullopt means nobody pulls it.
std::optional<bool> I2c::line_pull(int pin) const {
  if (bus_stuck) return false;
  if (pin == 7 && sda_held_for_clocks > 0) return false;
  return std::nullopt;
}

void I2c::pin_driven(int pin, bool level) {
  if (pin == 6) {
    if (level && !scl_) {
      // A rise of SCL made by GPIO is one clock for the slave, and each one brings it closer to
      // letting SDA go.
      ++scl_pulses_as_gpio;
      if (sda_held_for_clocks > 0) --sda_held_for_clocks;
    }
    (level ? scl_went_high_ : scl_went_low_) = true;
    scl_ = level;
  } else if (pin == 7) {
    // A STOP counts when SDA rises with SCL high and no slave is still holding SDA.
    if (level && !sda_ && scl_ && sda_held_for_clocks == 0) ++stops_as_gpio;
    (level ? sda_went_high_ : sda_went_low_) = true;
    sda_ = level;
  }
}

void I2c::software_reset() {
  // A latched busy state ends only if both lines were driven low and high as GPIO since the last
  // reset. Resetting without moving the lines leaves the bus busy, and the movement flags are
  // cleared either way, so half a recovery does not count towards the next.
  if (busy_latched && scl_went_low_ && scl_went_high_ && sda_went_low_ && sda_went_high_) {
    busy_latched = false;
    ++recoveries_seen;
  }
  scl_went_low_ = scl_went_high_ = sda_went_low_ = sda_went_high_ = false;
  reset_peripheral();
}

void I2c::stop() {
  // The device gets the whole transfer at the STOP. With no address acknowledged, addr_ is -1 and
  // nothing is delivered.
  if (addr_ >= 0 && devices[addr_]) devices[addr_](bytes_);
  ++stops;
  master_ = data_phase_ = false;
  sr1_ = 0;
  addr_ = -1;
  bytes_.clear();
}

std::uint32_t I2c::read(std::uint32_t off) {
  if (!rcc_.clock_on(APB1ENR, 21)) return 0;
  switch (off) {
    case 0x00: return cr1_;
    case 0x04: return cr2_;
    case 0x14: {
      sr1_read_ = true;
      if (data_phase_) {
        sr1_ |= TXE;
        // BTF appears on the second SR1 read after the address phase or a data byte, so a driver
        // that writes on without polling meets it unset.
        if (btf_after_reads_ > 0 && --btf_after_reads_ == 0) sr1_ |= BTF;
      }
      return sr1_;
    }
    case 0x18: {
      std::uint32_t v = (master_ ? 1u : 0u) | (busy() ? 2u : 0u) | (data_phase_ ? 4u : 0u);
      // ADDR is cleared by reading SR1 and then SR2, in that order; this opens the data phase.
      // Without the SR1 read ADDR stays set, and data written to DR is not accepted.
      if ((sr1_ & ADDR) && sr1_read_) {
        sr1_ &= ~ADDR;  // SR1 then SR2: the address phase is over
        data_phase_ = true;
        btf_after_reads_ = 2;
      }
      sr1_read_ = false;
      return v;
    }
    case 0x1C: return ccr_;
    case 0x20: return trise_;
    default: return 0;
  }
}

void I2c::write(std::uint32_t off, std::uint32_t v) {
  if (!rcc_.clock_on(APB1ENR, 21)) return;
  switch (off) {
    case 0x00:
      if (v & (1u << 15)) {
        software_reset();
        // Stored after the reset, which zeroes cr1_, so the driver reads back the reset bit until
        // it clears it.
        cr1_ = v;
        return;
      }
      cr1_ = v;
      // Switching the peripheral off drops the transfer, and the device never sees its bytes.
      if (!(v & 1u)) {
        master_ = data_phase_ = false;
        sr1_ = 0;
        return;
      }
      // On a busy bus that this master does not own, START stays set in CR1 and SB never appears,
      // so the driver has to time out. A master already in a transfer gets a repeated start.
      if ((v & (1u << 8)) && !(busy() && !master_)) {
        sr1_ = SB;
        master_ = true;
        data_phase_ = false;
        cr1_ &= ~(1u << 8);
      }
      if ((v & (1u << 9)) && master_) {
        stop();
        cr1_ &= ~(1u << 9);
      }
      return;
    case 0x04: cr2_ = v; return;
    case 0x10:
      // After START, the first byte is the address, taken only if SR1 was read with SB set. The
      // direction bit is shifted out: 0x78 addresses device 0x3C. An address without a device sets
      // AF, and the master stays on the bus until a STOP.
      if ((sr1_ & SB) && sr1_read_) {
        sr1_ &= ~SB;
        int a = static_cast<int>((v >> 1) & 0x7Fu);
        if (devices[a]) {
          addr_ = a;
          sr1_ |= ADDR;
        } else {
          sr1_ |= AF;
        }
      } else if (data_phase_) {
        bytes_.push_back(static_cast<std::uint8_t>(v));
        // Each byte clears BTF and starts its two-read delay again.
        sr1_ &= ~BTF;
        btf_after_reads_ = 2;
      } else {
        protocol_error = true;  // the hardware would not send it
      }
      sr1_read_ = false;
      return;
    case 0x14: sr1_ &= v | ~0x0F00u; return;  // error flags: a 0 clears
    case 0x1C: ccr_ = v; return;
    case 0x20: trise_ = v; return;
    default: return;
  }
}

// ---- SPI --------------------------------------------------------------------
std::uint32_t Spi::read(std::uint32_t off) {
  if (!rcc_.clock_on(APB1ENR, 14)) return 0;
  switch (off) {
    case 0x00: return cr1_;
    case 0x08: return sr_;
    case 0x0C:
      // Reading the data register clears RXNE, which makes room for the next byte.
      sr_ &= ~1u;
      return rx_;
    default: return 0;
  }
}

void Spi::check_nss() {
  constexpr std::uint32_t MSTR = 1u << 2, SPE = 1u << 6, SSI = 1u << 8, SSM = 1u << 9;
  if (!(cr1_ & MSTR)) return;
  // With software management, SSI stands in for the pin; otherwise PB12's level counts, and a
  // missing callback is taken as high.
  bool nss = (cr1_ & SSM) ? (cr1_ & SSI) != 0 : (!nss_pin || nss_pin());
  if (nss) return;
  mode_fault = true;
  sr_ |= 1u << 5;  // MODF
  // A master that sees NSS low falls back to a disabled slave, so later data writes are dropped
  // until CR1 is set up again.
  cr1_ &= ~(MSTR | SPE);
}

void Spi::write(std::uint32_t off, std::uint32_t v) {
  if (!rcc_.clock_on(APB1ENR, 14)) return;
  switch (off) {
    case 0x00:
      // Compared before cr1_ is overwritten. Changing the divider in the same write that clears
      // SPE is accepted.
      if ((cr1_ & (1u << 6)) && (v & (1u << 6)) && ((cr1_ ^ v) & (7u << 3))) rate_changed_while_enabled = true;
      cr1_ = v;
      check_nss();
      return;
    case 0x04: cr2_ = v; return;
    case 0x0C: {
      // Checked again for each byte, as the pin may have gone low since CR1 was written.
      check_nss();
      if (!(cr1_ & (1u << 6)) || !(cr1_ & (1u << 2))) return;
      // The divider is 2 << BR: with a 36 MHz bus clock, BR 1 divides by 4 and gives 9 MHz.
      byte_rates.push_back(rcc_.pclk1() / (2u << ((cr1_ >> 3) & 7u)));
      std::uint8_t in = device ? device(static_cast<std::uint8_t>(v)) : 0xFF;
      // The device has already exchanged its byte at this point; on an overrun the new answer is
      // lost and rx_ keeps the old one.
      if (sr_ & 1u) {
        overrun = true;  // the previous byte was never read
        sr_ |= 1u << 6;
      } else {
        rx_ = in;
        sr_ |= 1u;
      }
      return;
    }
    default: return;
  }
}

// ---- DMA1 channel 1 ---------------------------------------------------------------
bool Dma::request_ch1(std::uint32_t periph, std::uint16_t value) {
  // The request is refused unless the channel is on and its peripheral address is the very
  // register asking.
  if (!rcc_.clock_on(AHBENR, 0) || !ch1_enabled() || cpar_ != periph) return false;
  // With memory increment on, the third value (index 2) lands 4 bytes after the start; without it,
  // values overwrite each other.
  std::uint32_t addr = cmar_ + ((ccr_ & (1u << 7)) ? 2 * index_ : 0);
  std::memcpy(dma_memory(addr), &value, 2);
  ++index_;
  // The last transfer raises the flags in any case, and the interrupt if TCIE is set.
  if (--cndtr_ == 0) {
    isr_ |= 0x3u;  // GIF1, TCIF1
    if (ccr_ & (1u << 1)) Bus::get().pend_irq(11);
  }
  return true;
}

std::uint32_t Dma::read(std::uint32_t off) {
  if (!rcc_.clock_on(AHBENR, 0)) return 0;
  switch (off) {
    case 0x00: return isr_;
    case 0x08: return ccr_;
    case 0x0C: return cndtr_;
    case 0x10: return cpar_;
    case 0x14: return cmar_;
    default: return 0;
  }
}

void Dma::write(std::uint32_t off, std::uint32_t v) {
  if (!rcc_.clock_on(AHBENR, 0)) return;
  switch (off) {
    case 0x04: isr_ &= ~(v & 0xFu); return;
    case 0x08:
      // Going from off to on restarts at the beginning of the buffer; rewriting an enabled channel
      // keeps its place.
      if ((v & 1u) && !(ccr_ & 1u)) index_ = 0;
      ccr_ = v;
      return;
    // Count and addresses can be changed only with the channel off, so a driver has to disable it
    // before loading a new transfer.
    case 0x0C: if (!(ccr_ & 1u)) cndtr_ = v & 0xFFFFu; return;
    case 0x10: if (!(ccr_ & 1u)) cpar_ = v; return;
    case 0x14: if (!(ccr_ & 1u)) cmar_ = v; return;
    default: return;
  }
}

// ---- ADC1 -------------------------------------------------------------------
namespace {
// Sampling time in ADC clock cycles, indexed by the 3-bit code of the sample time registers.
constexpr double kSampleCycles[8] = {1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5, 239.5};
}

std::uint32_t Adc::read(std::uint32_t off) {
  if (!rcc_.clock_on(APB2ENR, 9)) return 0;
  ++accesses_on_;
  // Calibration ends on the third read of CR2. Only CAL marks the converter as calibrated; RSTCAL
  // alone merely clears.
  if (off == 0x08 && cal_reads_ > 0 && --cal_reads_ == 0) {
    if (reg_[2] & (1u << 2)) calibrated = true;
    reg_[2] &= ~0xCu;  // CAL and RSTCAL end
  }
  return off / 4 < reg_.size() ? reg_[off / 4] : 0;
}

void Adc::write(std::uint32_t off, std::uint32_t v) {
  if (!rcc_.clock_on(APB2ENR, 9) || off / 4 >= reg_.size()) return;
  if (off != 0x08) {
    reg_[off / 4] = v;
    return;
  }
  std::uint32_t before = reg_[2];
  if (!(v & 1u)) {
    powered_ = started_ = false;
  } else if (!powered_) {
    powered_ = true;  // this write only wakes the converter
    accesses_on_ = 0;
  } else if (((before ^ v) & ~1u) == 0) {
    started_ = true;  // ADON written again alone: a conversion starts
  }
  if (v & 0xCu) {
    cal_reads_ = 3;
    // Calibration has to wait two ADC clocks after power-up, with an access standing for one bus
    // clock: at 72 MHz and 12 MHz that is 2 * 6 = 12 accesses.
    if (accesses_on_ < 2 * (rcc_.pclk2() / rcc_.adcclk())) calibration_too_soon = true;
  }
  ++accesses_on_;
  // A software start needs SWSTART, the external trigger enable and trigger source 7 together.
  // SWSTART is not stored, so it reads back as 0.
  if (powered_ && (v & (1u << 22)) && (v & (1u << 20)) && ((v >> 17) & 7u) == 7u) started_ = true;
  reg_[2] = v & ~(1u << 22);
}

void Adc::run() {
  // The driver gives the DMA the host address of the data register's Reg, so the same low 32 bits
  // are formed here to match it.
  std::uint32_t dr = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(reg_model_at(0x4001244Cu)));
  // The limit of 64 sequences ends the call in continuous mode; started_ then stays set, and a
  // later call goes on converting.
  for (int seq = 0; started_ && seq < 64; ++seq) {
    // Without scan mode a single channel is converted, whatever the length field says; with it,
    // the field is one less than the count.
    int n = (reg_[1] & (1u << 8)) ? static_cast<int>(((reg_[11] >> 20) & 0xFu) + 1) : 1;
    for (int i = 0; i < n; ++i) {
      // Six ranks to a register, 5 bits each, beginning in the last one: index 7 is bits 5 to 9 of
      // word 12.
      std::uint32_t sqr = i < 6 ? reg_[13] : (i < 12 ? reg_[12] : reg_[11]);
      int ch = static_cast<int>((sqr >> (5 * (i % 6))) & 0x1Fu);
      // Channels 0 to 9 are in word 4 and higher ones in word 3, 3 bits each: channel 12 uses bits
      // 6 to 8.
      std::uint32_t smpr = ch < 10 ? reg_[4] : reg_[3];
      channels_converted.push_back(ch);
      sample_cycles.push_back(kSampleCycles[(smpr >> (3 * (ch % 10))) & 7u]);
      reg_[19] = input(ch);
      reg_[0] |= 2u;  // EOC
      if (reg_[2] & (1u << 8)) dma_.request_ch1(dr, static_cast<std::uint16_t>(reg_[19]));
    }
    // A single conversion stops after one sequence, and a continuous one as soon as its DMA
    // channel is no longer enabled.
    if (!(reg_[2] & 2u) || !dma_.ch1_enabled()) started_ = false;
  }
}

// ---- USART ------------------------------------------------------------------
std::uint32_t Usart::read(std::uint32_t off) {
  if (!rcc_.clock_on(enr_off_, enr_bit_) || off / 4 >= reg_.size()) return 0;
  // TXE and TC always read as set, so a polling transmitter never waits.
  return off == 0 ? reg_[0] | 0xC0u : reg_[off / 4];
}

void Usart::write(std::uint32_t off, std::uint32_t v) {
  if (!rcc_.clock_on(enr_off_, enr_bit_) || off / 4 >= reg_.size()) return;
  // A byte counts as sent only with both the USART and its transmitter enabled.
  if (off == 0x04 && (reg_[3] & 0x2008u) == 0x2008u) sent.push_back(static_cast<char>(v));  // UE, TE
  reg_[off / 4] = v;
}

// ---- IWDG -------------------------------------------------------------------
void Iwdg::load(std::uint32_t count) {
  // Time of expiry in microseconds: a count of 625 with a prescaler of 64 at 40 kHz gives 1 s from
  // now.
  expires_us_ = static_cast<double>(Bus::get().us) + 1e6 * count * prescaler() / lsi_hz;
}

std::uint32_t Iwdg::read(std::uint32_t off) {
  switch (off) {
    case 0x04: return pr_;
    case 0x08: return rlr_;
    default: return 0;  // SR: the values cross at once here
  }
}

void Iwdg::write(std::uint32_t off, std::uint32_t v) {
  v &= 0xFFFFu;
  switch (off) {
    case 0x00:
      // Any other key locks the prescaler and reload registers again, so they have to be written
      // between the unlock and the next key.
      unlocked_ = v == 0x5555u;
      // The first start counts from the full 0xFFF, not from the reload register; a configured
      // period takes effect at the next reload key. Starting again while running changes nothing.
      if (v == 0xCCCCu && !running) {
        running = true;
        load(0xFFFu);
      }
      if (v == 0xAAAAu && running) load(rlr_);
      return;
    case 0x04: if (unlocked_) pr_ = v & 7u; return;
    case 0x08: if (unlocked_) rlr_ = v & 0xFFFu; return;
    default: return;
  }
}

// ---- The chip ---------------------------------------------------------------
Chip::Chip() {
  Bus &bus = Bus::get();
  // Has to come before the attach calls, because a reset forgets the ranges attached so far.
  bus.reset();
  bus.attach(0x40021000u, 0x400, &rcc);
  for (int i = 0; i < 5; ++i) bus.attach(0x40010800u + 0x400u * i, 0x400, &gpio[i]);
  // Twice the usual size, since this model answers for both AFIO and the EXTI block behind it.
  bus.attach(0x40010000u, 0x800, &exti);
  bus.attach(0x40005400u, 0x400, &i2c);
  bus.attach(0x40003800u, 0x400, &spi);
  bus.attach(0x40020000u, 0x400, &dma);
  bus.attach(0x40012400u, 0x400, &adc);
  bus.attach(0x40003000u, 0x400, &iwdg);
  bus.attach(0x40013800u, 0x400, &usart1);
  bus.attach(0x40004400u, 0x400, &usart2);
  spi.nss_pin = [this] { return gpio[1].pin(12); };
  rcc.on_i2c1_reset = [this] { i2c.software_reset(); };
  // Lets a stuck slave or a shorted bus show on PB6 and PB7 when the driver reads them as
  // open-drain outputs.
  gpio[1].drive_chip = [this](int pin) -> std::optional<bool> {
    return pin == 6 || pin == 7 ? i2c.line_pull(pin) : std::nullopt;
  };
  gpio[1].on_gpio_output = [this](int pin, bool level) {
    if (pin == 6 || pin == 7) i2c.pin_driven(pin, level);
  };
}

// Takes the models off the bus before they are destroyed.
Chip::~Chip() { Bus::get().reset(); }

std::uint8_t Chip::irq_priority(int irq) {
  return Bus::get().nvic.prio[irq];
}

void Chip::run_interrupts() {
  struct Handler {
    int irq;
    void (*fn)(void);
  };
  static const Handler handlers[] = {{6, irq_exti0},     {7, irq_exti1},       {8, irq_exti2},
                                     {9, irq_exti3},     {10, irq_exti4},      {11, irq_dma1_ch1},
                                     {23, irq_exti9_5},  {40, irq_exti15_10}};
  Bus &bus = Bus::get();
  // Stops after 1000 handler calls, so an interrupt that keeps raising itself cannot hang the
  // test.
  for (int guard = 0; guard < 1000; ++guard) {
    const Handler *next = nullptr;
    for (auto &h : handlers)
      if (bus.irq_pending(h.irq) && bus.irq_enabled(h.irq) &&
          (!next || irq_priority(h.irq) < irq_priority(next->irq)))
        next = &h;
    if (!next) return;
    // Cleared first, so that an interrupt pended again by its own handler gets another turn.
    bus.clear_irq(next->irq);
    next->fn();
  }
}

}  // namespace regmodel
