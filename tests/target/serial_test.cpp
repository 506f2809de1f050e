// Serial drivers on USART1 and USART2 with their interrupts (QEMU image).
// Its partner, run-serial-test, captures both USARTs and feeds USART2.
#include <stdint.h>

#include "ch.h"
#include "chprintf.h"
#include "hal.h"
#include "target_check.h"

TCHECK_HALT_FAILS

namespace {

const SerialConfig radio_cfg = {57600, 0, 0, 0};

void say(const char *s) {
  while (*s) sdPut(&SD2, static_cast<uint8_t>(*s++));
}

// Longer than the 16-byte queue: the writer waits for room, nothing is lost.
void console_output() {
  chprintf(reinterpret_cast<BaseSequentialStream *>(&SD1), "console %d %X\r\n", 115200, 0xBEEFu);
  for (int i = 0; i < 3; ++i)
    chprintf(reinterpret_cast<BaseSequentialStream *>(&SD1), "0123456789abcdefghijklmnopqrstuvwxyz-%d\r\n", i);
  EXPECT_EQ(SD1.speed, 115200);
}

void input_read_back() {
  say("send 4\n");
  uint8_t got[4];
  for (uint8_t &b : got) b = static_cast<uint8_t>(sdGetTimeout(&SD2, 5000));
  EXPECT_EQ(got[0], 'p');
  EXPECT_EQ(got[1], 'i');
  EXPECT_EQ(got[2], 'n');
  EXPECT_EQ(got[3], 0xFF);  // any byte value, not a time-out
  EXPECT_EQ(SD2.lost, 0);
}

void get_times_out_in_ticks() {
  systime_t t0 = chTimeNow();
  EXPECT_EQ(sdGetTimeout(&SD2, 50), Q_TIMEOUT);
  EXPECT_EQ(chTimeNow() - t0, 50);
  EXPECT_EQ(sdGetTimeout(&SD2, TIME_IMMEDIATE), Q_TIMEOUT);
}

// 40 bytes arrive while nobody reads: the first 16 are kept, the rest lost.
void input_queue_full() {
  say("send 40\n");
  for (int i = 0; i < 5000 && SD2.lost < 24; ++i) chThdSleep(1);
  EXPECT_EQ(SD2.lost, 24);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sdGetTimeout(&SD2, 10), 'A' + i);
  EXPECT_EQ(sdGetTimeout(&SD2, 10), Q_TIMEOUT);
}

const tcheck::Case cases[] = {
    {"console output through the queue", console_output},
    {"radio input read back", input_read_back},
    {"get times out in ticks", get_times_out_in_ticks},
    {"input queue full", input_queue_full},
};

}  // namespace

int main(void) {
  halInit();
  chSysInit();
  sdStart(&SD1, NULL);
  sdStart(&SD2, &radio_cfg);
  tcheck::write("serial test\n");
  say("ready\n");
  tcheck::run_all(cases, sizeof cases / sizeof cases[0]);
}
