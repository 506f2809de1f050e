// The handset's flash kept in a file across runs (--handset-flash), as a
// board keeps it across power cycles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf_file.h"

namespace sim::image {

constexpr std::uint32_t kFlashStoreBase = 0x08000000, kFlashStoreSize = 64 * 1024, kFlashStorePage = 1024;

// The 64 KB from `path`; erased (0xFF) when the file does not exist. False
// with a one-line reason for a file that cannot be read or is not 64 KB.
bool load_flash_file(const std::string &path, std::vector<std::uint8_t> &flash, std::string &error);
// Writes the 64 KB to `path` (through a temporary file, so a run cut short
// never leaves half a flash).
bool save_flash_file(const std::string &path, const std::vector<std::uint8_t> &flash, std::string &error);
// As a programmer does: erases the pages the ELF's flash bytes touch and
// writes them.
void flash_elf_into(const ElfFile &elf, std::vector<std::uint8_t> &flash);

}  // namespace sim::image
