// The faults of the Cortex-M3 that Unicorn's core does not raise by itself,
// or raises under another name: which instruction takes which fault, from
// the ARMv7-M rules. The engine asks before an instruction runs (alignment,
// division by zero) and after Unicorn stops on a fault (what it was).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace sim::image {

// The default memory map's execute-never regions: peripherals, external
// devices and the whole system region (the PPB with it).
constexpr bool execute_never(std::uint32_t addr) {
  return (addr >= 0x40000000u && addr < 0x60000000u) || addr >= 0xA0000000u;
}

// CCR bits the checks depend on.
struct TrapBits {
  bool unalign_trp = false;
  bool div_0_trp = false;
};

class FaultRules {
 public:
  FaultRules();
  ~FaultRules();
  FaultRules(const FaultRules &) = delete;
  FaultRules &operator=(const FaultRules &) = delete;

  // From the first halfword alone: whether the instruction can take a fault
  // check() finds. Cheap enough for every instruction; an engine that looks
  // at a block once must look again when CCR's trap bits change.
  static bool may_fault(std::uint16_t op, TrapBits t) {
    if ((op & 0xF000u) == 0xC000u || (op & 0xFE00u) == 0xE800u) return true;  // LDM/STM, LDRD/STRD, exclusives
    if (t.div_0_trp && (op & 0xFFD0u) == 0xFB90u) return true;                 // SDIV, UDIV
    if (!t.unalign_trp) return false;
    return (op & 0xF000u) == 0x5000u || (op & 0xF000u) == 0x6000u || (op & 0xF000u) == 0x8000u ||
           (op & 0xFE00u) == 0xF800u;
  }

  // The CFSR bit (UNALIGNED, DIVBYZERO) the instruction at `pc` takes
  // before it runs, or 0. `op0`, `op1` are its halfwords; `reg` reads a core
  // register R0..R15 as the instruction sees it.
  std::uint32_t check(std::uint32_t pc, std::uint16_t op0, std::uint16_t op1, TrapBits t,
                      const std::function<std::uint32_t(int)> &reg);

  // Whether an instruction inside an IT block executes: its condition
  // (IT state bits 7:4) against the APSR flags (xPSR bits 31:28).
  static bool condition_passes(std::uint8_t it, std::uint32_t xpsr);

 private:
  std::uint32_t check_single(std::uint32_t pc, std::uint16_t op0, std::uint16_t op1,
                             const std::function<std::uint32_t(int)> &reg);
  struct Disassembler;
  std::unique_ptr<Disassembler> dis_;
};

}  // namespace sim::image
