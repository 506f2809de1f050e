/*
 * Register writes drive a conversion state machine that runs on virtual time. A CR2 write wakes
 * the converter, schedules the end of a calibration or calls start_sequence, which posts
 * convert_next one conversion later; convert_next stores the result, offers it to DMA channel 1
 * and posts itself again until the sequence ends. Posted events carry the gen_ they were made
 * under, so raising gen_ cancels them without touching the machine's queue.
 */
#include "periph_adc.h"

#include <cstdio>

namespace sim::image {

namespace {
constexpr unsigned SR = 0, CR1 = 1, CR2 = 2, SMPR1 = 3, SMPR2 = 4, HTR = 9, SQR1 = 11, SQR2 = 12, SQR3 = 13,
                   DR = 19;
constexpr std::uint32_t EOC = bit(1), STRT = bit(4);
constexpr std::uint32_t CR1_EOCIE = bit(5), CR1_SCAN = bit(8);
constexpr std::uint32_t ADON = bit(0), CONT = bit(1), CAL = bit(2), RSTCAL = bit(3), DMA_ON = bit(8),
                        ALIGN = bit(11), EXTTRIG = bit(20), SWSTART = bit(22);
constexpr double kSampleCycles[8] = {1.5, 7.5, 13.5, 28.5, 41.5, 55.5, 71.5, 239.5};
constexpr double kConversionCycles = 12.5;
constexpr double kCalibrationCycles = 83;
constexpr double kResetCalibrationCycles = 4;
}  // namespace

Adc::Adc(Machine &m, const Rcc &rcc, hostport::Board &board, Dma &dma)
    : m_(m), rcc_(rcc), board_(board), dma_(dma), gate_(m, rcc, BusEnable::Apb2, 9, "ADC1") {
  reg_[HTR] = 0xFFF;
}

// Raising gen_ voids conversions and calibrations still queued; converted_ is kept across the
// reset.
void Adc::reset() {
  reg_ = {};
  reg_[HTR] = 0xFFF;
  powered_ = running_ = calibrated_ = false;
  ++gen_;
  update_irq();
}

// Three bits per channel, ten channels to a register: channel 12 uses SMPR1 bits 6..8, and a field
// of 7 there gives 239.5 cycles.
double Adc::sample_cycles(int ch) const {
  const std::uint32_t smpr = ch < 10 ? reg_[SMPR2] : reg_[SMPR1];
  return kSampleCycles[(smpr >> (3 * (ch % 10))) & 7u];
}

int Adc::sequence_length() const {
  return (reg_[CR1] & CR1_SCAN) ? static_cast<int>(((reg_[SQR1] >> 20) & 0xFu) + 1) : 1;
}

// Six 5-bit slots per register, counted from SQR3 up: i = 7 is SQR2 bits 5..9.
int Adc::sequence_channel(int i) const {
  const std::uint32_t sqr = i < 6 ? reg_[SQR3] : i < 12 ? reg_[SQR2] : reg_[SQR1];
  return static_cast<int>((sqr >> (5 * (i % 6))) & 0x1Fu);
}

void Adc::update_irq() {
  const bool want = gate_.clocked() && (reg_[CR1] & CR1_EOCIE) && (reg_[SR] & EOC);
  if (want == irq_held_) return;
  irq_held_ = want;
  m_.set_irq_level(irq::kAdc12, want);
}

namespace {
// Rounds to the nearest nanosecond: 14 cycles at 12 MHz give 1167.
Time cycles_at(double cycles, std::uint32_t hz) {
  return static_cast<Time>(cycles * static_cast<double>(hostport::kSec) / hz + 0.5);
}
}  // namespace

void Adc::start_sequence() {
  if (!powered_) return;
  // The timing checks come before the running_ test, so a start that is then ignored still records
  // its fault.
  if (m_.now() < powered_at_ + kStabilisation)
    m_.record_fault("ADC1: conversion started within the converter's stabilisation time after ADON");
  if (rcc_.adcclk_hz() > 14'000'000) {
    char b[80];
    std::snprintf(b, sizeof b, "ADC1: ADC clock at %g MHz, above 14 MHz", rcc_.adcclk_hz() / 1e6);
    m_.record_fault(b);
  }
  if (running_) return;
  running_ = true;
  position_ = 0;
  reg_[SR] |= STRT;
  const std::uint64_t gen = ++gen_;
  const int ch = sequence_channel(0);
  m_.post(m_.now() + cycles_at(sample_cycles(ch) + kConversionCycles, rcc_.adcclk_hz()),
          [this, gen] { convert_next(gen); });
}

// One conversion ends: its value to DR (and DMA), then the next of the
// sequence, the sequence again in continuous mode, or the end.
void Adc::convert_next(std::uint64_t gen) {
  if (gen != gen_ || !running_) return;
  const int ch = sequence_channel(position_);
  converted_.push_back(ch);
  std::uint32_t v = board_.adc_sample(ch) & 0xFFFu;
  // Left alignment moves the 12 bits up by four: 0xABC reads as 0xABC0.
  if (reg_[CR2] & ALIGN) v <<= 4;
  reg_[DR] = v;
  reg_[SR] |= EOC;
  if (reg_[CR2] & DMA_ON) dma_.request(1, kDrAddress, v);
  update_irq();
  // The length is read afresh after each conversion, so a change to SQR1 or SCAN takes effect
  // within a running sequence.
  if (++position_ >= sequence_length()) {
    position_ = 0;
    if (!(reg_[CR2] & CONT)) {
      running_ = false;
      return;
    }
  }
  const int next = sequence_channel(position_);
  m_.post(m_.now() + cycles_at(sample_cycles(next) + kConversionCycles, rcc_.adcclk_hz()),
          [this, gen] { convert_next(gen); });
}

std::uint32_t Adc::read32(std::uint32_t off) {
  if (!gate_.open()) return 0;
  const unsigned r = off / 4;
  if (r >= reg_.size()) return 0;
  if (r == DR) {
    reg_[SR] &= ~EOC;
    update_irq();
  }
  return reg_[r];
}

void Adc::write32(std::uint32_t off, std::uint32_t v) {
  if (!gate_.open()) return;
  const unsigned r = off / 4;
  if (r >= reg_.size() || r == DR) return;
  if (r == SR) {
    // Only the low five bits can clear, and a 1 never sets one: writing 0x1D clears EOC alone.
    reg_[SR] &= v | ~0x1Fu;  // flags clear by writing 0
    update_irq();
    return;
  }
  if (r != CR2) {
    reg_[r] = v;
    if (r == CR1) update_irq();
    return;
  }
  const std::uint32_t before = reg_[CR2];
  reg_[CR2] = v & ~SWSTART & ~bit(21);
  if (!(v & ADON)) {
    powered_ = running_ = false;  // powered down: everything stops
    reg_[CR2] &= ~(CAL | RSTCAL);
    ++gen_;
    return;
  }
  // A write that changes another bit as well only configures; SWSTART is left to the last test
  // below, so one write cannot start twice.
  if (!powered_) {
    powered_ = true;  // this write only wakes the converter
    powered_at_ = m_.now();
  } else if ((before & ADON) && ((before ^ v) & ~(ADON | SWSTART)) == 0 && !(v & (CAL | RSTCAL | SWSTART))) {
    start_sequence();  // ADON written again alone: a conversion starts
  }
  const double adc_hz = rcc_.adcclk_hz();
  // Only a rising bit schedules the end, so rewriting CR2 while RSTCAL is set queues nothing more.
  if ((v & RSTCAL) && !(before & RSTCAL)) {
    const std::uint64_t gen = gen_;
    m_.post(m_.now() + cycles_at(kResetCalibrationCycles, static_cast<std::uint32_t>(adc_hz)), [this, gen] {
      if (gen == gen_) reg_[CR2] &= ~RSTCAL;
    });
  }
  if ((v & CAL) && !(before & CAL)) {
    // The converter must have run two ADC clocks since ADON.
    if (m_.now() < powered_at_ + cycles_at(2, static_cast<std::uint32_t>(adc_hz)))
      m_.record_fault("ADC1: calibration started within two ADC clocks of ADON");
    const std::uint64_t gen = gen_;
    m_.post(m_.now() + cycles_at(kCalibrationCycles, static_cast<std::uint32_t>(adc_hz)), [this, gen] {
      if (gen != gen_) return;
      reg_[CR2] &= ~CAL;
      calibrated_ = true;
    });
  }
  // A software start needs EXTTRIG and 7 in bits 17..19. Given in the write that wakes the
  // converter, it starts but records the stabilisation fault.
  if ((v & SWSTART) && (v & EXTTRIG) && ((v >> 17) & 7u) == 7u) start_sequence();
}

}  // namespace sim::image
