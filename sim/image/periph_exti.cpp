#include "periph_exti.h"

namespace sim::image {

namespace {
constexpr std::uint32_t kLines = 0x7FFFFu;  // 19 lines
struct Group {
  std::uint32_t lines;
  int irq;
};
constexpr Group kGroups[] = {{bit(0), irq::kExti0},     {bit(1), irq::kExti0 + 1}, {bit(2), irq::kExti0 + 2},
                             {bit(3), irq::kExti0 + 3}, {bit(4), irq::kExti0 + 4}, {0x3E0u, irq::kExti9_5},
                             {0xFC00u, irq::kExti15_10}};
}  // namespace

void Exti::reset() {
  imr_ = emr_ = rtsr_ = ftsr_ = swier_ = pr_ = 0;
  update_irqs();
}

void Exti::update_irqs() {
  const std::uint32_t active = pr_ & imr_;
  for (unsigned g = 0; g < std::size(kGroups); ++g) {
    const bool want = active & kGroups[g].lines;
    if (want == static_cast<bool>((asserted_ >> g) & 1u)) continue;
    asserted_ ^= bit(g);
    m_.set_irq_level(kGroups[g].irq, want);
  }
}

void Exti::trigger(std::uint32_t lines) {
  pr_ |= lines & kLines;
  update_irqs();
}

void Exti::pin_edge(int port, int pin, bool level) {
  if (pin < 0 || pin > 15 || afio_.exti_port(pin) != port) return;
  if ((level ? rtsr_ : ftsr_) & bit(static_cast<unsigned>(pin))) trigger(bit(static_cast<unsigned>(pin)));
}

// EXTI has no clock-enable bit of its own: it runs on APB2 whenever the chip does.
std::uint32_t Exti::read32(std::uint32_t off) {
  switch (off) {
    case 0x00: return imr_;
    case 0x04: return emr_;
    case 0x08: return rtsr_;
    case 0x0C: return ftsr_;
    case 0x10: return swier_;
    case 0x14: return pr_;
    default: return 0;
  }
}

void Exti::write32(std::uint32_t off, std::uint32_t v) {
  v &= kLines;
  switch (off) {
    case 0x00: imr_ = v; update_irqs(); return;
    case 0x04: emr_ = v; return;
    case 0x08: rtsr_ = v; return;
    case 0x0C: ftsr_ = v; return;
    case 0x10: {
      // A 1 written where SWIER holds 0 pends an unmasked line.
      const std::uint32_t rising = v & ~swier_;
      swier_ |= v;
      trigger(rising & imr_);
      return;
    }
    case 0x14:
      pr_ &= ~v;  // a 1 clears the pending bit, and the software request with it
      swier_ &= ~v;
      update_irqs();
      return;
    default: return;
  }
}

}  // namespace sim::image
