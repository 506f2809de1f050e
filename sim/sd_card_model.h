// SD card in its slot: detect and protect switches, SPI-mode protocol over a
// FAT image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class SdCardModel {
 public:
  // Loads an image file (raw FAT volume or with an MBR); false if unreadable.
  bool load_file(const std::string &path);
  void load_bytes(std::vector<std::uint8_t> image, std::string name);
  bool has_image() const { return !image_.empty(); }
  const std::string &name() const { return name_; }

  void insert();
  void remove();
  void set_protected(bool p);
  bool inserted() const { return inserted_; }
  bool is_protected() const { return protected_; }

  // Slot switches as the MCU sees them: A11 low when a card is in; A12 low
  // when a card is in and not protected. nullopt: the switch is open.
  std::optional<bool> detect_pin() const;
  std::optional<bool> protect_pin() const;

  void chip_select(bool level);  // port B pin 12, active low
  std::uint8_t spi(std::uint8_t mosi);

  const std::vector<std::uint8_t> &image() const { return image_; }

 private:
  std::vector<std::uint8_t> image_;
  std::string name_;
  bool inserted_ = false;
  bool protected_ = false;
  bool selected_ = false;
};

}  // namespace sim
