/*
 * Answers a host that clocks bytes through spi() as an SD or MMC card in SPI mode would. spi()
 * takes its reply from the front of the out_ queue before it interprets the incoming byte, so an
 * answer starts one exchange after the byte that caused it. Six-byte frames go to command(), which
 * queues a response and may set mode_ for a multi-block read or a write; spi() then queues the
 * following blocks or gathers data for data_received(). Block contents come from CardImage, which
 * lays written blocks over a memory buffer or a read-only file.
 */
#include "sd_card_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>


namespace sim {

namespace {

// Error bits of the R1 response; the idle bit, 0x01, comes from r1() and is combined with these.
constexpr std::uint8_t kIllegal = 0x04;
constexpr std::uint8_t kCrcError = 0x08;
constexpr std::uint8_t kAddressError = 0x20;
constexpr std::uint8_t kParameterError = 0x40;
constexpr std::uint8_t kTokenData = 0xFE;
constexpr std::uint8_t kTokenMultiWrite = 0xFC;
constexpr std::uint8_t kTokenStopWrite = 0xFD;
constexpr std::uint8_t kErrorOutOfRange = 0x08;
constexpr std::uint8_t kErrorGeneral = 0x01;
constexpr std::uint8_t kDataAccepted = 0x05;
constexpr std::uint8_t kDataCrcError = 0x0B;
constexpr std::uint8_t kDataWriteError = 0x0D;
// Shortest busy period, in exchanged bytes. It is queued in out_, so it shows even without a time
// source.
constexpr int kBusyBytes = 3;
// spi() counts 8 clocks per deselected byte, so nine bytes give 72 and are too few; the host needs
// ten.
constexpr std::uint64_t kClocksBeforeCmd0 = 74;
constexpr std::uint32_t kIdentificationMaxHz = 400'000;

// Bitwise CRC-7, most significant bit first, polynomial x^7 + x^3 + 1. The result sits in the low
// 7 bits; command() shifts it up and sets the end bit. For CMD0 with a zero argument the CRC is
// 0x4A, so the frame ends in 0x95.
std::uint8_t crc7(const std::uint8_t *p, std::size_t n) {
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t d = p[i];
    for (int b = 0; b < 8; ++b) {
      crc = static_cast<std::uint8_t>(crc << 1);
      if ((d ^ crc) & 0x80) crc ^= 0x09;
      d = static_cast<std::uint8_t>(d << 1);
    }
  }
  return crc & 0x7F;
}

// CRC-16/XMODEM (polynomial 0x1021), a byte at a time from a table: every
// block read runs through it.
constexpr std::array<std::uint16_t, 256> kCrc16Table = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    // The index goes in the high byte, as if it were the sole message byte. For i = 1, seven
    // shifts bring 0x0100 to 0x8000, and the eighth shifts that bit out and leaves the polynomial,
    // 0x1021.
    auto crc = static_cast<std::uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    t[i] = crc;
  }
  return t;
}();

std::uint16_t crc16(const std::uint8_t *p, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i)
    crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16Table[((crc >> 8) ^ p[i]) & 0xFF]);
  return crc;
}

}  // namespace

const char *card_rule_name(CardRule r) {
  switch (r) {
    case CardRule::Cmd0TooSoon: return "CMD0 before 74 clocks with CS high";
    case CardRule::FastIdentification: return "identification clock above 400 kHz";
    case CardRule::Cmd8Crc: return "CMD8 with a bad CRC";
    case CardRule::InitWithoutHcs: return "ACMD41 without HCS to an SDHC card";
    case CardRule::AccessWhileIdle: return "read or write while initialising";
    case CardRule::UnalignedAddress: return "byte address off a block boundary";
    case CardRule::AddressOutOfRange: return "block past the card's end";
    case CardRule::CommandWhileBusy: return "command while the card is busy";
    case CardRule::SpiModeNotZero: return "SPI clock not in mode 0";
  }
  return "?";
}

// Copies of a CardImage share one File, so the descriptor closes when the last copy goes.
CardImage::File::~File() {
  if (fd >= 0) ::close(fd);
}

// size_ is read from owned_ because the parameter has already been moved from.
CardImage::CardImage(std::vector<std::uint8_t> bytes) : owned_(std::move(bytes)) { size_ = owned_.size(); }

