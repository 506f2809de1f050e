// Additions since the first cut (compatible): Peripheral::reset,
// Machine::system_reset.
//
// The image engine's inner boundary: what a register model sees of the
// machine it sits in, and what the engine sees of a register model.
//
// The engine (CPU, exception model, memory, time) and the chip (the
// peripherals' register models and their wiring to the World) meet here and
// nowhere else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hostport.h"

namespace sim::image {

using hostport::Time;

// A register model on the bus. Offsets are from the base it was mapped at;
// `size` is 1, 2 or 4 bytes. Accesses of a size a register does not take are
// the model's to answer (most answer the word's bytes).
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::uint32_t read(std::uint32_t offset, unsigned size) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
  // A system reset (AIRCR.SYSRESETREQ): back to the reset values. Power-on
  // state is the model's construction.
  virtual void reset() {}
};

// The clock tree as the core needs it: the core (HCLK) clock that times
// instructions and SysTick, and the flash wait states FLASH_ACR sets.
class CoreClock {
 public:
  virtual ~CoreClock() = default;
  virtual std::uint32_t hclk_hz() const = 0;
  virtual unsigned flash_wait_states() const = 0;
  // HCLK over the clock of APB `bus` (1 or 2).
  virtual unsigned apb_divider(int bus) const { return (void)bus, 1; }
};

// What a register model may ask of the machine. Everything runs on the
// engine's one thread, between instructions.
class Machine {
 public:
  virtual ~Machine() = default;
  // Virtual time now (ns since power-on).
  virtual Time now() const = 0;
  // Runs fn at virtual time `at` (not before now), between instructions.
  // Events are ordered by time, then by the order they were posted.
  virtual void post(Time at, std::function<void()> fn) = 0;
  // External interrupt line `irq` (0..67): a pulse sets its pending bit, as
  // a peripheral's event does; the NVIC then delivers it by its priority.
  virtual void pend_irq(int irq) = 0;
  // A level-held request: pending again at every exception return while held.
  virtual void set_irq_level(int irq, bool asserted) = 0;
  // Memory as a bus master (DMA) sees it; false on an address nothing maps.
  virtual bool dma_read(std::uint32_t addr, void *dst, std::uint32_t bytes) = 0;
  virtual bool dma_write(std::uint32_t addr, const void *src, std::uint32_t bytes) = 0;
  // A board fault a real chip would suffer (a clock not enabled, too few wait
  // states, a mode fault): recorded once per text, reported at the end of a
  // run and available to tests.
  virtual void record_fault(const std::string &what) = 0;
  // A system reset a peripheral asks for (the watchdog): the core restarts
  // from its reset vector before another instruction runs, RAM kept, every
  // model's reset() run, as AIRCR.SYSRESETREQ does.
  virtual void system_reset() = 0;
  // The core clock, for timing a peripheral against the bus it is on.
  virtual const CoreClock &clock() const = 0;
};

}  // namespace sim::image
