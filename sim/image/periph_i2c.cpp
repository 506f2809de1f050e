/*
 * Plays a bus master that sends: START, address, data bytes and STOP, with bus time modelled by
 * posted events. Software must follow the register order: set START, read SR1, write the address
 * to DR, read SR1 then SR2, write data, set STOP. Bytes collect in bytes_ and reach the board in
 * one call at STOP. Events carry gen_, which a reset or clearing PE raises to void them.
 */
#include "periph_i2c.h"

#include <cstdio>

namespace sim::image {

namespace {
constexpr std::uint32_t CR1_PE = bit(0), CR1_START = bit(8), CR1_STOP = bit(9), CR1_SWRST = bit(15);
constexpr std::uint32_t CR2_ITERREN = bit(8), CR2_ITEVTEN = bit(9), CR2_ITBUFEN = bit(10);
constexpr std::uint32_t SB = bit(0), ADDR = bit(1), BTF = bit(2), STOPF = bit(4), RXNE = bit(6), TXE = bit(7),
                        AF = bit(10);
constexpr std::uint32_t kErrorFlags = 0xDF00u;  // cleared by writing 0
constexpr unsigned kBitsPerByte = 9;            // 8 data bits and the acknowledge
}  // namespace

namespace {
// Port 1 is B, so the signals sit on PB6 and PB7.
constexpr PinRoute kScl{"I2C1 SCL", 1, 6, PinUse::AltOpenDrain}, kSda{"I2C1 SDA", 1, 7, PinUse::AltOpenDrain};
}

I2c::I2c(Machine &m, const Rcc &rcc, hostport::Board &board, PinMux *pins)
    : m_(m), rcc_(rcc), board_(board), gate_(m, rcc, BusEnable::Apb1, 21, "I2C1"), pins_(pins) {}

// The latched busy state goes only if both lines were driven both low and high since the last
// reset; that is tested before lines_seen_ is cleared.
void I2c::reset() {
  if (lines_seen_ == 0xFu) busy_latched_ = false;
  lines_seen_ = 0;
  cr1_ = cr2_ = oar1_ = oar2_ = ccr_ = trise_ = sr1_ = 0;
  msl_ = busy_ = tra_ = sr1_read_ = shifting_ = stop_after_byte_ = false;
  phase_ = Phase::Idle;
  dr_.reset();
  addr_ = -1;
  bytes_.clear();
  ++gen_;
  update_irqs();
}

// SCL period in ns, rounded, or 0 when there is no clock. At 36 MHz, standard mode with CCR 180
// takes 360 cycles, 10000 ns or 100 kHz; fast mode with CCR 30 and bit 14 clear takes 90 cycles,
// 2500 ns or 400 kHz.
Time I2c::bit_time() const {
  const std::uint32_t c = ccr_ & 0xFFFu;
  const std::uint32_t pclk = rcc_.pclk1_hz();
  if (c == 0 || pclk == 0) return 0;
  const std::uint64_t cycles = (ccr_ & bit(15)) ? ((ccr_ & bit(14)) ? 25u : 3u) * c : 2u * c;
  return (cycles * hostport::kSec + pclk / 2) / pclk;
}

// Two bits per line, low then high: pin 6 sets bits 0 and 1, pin 7 bits 2 and 3, so 0xF means all
// four levels were seen.
void I2c::line_driven(int pin, bool level) {
  if (pin == 6 || pin == 7) lines_seen_ |= 1u << (2 * (pin - 6) + (level ? 1 : 0));
}

// A line no device drives counts as high; a device holding either one low makes the bus busy.
bool I2c::bus_busy() {
  return busy_ || busy_latched_ || !board_.pin_input(1, 6).value_or(true) || !board_.pin_input(1, 7).value_or(true);
}

void I2c::check_timing() {
  const std::uint32_t pclk = rcc_.pclk1_hz();
  const std::uint32_t freq = cr2_ & 0x3Fu;
  if (freq != pclk / 1'000'000) {
    char b[96];
    std::snprintf(b, sizeof b, "I2C1: CR2 FREQ is %u MHz, APB1 runs at %g MHz", freq, pclk / 1e6);
    m_.record_fault(b);
  }
  const Time t = bit_time();
  if (t == 0) return;
  const double khz = 1e6 / static_cast<double>(t);
  const double limit = (ccr_ & bit(15)) ? 400.0 : 100.0;
  // The 0.1% margin allows for the period having been rounded to whole nanoseconds.
  if (khz > limit * 1.001) {
    char b[96];
    std::snprintf(b, sizeof b, "I2C1: SCL at %.0f kHz, above the %.0f kHz of its mode", khz, limit);
    m_.record_fault(b);
  }
}

// TXE and RXNE need ITBUFEN besides ITEVTEN; the other event flags need ITEVTEN alone.
void I2c::update_irqs() {
  const bool ev = gate_.clocked() && (cr2_ & CR2_ITEVTEN) &&
                  ((sr1_ & (SB | ADDR | BTF | STOPF)) || ((cr2_ & CR2_ITBUFEN) && (sr1_ & (TXE | RXNE))));
  const bool er = gate_.clocked() && (cr2_ & CR2_ITERREN) && (sr1_ & kErrorFlags);
  if (ev != ev_held_) m_.set_irq_level(irq::kI2c1Ev, ev_held_ = ev);
  if (er != er_held_) m_.set_irq_level(irq::kI2c1Er, er_held_ = er);
}

void I2c::start_condition() {
  const Time t = bit_time();
  check_timing();
  if (t == 0) {
    m_.record_fault("I2C1: START with CCR 0, the bus has no clock");
    return;
  }
  const std::uint64_t gen = gen_;
  m_.post(m_.now() + t, [this, gen] {
    if (gen != gen_ || !(cr1_ & CR1_START)) return;
    // A master that already owns the bus skips this test, since its own busy_ would block a
    // repeated START for good.
    if (!msl_ && bus_busy()) {
      // Another holds the bus: the START waits until it is free.
      m_.post(m_.now() + bit_time(), [this, gen] {
        // The retry waits one bit time here and another inside start_condition, so a busy bus is
        // looked at every two bit times.
        if (gen == gen_ && (cr1_ & CR1_START) && !msl_) start_condition();
      });
      return;
    }
    cr1_ &= ~CR1_START;
    msl_ = busy_ = true;
    tra_ = false;
    phase_ = Phase::Start;
    sr1_ = (sr1_ & kErrorFlags) | SB;
    // An SR1 read made before SB was set must not count towards clearing it.
    sr1_read_ = false;
    update_irqs();
  });
}

void I2c::send_address(std::uint8_t a) {
  phase_ = Phase::Address;
  sr1_ &= ~SB;
  bytes_.clear();
  addr_ = -1;
  const std::uint64_t gen = gen_;
  m_.post(m_.now() + kBitsPerByte * bit_time(), [this, gen, a] {
    if (gen != gen_) return;
    // Lines in another mode: the devices never see the address (a general-
    // purpose pin), or the MCU drives SDA high against the acknowledge
    // (push-pull). Either way the master reads no acknowledge.
    const bool scl = !pins_ || pins_->routed(kScl);
    // Both pins are checked before either result is used, so a fault is recorded for each wrong
    // one.
    const bool sda = !pins_ || pins_->routed(kSda);
    if (!scl || !sda) {
      sr1_ |= AF;
    } else if (a & 1u) {
      m_.record_fault("I2C1: master receive is not modelled");
      sr1_ |= AF;
    } else if (board_.i2c_ack(static_cast<std::uint8_t>(a >> 1))) {
      // The low bit is the direction: 0x78 on the wire is device 0x3C. An addr_ of 0 or more marks
      // an acknowledged address, which stop_condition relies on.
      addr_ = a >> 1;
      tra_ = true;
      sr1_ |= ADDR;
    } else {
      sr1_ |= AF;  // nobody answered; the master holds the bus until STOP
    }
    sr1_read_ = false;
    update_irqs();
  });
}

// Needs a byte in dr_. Moving it to shift_ sets TXE at once, so software can load the next byte
// while this one is on the wire.
void I2c::start_byte() {
  shift_ = *dr_;
  dr_.reset();
  sr1_ |= TXE;
  sr1_ &= ~BTF;
  shifting_ = true;
  const std::uint64_t gen = gen_;
  m_.post(m_.now() + kBitsPerByte * bit_time(), [this, gen] { byte_done(gen); });
  update_irqs();
}

void I2c::byte_done(std::uint64_t gen) {
  if (gen != gen_) return;
  shifting_ = false;
  bytes_.push_back(shift_);
  // A requested STOP goes ahead of a byte waiting in dr_, which stop_condition then drops.
  if (stop_after_byte_) {
    stop_after_byte_ = false;
    stop_condition();
  } else if (dr_) {
    start_byte();
  } else {
    sr1_ |= BTF;  // data register and shift register empty: SCL stretched
  }
  update_irqs();
}

void I2c::stop_condition() {
  // Must run before addr_ and bytes_ are cleared. After an unacknowledged address addr_ is -1 and
  // the board gets nothing; after an acknowledged one without data it gets an empty list.
  if (addr_ >= 0 && tra_) board_.i2c_write(static_cast<std::uint8_t>(addr_), bytes_);
  msl_ = busy_ = tra_ = false;
  phase_ = Phase::Idle;
  // Error flags outlive the STOP, so software can still find AF afterwards.
  sr1_ &= kErrorFlags;
  cr1_ &= ~CR1_STOP;
  bytes_.clear();
  addr_ = -1;
  dr_.reset();
  update_irqs();
}

std::uint32_t I2c::read32(std::uint32_t off) {
  if (!gate_.open()) return 0;
  switch (off) {
    case 0x00: return cr1_;
    case 0x04: return cr2_;
    case 0x08: return oar1_;
    case 0x0C: return oar2_;
    case 0x10: return 0;  // nothing received
    case 0x14:
      sr1_read_ = true;
      return sr1_;
    case 0x18: {
      const std::uint32_t v = (msl_ ? 1u : 0u) | (bus_busy() ? 2u : 0u) | (tra_ ? 4u : 0u);
      if ((sr1_ & ADDR) && sr1_read_) {
        // SR1 then SR2: the address phase is over and the data phase starts.
        sr1_ &= ~ADDR;
        phase_ = Phase::Data;
        // A byte written while ADDR was still set has been waiting for this read and goes out now.
        if (dr_)
          start_byte();
        else
          sr1_ |= TXE;
        update_irqs();
      }
      // One SR1 read serves one SR2 read, whether or not ADDR was set.
      sr1_read_ = false;
      return v;
    }
    case 0x1C: return ccr_;
    case 0x20: return trise_;
    default: return 0;
  }
}

void I2c::write32(std::uint32_t off, std::uint32_t v) {
  if (!gate_.open()) return;
  switch (off) {
    case 0x00: {
      if (v & CR1_SWRST) {
        reset();
        cr1_ = CR1_SWRST;
        return;
      }
      const std::uint32_t before = cr1_;
      cr1_ = v & 0xBFFBu;
      if (!(cr1_ & CR1_PE)) {
        // Off: the lines are released and the transfer is gone.
        cr1_ &= ~(CR1_START | CR1_STOP);
        msl_ = busy_ = tra_ = shifting_ = stop_after_byte_ = false;
        phase_ = Phase::Idle;
        sr1_ = 0;
        dr_.reset();
        ++gen_;
        update_irqs();
        return;
      }
      // START stays set until the condition is on the bus, so only its rising edge counts;
      // otherwise another CR1 write would queue a second one.
      if ((cr1_ & CR1_START) && !(before & CR1_START)) start_condition();
      if ((cr1_ & CR1_STOP) && !(before & CR1_STOP)) {
        // Three cases: a byte on the wire finishes first, an idle master stops one bit time later,
        // and without mastership the bit is just dropped.
        if (shifting_) {
          stop_after_byte_ = true;
        } else if (msl_) {
          const std::uint64_t gen = gen_;
          m_.post(m_.now() + bit_time(), [this, gen] {
            if (gen == gen_ && (cr1_ & CR1_STOP)) stop_condition();
          });
        } else {
          cr1_ &= ~CR1_STOP;
        }
      }
      return;
    }
    case 0x04: cr2_ = v & 0x1F3Fu; update_irqs(); return;
    case 0x08: oar1_ = v; return;
    case 0x0C: oar2_ = v & 0xFFu; return;
    case 0x10: {
      const std::uint8_t b = static_cast<std::uint8_t>(v);
      if (phase_ == Phase::Start && (sr1_ & SB)) {
        if (!sr1_read_) {
          m_.record_fault("I2C1: address written to DR without the SR1 read that clears SB");
          return;
        }
        sr1_read_ = false;
        send_address(b);
      } else if (phase_ == Phase::Data || (phase_ == Phase::Address && (sr1_ & ADDR))) {
        dr_ = b;
        // The flags are cleared before start_byte, which sets TXE again when the shift register is
        // free. With a byte still shifting TXE stays clear, and byte_done picks up dr_.
        sr1_ &= ~(TXE | BTF);
        if (phase_ == Phase::Data && !shifting_) start_byte();
      } else {
        m_.record_fault("I2C1: DR written outside a transfer");
      }
      sr1_read_ = false;
      update_irqs();
      return;
    }
    // Only error flags clear by writing 0: 0xFBFF clears AF, while SB, ADDR, BTF and TXE ignore
    // the write.
    case 0x14: sr1_ &= v | ~kErrorFlags; update_irqs(); return;
    case 0x1C: ccr_ = v & 0xCFFFu; return;
    case 0x20: trise_ = v & 0x3Fu; return;
    default: return;
  }
}

}  // namespace sim::image
