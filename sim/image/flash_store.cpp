/*
 * Keeps the chip's flash in a file and places an ELF image in it. Loading accepts a missing file
 * as an erased chip, saving goes through a temporary file, and flash_elf_into() works on the
 * buffer in memory alone.
 */
#include "flash_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim::image {

// The buffer is erased first and replaced only after the checks pass, so on failure it holds 0xFF
// throughout, not partial data.
bool load_flash_file(const std::string &path, std::vector<std::uint8_t> &flash, std::string &error) {
  flash.assign(kFlashStoreSize, 0xFF);
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return true;  // a new chip: erased
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) {
    error = "cannot read " + path;
    return false;
  }
  if (bytes.size() != kFlashStoreSize) {
    error = path + " holds " + std::to_string(bytes.size()) + " bytes, not the chip's 65536 of flash";
    return false;
  }
  flash = std::move(bytes);
  return true;
}

bool save_flash_file(const std::string &path, const std::vector<std::uint8_t> &flash, std::string &error) {
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the file before the rename. Flushing first brings a failed write to
    // light while the old file is still whole.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(flash.data()), static_cast<std::streamsize>(flash.size()));
    f.flush();
    if (!f) {
      error = "cannot write " + path;
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// Erases in a first pass and copies in a second: segments can share a page, and erasing between
// copies would wipe bytes just written. `flash` must already be kFlashStoreSize long.
void flash_elf_into(const ElfFile &elf, std::vector<std::uint8_t> &flash) {
  auto in_flash = [](std::uint32_t a) { return a >= kFlashStoreBase && a - kFlashStoreBase < kFlashStoreSize; };
  for (const ElfSegment &s : elf.segments) {
    if (s.bytes.empty() || !in_flash(s.load_addr)) continue;
    const std::uint32_t lo = s.load_addr - kFlashStoreBase;
    const std::uint32_t hi = std::min<std::uint32_t>(lo + static_cast<std::uint32_t>(s.bytes.size()), kFlashStoreSize);
    for (std::uint32_t p = lo / kFlashStorePage * kFlashStorePage; p < hi; p += kFlashStorePage)
      std::fill(flash.begin() + p, flash.begin() + std::min(p + kFlashStorePage, kFlashStoreSize), 0xFF);
  }
  for (const ElfSegment &s : elf.segments) {
    if (s.bytes.empty() || !in_flash(s.load_addr)) continue;
    const std::uint32_t lo = s.load_addr - kFlashStoreBase;
    // Cuts a segment that runs past the end of flash.
    const std::size_t n = std::min<std::size_t>(s.bytes.size(), kFlashStoreSize - lo);
    std::copy(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(n), flash.begin() + lo);
  }
}

}  // namespace sim::image
