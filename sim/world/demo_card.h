// Card images built in memory: the default demo card, and one from a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// A file or folder to put on a card; `name` is a host name mapped to 8.3.
struct CardNode {
  std::string name;
  bool folder = false;
  std::vector<std::uint8_t> data;  // files
  std::vector<CardNode> children;  // folders, in on-disk order
};

// Largest card image built in memory.
inline constexpr std::uint64_t kMaxCardImageBytes = 256ull << 20;
// Entries of the FAT16 root folder; one holds the volume label.
inline constexpr std::size_t kRootEntries = 512;

// FAT16 image with `root`'s children at its root; nullopt and a message in
// `error` when a name has no 8.3 form, two names collide, a folder holds too
// many entries or the whole does not fit.
std::optional<std::vector<std::uint8_t>> fat16_image(const CardNode &root, std::string &error);

// Upper-case 8.3 form of a host name ("main.bin" -> "MAIN.BIN"); nullopt when
// it has none.
std::optional<std::string> short_name(const std::string &name);

// FAT image holding FW/MAIN.BIN, FW/README.TXT and a second image at the root.
std::vector<std::uint8_t> demo_card_image();
// The demo's program images: deterministic ARM-looking bytes.
std::vector<std::uint8_t> demo_arm_program(std::size_t size, std::uint32_t seed);
// FAT image with the files and folders below `dir` (8.3 names; host names
// beginning with a dot are left out; links followed only inside `dir`);
// nullopt and a one-line message in `error` when the folder cannot be read,
// a link leads out of it or round in a loop, or its files pass `limit` bytes.
std::optional<std::vector<std::uint8_t>> card_image_from_dir(const std::string &dir, std::string &error,
                                                              std::uint64_t limit = kMaxCardImageBytes);

}  // namespace sim
