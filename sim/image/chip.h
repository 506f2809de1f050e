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
  // BOOT0 high (the engine loaded with EngineOptions::boot0): the system
  // bootloader answers on USART1 while the core is in system memory.
  bool boot0 = false;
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
  // A character from a real line on USART1, sent at `baud`; `error` when the
  // line marked it (parity or framing). Such a character is lost.
  virtual void uart1_line_rx(std::uint8_t byte, bool error, std::uint32_t baud) = 0;
  // The framing USART1 expects now (the bootloader's 8E1 while it runs).
  virtual hostport::UartFraming uart1_framing() const = 0;
};

}  // namespace sim::image
