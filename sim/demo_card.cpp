/*
 * Supplies an empty card image and refuses every folder with a message naming it.
 */
#include "demo_card.h"

namespace sim {
std::vector<std::uint8_t> demo_card_image() { return {}; }
std::optional<std::vector<std::uint8_t>> card_image_from_dir(const std::string &dir, std::string &error) {
  error = "cannot build a card from " + dir;
  return std::nullopt;
}
}  // namespace sim
