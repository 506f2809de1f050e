// DMA1: seven channels' registers; channel transfers run on a peripheral's
// request (the ADC's on channel 1), writing memory through the machine.
#pragma once

#include <array>
#include <cstdint>

#include "periph_rcc.h"

namespace sim::image {

class Dma : public WordRegisters {
 public:
  Dma(Machine &m, const Rcc &rcc);
  void reset() override;

  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;

  // A request on channel `ch` (1..7) from the peripheral register at
  // `periph_addr`, whose value is `value`. False when the channel takes
  // nothing (off, done, or not clocked).
  bool request(int ch, std::uint32_t periph_addr, std::uint32_t value);

 private:
  struct Channel {
    std::uint32_t ccr = 0, cndtr = 0, cpar = 0, cmar = 0;
    std::uint32_t reload = 0, done = 0;
  };
  void update_irqs();

  Machine &m_;
  ClockGate gate_;
  std::array<Channel, 7> ch_{};
  std::uint32_t isr_ = 0;
  std::uint32_t held_ = 0;
};

}  // namespace sim::image
