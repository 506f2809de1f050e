// What a debugger needs of the machine it debugs: the Cortex-M core's
// registers and memory, run control, break- and watchpoints, the kernel's
// threads. The GDB server talks to this and to nothing else.
//
// Every call comes from the thread that runs the machine (the server is
// driven from the machine's own run loop), so nothing here needs a lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::image {

// Register numbers as GDB sees them through the server's target description.
enum class Reg : unsigned {
  R0 = 0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
  Sp = 13,  // the active stack pointer (MSP or PSP by CONTROL.SPSEL and the mode)
  Lr = 14,
  Pc = 15,
  Xpsr = 16,
  Msp = 17,
  Psp = 18,
  Primask = 19,
  Basepri = 20,
  Control = 21,
};
inline constexpr unsigned kRegCount = 22;
using RegisterFile = std::array<std::uint32_t, kRegCount>;

enum class BreakKind { Software, Hardware };
enum class WatchKind { Write, Read, Access };

// Why the machine stopped.
struct StopReason {
  enum class Kind {
    Halted,      // on a halt request (Ctrl-C), or when the debugger attached
    Step,        // one instruction done
    Breakpoint,  // the PC reached a breakpoint (not yet executed)
    Watchpoint,  // an access hit a watchpoint (the access is done)
    Fault,       // a fault the image did not handle (lockup, double fault)
    Exited,      // the run ended (power off, kill)
  };
  Kind kind = Kind::Halted;
  BreakKind breakpoint = BreakKind::Software;  // Breakpoint: which kind was hit
  WatchKind watch = WatchKind::Write;          // Watchpoint: which kind and where
  std::uint32_t watch_address = 0;
  int exit_code = 0;  // Exited
};

struct ThreadInfo {
  std::uint32_t id = 1;  // 1 and up, stable while the thread exists
  std::string name;      // the kernel's name for it ("main", "menuThread", "idle")
  std::string state;     // a word for the debugger's list: "running", "ready", "sleeping"...
};

class DebugTarget {
 public:
  virtual ~DebugTarget() = default;

  // ---- State of the halted machine
  virtual std::uint32_t read_register(Reg r) = 0;
  virtual bool write_register(Reg r, std::uint32_t value) = 0;
  // As the core's data bus sees it (flash, RAM, peripherals); false when any
  // byte of the range is unmapped. Peripheral reads may have side effects on
  // the chip, as with a hardware probe.
  virtual bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) = 0;
  virtual bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) = 0;

  // ---- Threads of the kernel the image runs (at least one: before the
  // kernel starts, the one context there is)
  virtual std::vector<ThreadInfo> threads() = 0;
  // The thread the CPU runs (the stop happened in it).
  virtual std::uint32_t current_thread() = 0;
  // A thread's registers: the CPU's for the current one, the context saved
  // at its last switch for the others. nullopt for an unknown id.
  virtual std::optional<RegisterFile> thread_registers(std::uint32_t id) = 0;

  // ---- Break- and watchpoints; false when the machine cannot take one more
  // (hardware slots) or the address is not code / not memory.
  virtual bool insert_breakpoint(BreakKind kind, std::uint32_t addr, unsigned len) = 0;
  virtual bool remove_breakpoint(BreakKind kind, std::uint32_t addr, unsigned len) = 0;
  virtual bool insert_watchpoint(WatchKind kind, std::uint32_t addr, unsigned len) = 0;
  virtual bool remove_watchpoint(WatchKind kind, std::uint32_t addr, unsigned len) = 0;

  // ---- Run control. Requests: the machine carries them out in its run
  // loop and reports each stop through GdbServer::stopped().
  virtual void resume() = 0;        // run until something stops it
  virtual void step() = 0;          // execute one instruction, then stop (Step)
  virtual void request_halt() = 0;  // stop at the next instruction boundary (Halted)
  // The handset's power-on reset (the World's devices too); the machine stays
  // halted at the reset vector.
  virtual void reset() = 0;
  // The debugger ends the run (GDB's kill): the simulator stops.
  virtual void kill() = 0;
};

}  // namespace sim::image
