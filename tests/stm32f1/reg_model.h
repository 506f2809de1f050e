// The port's drivers on the host, for their tests: built with
// TAVREL_REG_MODEL, the drivers' registers are Reg objects whose reads and
// writes go to the image engine's register model at their address (model.h).
#pragma once

#include <cstdint>

class Reg {
 public:
  operator std::uint32_t() const;
  Reg &operator=(std::uint32_t v);
  Reg &operator=(const Reg &other) { return *this = static_cast<std::uint32_t>(other); }
  Reg(const Reg &) = delete;
  Reg() = default;
  // Where the register is on the bus, from its place in the model's window.
  std::uint32_t address() const;

  std::uint32_t storage = 0;  // a word, so the window's layout is the bus's
};

// The model's stand-in for the register at a bus address.
Reg *reg_model_at(std::uint32_t addr);
