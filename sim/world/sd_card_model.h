// SD card in its slot: detect and protect switches, SPI-mode protocol over a
// FAT image, held in memory or read from a file as it is asked for.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

// How the card answers its initialisation and addresses its blocks.
enum class CardKind {
  Mmc,   // no CMD8, no application commands: CMD1 initialises
  SdV1,  // no CMD8; ACMD41; byte addresses
  Sdsc,  // CMD8 and ACMD41; byte addresses (the default)
  Sdhc,  // CMD8 and ACMD41 with HCS; CCS set; block addresses
};

// The card's blocks: bytes held in memory, or an image file read block by
// block with positioned reads, so a card of any size costs only the blocks
// that are read. Blocks written to a file's card stay in memory: the file is
// never written. The card keeps the size the file had when it was opened; a
// block the file no longer holds (it was cut short meanwhile) is a failed
// read, and whatever the file holds now is what is read.
class CardImage {
 public:
  static constexpr std::size_t kBlockSize = 512;

  CardImage() = default;
  explicit CardImage(std::vector<std::uint8_t> bytes);
  // Opens `path`; nullopt with the reason in `error` when it is not a
  // readable, non-empty regular file.
  static std::optional<CardImage> map_file(const std::string &path, std::string &error);

  bool empty() const { return size_ == 0; }
  std::uint64_t size() const { return size_; }
  // Whole blocks; a partial last block reads as padded with zeros.
  std::uint64_t blocks() const { return (size_ + kBlockSize - 1) / kBlockSize; }
  // False when the file behind the card no longer holds the block.
  bool read_block(std::uint64_t blk, std::uint8_t *out) const;
  void write_block(std::uint64_t blk, const std::uint8_t *in);
  // `n` bytes from `offset` as the card holds them now (for tests and tools).
  std::vector<std::uint8_t> bytes(std::uint64_t offset, std::size_t n) const;

 private:
  struct File {
    int fd = -1;
    ~File();
  };
  std::vector<std::uint8_t> owned_;
  std::shared_ptr<const File> file_;
  std::uint64_t size_ = 0;
  std::unordered_map<std::uint64_t, std::array<std::uint8_t, kBlockSize>> written_;
};

// One command frame the card received.
struct CardCommand {
  std::uint8_t index;
  bool app;  // preceded by CMD55
  std::uint32_t arg;
};

// SPI-mode rules a host broke; the card refused what it was sent, as a real
// card does, and recorded why.
enum class CardRule {
  Cmd0TooSoon,         // CMD0 before 74 clocks with CS high since power-up: no answer
  FastIdentification,  // clocked above 400 kHz before the card left idle: no answer
  Cmd8Crc,             // CMD8 with a bad CRC: a CRC error
  InitWithoutHcs,      // ACMD41 without HCS to a high-capacity card: it stays idle
  AccessWhileIdle,     // a read or write before the initialisation ended: illegal
  UnalignedAddress,    // a byte address off a block boundary: address error
  AddressOutOfRange,   // a block past the card's end: parameter error
  CommandWhileBusy,    // a command while the card held busy: ignored
  SpiModeNotZero,      // clocked with CPOL or CPHA set: every byte read a bit late
};
const char *card_rule_name(CardRule r);

// Faults a card may show, for tests of the host.
struct CardFaults {
  bool bad_data_crc = false;       // data blocks go out with a wrong CRC
  bool wrong_cmd8_echo = false;    // CMD8 echoes another check pattern
  bool ignore_first_cmd0 = false;  // the first CMD0 after power-up is not answered
  // How long the card holds busy after CMD12 and after a written block.
  std::uint64_t busy_ns = 2'000;
};

class SdCardModel {
 public:
  static constexpr std::size_t kBlockSize = 512;
  // ACMD41/CMD1 answers "still idle" this many times before "ready".
  static constexpr int kInitPolls = 2;

  // Cards over this size are high-capacity (block addressed) by default.
  static constexpr std::uint64_t kSdscMaxBytes = 2ull << 30;
  // What 32-bit byte addresses reach.
  static constexpr std::uint64_t kByteAddressedMaxBytes = 4ull << 30;

  // Maps an image file (raw FAT volume or with an MBR) read-only; false with
  // the reason in `error` if it cannot be read. The kind follows the size.
  bool load_file(const std::string &path, std::string &error);
  void load_bytes(std::vector<std::uint8_t> image, std::string name);
  bool has_image() const { return !image_.empty(); }
  const std::string &name() const { return name_; }

  void set_kind(CardKind k) { kind_ = k; }
  CardKind kind() const { return kind_; }

  // A card pulled out loses its state; put back, it starts from power-up.
  void insert();
  void remove();
  void set_protected(bool p) { protected_ = p; }
  // A block the card cannot read (its ECC failed): answered with a data error token.
  void set_unreadable_block(std::optional<std::uint64_t> blk) { unreadable_ = blk; }
  bool inserted() const { return inserted_; }
  bool is_protected() const { return protected_; }

  // Slot switches as the MCU sees them: A11 low when a card is in; A12 low
  // when a card is in and not protected. nullopt: the switch is open.
  std::optional<bool> detect_pin() const;
  std::optional<bool> protect_pin() const;

  void chip_select(bool level);  // port B pin 12, active low
  std::uint8_t spi(std::uint8_t mosi);
  // The bit rate the host clocks the bus at (0: not told, taken as slow).
  void set_clock(std::uint32_t hz) { clock_hz_ = hz; }
  // The clock's polarity and phase (2 CPOL + CPHA); the card samples in mode 0.
  void set_spi_mode(int mode) {
    bus_mode_ = mode;
    bus_mode_noted_ = false;
  }

  // Virtual time in ns, for how long busy lasts; without it, busy is the few
  // bytes that follow a stop or a written block.
  void set_time_source(std::uint64_t (*now)()) { now_ = now; }
  void set_faults(const CardFaults &f) { faults_ = f; }
  // Every rule broken since the last clear, in order.
  const std::vector<CardRule> &broken_rules() const { return broken_; }
  void clear_broken_rules() { broken_.clear(); }

  const CardImage &image() const { return image_; }
  CardImage &image() { return image_; }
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
  std::optional<std::uint32_t> block_checked(std::uint32_t arg, std::uint8_t &r1);
  std::uint64_t blocks() const { return image_.blocks(); }
  std::uint8_t r1() const { return idle_ ? 0x01 : 0x00; }
  void broke(CardRule r) { broken_.push_back(r); }
  bool busy() const;
  void hold_busy();

  CardImage image_;
  std::string name_;
  CardKind kind_ = CardKind::Sdsc;
  bool inserted_ = false;
  bool protected_ = false;
  std::optional<std::uint64_t> unreadable_;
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
  std::vector<CardRule> broken_;
  CardFaults faults_;
  std::uint32_t clock_hz_ = 0;
  int bus_mode_ = 0;
  bool bus_mode_noted_ = false;
  std::uint8_t last_mosi_ = 0xFF;
  std::uint64_t clocks_deselected_ = 0;  // since power-up, with CS high
  bool cmd0_ignored_ = false;            // the first CMD0 went unanswered
  std::uint64_t busy_until_ = 0;         // virtual time busy ends
  std::uint64_t (*now_)() = nullptr;
};

}  // namespace sim
