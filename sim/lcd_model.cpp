/*
 * Stores each write as its own transfer without interpreting the bytes; text lines read as 16
 * spaces whatever was sent.
 */
#include "lcd_model.h"

namespace sim {
void LcdModel::write(std::span<const std::uint8_t> bytes, hostport::Time) {
  transfers_.emplace_back(bytes.begin(), bytes.end());
}
std::string LcdModel::line(int) const { return std::string(16, ' '); }
std::uint8_t LcdModel::ddram(std::uint8_t addr) const { return ddram_[addr & 0x7F]; }
void LcdModel::command(std::uint8_t) {}
void LcdModel::data(std::uint8_t) {}
}  // namespace sim
