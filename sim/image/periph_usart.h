// USART (asynchronous mode): status flags and their clearing sequences, the
// bit time from BRR and the bus clock, the framing from CR1/CR2/CR3, and the
// interrupt held while an enabled flag is set.
#pragma once

#include <cstdint>
#include <optional>

#include "hostport.h"
#include "periph_gpio.h"
#include "periph_rcc.h"

namespace sim::image {

class Usart : public WordRegisters {
 public:
  // `n` = 1 (APB2) or 2 (APB1), as the board's SD1 and SD2. With `pins`,
  // bytes leave through TX (PA9, PA2) and arrive through RX (PA10, PA3)
  // only while those pins are in the USART's modes.
  Usart(Machine &m, const Rcc &rcc, hostport::Board &board, int n, PinMux *pins = nullptr);
  void reset() override;

  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;

  // A byte arriving complete at the receiver.
  void receive(std::uint8_t byte);

  // What the line runs at now: the bit rate BRR gives at the bus clock.
  std::uint32_t baud() const;
  // The rate a receiver set to the nearest standard rate hears it as: that
  // rate when within 2 %, which an 8N1 receiver takes; otherwise the rate
  // itself, which it misreads.
  std::uint32_t heard_baud() const;
  hostport::UartFraming framing() const;

 private:
  bool enabled() const;
  void start_shift();
  void shifted(std::uint64_t gen);
  void tell_line();
  void update_irq();

  Machine &m_;
  const Rcc &rcc_;
  hostport::Board &board_;
  ClockGate gate_;
  int n_;
  int irq_;
  PinMux *pins_;
  PinRoute tx_pin_, rx_pin_;
  std::uint32_t sr_ = 0xC0, rdr_ = 0, brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
  std::optional<std::uint8_t> tdr_;    // waiting in the data register
  std::optional<std::uint8_t> shift_;  // leaving on the line
  std::uint64_t gen_ = 0;              // bumps when a reset or disable drops the byte on the line
  std::uint32_t seen_flags_ = 0;       // error flags an SR read showed, for the DR read that clears them
  bool sr_read_for_tc_ = false;
  bool irq_held_ = false;
  std::optional<hostport::UartFraming> told_;
};

}  // namespace sim::image
