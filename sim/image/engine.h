// The image engine: the flashable ELF run whole on the emulated Cortex-M3,
// against the same World as the host port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine.h"

namespace sim::image {

struct EngineOptions {
  std::uint32_t ram_seed = 1;  // RAM at power-on holds a pattern from this seed
  bool fail_on_unmodelled = false;
};

// Deepest use of one stack, from the ELF's symbols.
struct StackUse {
  std::string name;  // thread name, or "main" for the main (interrupt) stack
  std::uint32_t size = 0;
  std::uint32_t deepest = 0;
};

// The CPU and everything of the core (NVIC, SCB, SysTick, memory). Peripherals
// are mapped into it by address. `run()` is the firmware's one context: the
// host port starts it as its main thread and it never returns while powered;
// instructions charge their time to virtual time, WFI sleeps to the next
// event, and due events run between instructions.
class Engine : public Machine {
 public:
  // Loads a Cortex-M image for this board (flash at 0x08000000, RAM at
  // 0x20000000); nullptr with a one-line reason in `error` otherwise.
  static std::unique_ptr<Engine> load(const std::string &elf_path, const EngineOptions &o, std::string &error);
  virtual void map(std::uint32_t base, std::uint32_t size, Peripheral &p, const std::string &name) = 0;
  virtual void set_core_clock(const CoreClock &c) = 0;
  virtual void run() = 0;
  // Non-zero once the run must end (3: a stack overflow), with its line.
  virtual int stop_status() const = 0;
  virtual std::string stop_reason() const = 0;
  virtual std::vector<StackUse> stack_report() const = 0;
  virtual std::vector<std::string> faults() const = 0;
  virtual std::uint64_t instructions() const = 0;
};

}  // namespace sim::image
