// External interrupt/event controller: 16 pin lines (port chosen in AFIO)
// and the internal lines 16..18, edge detection, pending bits, and the NVIC
// lines EXTI0..4, EXTI9_5 and EXTI15_10 held while a line is pending and
// unmasked.
#pragma once

#include <cstdint>

#include "periph_gpio.h"

namespace sim::image {

class Exti : public WordRegisters {
 public:
  Exti(Machine &m, const Afio &afio) : m_(m), afio_(afio) {}
  void reset() override;

  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;

  // A pin of `port` changed to `level`: its line latches the edge if AFIO
  // selects that port and the edge is enabled.
  void pin_edge(int port, int pin, bool level);
  std::uint32_t pending() const { return pr_; }

 private:
  void trigger(std::uint32_t lines);
  void update_irqs();

  Machine &m_;
  const Afio &afio_;
  std::uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, swier_ = 0, pr_ = 0;
  std::uint32_t asserted_ = 0;  // NVIC lines held (bit per group below)
};

}  // namespace sim::image
