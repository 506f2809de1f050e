// SPI master (8-bit frames): each byte exchanged with the board after 8 bit
// times at the BR divider of the bus clock, the clock's polarity and phase
// told to the board; a mode fault when the master's NSS reads low (SSI under
// SSM, else the pin) clears SPE and MSTR, as on the chip. With pins, SCK
// (PB13) and MOSI (PB15) reach the devices only as alternate-function
// push-pull outputs and MISO (PB14) only as an input.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "hostport.h"
#include "periph_gpio.h"
#include "periph_rcc.h"

namespace sim::image {

class Spi : public WordRegisters {
 public:
  // `n`: the bus number told to the board (2 for SPI2, on APB1).
  Spi(Machine &m, const Rcc &rcc, hostport::Board &board, int n, PinMux *pins = nullptr);
  // The device's select line on the board, which must be a general-purpose
  // output while bytes are exchanged.
  void set_select_pin(const PinRoute &r) { select_ = r; }
  void reset() override;

  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;

  // Level of the NSS pin, for hardware slave management (SSM = 0).
  std::function<bool()> nss_pin = [] { return true; };
  // The NSS pin changed: a master with SSM = 0 may take a mode fault.
  void nss_changed() { check_mode_fault(); }
  std::uint32_t bit_rate() const;

 private:
  void check_mode_fault();
  void start_byte();
  void byte_done(std::uint64_t gen);
  void update_irq();
  std::uint8_t line_byte(const PinRoute &r);

  Machine &m_;
  const Rcc &rcc_;
  hostport::Board &board_;
  ClockGate gate_;
  int n_;
  PinMux *pins_;
  std::optional<PinRoute> select_;
  std::uint32_t cr1_ = 0, cr2_ = 0, sr_ = 0x2, rx_ = 0, crcpr_ = 7;
  std::optional<std::uint8_t> tx_;
  std::uint8_t shift_ = 0;
  bool busy_ = false;
  bool ovr_dr_read_ = false;
  bool modf_seen_ = false;  // SR accessed while MODF: the CR1 write that follows clears it
  std::uint64_t gen_ = 0;
  bool irq_held_ = false;
};

}  // namespace sim::image
