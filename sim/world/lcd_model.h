// LCD module on I2C (PCF2119-style controller, character set R), 2 x 16.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hostport.h"

namespace sim {

class LcdModel {
 public:
  static constexpr std::uint8_t kAddress = 0x3B;
  // Shown for every code that is neither a character of set R's ASCII range
  // nor the blank 0x91, so a missed clear stays visible.
  static constexpr char kPlaceholder = '\x7f';
  static constexpr int kColumns = 16;

  LcdModel();

  // One I2C write transfer (control byte first), complete at virtual time t.
  void write(std::span<const std::uint8_t> bytes, hostport::Time t);

  // The visible 16 cells of line 0 or 1 as text: codes 0xA0..0xFE show ASCII,
  // 0x91 a blank; any other code shows kPlaceholder. All blank while the
  // display is off.
  std::string line(int n) const;
  std::uint8_t ddram(std::uint8_t addr) const;
  std::uint8_t address_counter() const { return ac_; }
  bool display_on() const { return display_on_; }
  // Display-control bits C and B: the cursor (an underline) and the blinking
  // of the character cell, both at the address counter.
  bool cursor_on() const { return cursor_on_; }
  bool blink_on() const { return blink_on_; }
  // Where the device shows a cursor now: the visible cell at the address
  // counter, while the display is on and cursor or blink is on.
  struct Cursor {
    int line;
    int column;
    bool underline;
    bool blink;
    bool operator==(const Cursor &) const = default;
  };
  std::optional<Cursor> cursor() const;
  // The blinking cell shows all dots in the first half of every period.
  static constexpr hostport::Time kBlinkPeriod = 1000 * hostport::kMs;
  static bool blink_phase(hostport::Time t) { return t % kBlinkPeriod < kBlinkPeriod / 2; }
  bool extended_set() const { return extended_; }

  // Every transfer received, in order (for tests of the byte sequences).
  const std::vector<std::vector<std::uint8_t>> &transfers() const { return transfers_; }
  void clear_transfers() { transfers_.clear(); }
  // Commands received while the extended instruction set was selected.
  const std::vector<std::uint8_t> &extended_commands() const { return extended_commands_; }

  // Virtual time of the last transfer that changed what the lines show.
  hostport::Time last_change() const { return last_change_; }
  // Called after a transfer that changed what the two lines show.
  std::function<void(hostport::Time, const std::string &, const std::string &)> on_change;

  static char glyph(std::uint8_t code);

 private:
  hostport::Time last_change_ = 0;
  void command(std::uint8_t c);
  void data(std::uint8_t d);
  void advance();

  std::array<std::uint8_t, 0x80> ddram_{};
  std::uint8_t ac_ = 0;
  bool increment_ = true;
  bool extended_ = false;
  bool display_on_ = false;
  bool cursor_on_ = false;
  bool blink_on_ = false;
  std::vector<std::vector<std::uint8_t>> transfers_;
  std::vector<std::uint8_t> extended_commands_;
};

}  // namespace sim
