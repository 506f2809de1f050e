#include "model.h"

#include <stdexcept>

namespace {

constexpr std::uint32_t kPeriphBase = 0x40000000u, kPeriphSize = 0x24000u;
constexpr std::uint32_t kCoreBase = 0xE000E000u, kCoreSize = 0x1000u;
Reg periph_window[kPeriphSize / 4];
Reg core_window[kCoreSize / 4];
constexpr std::uint32_t kDebugBase = 0xE0042000u, kDebugSize = 0x10u;  // DBGMCU
Reg debug_window[kDebugSize / 4];

struct DmaRegion {
  void *p;
  std::size_t bytes;
};
std::vector<DmaRegion> dma_regions;

}  // namespace

Reg *reg_model_at(std::uint32_t addr) {
  if (addr >= kCoreBase && addr < kCoreBase + kCoreSize) return &core_window[(addr - kCoreBase) / 4];
  if (addr >= kDebugBase && addr < kDebugBase + kDebugSize) return &debug_window[(addr - kDebugBase) / 4];
  if (addr >= kPeriphBase && addr < kPeriphBase + kPeriphSize) return &periph_window[(addr - kPeriphBase) / 4];
  throw std::out_of_range("no register at this address");
}

std::uint32_t Reg::address() const {
  if (this >= debug_window && this < debug_window + kDebugSize / 4)
    return kDebugBase + 4u * static_cast<std::uint32_t>(this - debug_window);
  if (this >= core_window && this < core_window + kCoreSize / 4)
    return kCoreBase + 4u * static_cast<std::uint32_t>(this - core_window);
  return kPeriphBase + 4u * static_cast<std::uint32_t>(this - periph_window);
}

Reg::operator std::uint32_t() const { return regmodel::Bus::get().read(address()); }

Reg &Reg::operator=(std::uint32_t v) {
  regmodel::Bus::get().write(address(), v);
  return *this;
}

namespace regmodel {

Bus &Bus::get() {
  static Bus bus;
  return bus;
}

std::uint32_t Nvic::read(std::uint32_t off) {
  if (off < 0x80) return off / 4 < 3 ? enabled[off / 4] : 0;
  if (off >= 0x80 && off < 0x100) return (off - 0x80) / 4 < 3 ? enabled[(off - 0x80) / 4] : 0;
  if (off >= 0x100 && off < 0x200) return ((off & 0x7F) / 4) < 3 ? pending[(off & 0x7F) / 4] : 0;
  if (off >= 0x300 && off < 0x360) {
    std::uint32_t i = off - 0x300;
    return prio[i] | (prio[i + 1] << 8) | (prio[i + 2] << 16) | (static_cast<std::uint32_t>(prio[i + 3]) << 24);
  }
  return 0;
}

void Nvic::write(std::uint32_t off, std::uint32_t v) {
  std::uint32_t n = (off & 0x7F) / 4;
  if (off >= 0x300 && off < 0x360) {
    for (int b = 0; b < 4; ++b) prio[off - 0x300 + b] = static_cast<std::uint8_t>(v >> (8 * b));
    return;
  }
  if (n >= 3) return;
  if (off < 0x80) enabled[n] |= v;
  else if (off < 0x100) enabled[n] &= ~v;
  else if (off < 0x180) pending[n] |= v;
  else if (off < 0x200) pending[n] &= ~v;
}

void Bus::reset() {
  nvic = Nvic{};
  ranges_.clear();
  plain_.clear();
  log_.clear();
  us = 0;
  dma_regions.clear();
  attach(0xE000E100u, 0x360, &nvic);
}

void Bus::attach(std::uint32_t base, std::uint32_t size, Peripheral *p) { ranges_.push_back({base, size, p}); }

std::uint32_t Bus::read(std::uint32_t addr) {
  ++us;
  std::uint32_t v = 0;
  bool found = false;
  for (auto &r : ranges_)
    if (addr >= r.base && addr < r.base + r.size) {
      v = r.p->read(addr - r.base);
      found = true;
      break;
    }
  if (!found) v = plain_[addr];
  log_.push_back({false, addr, v});
  return v;
}

void Bus::write(std::uint32_t addr, std::uint32_t value) {
  ++us;
  log_.push_back({true, addr, value});
  for (auto &r : ranges_)
    if (addr >= r.base && addr < r.base + r.size) return r.p->write(addr - r.base, value);
  plain_[addr] = value;
}

void register_dma_memory(void *p, std::size_t bytes) { dma_regions.push_back({p, bytes}); }

void *dma_memory(std::uint32_t addr32) {
  for (auto &r : dma_regions) {
    auto lo = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(r.p));
    if (addr32 >= lo && addr32 < lo + r.bytes) return static_cast<char *>(r.p) + (addr32 - lo);
  }
  throw std::out_of_range("DMA to memory the test did not register");
}

}  // namespace regmodel
