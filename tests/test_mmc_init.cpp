// Connecting the card from the firmware: what the LCD shows, when the
// connection is refused, and a repeated call on the running driver.
#include <cstring>

#include "lcd.h"
#include "test_card_fixture.h"

using namespace cardtest;

namespace {

char error_msg[64];

class MmcInit : public CardWorld {
 protected:
  void SetUp() override {
    std::memset(error_msg, 0, sizeof error_msg);
    load("fat16.img");
  }
  // mmc_init's result, and how long it took.
  struct Call {
    uint8_t result = 0xFF;
    Time took = 0;
  };
  static Call call() {
    Call c;
    Time t0 = hostport::now();
    c.result = mmc_init(error_msg);
    c.took = hostport::now() - t0;
    return c;
  }
  bool shown(int line, const std::string &text) const {
    for (const auto &s : world.lcd_log())
      if ((line == 0 ? s.l0 : s.l1).starts_with(text)) return true;
    return false;
  }
};

TEST_F(MmcInit, CardInTheSlotIsConnected) {
  Call c;
  ASSERT_TRUE(run([&] {
    lcd_init();
    c = call();
  }));
  EXPECT_EQ(c.result, 1);
  EXPECT_TRUE(shown(0, "SDCard detected"));
  EXPECT_FALSE(shown(1, "SDCard protected"));
  EXPECT_EQ(world.lcd_text(0), "SDCard connected");
  EXPECT_EQ(world.lcd_text(1), "");
  EXPECT_EQ(MMCD1.state, MMC_READY);
}

TEST_F(MmcInit, NoCardFailsAfterTheDebounceWait) {
  world.card.remove();
  Call c;
  ASSERT_TRUE(run([&] {
    lcd_init();
    c = call();
  }));
  EXPECT_EQ(c.result, 0);
  EXPECT_STREQ(error_msg, "SD Card needed...");
  EXPECT_FALSE(shown(0, "SDCard detected"));
  EXPECT_GE(c.took, 100 * kMs);
  EXPECT_LT(c.took, 105 * kMs);
}

TEST_F(MmcInit, ProtectedCardIsShownAndConnected) {
  world.card.set_protected(true);
  Call c;
  ASSERT_TRUE(run([&] {
    lcd_init();
    c = call();
  }));
  EXPECT_EQ(c.result, 1);
  EXPECT_TRUE(shown(1, "SDCard protected"));
  EXPECT_EQ(world.lcd_text(0), "SDCard connected");
}

TEST_F(MmcInit, CardInsertedDuringTheWaitIsRefused) {
  world.card.remove();
  Call c;
  ASSERT_TRUE(run([&] {
    lcd_init();
    hostport::post(hostport::now() + 50 * kMs, [&] { world.card.insert(); });
    c = call();
  }));
  EXPECT_EQ(c.result, 0);
  EXPECT_STREQ(error_msg, "SD Card needed...");
}

// The menu calls again after a failure: the running driver is reused, its
// poll keeps its 10 ms period (a second poll timer would halt the kernel or
// accept a card early), and the card put in meanwhile is connected.
TEST_F(MmcInit, RepeatedCallReusesTheRunningDriver) {
  world.card.remove();
  Call first, second;
  mmcstate_t at_accept = MMC_UNINIT;
  Time accepted_after = 0;
  std::uint32_t polls_before = 0, polls_after = 0;
  ASSERT_TRUE(run([&] {
    lcd_init();
    first = call();
    world.card.insert();  // seen first by the next poll
    chThdSleep(50);       // card in for 50 ms: the call's own wait covers the rest
    polls_before = MMCD1.vt.vt_gen;
    second = call();
    polls_after = MMCD1.vt.vt_gen;
    world.card.remove();
    chThdSleep(20);
    world.card.insert();
    Time in = hostport::now();
    // The poll grid is where the first call started it; the tenth poll
    // that sees the card accepts it.
    while (MMCD1.state == MMC_WAIT && hostport::now() - in < 300 * kMs) chThdSleep(1);
    at_accept = MMCD1.state;
    accepted_after = hostport::now() - in;
  }));
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(second.result, 1);
  // The poll timer went on arming itself through the call, 10 ms apart: it
  // was neither set up again nor doubled.
  EXPECT_NEAR(double(polls_after - polls_before), double(second.took) / (10 * kMs), 1.0);
  EXPECT_EQ(at_accept, MMC_INSERTED);
  EXPECT_GT(accepted_after, 90 * kMs);
  EXPECT_LE(accepted_after, 100 * kMs);
}

TEST_F(MmcInit, PulledCardStaysUnusableUntilConnectedAgain) {
  FRESULT before = FR_INT_ERR, pulled = FR_OK, back = FR_OK, reopened = FR_OK, reconnected = FR_INT_ERR;
  uint8_t again = 0;
  std::vector<Listed> list;
  ASSERT_TRUE(run([&] {
    lcd_init();
    ASSERT_EQ(call().result, 1);
    static DIR dir;
    static FILINFO fno;
    before = f_opendir(&dir, "0:");
    world.card.remove();
    chThdSleep(MMC_POLLING_INTERVAL);
    pulled = f_readdir(&dir, &fno);
    world.card.insert();
    chThdSleep(200);  // accepted by the poll, not connected
    back = f_readdir(&dir, &fno);
    reopened = f_opendir(&dir, "0:");
    again = call().result;
    list = list_dir("0:", reconnected);
  }));
  EXPECT_EQ(before, FR_OK);
  EXPECT_NE(pulled, FR_OK);
  EXPECT_NE(back, FR_OK);
  EXPECT_NE(reopened, FR_OK);
  EXPECT_EQ(again, 1);
  EXPECT_EQ(reconnected, FR_OK);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].name, "MAIN.BIN");
}

}  // namespace
