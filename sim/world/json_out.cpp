#include "json_out.h"

namespace sim {

Json json_bytes(std::string_view bytes) {
  std::string utf8;
  utf8.reserve(bytes.size() + 8);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return Json(std::move(utf8));
}

std::string json_dump(const Json &j) {
  // ensure_ascii escapes controls and everything above ASCII; DEL, which the
  // library leaves as it is, only occurs inside strings and is escaped here.
  const std::string text = j.dump(-1, ' ', true);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\x7f')
      out += "\\u007f";
    else
      out += c;
  }
  return out;
}

}  // namespace sim