std::optional<CardImage> CardImage::map_file(const std::string &path, std::string &error) {
  // Not blocking: a FIFO given by mistake must be refused, not waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = "cannot read card image " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  std::string why;
  if (fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else if (S_ISDIR(st.st_mode))
    why = "it is a folder (use --card-dir)";
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  else if (st.st_size == 0)
    why = "the file is empty";
  // No File owns the descriptor yet, so a refusal must close it here; further down File's
  // destructor takes over.
  if (!why.empty()) {
    ::close(fd);
    error = "cannot read card image " + path + ": " + why;
    return std::nullopt;
  }
  CardImage img;
  auto f = std::make_shared<File>();
  f->fd = fd;
  img.size_ = static_cast<std::uint64_t>(st.st_size);
  img.file_ = std::move(f);
  return img;
}

// Looks in written_ first, so a block the host wrote hides the original. `out` must hold
// kBlockSize bytes. A block past the end reads as zeros and succeeds; callers that must refuse it
// compare with blocks() themselves.
bool CardImage::read_block(std::uint64_t blk, std::uint8_t *out) const {
  if (auto it = written_.find(blk); it != written_.end()) {
    std::memcpy(out, it->second.data(), kBlockSize);
    return true;
  }
  const std::uint64_t at = blk * kBlockSize;
  // Bytes of this block that the image really holds. With a size of 1000, block 1 starts at 512
  // and has 488, so the last 24 are zeroed.
  const std::size_t n = at >= size_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, size_ - at));
  std::memset(out + n, 0, kBlockSize - n);
  if (!file_) {
    if (n) std::memcpy(out, owned_.data() + at, n);
    return true;
  }
  std::size_t got = 0;
  // pread may return less than asked or be interrupted by a signal, so it is repeated until n
  // bytes are in.
  while (got < n) {
    const ssize_t r = ::pread(file_->fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // the file was cut short, or cannot be read
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Whole blocks of a memory image change in place. Blocks of a file, and a partial last block of a
// memory image, go to written_: with a size of 1000, block 1 would end at 1024, past the buffer.
// size_ stays the same either way.
void CardImage::write_block(std::uint64_t blk, const std::uint8_t *in) {
  const std::uint64_t at = blk * kBlockSize;
  if (!file_ && at + kBlockSize <= size_) {
    std::memcpy(owned_.data() + at, in, kBlockSize);
    return;
  }
  std::memcpy(written_[blk].data(), in, kBlockSize);
}

std::vector<std::uint8_t> CardImage::bytes(std::uint64_t offset, std::size_t n) const {
  std::vector<std::uint8_t> out(n);
  std::uint8_t block[kBlockSize];
  // Each pass copies up to the next block boundary. For offset 510 and n = 4, the first takes 2
  // bytes from the end of block 0, the second 2 from the start of block 1. A block that cannot be
  // read gives zeros.
  for (std::size_t done = 0; done < n;) {
    const std::uint64_t pos = offset + done;
    if (!read_block(pos / kBlockSize, block)) std::memset(block, 0, kBlockSize);
    const std::size_t in = static_cast<std::size_t>(pos % kBlockSize);
    const std::size_t cnt = std::min(n - done, kBlockSize - in);
    std::memcpy(out.data() + done, block + in, cnt);
    done += cnt;
  }
  return out;
}

bool SdCardModel::load_file(const std::string &path, std::string &error) {
  // Checked before anything is assigned, so a failed load leaves the present card untouched.
  auto img = CardImage::map_file(path, error);
  if (!img) return false;
  // Replaces a kind set earlier, so set_kind() must come after loading to override it. An image of
  // exactly 2 GiB still counts as Sdsc.
  kind_ = img->size() > kSdscMaxBytes ? CardKind::Sdhc : CardKind::Sdsc;
  image_ = std::move(*img);
  name_ = path;
  power_up();
  return true;
}

// Unlike load_file(), keeps kind_ whatever the image size.
void SdCardModel::load_bytes(std::vector<std::uint8_t> image, std::string name) {
  image_ = CardImage(std::move(image));
  name_ = std::move(name);
  power_up();
}

void SdCardModel::insert() {
  // Inserting a card that is already in must not restart it.
  if (!inserted_) power_up();
  inserted_ = true;
}

void SdCardModel::remove() {
  inserted_ = false;
  power_up();
}

// Also run by an accepted CMD0. Image, kind, faults and the recorded commands and broken rules
// survive it; blocks written so far are therefore still there.
void SdCardModel::power_up() {
  clocks_deselected_ = 0;
  cmd0_ignored_ = false;
  busy_until_ = 0;
  spi_mode_ = false;
  idle_ = true;
  app_next_ = false;
  init_left_ = kInitPolls;
  mode_ = Mode::Command;
  frame_len_ = 0;
  data_.clear();
  out_.clear();
}

std::optional<bool> SdCardModel::detect_pin() const { return inserted_ ? std::optional<bool>(false) : std::nullopt; }

std::optional<bool> SdCardModel::protect_pin() const {
  return inserted_ && !protected_ ? std::optional<bool>(false) : std::nullopt;
}

// mode_ and block_ are kept, so a multi-block read goes on when the card is selected again, but
// with the next block: the unread rest of the current one is dropped.
void SdCardModel::chip_select(bool level) {
  selected_ = !level;
  if (!selected_) {
    // A deselected card drops a half-sent frame and what it had to say; a
    // busy card stays busy.
    frame_len_ = 0;
    out_.clear();
  }
}

// Without a time source this is false, and busy lasts just for the zero bytes queued in out_.
bool SdCardModel::busy() const { return now_ && now_() < busy_until_; }

void SdCardModel::hold_busy() {
  if (now_) busy_until_ = now_() + faults_.busy_ns;
}

void SdCardModel::respond(std::initializer_list<std::uint8_t> bytes) {
  out_.push_back(0xFF);  // one byte of command response time
  out_.insert(out_.end(), bytes);
}

// One full-duplex byte exchange. The order matters: bus faults and deselection first, then busy,
// then the outgoing byte, and last the meaning of the incoming one.
std::uint8_t SdCardModel::spi(std::uint8_t mosi) {
  if (!inserted_ || image_.empty()) return 0xFF;
  if (bus_mode_ != 0) {
    // Sampled on the wrong edge, each bit is read one bit late.
    if (!bus_mode_noted_) broke(CardRule::SpiModeNotZero);
    bus_mode_noted_ = true;
    // The last bit of the previous byte moves in at the top. After 0xFF, a command byte 0x40
    // becomes 0xA0, which no longer starts with bits 01, so no frame begins.
    const auto late = static_cast<std::uint8_t>(((last_mosi_ & 1u) << 7) | (mosi >> 1));
    last_mosi_ = mosi;
    mosi = late;
  }
  if (!selected_) {
    clocks_deselected_ += 8;
    return 0xFF;
  }
  // Queued bytes go out before the timed busy, so the host sees the response ahead of the zeros.
  if (out_.empty() && busy()) {
    // Busy: MISO held low; a command sent now is not heard.
    if (frame_len_ == 0 && (mosi & 0xC0) == 0x40) broke(CardRule::CommandWhileBusy);
    return 0x00;
  }
  // The next block is fetched once the previous one, or the R1 that began the read, has drained.
  // queue_block() leaves ReadMulti on an error, which ends the stream.
  if (out_.empty() && mode_ == Mode::ReadMulti) queue_block(block_++);
  std::uint8_t miso = 0xFF;
  if (!out_.empty()) {
    miso = out_.front();
    out_.pop_front();
  }
  switch (mode_) {
    case Mode::WriteData:
      // Everything is data here, even bytes that look like a command, until 512 bytes and the two
      // CRC bytes are in.
      data_.push_back(mosi);
      if (data_.size() == kBlockSize + 2) data_received();
      return miso;
    case Mode::WriteToken:
      if (!out_.empty() || frame_len_ > 0) break;  // busy, or a command in progress
      // The start token differs between single and multi-block writes; the wrong one is ignored
      // and the card keeps waiting.
      if (mosi == (multi_ ? kTokenMultiWrite : kTokenData)) {
        data_.clear();
        mode_ = Mode::WriteData;
        return miso;
      }
      if (multi_ && mosi == kTokenStopWrite) {
        mode_ = Mode::Command;
        out_.push_back(0xFF);
        out_.insert(out_.end(), kBusyBytes, 0x00);
        return miso;
      }
      break;
    default:
      break;
  }
  // A frame starts with bits 01, which idle 0xFF bytes and data tokens lack. Later bytes are taken
  // whatever their value, since arguments may hold anything.
  if (frame_len_ > 0 || (mosi & 0xC0) == 0x40) {
    frame_[frame_len_++] = mosi;
    if (frame_len_ == sizeof frame_) {
      frame_len_ = 0;
      command();
    }
  }
  return miso;
}

// Queues one block as access time, start token, data and CRC, or an error token in place of the
// last three. Errors return to Command, so a multi-block read stops there.
void SdCardModel::queue_block(std::uint32_t blk) {
  out_.insert(out_.end(), {0xFF, 0xFF});  // access time
  if (blk >= blocks()) {
    out_.push_back(kErrorOutOfRange);
    mode_ = Mode::Command;
    return;
  }
  std::uint8_t block[kBlockSize];
  if (unreadable_ == blk || !image_.read_block(blk, block)) {
    out_.push_back(kErrorGeneral);  // data error token
    mode_ = Mode::Command;
    return;
  }
  const std::uint8_t *p = block;
  std::uint16_t crc = crc16(p, kBlockSize);
  // Flips one CRC bit and leaves the data intact, so a host notices just by checking the CRC.
  if (faults_.bad_data_crc) crc = static_cast<std::uint16_t>(crc ^ 0x0100);
  out_.push_back(kTokenData);
  out_.insert(out_.end(), p, p + kBlockSize);
  out_.push_back(static_cast<std::uint8_t>(crc >> 8));
  out_.push_back(static_cast<std::uint8_t>(crc));
}

// Checks the CRC before protection and range, so a damaged block reports a CRC error even on a
// protected card. Nothing is stored unless the block is accepted.
void SdCardModel::data_received() {
  std::uint16_t crc = static_cast<std::uint16_t>((data_[kBlockSize] << 8) | data_[kBlockSize + 1]);
  std::uint8_t resp = kDataAccepted;
  if (crc != crc16(data_.data(), kBlockSize))
    resp = kDataCrcError;
  else if (protected_ || block_ >= blocks())
    resp = kDataWriteError;
  else
    image_.write_block(block_, data_.data());
  ++block_;
  out_.push_back(resp);
  out_.insert(out_.end(), kBusyBytes, 0x00);
  hold_busy();
  // A further block is awaited only in a multi-block write whose last block was accepted;
  // otherwise the host must send a new command.
  mode_ = multi_ && resp == kDataAccepted ? Mode::WriteToken : Mode::Command;
}

// Turns a command argument into a block number. Except on Sdhc it is a byte address: 1536 gives
// block 3, while 1000 leaves a remainder of 488 and is an address error. Sdhc takes 3 directly as
// block 3.
std::optional<std::uint32_t> SdCardModel::block_of(std::uint32_t arg, std::uint8_t &r1) const {
  std::uint32_t blk = arg;
  if (kind_ != CardKind::Sdhc) {
    if (arg % kBlockSize) {
      r1 |= kAddressError;
      return std::nullopt;
    }
    blk = arg / kBlockSize;
  }
  if (blk >= blocks()) {
    r1 |= kParameterError;
    return std::nullopt;
  }
  return blk;
}

// Reads the error bits back from r1 to record the rule, so callers must pass r1 with those bits
// clear.
std::optional<std::uint32_t> SdCardModel::block_checked(std::uint32_t arg, std::uint8_t &r1) {
  auto blk = block_of(arg, r1);
  if (r1 & kAddressError) broke(CardRule::UnalignedAddress);
  if (r1 & kParameterError) broke(CardRule::AddressOutOfRange);
  return blk;
}

void SdCardModel::command() {
  std::uint8_t index = frame_[0] & 0x3F;
  std::uint32_t arg = static_cast<std::uint32_t>(frame_[1]) << 24 | frame_[2] << 16 | frame_[3] << 8 | frame_[4];
  // Consulted for CMD0 and CMD8 alone; other commands are served whatever their CRC.
  bool crc_ok = frame_[5] == ((crc7(frame_, 5) << 1) | 1);
  // The CMD55 prefix covers exactly one frame and is used up even if that frame is then refused.
  bool app = app_next_;
  app_next_ = false;
  // Recorded before any check, so ignored and refused frames are listed too.
  commands_.push_back({index, app, arg});

  // Too fast for a card in identification: it hears nothing.
  if (idle_ && clock_hz_ > kIdentificationMaxHz && (index == 0 || spi_mode_))
    return broke(CardRule::FastIdentification);
  if (index == 0) {
    if (!crc_ok) return;  // not yet in SPI mode: a bad frame gets no answer
    // The clock count matters just for entering SPI mode; a later CMD0 resets the card without it.
    if (!spi_mode_ && clocks_deselected_ < kClocksBeforeCmd0) return broke(CardRule::Cmd0TooSoon);
    if (!spi_mode_ && faults_.ignore_first_cmd0 && !cmd0_ignored_) {
      cmd0_ignored_ = true;  // a card in an unknown state
      return;
    }
    // Must precede the next two steps, because it clears both spi_mode_ and the output queue.
    power_up();
    spi_mode_ = true;
    respond({0x01});
    return;
  }
  if (!spi_mode_) return;
  // Any command ends a multi-block read and drops what is still queued. Those other than CMD12 are
  // then handled below as usual.
  if (mode_ == Mode::ReadMulti) {
    out_.clear();
    mode_ = Mode::Command;
    if (index == 12) {
      out_.push_back(0xFF);  // stuff byte
      out_.insert(out_.end(), {0x00, 0x00, 0x00});  // R1, then busy
      hold_busy();
      return;
    }
  }
  bool sd = kind_ != CardKind::Mmc;
  bool v2 = kind_ == CardKind::Sdsc || kind_ == CardKind::Sdhc;
  std::uint8_t r = r1();
  switch (index) {
    case 8:
      if (!v2) return respond({static_cast<std::uint8_t>(r | kIllegal)});
      if (!crc_ok) {
        broke(CardRule::Cmd8Crc);
        return respond({static_cast<std::uint8_t>(r | kCrcError)});
      }
      // Echoes the voltage nibble and the check pattern: argument 0x1AA on an idle card gives 01
      // 00 00 01 AA, or 55 at the end with the wrong-echo fault.
      return respond({r, 0x00, 0x00, static_cast<std::uint8_t>((arg >> 8) & 0x0F),
                      static_cast<std::uint8_t>(faults_.wrong_cmd8_echo ? ~arg : arg)});
    case 55:
      if (!sd) return respond({static_cast<std::uint8_t>(r | kIllegal)});
      app_next_ = true;
      return respond({r});
    case 41:
    case 1: {
      // CMD41 needs the CMD55 prefix and an SD card; CMD1 is accepted without the prefix, on Mmc.
      if ((index == 41) != app || (index == 41 && !sd) || (index == 1 && sd))
        return respond({static_cast<std::uint8_t>(r | kIllegal)});
      // A high-capacity card never leaves idle for a host that cannot address it.
      bool hcs = arg & 0x40000000;
      if (idle_ && kind_ == CardKind::Sdhc && !hcs) broke(CardRule::InitWithoutHcs);
      // The countdown is evaluated last, so attempts without HCS on Sdhc do not use it up. From
      // kInitPolls = 2, two polls answer idle and the third finds 0 and answers ready.
      if (idle_ && (kind_ != CardKind::Sdhc || hcs) && init_left_-- <= 0) idle_ = false;
      // Calls r1() afresh, since r was taken before idle_ could change.
      return respond({r1()});
    }
    case 58: {
      // The top bit says power-up has finished, the next one that the card is block addressed.
      std::uint8_t ocr0 = idle_ ? 0x00 : (kind_ == CardKind::Sdhc ? 0xC0 : 0x80);
      return respond({r, ocr0, 0xFF, 0x80, 0x00});
    }
    default:
      break;
  }
  if (idle_) {
    if (index == 17 || index == 18 || index == 24 || index == 25) broke(CardRule::AccessWhileIdle);
    return respond({static_cast<std::uint8_t>(r | kIllegal)});
  }
  switch (index) {
    case 16:
      return respond({static_cast<std::uint8_t>(arg == kBlockSize ? 0x00 : kParameterError)});
    // Reached when no multi-block read is running, for instance after an error token already ended
    // it.
    case 12:
      out_.push_back(0xFF);
      return respond({0x00});
    case 17:
    case 18: {
      std::uint8_t rr = 0;
      auto blk = block_checked(arg, rr);
      respond({rr});
      if (!blk) return;
      if (index == 17) {
        // Follows R1 in the same queue, so the response goes out first.
        queue_block(*blk);
      } else {
        block_ = *blk;
        mode_ = Mode::ReadMulti;
      }
      return;
    }
    case 24:
    case 25: {
      std::uint8_t rr = 0;
      auto blk = block_checked(arg, rr);
      respond({rr});
      if (!blk) return;
      // Protection is not checked here: the host learns of it from the data response after sending
      // the block.
      block_ = *blk;
      multi_ = index == 25;
      mode_ = Mode::WriteToken;
      return;
    }
    default:
      return respond({kIllegal});
  }
}

}  // namespace sim
