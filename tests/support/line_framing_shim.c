/* Test helper, preloaded into a host tool (stm32flash) that talks to
 * tavrel-sim through pseudo-terminals.
 *
 * Linux gives every pseudo-terminal 8N1 whatever a program asks, and a tool
 * that checks its settings took (stm32flash asks for 8E1) refuses the line.
 * This keeps the framing the tool asked for and shows it back to it. With
 * TAVREL_WIRE_RECEIVER=8E1 it also plays the wire into such a receiver: a
 * byte the tool sends at another framing reaches an 8E1 receiver with a
 * parity error (the tool's stop bit taken for the parity bit), which the
 * receiver does not take, so it is not passed on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#define MAX_FD 256
static tcflag_t asked[MAX_FD];
static int kept[MAX_FD];

static const tcflag_t kFraming = CSIZE | PARENB | PARODD | CSTOPB;

int tcsetattr(int fd, int act, const struct termios *t) {
  int (*real)(int, int, const struct termios *) =
      (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
  int r = real(fd, act, t);
  if (r == 0 && fd >= 0 && fd < MAX_FD) {
    asked[fd] = t->c_cflag & kFraming;
    kept[fd] = 1;
  }
  return r;
}

int tcgetattr(int fd, struct termios *t) {
  int (*real)(int, struct termios *) = (int (*)(int, struct termios *))dlsym(RTLD_NEXT, "tcgetattr");
  int r = real(fd, t);
  if (r == 0 && fd >= 0 && fd < MAX_FD && kept[fd]) t->c_cflag = (t->c_cflag & ~kFraming) | asked[fd];
  return r;
}

/* An 8E1 receiver takes a byte sent at 8N1 only when the stop bit (1) is
 * the even parity bit it expects: when the byte has an odd number of ones. */
static int received_whole(unsigned char b, tcflag_t sender) {
  if ((sender & PARENB) && !(sender & PARODD) && !(sender & CSTOPB)) return 1; /* 8E1: the receiver's own */
  return __builtin_popcount(b) % 2 == 1;
}

ssize_t write(int fd, const void *buf, size_t n) {
  ssize_t (*real)(int, const void *, size_t) = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  const char *rx = getenv("TAVREL_WIRE_RECEIVER");
  if (!rx || strcmp(rx, "8E1") != 0 || fd < 0 || fd >= MAX_FD || !kept[fd]) return real(fd, buf, n);
  unsigned char out[4096];
  size_t k = 0;
  const unsigned char *p = (const unsigned char *)buf;
  size_t take = n < sizeof out ? n : sizeof out;
  for (size_t i = 0; i < take; ++i)
    if (received_whole(p[i], asked[fd])) out[k++] = p[i];
  if (k > 0 && real(fd, out, k) < 0) return -1;
  return (ssize_t)take; /* the rest went onto the wire, whole or not */
}
