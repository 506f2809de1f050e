// The STM32F103's peripherals as register models on the engine's bus, wired
// to the World's devices.
#pragma once

#include <memory>

#include "engine.h"
#include "hostport.h"

namespace sim::image {

struct ChipOptions {
  bool crystal = true;  // HSE starts (false: --no-crystal)
  std::uint32_t lsi_hz = 40'000;  // the watchdog's clock: 30 to 60 kHz on the part
};

class Chip : public hostport::McuSink {
 public:
  virtual ~Chip() = default;
  // Builds every register model, maps it into `engine` and tells the engine
  // the core clock; `board` is the World, as the host port's drivers see it.
  static std::unique_ptr<Chip> attach(Engine &engine, hostport::Board &board, const ChipOptions &o);
  // The World's calls towards the MCU (hostport::uart_rx, pin_edge) while the
  // image runs: install the chip with hostport::set_mcu.
  void uart_rx(int uart, std::uint8_t byte) override = 0;
  void pin_edge(int port, int pin, bool level) override = 0;
};

}  // namespace sim::image
