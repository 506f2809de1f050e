// I2C master transmitter: START, the address phase, data bytes and STOP
// with the event flags a polled driver waits on (SB, ADDR cleared by SR1
// then SR2, TXE, BTF, BUSY), each bit timed from CCR at the bus clock. A
// whole write reaches the board at its stop condition; an address nobody
// acknowledges sets AF.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "hostport.h"
#include "periph_gpio.h"
#include "periph_rcc.h"

namespace sim::image {

class I2c : public WordRegisters {
 public:
  // With `pins`, the bus is reached only while SCL (PB6) and SDA (PB7) are
  // alternate-function open-drain outputs.
  I2c(Machine &m, const Rcc &rcc, hostport::Board &board, PinMux *pins = nullptr);
  void reset() override;

  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;

  // One SCL period at the CCR setting and bus clock now; 0 when CCR is 0.
  Time bit_time() const;

  // The MCU drove PB6 (SCL) or PB7 (SDA) as a general-purpose output.
  void line_driven(int pin, bool level);
  // A glitch on the lines as this family's analogue filter mistakes it (an
  // erratum): BUSY stays set, and only a reset that follows both lines
  // driven low and high as GPIO clears it.
  void latch_busy() {
    busy_latched_ = true;
    lines_seen_ = 0;
  }

 private:
  enum class Phase { Idle, Start, Address, Data };
  void start_condition();
  void send_address(std::uint8_t a);
  void start_byte();
  void byte_done(std::uint64_t gen);
  void stop_condition();
  void check_timing();
  void update_irqs();
  // BUSY as the peripheral sees the bus: its own transfer, a line a device
  // holds low (PB6, PB7), or the erratum's latch.
  bool bus_busy();

  Machine &m_;
  const Rcc &rcc_;
  hostport::Board &board_;
  ClockGate gate_;
  PinMux *pins_;
  std::uint32_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, ccr_ = 0, trise_ = 0;
  std::uint32_t sr1_ = 0;
  bool msl_ = false, busy_ = false, tra_ = false;
  bool sr1_read_ = false;       // SR1 read since the event: the second half of a clearing sequence may follow
  Phase phase_ = Phase::Idle;
  bool shifting_ = false, stop_after_byte_ = false;
  std::optional<std::uint8_t> dr_;
  std::uint8_t shift_ = 0;
  int addr_ = -1;               // 7-bit address acknowledged for this transfer
  std::vector<std::uint8_t> bytes_;
  std::uint64_t gen_ = 0;
  bool ev_held_ = false, er_held_ = false;
  bool busy_latched_ = false;
  unsigned lines_seen_ = 0;  // low and high of SCL and SDA driven as GPIO since the latch
};

}  // namespace sim::image
