// Card images built in memory: the default demo card, and one from a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// FAT image holding FW/MAIN.BIN, FW/README.TXT and a second image at the root.
std::vector<std::uint8_t> demo_card_image();
// FAT image with the files and folders below `dir` (8.3 names); nullopt and a
// message in `error` when the folder cannot be read or does not fit.
std::optional<std::vector<std::uint8_t>> card_image_from_dir(const std::string &dir, std::string &error);

}  // namespace sim
