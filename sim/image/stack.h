// The image's stacks, known from its symbols and its thread creations: the
// deepest use of each, read from the power-on noise the stack no longer
// holds, and a write beyond a stack's bottom, seen by a store hook over the
// guard words below each bottom only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine.h"

namespace sim::image {

// The stack pointers as the core holds them at the time of a write.
struct StackPointers {
  std::uint32_t sp = 0;   // the one in use
  std::uint32_t msp = 0;
  std::uint32_t psp = 0;
  bool handler = false;
};

class Stacks {
 public:
  enum class Kind { Main, Process, Thread };
  void clear() { areas_.clear(); }
  // A stack of fixed place: the main stack (MSP, handlers) or the process
  // stack (PSP, the firmware's main thread).
  void add_fixed(const std::string &name, Kind kind, std::uint32_t base, std::uint32_t top);
  // The kernel starts creating a thread in working area [wsp, wsp + size):
  // until creation_done, its writes in the area's lower half (the kernel's
  // guard word) lie below the stack, and the stack's bottom above them.
  void thread_created(const std::string &name, std::uint32_t wsp, std::uint32_t size);
  void creation_done(std::uint32_t wsp);
  // A CPU write of `bytes` at `a`. Returns the name of the stack it overflows,
  // or nullptr. `regs` is asked only for writes near a stack's bottom.
  const std::string *on_write(std::uint32_t a, unsigned bytes, const std::function<StackPointers()> &regs);
  // Writes that can matter fall in [lo(), hi()).
  std::uint32_t lo() const { return lo_; }
  std::uint32_t hi() const { return hi_; }
  // The guard words of the area at `base`: [guard_lo, bottom).
  bool guard(std::uint32_t base, std::uint32_t &lo, std::uint32_t &hi) const;
  // `used(a)`: the word at a no longer holds the power-on noise. note()
  // keeps the depths found now (before an area is seeded again).
  using Used = std::function<bool(std::uint32_t)>;
  void note(const Used &used);
  std::vector<StackUse> report(const Used &used) const;

 private:
  struct Area {
    std::string name;
    Kind kind;
    std::uint32_t base, bottom, top;
    std::uint32_t lowest;  // lowest address the stack was written at (top: never)
    bool creating = false;
  };
  void bounds();
  std::uint32_t deepest_word(const Area &a, const Used &used) const;
  std::vector<Area> areas_;
  std::uint32_t lo_ = 0, hi_ = 0;
};

}  // namespace sim::image
