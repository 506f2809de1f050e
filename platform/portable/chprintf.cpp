// Formatted writer shared by every port.
#include "chprintf.h"

namespace {

// width is a minimum: a text of len characters or more is written whole, never cut. "12" in width
// 5 gets three spaces, in front or, with left, behind.
void put_padded(BaseSequentialStream *chp, const char *s, int len, int width, bool left) {
  if (!left)
    for (int i = len; i < width; ++i) chSequentialStreamPut(chp, ' ');
  for (int i = 0; i < len; ++i) chSequentialStreamPut(chp, static_cast<uint8_t>(s[i]));
  if (left)
    for (int i = len; i < width; ++i) chSequentialStreamPut(chp, ' ');
}

// Division yields the lowest digit first, so the digits are collected in tmp and reversed into
// out. The loop runs once even for 0, which gives "0". No terminator is written; the caller uses
// the returned length.
int format_unsigned(char *out, unsigned long v, unsigned base, bool upper) {
  char tmp[24];
  int n = 0;
  do {
    unsigned d = static_cast<unsigned>(v % base);
    tmp[n++] = static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
    v /= base;
  } while (v);
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

}  // namespace

extern "C" void chvprintf(BaseSequentialStream *chp, const char *fmt, va_list ap) {
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      chSequentialStreamPut(chp, static_cast<uint8_t>(*fmt));
      continue;
    }
    ++fmt;
    bool left = false;
    if (*fmt == '-') {
      left = true;
      ++fmt;
    }
    // A leading 0 is a width digit: widths always pad with spaces.
    int width = 0;
    while (*fmt >= '0' && *fmt <= '9') width = width * 10 + (*fmt++ - '0');
    bool is_long = false;
    if (*fmt == 'l' || *fmt == 'L') {
      is_long = true;
      ++fmt;
    }
    char buf[24];
    int n = 0;
    switch (*fmt) {
      case 'd':
      case 'i': {
        long v = is_long ? va_arg(ap, long) : va_arg(ap, int);
        // The sign is taken off in unsigned arithmetic, since negating the smallest long would
        // overflow: for a 32-bit long, -2147483648 gives 2147483648.
        unsigned long mag = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        if (v < 0) buf[n++] = '-';
        n += format_unsigned(buf + n, mag, 10, false);
        break;
      }
      case 'u':
        n = format_unsigned(buf, is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 10, false);
        break;
      case 'x':
      case 'X':  // hexadecimal digits are upper case in both forms
        n = format_unsigned(buf, is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 16, true);
        break;
      case 'c':
        buf[0] = static_cast<char>(va_arg(ap, int));
        n = 1;
        break;
      case 's': {
        const char *s = va_arg(ap, const char *);
        if (!s) s = "(null)";
        int len = 0;
        while (s[len]) ++len;
        // Strings are written from where they lie, so their length is not bound by buf.
        put_padded(chp, s, len, width, left);
        continue;
      }
      case '\0':
        // The format ended inside a conversion; going on would let the loop step past the
        // terminator.
        return;
      // An unknown conversion prints its own character and takes no argument, which is also how %%
      // gives a percent sign.
      default:
        buf[0] = *fmt;
        n = 1;
        break;
    }
    put_padded(chp, buf, n, width, left);
  }
}

extern "C" void chprintf(BaseSequentialStream *chp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  chvprintf(chp, fmt, ap);
  va_end(ap);
}
