// The STM32F10x medium-density system bootloader (BOOT0 high), as its public
// serial protocol on USART1 describes it: autobaud on the host's 0x7F, 8E1,
// ACK 0x79 / NACK 0x1F, each command byte followed by its complement, and
// addresses and data closed by their XOR checksums.
//
// A C++ model behind USART1, not ARM code in system memory: the ROM's code
// is the vendor's and not ours to copy, and what a host can observe is the
// protocol, its answers and its timing. So the USART1 registers are not
// exercised while it runs; the core sleeps (it costs no instructions) and
// the model answers at the line's character times.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "machine.h"

namespace sim::image {

// What the bootloader reaches: the chip's flash and RAM through the bus.
class SysBootMemory {
 public:
  virtual ~SysBootMemory() = default;
  virtual bool read(std::uint32_t addr, std::uint8_t *out, std::uint32_t n) = 0;
  virtual bool write(std::uint32_t addr, const std::uint8_t *in, std::uint32_t n) = 0;
};

class SystemBootloader {
 public:
  static constexpr std::uint8_t kAck = 0x79, kNack = 0x1F, kSync = 0x7F;
  static constexpr std::uint8_t kVersion = 0x22;  // bootloader protocol version 2.2
  static constexpr std::uint16_t kProductId = 0x0410;
  static constexpr std::uint32_t kFlashBase = 0x08000000, kFlashSize = 64 * 1024, kPageSize = 1024;
  static constexpr std::uint32_t kRamBase = 0x20000000, kRamSize = 20 * 1024;
  // The bootloader keeps its own variables in the first 512 bytes of RAM.
  static constexpr std::uint32_t kRamUser = kRamBase + 0x200;
  static constexpr std::uint32_t kOptionBytes = 0x1FFFF800, kSysMem = 0x1FFFF000;
  // Datasheet times: page and mass erase 20 to 40 ms, a half-word 40 to 70 us
  // (52.5 typical).
  static constexpr Time kPageEraseNs = 20'000'000, kMassEraseNs = 20'000'000, kHalfWordNs = 52'500;
  // Each write-protection bit covers four pages (4 KB).
  static constexpr unsigned kWrpSectors = kFlashSize / (4 * kPageSize);

  struct Hooks {
    std::function<void(std::uint8_t)> tx;  // a byte has left USART1 (8E1, at baud())
    std::function<void(std::uint32_t)> go;  // jump to the program whose vectors are at addr
    std::function<void()> reset;            // a system reset after the option bytes changed
  };

  SystemBootloader(Machine &m, SysBootMemory &mem, Hooks hooks);

  // The core has started in system memory (power-on or a reset with BOOT0
  // high): waiting for the host's 0x7F again. The option bytes stay.
  void boot();
  // A character has arrived at USART1; `error` when it came with a framing
  // or parity error. `host_baud` is the rate it came at (autobaud).
  void receive(std::uint8_t byte, bool error, std::uint32_t host_baud);

  bool synced() const { return synced_; }
  std::uint32_t baud() const { return baud_; }
  bool readout_protected() const { return rdp_; }
  std::uint32_t write_protected() const { return wrp_; }

 private:
  enum class St {
    Sync, Cmd, CmdComplement,
    Addr, Count, Data, EraseCount, ErasePages, WrpCount, WrpSectors,
  };
  void command(std::uint8_t c);
  void address_done();
  void count_done();
  void data_done();
  void erase_done();
  void wrp_done();
  void send(std::uint8_t b) { send_after(0, b); }
  void send_after(Time delay, std::uint8_t b);
  void reset_after_answers();
  bool in_flash(std::uint32_t a, std::uint32_t n) const;
  bool in_ram(std::uint32_t a, std::uint32_t n) const;
  bool readable(std::uint32_t a, std::uint32_t n) const;
  bool page_protected(unsigned page) const { return (wrp_ >> (page / 4)) & 1u; }
  bool erase_pages(const std::vector<std::uint16_t> &pages, Time &cost);
  bool program(std::uint32_t addr, const std::vector<std::uint8_t> &data, Time &cost);

  Machine &m_;
  SysBootMemory &mem_;
  Hooks hooks_;
  St st_ = St::Sync;
  bool synced_ = false;
  std::uint32_t baud_ = 0;
  std::uint8_t cmd_ = 0;
  std::vector<std::uint8_t> buf_;
  std::uint32_t addr_ = 0;
  std::uint32_t want_ = 0;
  Time out_at_ = 0;  // when the last queued answer byte has left
  std::uint64_t gen_ = 0;
  // Option bytes: kept across resets, not across power (not modelled in flash).
  bool rdp_ = false;
  std::uint32_t wrp_ = 0;  // bit n: sector n (pages 4n..4n+3) protected
};

}  // namespace sim::image
