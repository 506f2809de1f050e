// Helpers shared by the register models.
#pragma once

#include <cstdint>

#include "machine.h"

namespace sim::image {

// Interrupt lines of the STM32F103 (position after the 16 system exceptions).
namespace irq {
constexpr int kExti0 = 6;  // EXTI0..4 are 6..10
constexpr int kDma1Ch1 = 11;
constexpr int kAdc12 = 18;
constexpr int kExti9_5 = 23;
constexpr int kI2c1Ev = 31;
constexpr int kI2c1Er = 32;
constexpr int kSpi2 = 36;
constexpr int kUsart1 = 37;
constexpr int kUsart2 = 38;
constexpr int kExti15_10 = 40;
}  // namespace irq

constexpr std::uint32_t bit(unsigned n) { return 1u << n; }

// A register model answering whole words: byte and halfword accesses take
// their lanes of the word (a narrow write writes zeros to the other lanes,
// which is what the bus matrix hands the peripheral).
class WordRegisters : public Peripheral {
 public:
  std::uint32_t read(std::uint32_t offset, unsigned size) final {
    const std::uint32_t w = read32(offset & ~3u);
    if (size >= 4) return w;
    const unsigned shift = 8 * (offset & 3u);
    return (w >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
  }
  void write(std::uint32_t offset, std::uint32_t value, unsigned size) final {
    if (size >= 4) return write32(offset & ~3u, value);
    const unsigned shift = 8 * (offset & 3u);
    write32(offset & ~3u, (value & (size == 1 ? 0xFFu : 0xFFFFu)) << shift);
  }

 protected:
  virtual std::uint32_t read32(std::uint32_t offset) = 0;
  virtual void write32(std::uint32_t offset, std::uint32_t value) = 0;
};

}  // namespace sim::image
