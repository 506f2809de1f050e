/*
 * Converts whole strings to numbers, leaving the output untouched on failure, and escapes words
 * for display.
 */
#include "parse_number.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace sim {

bool parse_uint(const std::string &s, unsigned long long max, unsigned long long &out) {
  // Nineteen digits reach at most 9999999999999999999, below 2^64, so v cannot wrap before the
  // test against max.
  if (s.empty() || s.size() > 19) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

bool parse_real(const std::string &s, double &out) {
  if (s.empty()) return false;
  errno = 0;
  char *end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Trailing text leaves end short of the string's end; a range error sets errno; "inf" and "nan"
  // parse but are not finite.
  if (errno != 0 || end != s.c_str() + s.size() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

std::string shown(std::string_view s, std::size_t max) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == max) return out + "...";
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace sim
