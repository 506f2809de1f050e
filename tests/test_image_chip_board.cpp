// What the register models do when the board or the part misbehaves: a
// device holding an I2C line, this family's BUSY latch, a PLL that never
// locks, the reset flags of a cause, a calibration started too soon.
#include <gtest/gtest.h>

#include <vector>

#include "periph_i2c.h"
#include "periph_rcc.h"
#include "test_image_chip_fake.h"

using namespace chiptest;
using namespace chiptest::reg;
using hostport::kMs;
using hostport::kUs;

namespace {
constexpr std::uint32_t SR2_BUSY = 2u, SB = 1u, SWRST = 1u << 15, START = 1u << 8;

// An I2C1 of its own, clocked and set up for 400 kHz at 36 MHz.
struct LoneI2c {
  FakeEngine e;
  FakeBoard board;
  sim::image::Rcc rcc{e, true};
  sim::image::I2c i2c{e, rcc, board};
  LoneI2c() {
    e.set_core_clock(rcc);
    rcc.write32(0x1C, 1u << 21);
    i2c.write32(0x1C, (1u << 15) | 3);  // 8 MHz bus: CCR 3 is 889 kHz, the timing is not under test
    i2c.write32(0x00, 1);
  }
  bool busy() { return i2c.read32(0x18) & SR2_BUSY; }
};
}  // namespace

// A device holding SDA or SCL low: BUSY, and a START waits for the bus.
TEST(ImageChipI2cBus, LineHeldLowIsBusyAndTheStartWaitsForIt) {
  for (int pin : {6, 7}) {
    LoneI2c f;
    EXPECT_FALSE(f.busy());
    f.board.driven[{1, pin}] = false;
    EXPECT_TRUE(f.busy()) << "pin " << pin;
    f.i2c.write32(0x00, 1 | START);
    f.e.run_for(1 * kMs);
    EXPECT_FALSE(f.i2c.read32(0x14) & SB) << "START on a bus held by another, pin " << pin;
    f.board.driven.erase({1, pin});
    f.e.run_for(20 * kUs);
    EXPECT_TRUE(f.i2c.read32(0x14) & SB) << "START never followed the release, pin " << pin;
  }
}

// The erratum's latch: a reset clears it only after SCL and SDA have each
// been driven low and high as GPIO since the latch or the last reset.
TEST(ImageChipI2cBus, LatchedBusyClearedOnlyByAResetAfterBothLinesDriven) {
  constexpr int RESET = -1;
  struct Drive {
    int pin;  // 6 SCL, 7 SDA, or RESET
    bool level;
  };
  struct Case {
    const char *what;
    std::vector<Drive> before_reset;
    bool freed;
  } cases[] = {
      {"nothing driven", {}, false},
      {"SCL only", {{6, false}, {6, true}}, false},
      {"SDA never high", {{6, false}, {6, true}, {7, false}}, false},
      {"both lines low and high", {{6, false}, {6, true}, {7, false}, {7, true}}, true},
      {"a reset in between", {{6, false}, {6, true}, {RESET, false}, {7, false}, {7, true}}, false},
  };
  for (const Case &c : cases) {
    LoneI2c f;
    f.i2c.latch_busy();
    EXPECT_TRUE(f.busy());
    auto reset = [&] {
      f.i2c.write32(0x00, SWRST);
      f.i2c.write32(0x00, 0);
    };
    for (const Drive &d : c.before_reset) {
      if (d.pin == RESET)
        reset();
      else
        f.i2c.line_driven(d.pin, d.level);
    }
    reset();
    EXPECT_EQ(!f.busy(), c.freed) << c.what;
  }
}

TEST(ImageChipClock, PllThatNeverLocksAndTheResetFlagsOfACause) {
  FakeEngine e;
  sim::image::Rcc rcc{e, true};
  e.set_core_clock(rcc);
  rcc.pll_never_locks();
  rcc.write32(0x00, (1u << 16) | (1u << 24) | 1u);  // HSEON, PLLON
  e.run_for(10 * kMs);
  EXPECT_TRUE(rcc.read32(0x00) & (1u << 17));         // HSERDY
  EXPECT_FALSE(rcc.read32(0x00) & (1u << 25));        // no PLLRDY
  constexpr std::uint32_t PIN = 1u << 26, POR = 1u << 27, SFT = 1u << 28, IWDG = 1u << 29, FLAGS = 0xFCu << 24;
  EXPECT_EQ(rcc.read32(0x24) & FLAGS, PIN | POR);
  rcc.write32(0x24, 1u << 24);  // RMVF
  EXPECT_EQ(rcc.read32(0x24) & FLAGS, 0u);
  rcc.reset_by(IWDG | PIN);
  EXPECT_EQ(rcc.read32(0x24) & FLAGS, IWDG | PIN);
  rcc.reset();  // a system reset adds its flag to those not yet removed
  EXPECT_EQ(rcc.read32(0x24) & FLAGS, IWDG | PIN | SFT);
}

TEST(ImageChipAdc, CalibrationWithinTwoAdcClocksOfAdonIsAFault) {
  struct Case {
    Time gap;
    bool fault;
  } cases[] = {{0, true}, {200, true}, {250, false}, {2 * kUs, false}};  // 2 clocks at 9 MHz: 222 ns
  for (const Case &c : cases) {
    ChipFixture f;
    f.e.set(RCC_APB2ENR, 1u << 9);
    f.e.wr(ADC1 + 8, 1);  // ADON
    f.e.run_for(c.gap);
    f.e.wr(ADC1 + 8, 1 | 4);  // CAL
    EXPECT_EQ(f.e.has_fault("calibration started within two ADC clocks"), c.fault) << c.gap << " ns";
  }
}
