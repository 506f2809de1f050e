// SD card in its slot: detect and protect switches, SPI-mode protocol over a
// FAT image held in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// How the card answers its initialisation and addresses its blocks.
enum class CardKind {
  Mmc,   // no CMD8, no application commands: CMD1 initialises
  SdV1,  // no CMD8; ACMD41; byte addresses
  Sdsc,  // CMD8 and ACMD41; byte addresses (the default)
  Sdhc,  // CMD8 and ACMD41 with HCS; CCS set; block addresses
};

// One command frame the card received.
struct CardCommand {
  std::uint8_t index;
  bool app;  // preceded by CMD55
  std::uint32_t arg;
};

class SdCardModel {
 public:
  static constexpr std::size_t kBlockSize = 512;
  // ACMD41/CMD1 answers "still idle" this many times before "ready".
  static constexpr int kInitPolls = 2;

  // Loads an image file (raw FAT volume or with an MBR); false if unreadable.
  bool load_file(const std::string &path);
  void load_bytes(std::vector<std::uint8_t> image, std::string name);
  bool has_image() const { return !image_.empty(); }
  const std::string &name() const { return name_; }

  void set_kind(CardKind k) { kind_ = k; }
  CardKind kind() const { return kind_; }

  // A card pulled out loses its state; put back, it starts from power-up.
  void insert();
  void remove();
  void set_protected(bool p) { protected_ = p; }
  bool inserted() const { return inserted_; }
  bool is_protected() const { return protected_; }

  // Slot switches as the MCU sees them: A11 low when a card is in; A12 low
  // when a card is in and not protected. nullopt: the switch is open.
  std::optional<bool> detect_pin() const;
  std::optional<bool> protect_pin() const;

  void chip_select(bool level);  // port B pin 12, active low
  std::uint8_t spi(std::uint8_t mosi);

  const std::vector<std::uint8_t> &image() const { return image_; }
  std::vector<std::uint8_t> &image() { return image_; }
  // Every command frame since the last clear, for tests.
  const std::vector<CardCommand> &commands() const { return commands_; }
  void clear_commands() { commands_.clear(); }

 private:
  enum class Mode { Command, ReadMulti, WriteToken, WriteData };

  void power_up();
  void command();
  void respond(std::initializer_list<std::uint8_t> bytes);
  void queue_block(std::uint32_t blk);
  void data_received();
  std::optional<std::uint32_t> block_of(std::uint32_t arg, std::uint8_t &r1) const;
  std::uint32_t blocks() const { return static_cast<std::uint32_t>(image_.size() / kBlockSize); }
  std::uint8_t r1() const { return idle_ ? 0x01 : 0x00; }

  std::vector<std::uint8_t> image_;
  std::string name_;
  CardKind kind_ = CardKind::Sdsc;
  bool inserted_ = false;
  bool protected_ = false;
  bool selected_ = false;

  // Protocol state; reset at power-up.
  bool spi_mode_ = false;  // CMD0 seen
  bool idle_ = true;
  bool app_next_ = false;
  int init_left_ = kInitPolls;
  Mode mode_ = Mode::Command;
  bool multi_ = false;  // write: several blocks
  std::uint32_t block_ = 0;
  std::uint8_t frame_[6] = {};
  std::size_t frame_len_ = 0;
  std::vector<std::uint8_t> data_;
  std::deque<std::uint8_t> out_;
  std::vector<CardCommand> commands_;
};

}  // namespace sim
