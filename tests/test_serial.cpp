// The serial drivers and the formatted writer: conversions, queue limits and
// bit-rate timing in virtual time.
#include <gtest/gtest.h>

#include <string>

#include "ch.h"
#include "chprintf.h"
#include "hal.h"
#include "support/world_fixture.h"

namespace {

class Serial : public WorldFixture {};

TEST_F(Serial, FormatsTheConversionsTheFirmwareUses) {
  power_on_with([] {
    sdStart(&SD1, nullptr);
    chprintf(&SD1, "[%d][%d][%u][%x][%X][%c][%08X][%3d][%s][%%]\r\n", 42, -7, 4000000000u, 0xabcu, 0x2fu, 'Z',
             0x0201FF13u, 5, "ok");
    chThdSleep(10);
  });
  ASSERT_TRUE(run_body());
  // Hexadecimal digits are upper case; a leading 0 in a width pads with spaces.
  EXPECT_EQ(world->console.text(), "[42][-7][4000000000][ABC][2F][Z][ 201FF13][  5][ok][%]\r\n");
}

// Bytes leave at 10 bit times each; a writer waits while the 16-byte queue
// (plus the byte on the line) is full; every byte value goes out, 0x00 too.
TEST_F(Serial, OutputIsPacedByTheBitRate) {
  static Time queued_all = 0;
  power_on_with([] {
    static const SerialConfig cfg = {57600, 0, 0x4000, 0};
    sdStart(&SD2, &cfg);
    for (int i = 0; i < 40; ++i) chprintf(&SD2, "%c", i == 0 ? 0x00 : 0x55);
    queued_all = hostport::now();
    chThdSleep(100);
  });
  ASSERT_TRUE(run_body());
  const Time byte = hostport::uart_byte_time(57600);
  // The last 16 bytes still wait in the queue, one more is on the line.
  EXPECT_EQ(queued_all, (40 - 17) * byte);
  auto sent = world->radio.sent();
  ASSERT_EQ(sent.size(), 40u);
  EXPECT_EQ(sent[0], 0x00);
  EXPECT_EQ(world->radio.trace().back().t, 40 * byte);
}

// A full input queue loses what arrives next; a read with a time-out ends on
// its tick.
TEST_F(Serial, InputQueueKeepsSixteenBytesAndReadsTimeOut) {
  static int got = 0;
  static msg_t last = 0;
  static Time timed_out = 0;
  power_on_with([] {
    static const SerialConfig cfg = {57600, 0, 0x4000, 0};
    sdStart(&SD2, &cfg);
    chThdSleep(5);
    for (int i = 0; i < 20; ++i) hostport::post(hostport::now(), [i] { hostport::uart_rx(2, static_cast<std::uint8_t>(i)); });
    chThdSleep(5);
    got = 0;
    while ((last = sdGetTimeout(&SD2, 50)) >= 0) ++got;
    timed_out = hostport::now();
  });
  ASSERT_TRUE(run_body());
  EXPECT_EQ(got, 16);
  EXPECT_EQ(last, Q_TIMEOUT);
  EXPECT_EQ(SD2.lost, 4u);
  EXPECT_EQ(timed_out, 60 * kMs);
}

}  // namespace
