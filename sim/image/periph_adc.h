// ADC1: power-up, reset of the calibration and calibration, the regular
// sequence (SQR1..3) in single, scan and continuous modes, sample times from
// SMPR1/2 at the ADC clock, and a DMA request per conversion.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "hostport.h"
#include "periph_dma.h"
#include "periph_rcc.h"

namespace sim::image {

class Adc : public WordRegisters {
 public:
  static constexpr std::uint32_t kDrAddress = 0x4001244Cu;
  static constexpr Time kStabilisation = 1'000;  // tSTAB after ADON

  Adc(Machine &m, const Rcc &rcc, hostport::Board &board, Dma &dma);
  void reset() override;

  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;

  bool calibrated() const { return calibrated_; }
  // Sample time in ADC clock cycles (1.5 .. 239.5) of an input channel.
  double sample_cycles(int channel) const;
  // Channels converted so far, in order (for tests).
  const std::vector<int> &converted() const { return converted_; }

 private:
  void start_sequence();
  void convert_next(std::uint64_t gen);
  int sequence_length() const;
  int sequence_channel(int i) const;
  void update_irq();

  Machine &m_;
  const Rcc &rcc_;
  hostport::Board &board_;
  Dma &dma_;
  ClockGate gate_;
  std::array<std::uint32_t, 20> reg_{};
  bool powered_ = false, running_ = false, calibrated_ = false;
  Time powered_at_ = 0;
  int position_ = 0;
  std::uint64_t gen_ = 0;
  bool irq_held_ = false;
  std::vector<int> converted_;
};

}  // namespace sim::image
