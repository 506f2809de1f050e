#include "stack.h"

#include <algorithm>

namespace sim::image {

namespace {

// A push or a store relative to the stack pointer lands at most this far
// below the pointer it was made with (STMDB of nine registers).
constexpr std::uint32_t kPushReach = 40;
// How far below a fixed stack's base a write is looked at.
constexpr std::uint32_t kGuard = 64;

}  // namespace

void Stacks::bounds() {
  lo_ = UINT32_MAX;
  hi_ = 0;
  for (const auto &a : areas_) {
    lo_ = std::min(lo_, a.base > kGuard ? a.base - kGuard : 0);
    hi_ = std::max(hi_, a.top);
  }
}

void Stacks::add_fixed(const std::string &name, Kind kind, std::uint32_t base, std::uint32_t top) {
  if (top <= base) return;
  // The process stack's lowest word is the kernel's guard for main, as a
  // working area's is for its thread: written once, never stack in use.
  const std::uint32_t bottom = kind == Kind::Process ? base + 4 : base;
  areas_.push_back(Area{name, kind, base, bottom, top, top});
  bounds();
}

void Stacks::thread_created(const std::string &name, std::uint32_t wsp, std::uint32_t size) {
  auto it = std::find_if(areas_.begin(), areas_.end(),
                         [&](const Area &a) { return a.kind == Kind::Thread && a.base == wsp; });
  if (it == areas_.end()) {
    areas_.push_back(Area{name, Kind::Thread, wsp, wsp, wsp + size, wsp + size});
    it = areas_.end() - 1;
  }
  it->creating = true;
  it->bottom = wsp;
  bounds();
}

void Stacks::creation_done(std::uint32_t wsp) {
  for (auto &a : areas_)
    if (a.kind == Kind::Thread && a.base == wsp) a.creating = false;
}

const std::string *Stacks::on_write(std::uint32_t addr, unsigned bytes, const std::function<StackPointers()> &regs) {
  for (auto &a : areas_) {
    if (a.creating) {
      // What creation writes in the area's lower half (the kernel's guard
      // word at the base) lies below the stack.
      if (addr >= a.base && addr < a.base + (a.top - a.base) / 2) a.bottom = std::max(a.bottom, addr + bytes);
      continue;
    }
    if (addr >= a.bottom && addr < a.top) {
      a.lowest = std::min(a.lowest, addr);
      continue;
    }
    // Below the bottom: an overflow when the write is the stack's own push,
    // made with a stack pointer of this stack just above it.
    const bool below = a.kind == Kind::Thread ? (addr >= a.base && addr < a.bottom)
                                              : (addr + kGuard >= a.base && addr < a.bottom);
    if (!below) continue;
    const StackPointers r = regs();
    auto near = [&](std::uint32_t s, std::uint32_t from) { return s >= from && s < a.top && addr + kPushReach >= s; };
    bool hit = false;
    switch (a.kind) {
      case Kind::Thread: hit = near(r.sp, a.base) || (r.handler && near(r.psp, a.base)); break;
      case Kind::Main: hit = r.sp == r.msp && near(r.msp, a.base - kGuard); break;
      case Kind::Process: hit = (r.sp == r.psp || r.handler) && near(r.psp, a.base - kGuard); break;
    }
    if (hit) return &a.name;
  }
  return nullptr;
}

bool Stacks::guard(std::uint32_t base, std::uint32_t &lo, std::uint32_t &hi) const {
  for (const auto &a : areas_)
    if (a.base == base) {
      lo = a.kind == Kind::Thread ? a.base : a.base - kGuard;
      hi = a.bottom;
      return hi > lo;
    }
  return false;
}

// The lowest word from the bottom up that no longer holds the noise.
std::uint32_t Stacks::deepest_word(const Area &a, const Used &used) const {
  for (std::uint32_t w = (a.bottom + 3) & ~3u; w + 4 <= a.top; w += 4)
    if (used(w)) return w;
  return a.top;
}

void Stacks::note(const Used &used) {
  for (auto &a : areas_)
    if (!a.creating) a.lowest = std::min(a.lowest, deepest_word(a, used));
}

std::vector<StackUse> Stacks::report(const Used &used) const {
  std::vector<StackUse> out;
  // Sizes and depths from the top of the whole area, as the computed budget
  // counts them; the guard word is in the size, never in the depth.
  for (const auto &a : areas_) {
    const std::uint32_t lowest = std::min(a.lowest, a.creating ? a.top : deepest_word(a, used));
    out.push_back(StackUse{a.name, a.top - a.base, a.top - std::max(lowest, a.bottom)});
  }
  return out;
}

}  // namespace sim::image
