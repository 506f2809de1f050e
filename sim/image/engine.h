// Additions since the first cut (compatible): EngineOptions::semihosting and
// semihost_output, the stop codes, exit_code, cycles, now_ns, entries,
// function_at, and Engine::load_error lines.
//
// The image engine: the flashable ELF run whole on the emulated Cortex-M3,
// against the same World as the host port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "debug_target.h"
#include "elf_file.h"
#include "machine.h"

namespace sim::image {

struct EngineOptions {
  std::uint32_t ram_seed = 1;  // RAM at power-on holds a pattern from this seed
  bool fail_on_unmodelled = false;
  // BKPT 0xAB serves semihosting calls (console writes, exit), as QEMU does
  // for the target's test images. Off, a BKPT is a HardFault, as on a board
  // with no debugger attached.
  bool semihosting = false;
  // A write beyond a stack's bottom stops the run (kStopStack). Off, it
  // goes on as on the chip (below RAM a BusFault), so the image's own
  // guards are what catches it.
  bool stop_on_overflow = true;
  // Where semihosting console writes go (default: standard output).
  std::function<void(std::string_view)> semihost_output;
  // BOOT0 high: every reset starts the core in system memory, whose
  // bootloader (set_boot_rom) runs until it jumps to a program (go()), and
  // address 0 aliases system memory instead of flash.
  bool boot0 = false;
  // The flash at power-on, 64 KB; empty: erased, with the ELF's bytes in it.
  std::vector<std::uint8_t> flash;
  // A debugger holds the core at reset: a flash without a program still
  // starts (the core at the erased vectors), for the debugger to load one.
  bool start_erased = false;
};

// Why a run ended (Engine::stop_status).
enum StopStatus : int {
  kRunning = 0,
  kStopExit = 1,        // the image asked to stop (semihosting exit); see exit_code()
  kStopLockup = 2,      // a fault the core cannot take (in the HardFault handler)
  kStopStack = 3,       // a write beyond a stack's bottom
  kStopUnmodelled = 4,  // an unmodelled address touched with fail_on_unmodelled
  kStopDebugger = 5,    // the debugger ended the run
};

// A debugger on the engine (engine_debug.cpp); called on the engine's thread.
class DebugHooks {
 public:
  virtual ~DebugHooks() = default;
  // At an instruction boundary of the run loop, between batches: serves the
  // debugger, and blocks while it holds the core halted.
  virtual void boundary() = 0;
  // While armed (Engine::arm_debug), before the instruction at pc runs
  // (never inside an IT block): true stops the core there.
  virtual bool stop_before(std::uint32_t pc) = 0;
  // A data access in a range given to Engine::watch_range (before it is done).
  virtual void on_access(std::uint32_t addr, unsigned size, bool write) = 0;
  // The run ended (stop_status() says why).
  virtual void ended() = 0;
};

// Deepest use of one stack, from the ELF's symbols.
struct StackUse {
  // The working area's symbol, "main" for the main (interrupt) stack,
  // "process" for the process stack main runs on.
  std::string name;
  std::uint32_t size = 0;
  std::uint32_t deepest = 0;
};

// The CPU and everything of the core (NVIC, SCB, SysTick, memory). Peripherals
// are mapped into it by address. `run()` is the firmware's one context: the
// host port starts it as its main thread and it returns only once the run
// must end (stop_status() non-zero; it then pokes the world); instructions
// charge their time to virtual time, WFI sleeps to the next event, and due
// events run between instructions.
class Engine : public Machine {
 public:
  // Loads a Cortex-M image for this board (flash at 0x08000000, RAM at
  // 0x20000000); nullptr with a one-line reason in `error` otherwise. An
  // empty path runs what EngineOptions::flash holds, without symbols.
  static std::unique_ptr<Engine> load(const std::string &elf_path, const EngineOptions &o, std::string &error);
  // A peripheral's registers at [base, base + size) in 0x40000000..0x40023FFF
  // (their bit-band alias comes with them).
  virtual void map(std::uint32_t base, std::uint32_t size, Peripheral &p, const std::string &name) = 0;
  virtual void set_core_clock(const CoreClock &c) = 0;
  virtual void run() = 0;
  // Non-zero once the run must end (a StopStatus), with its one line.
  virtual int stop_status() const = 0;
  virtual std::string stop_reason() const = 0;
  // The status the image gave to a semihosting exit (0 success).
  virtual int exit_code() const = 0;
  virtual std::vector<StackUse> stack_report() const = 0;
  // Every recorded fault text since the engine was loaded, in the order
  // first seen.
  virtual std::vector<std::string> faults() const = 0;
  virtual std::uint64_t instructions() const = 0;
  // Core clock cycles since power-on (instructions, wait states, exception
  // entry and return, sleep).
  virtual std::uint64_t cycles() const = 0;
  // How many times exception `n` (1..83: 11 SVCall, 14 PendSV, 15 SysTick,
  // 16 + IRQ) was entered since power-on.
  virtual std::uint64_t entries(int n) const = 0;
  // Name of the function holding `addr`, from the ELF's symbols ("?" if none).
  virtual std::string function_at(std::uint32_t addr) const = 0;

  // ---- The chip's system memory (EngineOptions::boot0).
  // The 64 KB of flash as they are now.
  virtual std::vector<std::uint8_t> flash_contents() const { return {}; }
  // Run at every reset that starts the core in system memory; the core then
  // sleeps there (the bootloader is a model behind USART1, it costs no
  // instructions) until go().
  virtual void set_boot_rom(std::function<void()> boot) { (void)boot; }
  // Leaves system memory for the program whose vector table is at `addr`:
  // the peripherals at their reset values, MSP and PC from its first words.
  virtual void go(std::uint32_t addr) { (void)addr; }
  virtual bool in_system_memory() const { return false; }

  // ---- For a debugger, at an instruction boundary (DebugHooks::boundary).
  // The defaults are an engine with nothing to debug.
  virtual void attach_debugger(DebugHooks *d) { (void)d; }
  // Armed, every instruction is shown to DebugHooks::stop_before.
  virtual void arm_debug(bool on) { (void)on; }
  // Unarmed, the instructions at these addresses are shown to it.
  virtual void set_breakpoints(const std::vector<std::uint32_t> &at) { (void)at; }
  virtual const ElfFile &elf() const {
    static const ElfFile none;
    return none;
  }
  virtual std::uint32_t core_register(Reg r) const { return (void)r, 0; }
  virtual void set_core_register(Reg r, std::uint32_t v) { (void)r, (void)v; }
  // As the data bus sees it: flash, RAM, the peripherals through their models
  // (a read may have its side effects), the system control space.
  virtual bool debug_read(std::uint32_t addr, std::uint8_t *out, std::uint32_t n) { return (void)addr, (void)out, (void)n, false; }
  virtual bool debug_write(std::uint32_t addr, const std::uint8_t *in, std::uint32_t n) { return (void)addr, (void)in, (void)n, false; }
  // Data accesses to [lo, hi] go to DebugHooks::on_access; 0 if refused.
  virtual std::uint64_t watch_range(std::uint32_t lo, std::uint32_t hi, bool read, bool write) {
    return (void)lo, (void)hi, (void)read, (void)write, 0;
  }
  virtual void unwatch(std::uint64_t handle) { (void)handle; }
  // A debugger's reset, while the core is halted: the core at its reset
  // vector at once, the peripherals at their reset values, RAM kept.
  virtual void debug_reset() {}
  // Ends the run with kStopDebugger and this line.
  virtual void end_run(const std::string &why) { (void)why; }
};

}  // namespace sim::image
