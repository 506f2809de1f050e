// Reading a 32-bit little-endian ARM executable: its loadable segments and
// its symbols.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::image {

struct ElfSegment {
  std::uint32_t load_addr = 0;  // where its bytes are stored (LMA)
  std::uint32_t run_addr = 0;   // where the program uses them (VMA)
  std::uint32_t mem_size = 0;
  std::vector<std::uint8_t> bytes;  // file contents (mem_size - bytes.size() zero-filled at run time)
};

struct ElfSymbol {
  std::string name;  // demangled, without "(anonymous namespace)::" or parameters
  std::uint32_t addr = 0;
  std::uint32_t size = 0;
  bool function = false;
};

struct ElfFile {
  std::uint32_t entry = 0;
  std::vector<ElfSegment> segments;
  std::vector<ElfSymbol> symbols;  // sorted by address
  const ElfSymbol *find(const std::string &name) const;
  // The symbol whose [addr, addr + size) holds `a` (functions or objects).
  const ElfSymbol *holding(std::uint32_t a, bool function) const;
};

// No image for this board comes near this size: a larger file is refused
// before it is read.
constexpr std::uint64_t kMaxElfBytes = 64ull << 20;

// False with a one-line reason when `path` is not a readable ARM executable
// (a regular file of at most kMaxElfBytes).
bool read_elf(const std::string &path, ElfFile &out, std::string &error);

}  // namespace sim::image
