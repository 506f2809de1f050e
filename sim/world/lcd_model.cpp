#include "lcd_model.h"

namespace sim {

namespace {
constexpr std::uint8_t kCo = 0x80;  // another control byte follows the next byte
constexpr std::uint8_t kRs = 0x40;  // data (1) or commands (0)
constexpr std::uint8_t kLine1 = 0x40;
constexpr std::uint8_t kLineEnd0 = 0x27;
constexpr std::uint8_t kLineEnd1 = 0x67;
constexpr std::uint8_t kClearCode = 0x20;  // what a clear writes; not a blank in set R
}  // namespace

LcdModel::LcdModel() { ddram_.fill(kClearCode); }

char LcdModel::glyph(std::uint8_t code) {
  if (code >= 0xA0 && code <= 0xFE) return static_cast<char>(code - 0x80);
  if (code == 0x91) return ' ';
  return kPlaceholder;
}

void LcdModel::write(std::span<const std::uint8_t> bytes, hostport::Time t) {
  transfers_.emplace_back(bytes.begin(), bytes.end());
  const std::string before0 = line(0), before1 = line(1);

  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t control = bytes[i++];
    const bool is_data = control & kRs;
    if (control & kCo) {
      if (i < bytes.size()) is_data ? data(bytes[i++]) : command(bytes[i++]);
      continue;
    }
    for (; i < bytes.size(); ++i) is_data ? data(bytes[i]) : command(bytes[i]);
  }

  if (line(0) != before0 || line(1) != before1) {
    last_change_ = t;
    if (on_change) on_change(t, line(0), line(1));
  }
}

std::string LcdModel::line(int n) const {
  std::string s(kColumns, ' ');
  if (!display_on_) return s;
  const std::uint8_t base = n == 0 ? 0 : kLine1;
  for (int c = 0; c < kColumns; ++c) s[c] = glyph(ddram_[base + c]);
  return s;
}

std::optional<LcdModel::Cursor> LcdModel::cursor() const {
  if (!display_on_ || !(cursor_on_ || blink_on_)) return std::nullopt;
  const int line = ac_ >= kLine1 ? 1 : 0;
  const int column = ac_ - (line ? kLine1 : 0);
  if (column >= kColumns) return std::nullopt;  // off the visible cells
  return Cursor{line, column, cursor_on_, blink_on_};
}

std::uint8_t LcdModel::ddram(std::uint8_t addr) const { return ddram_[addr & 0x7F]; }

void LcdModel::command(std::uint8_t c) {
  // Function set exists in both instruction sets and selects between them.
  if ((c & 0xE0) == 0x20) {
    extended_ = c & 0x01;
    return;
  }
  if (extended_) {
    extended_commands_.push_back(c);
    return;
  }
  if (c & 0x80) {
    ac_ = c & 0x7F;
  } else if (c & 0x40) {
    // CGRAM address: no user glyphs are modelled.
  } else if (c & 0x10) {
    if (!(c & 0x08)) {  // cursor move; display shift is not modelled
      const bool right = c & 0x04;
      const bool saved = increment_;
      increment_ = right;
      advance();
      increment_ = saved;
    }
  } else if (c & 0x08) {
    display_on_ = c & 0x04;
    cursor_on_ = c & 0x02;
    blink_on_ = c & 0x01;
  } else if (c & 0x04) {
    increment_ = c & 0x02;
  } else if (c & 0x02) {
    ac_ = 0;
  } else if (c & 0x01) {
    ddram_.fill(kClearCode);
    ac_ = 0;
    increment_ = true;
  }
}

void LcdModel::data(std::uint8_t d) {
  ddram_[ac_ & 0x7F] = d;
  advance();
}

// The counter runs from the end of line 0 on into line 1 and from the end of
// line 1 back to the start of line 0.
void LcdModel::advance() {
  if (increment_) {
    if (ac_ == kLineEnd0)
      ac_ = kLine1;
    else if (ac_ == kLineEnd1)
      ac_ = 0;
    else
      ac_ = (ac_ + 1) & 0x7F;
  } else {
    if (ac_ == 0)
      ac_ = kLineEnd1;
    else if (ac_ == kLine1)
      ac_ = kLineEnd0;
    else
      ac_ = (ac_ - 1) & 0x7F;
  }
}

}  // namespace sim
