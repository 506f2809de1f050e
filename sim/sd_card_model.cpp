/*
 * Keeps a card image with its name and derives the slot switches from the inserted and protected
 * flags.
 */
#include "sd_card_model.h"

namespace sim {
bool SdCardModel::load_file(const std::string &) { return false; }
void SdCardModel::load_bytes(std::vector<std::uint8_t> image, std::string name) {
  image_ = std::move(image);
  name_ = std::move(name);
}
void SdCardModel::insert() { inserted_ = true; }
void SdCardModel::remove() { inserted_ = false; }
void SdCardModel::set_protected(bool p) { protected_ = p; }
std::optional<bool> SdCardModel::detect_pin() const { return inserted_ ? std::optional<bool>(false) : std::nullopt; }
// Low only for a card that is in and writable; a protected card reads as open, just like an empty
// slot.
std::optional<bool> SdCardModel::protect_pin() const {
  return inserted_ && !protected_ ? std::optional<bool>(false) : std::nullopt;
}
void SdCardModel::chip_select(bool level) { selected_ = !level; }
std::uint8_t SdCardModel::spi(std::uint8_t) { return 0xFF; }
}  // namespace sim
