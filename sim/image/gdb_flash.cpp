/*
 * Answers GDB's vFlash packets by checking the address range and then going through the
 * DebugTarget, and holds the memory map that gives GDB the same flash range and block size. No
 * state is kept between packets: an erase writes 0xFF at once and a write is stored at once, so
 * vFlashDone has nothing left to do.
 */
#include "gdb_flash.h"

#include <charconv>
#include <vector>

namespace sim::image {

namespace {

constexpr std::uint32_t kFlash = 0x08000000, kFlashSize = 64 * 1024, kBlock = 1024;

constexpr std::string_view kMap = R"(<?xml version="1.0"?>
<memory-map>
  <memory type="rom" start="0x0" length="0x10000"/>
  <memory type="flash" start="0x08000000" length="0x10000">
    <property name="blocksize">0x400</property>
  </memory>
  <memory type="ram" start="0x20000000" length="0x5000"/>
  <memory type="ram" start="0x22000000" length="0xa0000"/>
  <memory type="rom" start="0x1ffff000" length="0x810"/>
  <memory type="ram" start="0x40000000" length="0x24000"/>
  <memory type="ram" start="0x42000000" length="0x480000"/>
  <memory type="ram" start="0xe0000000" length="0x100000"/>
</memory-map>
)";

// True only if all of s is hex digits and the value fits 32 bits. from_chars takes no 0x prefix,
// and stopping short of the end means a stray character.
bool hex(std::string_view s, std::uint32_t &v) {
  if (s.empty()) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Compares offsets because a + n could wrap past 32 bits. For a = 0x0800FC00 and n = 0x400 the
// last test is 0xFC00 <= 0xFC00, so the last block fits.
bool in_flash(std::uint32_t a, std::uint32_t n) { return a >= kFlash && n <= kFlashSize && a - kFlash <= kFlashSize - n; }

}  // namespace

std::string_view gdb_memory_map() { return kMap; }

std::string gdb_flash_packet(DebugTarget &target, std::string_view p) {
  if (p == "vFlashDone") return "OK";
  if (p.rfind("vFlashErase:", 0) == 0) {
    const std::string_view a = p.substr(12);
    const auto comma = a.find(',');
    std::uint32_t addr = 0, len = 0;
    if (comma == std::string_view::npos || !hex(a.substr(0, comma), addr) || !hex(a.substr(comma + 1), len))
      return "E01";
    if (!in_flash(addr, len)) return "E02";
    if ((addr - kFlash) % kBlock || len % kBlock) return "E03";  // the map's blocks, whole
    const std::vector<std::uint8_t> erased(len, 0xFF);
    return target.write_memory(addr, erased) ? "OK" : "E04";
  }
  if (p.rfind("vFlashWrite:", 0) == 0) {
    const std::string_view a = p.substr(12);
    const auto colon = a.find(':');
    std::uint32_t addr = 0;
    if (colon == std::string_view::npos || !hex(a.substr(0, colon), addr)) return "E01";
    const std::string_view data = a.substr(colon + 1);
    if (!in_flash(addr, static_cast<std::uint32_t>(data.size()))) return "E02";
    // Flash takes a write only where it is erased; GDB erases first.
    std::vector<std::uint8_t> old(data.size());
    if (!target.read_memory(addr, old)) return "E04";
    // The whole range is checked before the write, so E05 leaves the flash as it was. A byte that
    // already holds the new value passes.
    for (std::size_t i = 0; i < old.size(); ++i)
      if (old[i] != 0xFF && old[i] != static_cast<std::uint8_t>(data[i])) return "E05";
    const std::vector<std::uint8_t> bytes(data.begin(), data.end());
    return target.write_memory(addr, bytes) ? "OK" : "E04";
  }
  return "";
}

}  // namespace sim::image
