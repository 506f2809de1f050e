// The STM32F1's pin configuration as the board's signals need it: which of a
// pin's four configuration bits (CNF, MODE) carry a peripheral's signal, and
// how a report names them. Shared by the host port and the image's GPIO model.
#pragma once

namespace hostport {

// What a peripheral's signal needs of its pin's configuration.
enum class PinUse {
  AltPushPull,   // an output the peripheral drives (USART TX, SPI SCK and MOSI)
  AltOpenDrain,  // a line the peripheral and the devices share (I2C SCL and SDA)
  Input,         // floating or with pull resistor (USART RX, SPI MISO)
  Output,        // a general-purpose output (a device's select line)
};

// One signal on its pin: "USART2 TX" on port 0 (A), pin 2.
struct PinRoute {
  const char *signal;
  int port, pin;
  PinUse use;
};

inline bool pin_fits(unsigned cfg, PinUse use) {
  const bool output = cfg & 3u;
  const unsigned cnf = (cfg >> 2) & 3u;
  switch (use) {
    case PinUse::AltPushPull: return output && cnf == 2;
    case PinUse::AltOpenDrain: return output && cnf == 3;
    case PinUse::Input: return !output && (cnf == 1 || cnf == 2);
    case PinUse::Output: return output && cnf < 2;
  }
  return false;
}

inline const char *pin_use_name(PinUse use) {
  switch (use) {
    case PinUse::AltPushPull: return "an alternate-function push-pull output";
    case PinUse::AltOpenDrain: return "an alternate-function open-drain output";
    case PinUse::Input: return "a floating input or one with pull resistor";
    case PinUse::Output: return "a general-purpose output";
  }
  return "?";
}

// The name of a pin's four configuration bits, as a report says it.
inline const char *pin_cfg_name(unsigned cfg) {
  static const char *const kInputs[4] = {"an analogue input", "a floating input", "an input with pull resistor",
                                         "an input in the reserved setting"};
  static const char *const kOutputs[4] = {"a general-purpose push-pull output", "a general-purpose open-drain output",
                                          "an alternate-function push-pull output",
                                          "an alternate-function open-drain output"};
  return (cfg & 3u) ? kOutputs[(cfg >> 2) & 3u] : kInputs[(cfg >> 2) & 3u];
}

}  // namespace hostport
