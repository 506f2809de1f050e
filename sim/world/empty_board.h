// A board with nothing around the MCU: no device drives a pin, answers on a
// bus or listens on a line. For tests, tools and benchmarks of the cores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "hostport.h"

namespace sim {

struct EmptyBoard : hostport::Board {
  std::optional<bool> pin_input(int, int) override { return std::nullopt; }
  void pin_output(int, int, bool) override {}
  bool i2c_ack(std::uint8_t) override { return false; }
  void i2c_write(std::uint8_t, std::span<const std::uint8_t>) override {}
  void uart_tx(int, std::uint8_t) override {}
  std::uint8_t spi_exchange(int, std::uint8_t) override { return 0xFF; }
  std::uint16_t adc_sample(int) override { return 0; }
};

}  // namespace sim
