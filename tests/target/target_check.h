// Checks for the target's QEMU images: results on the semihosting console,
// the verdict as QEMU's exit status.
#pragma once

#include <stdint.h>

#include "ch.h"

namespace tcheck {

inline int semihost(int op, const void *arg) {
  register int r0 __asm("r0") = op;
  register const void *r1 __asm("r1") = arg;
  __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
  return r0;
}

inline void write(const char *s) { semihost(0x04, s); }  // SYS_WRITE0

inline void write_num(int32_t v) {
  char buf[12];
  int i = 11;
  buf[i] = 0;
  bool neg = v < 0;
  uint32_t u = neg ? 0u - (uint32_t)v : (uint32_t)v;
  do {
    buf[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (neg) buf[--i] = '-';
  write(buf + i);
}

[[noreturn]] inline void exit(bool pass) {
  semihost(0x18, reinterpret_cast<const void *>(pass ? 0x20026 : 0x20023));  // SYS_EXIT
  for (;;) {
  }
}

inline int passed, failed;
inline bool case_failed;
inline const char *current_case = "";

inline void expect_eq(int32_t got, int32_t want, const char *what, int line) {
  if (got == want) return;
  case_failed = true;
  write("  FAIL ");
  write(current_case);
  write(": ");
  write(what);
  write(" is ");
  write_num(got);
  write(", expected ");
  write_num(want);
  write(" (line ");
  write_num(line);
  write(")\n");
}

struct Case {
  const char *name;
  void (*run)();
};

// Runs the cases in order and exits QEMU with the verdict.
[[noreturn]] inline void run_all(const Case *cases, int n) {
  for (int i = 0; i < n; ++i) {
    current_case = cases[i].name;
    case_failed = false;
    cases[i].run();
    if (case_failed) {
      ++failed;
    } else {
      ++passed;
      write("  ok ");
      write(cases[i].name);
      write("\n");
    }
  }
  write_num(passed);
  write(" passed, ");
  write_num(failed);
  write(" failed\n");
  exit(failed == 0);
}

}  // namespace tcheck

#define EXPECT_EQ(got, want) tcheck::expect_eq((int32_t)(got), (int32_t)(want), #got, __LINE__)

// A kernel halt ends the run as a failure (define once per image).
#define TCHECK_HALT_FAILS                         \
  extern "C" void port_halted(const char *reason) { \
    tcheck::write("  HALT: ");                    \
    tcheck::write(reason);                        \
    tcheck::write("\n");                          \
    tcheck::exit(false);                          \
  }
