// General-purpose I/O ports A..E and the alternate-function block (AFIO,
// whose EXTICR registers select the port of each external interrupt line).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "hostport.h"
#include "pin_modes.h"
#include "periph_rcc.h"

namespace sim::image {

class Gpio : public WordRegisters {
 public:
  // `port` 0..4 = A..E; the levels outside devices drive come from `board`.
  Gpio(Machine &m, const Rcc &rcc, hostport::Board &board, int port);
  void reset() override;

  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;

  // The level the MCU reads on a pin now (a floating input draws noise).
  bool input_level(int pin);
  // The level the MCU drives on an output pin (its latch).
  bool output_level(int pin) const { return (odr_ >> pin) & 1u; }
  bool is_output(int pin) const { return (cfg(pin) & 3u) != 0; }
  unsigned cfg(int pin) const { return ((pin < 8 ? crl_ : crh_) >> ((pin % 8) * 4)) & 0xFu; }
  std::uint32_t odr() const { return odr_; }
  // Called after the MCU changed a general-purpose output pin (after the
  // board heard it).
  std::function<void(int pin, bool level)> on_output;
  // A device changed the level it drives on `pin`: forget what it promised.
  void input_changed(int pin) {
    steady_[static_cast<unsigned>(pin)].until = 0;
    idr_until_ = 0;
  }

 private:
  bool level_at(int pin, Time now);
  std::uint32_t noise_pins() const;
  void set_odr(std::uint32_t v);
  void set_cr(std::uint32_t &cr, int first_pin, std::uint32_t v);
  bool noise();

  Machine &m_;
  hostport::Board &board_;
  ClockGate gate_;
  int port_;
  std::uint32_t crl_ = 0x44444444, crh_ = 0x44444444, odr_ = 0, lckr_ = 0;
  std::uint32_t noise_ = 1;
  // What a device promised to drive on a pin, or that it drives nothing,
  // until a time (pin_input_steady_until): the debounce reads a port
  // hundreds of thousands of times while its pins stand still.
  struct Steady {
    Time until = 0;
    bool driven = false;
    bool level = false;
  };
  std::array<Steady, 16> steady_{};
  std::uint32_t idr_ = 0;  // the last IDR word, good until idr_until_
  std::uint32_t noise_mask_ = 0;  // but for these pins, drawn at every read
  Time idr_until_ = 0;
};

using hostport::PinRoute;
using hostport::PinUse;

// The name of a pin's four configuration bits, as a report says it.
std::string pin_mode_name(unsigned cfg);
// "PA2".
std::string pin_name(int port, int pin);

// The port configuration as the peripherals see it: a signal reaches the
// world only through a pin set up for it. Otherwise the pin keeps what its
// own mode gives, and the board fault names the pin and its mode.
class PinMux {
 public:
  explicit PinMux(Machine &m) : m_(m) {}
  void attach(int port, Gpio &g) { ports_[static_cast<unsigned>(port)] = &g; }
  // True when the pin is in the signal's mode; false, with the fault recorded.
  bool routed(const PinRoute &r);
  // Whether the pin is in the signal's mode, without a fault.
  bool in_mode(const PinRoute &r) const;
  // The level on the pin as its own mode gives it: a latch, a pull resistor,
  // what a device drives, or noise.
  bool level(const PinRoute &r);

 private:
  Machine &m_;
  std::array<Gpio *, 5> ports_{};
};

class Afio : public WordRegisters {
 public:
  Afio(Machine &m, const Rcc &rcc);
  void reset() override { regs_ = {}; }
  std::uint32_t read32(std::uint32_t offset) override;
  void write32(std::uint32_t offset, std::uint32_t value) override;
  // Port (0..4) selected for EXTI line 0..15.
  int exti_port(int line) const { return static_cast<int>((regs_[2 + line / 4] >> (4 * (line % 4))) & 0xFu); }

 private:
  Machine &m_;
  ClockGate gate_;
  std::array<std::uint32_t, 7> regs_{};  // EVCR, MAPR, EXTICR1..4, (reserved), MAPR2 at 0x1C
  std::uint32_t mapr2_ = 0;
};

}  // namespace sim::image
