/*
 * Answers one semihosting call: the operation picks a case, target memory is reached through
 * `read`, console text goes to `out`, and the result carries either the r0 answer or an exit
 * request with its code.
 */
#include "semihosting.h"

#include <string>

namespace sim::image {

namespace {

constexpr std::uint32_t kWriteC = 0x03, kWrite0 = 0x04, kWrite = 0x05, kExit = 0x18, kExitExtended = 0x20;
constexpr std::uint32_t kApplicationExit = 0x20026;  // ADP_Stopped_ApplicationExit
constexpr std::uint32_t kFailed = 0xFFFFFFFFu;

}  // namespace

SemihostResult semihost_call(std::uint32_t op, std::uint32_t arg,
                             const std::function<bool(std::uint32_t, void *, std::uint32_t)> &read,
                             const std::function<void(std::string_view)> &out) {
  SemihostResult r;
  auto word = [&](std::uint32_t a, std::uint32_t &v) { return read(a, &v, 4); };
  switch (op) {
    case kWriteC: {
      char c = 0;
      if (!read(arg, &c, 1)) return SemihostResult{kFailed};
      out(std::string_view(&c, 1));
      return r;
    }
    case kWrite0: {
      std::string s;
      // The string's own length is the offset of the next byte. The copy ends at the NUL, at the
      // first byte that cannot be read or at 65536 characters, and what was gathered is still
      // printed.
      for (char c = 0; s.size() < 65536 && read(arg + static_cast<std::uint32_t>(s.size()), &c, 1) && c;) s += c;
      out(s);
      return r;
    }
    case kWrite: {
      std::uint32_t fd = 0, buf = 0, len = 0;
      if (!word(arg, fd) || !word(arg + 4, buf) || !word(arg + 8, len)) return SemihostResult{kFailed};
      std::string s(len, '\0');
      // The answer counts the bytes not written, so an unreadable buffer returns the full length.
      if (len && !read(buf, s.data(), len)) return SemihostResult{len};
      if (fd == 1 || fd == 2) out(s);
      return r;  // 0: every byte written
    }
    case kExit:
      // The 32-bit form passes the reason itself: an application exit is
      // success, any other reason a failure (QEMU's answer).
      r.exit = true;
      r.exit_code = arg == kApplicationExit ? 0 : 1;
      return r;
    case kExitExtended: {
      std::uint32_t reason = 0, code = 0;
      // A word that cannot be read stays 0, and a reason of 0 gives exit code 1.
      word(arg, reason);
      word(arg + 4, code);
      r.exit = true;
      r.exit_code = reason == kApplicationExit ? static_cast<int>(code) : 1;
      return r;
    }
    default: return SemihostResult{kFailed};
  }
}

}  // namespace sim::image
