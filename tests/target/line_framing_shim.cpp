// Test helper, preloaded into a host tool (stm32flash) that talks to
// tavrel-sim through pseudo-terminals.
//
// Linux gives every pseudo-terminal 8N1 whatever a program asks, and a tool
// that checks its settings took (stm32flash asks for 8E1) refuses the line.
// This keeps the framing the tool asked for and shows it back to it. With
// TAVREL_WIRE_RECEIVER=8E1 it also plays the wire into such a receiver: a
// byte the tool sends at another framing reaches an 8E1 receiver with a
// parity error (the tool's stop bit taken for the parity bit), which the
// receiver does not take, so it is not passed on.
#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxFd = 256;
tcflag_t asked[kMaxFd];
bool kept[kMaxFd];
constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CSTOPB;

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// An 8E1 receiver takes a byte sent at 8N1 only when the stop bit (1) is
// the even parity bit it expects: when the byte has an odd number of ones.
bool received_whole(unsigned char b, tcflag_t sender) {
  if ((sender & PARENB) && !(sender & PARODD) && !(sender & CSTOPB)) return true;  // 8E1: the receiver's own
  return __builtin_popcount(b) % 2 == 1;
}

}  // namespace

extern "C" {

int tcsetattr(int fd, int act, const termios *t) {
  const int r = real<int (*)(int, int, const termios *)>("tcsetattr")(fd, act, t);
  if (r == 0 && fd >= 0 && fd < kMaxFd) {
    asked[fd] = t->c_cflag & kFraming;
    kept[fd] = true;
  }
  return r;
}

int tcgetattr(int fd, termios *t) {
  const int r = real<int (*)(int, termios *)>("tcgetattr")(fd, t);
  if (r == 0 && fd >= 0 && fd < kMaxFd && kept[fd]) t->c_cflag = (t->c_cflag & ~kFraming) | asked[fd];
  return r;
}

ssize_t write(int fd, const void *buf, std::size_t n) {
  const auto write_ = real<ssize_t (*)(int, const void *, std::size_t)>("write");
  const char *rx = std::getenv("TAVREL_WIRE_RECEIVER");
  if (!rx || std::strcmp(rx, "8E1") != 0 || fd < 0 || fd >= kMaxFd || !kept[fd]) return write_(fd, buf, n);
  unsigned char out[4096];
  std::size_t k = 0;
  const auto *p = static_cast<const unsigned char *>(buf);
  const std::size_t take = n < sizeof out ? n : sizeof out;
  for (std::size_t i = 0; i < take; ++i)
    if (received_whole(p[i], asked[fd])) out[k++] = p[i];
  if (k > 0 && write_(fd, out, k) < 0) return -1;
  return static_cast<ssize_t>(take);  // all of it went onto the wire, whole or not
}

}  // extern "C"
