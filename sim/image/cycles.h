// The Cortex-M3's instruction timing, for the image engine: each
// instruction of a translated block classified with Capstone and given its
// cycles once, when the block is first seen.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace sim::image {

// What the engine needs of one decoded instruction: its cost, and enough of
// its memory operand to tell, from the registers, which one made an access.
struct Insn {
  enum Flag : std::uint16_t {
    kLoad = 1,          // reads memory
    kStore = 2,         // writes memory
    kMulti = 4,         // more than one access (LDM/STM/PUSH/POP/LDRD/STRD)
    kWritesPc = 8,      // a branch of any kind
    kMasks = 16,        // MSR or CPS: the exception masks may change
    kDivide = 32,       // SDIV or UDIV
    kWfi = 64,
    kInIt = 128,        // inside an IT block
    kSigned = 256,      // SDIV
    kDivisorSafe = 512  // the divisor is set from a non-zero constant earlier in the block
  };
  std::uint32_t addr = 0;
  std::uint8_t size = 2;
  std::uint8_t cycles = 1;
  std::uint16_t flags = 0;
  // The memory operand, registers numbered 0..15 (-1 none): the address is
  // base + (index << shift) + disp, or, for a multiple transfer of `count`
  // words, base (ascending) or base - 4 * count (descending).
  std::int8_t base = -1, index = -1, shift = 0, data = -1;
  std::uint8_t bytes = 0, count = 0;
  bool descending = false, subtract = false;
  std::int32_t disp = 0;
  // SDIV/UDIV: destination, dividend, divisor.
  std::int8_t rd = -1, rn = -1, rm = -1;
  // The registers it writes (bit n: register n); a MOV of a constant sets
  // rd to `imm`.
  std::uint16_t writes = 0;
  bool sets_imm = false;
  std::uint32_t imm = 0;
};

// The cycles that depend on where a block is entered from, charged when the
// next block starts: a taken branch refills the pipeline, and a fetch that
// does not follow the last one pays the flash wait states.
struct CycleModel {
  // P, the refill after a taken branch: the fetch and decode stages of the
  // three-stage pipeline; a 32-bit target at an address that is not a
  // multiple of 4 takes a second fetch.
  static constexpr unsigned kRefill = 2, kRefillUnaligned32 = 3;
  // Exception entry (stacking and the vector fetch), return, tail-chain.
  static constexpr unsigned kEntry = 12, kReturn = 10, kTailChain = 6;
  // Register access through the AHB-to-APB bridge: one cycle of the bus's
  // clock, in core cycles the bus's prescaler.
  static unsigned bridge(unsigned apb_divider) { return apb_divider; }
};

class CycleTable {
 public:
  CycleTable();
  ~CycleTable();
  CycleTable(const CycleTable &) = delete;
  CycleTable &operator=(const CycleTable &) = delete;
  // The instructions of the block of `bytes` at `addr`, with their cycles
  // (the refill and wait states on entering it not included).
  std::vector<Insn> block(const std::uint8_t *code, std::uint32_t bytes, std::uint32_t addr) const;
  // The refill P for a branch landing at `addr`, whose first halfword is `hw`.
  static unsigned refill(std::uint32_t addr, std::uint16_t hw);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::image
