// I2C1 with the LCD model behind it, SPI2 with the card model behind it.
#include <gtest/gtest.h>

#include "board.h"
#include "hal.h"
#include "lcd_model.h"
#include "peripherals.h"
#include "sd_card_model.h"

using regmodel::Chip;

namespace {

const I2CConfig lcd_cfg = {OPMODE_I2C, 400000, FAST_DUTY_CYCLE_2};
const uint8_t lcd_init_sequence[13] = {0x00, 0x34, 0x0F, 0x06, 0x35, 0x07, 0x43, 0xE8, 0xA8, 0x08, 0x34, 0x80, 0x01};

struct I2cFixture : ::testing::Test {
  Chip chip;
  sim::LcdModel lcd;
  void SetUp() override {
    stm32_clock_init();
    I2CD1 = I2CDriver{};
    chMtxInit(&I2CD1.mutex);
    chip.i2c.devices[sim::LcdModel::kAddress] = [this](std::vector<uint8_t> b) { lcd.write(b, 0); };
    i2cStart(&I2CD1, &lcd_cfg);
  }
  msg_t send(uint8_t addr, std::vector<uint8_t> bytes, systime_t tmo = TIME_INFINITE) {
    return i2cMasterTransmitTimeout(&I2CD1, addr, bytes.data(), bytes.size(), nullptr, 0, tmo);
  }
};

}  // namespace

TEST_F(I2cFixture, FastModeAt400kHzFromThe36MHzBus) {
  EXPECT_EQ(chip.i2c.cr2() & 0x3Fu, 36u);
  EXPECT_EQ(chip.i2c.ccr(), 0x8000u | 30u);  // 36 MHz / (3 x 30) = 400 kHz
  EXPECT_EQ(chip.i2c.trise(), 11u);          // 300 ns at 36 MHz, plus one
}

TEST_F(I2cFixture, TransfersReachTheLcdWhole) {
  std::vector<uint8_t> init(lcd_init_sequence, lcd_init_sequence + 13);
  ASSERT_EQ(send(0x3B, init), RDY_OK);
  ASSERT_EQ(send(0x3B, {0x00, 0x80}), RDY_OK);  // line 0, cell 0
  ASSERT_EQ(send(0x3B, {0x40, 'H' + 128, 'i' + 128}), RDY_OK);
  EXPECT_EQ(lcd.line(0).substr(0, 2), "Hi");
  ASSERT_EQ(lcd.transfers().size(), 3u);
  EXPECT_EQ(lcd.transfers()[0], init);
  EXPECT_EQ(chip.i2c.stops, 3);
  EXPECT_FALSE(chip.i2c.protocol_error);
  EXPECT_EQ(i2cGetErrors(&I2CD1), I2CD_NO_ERROR);
}

TEST_F(I2cFixture, UnansweredAddressFailsWithStopAndTheBusStaysUsable) {
  EXPECT_EQ(send(0x3C, {0x00, 0x01}), RDY_RESET);
  EXPECT_EQ(i2cGetErrors(&I2CD1), I2CD_ACK_FAILURE);
  EXPECT_EQ(chip.i2c.stops, 1);
  EXPECT_EQ(send(0x3B, {0x00, 0x01}), RDY_OK);
  EXPECT_EQ(lcd.transfers().size(), 1u);
}

// A bus another party holds: no limit given, still over in 100 ms.
TEST_F(I2cFixture, HeldBusTimesOutInsteadOfHanging) {
  chip.i2c.bus_stuck = true;
  systime_t t0 = chTimeNow();
  EXPECT_EQ(send(0x3B, {0x00, 0x01}), RDY_TIMEOUT);
  EXPECT_EQ(i2cGetErrors(&I2CD1), I2CD_TIMEOUT);
  EXPECT_GE(chTimeNow() - t0, 100u);
  EXPECT_LE(chTimeNow() - t0, 101u);
  chip.i2c.bus_stuck = false;
  EXPECT_EQ(send(0x3B, {0x00, 0x01}), RDY_OK);
}

namespace {

const SPIConfig slow_cfg = {NULL, GPIOB, 12, SPI_CR1_BR_2 | SPI_CR1_BR_1};
const SPIConfig fast_cfg = {NULL, GPIOB, 12, SPI_CR1_BR_0};

}  // namespace

// CMD0 to the card model at the slow rate, then a byte at the fast one.
TEST(Stm32Spi, CardAnswersCommandsAtBothRatesWithoutOverrun) {
  Chip chip;
  sim::SdCardModel card;
  card.load_bytes(std::vector<uint8_t>(64 * 1024, 0), "blank");
  card.insert();
  stm32_clock_init();
  chip.gpio[1].on_output = [&](int pin, bool level) {
    if (pin == 12) card.chip_select(level);
  };
  chip.spi.device = [&](uint8_t b) { return card.spi(b); };
  pal_init(&pal_default_config);
  SPID2 = SPIDriver{};
  spiStart(&SPID2, &slow_cfg);
  spiIgnore(&SPID2, 10);
  spiSelect(&SPID2);
  const uint8_t cmd0[6] = {0x40, 0, 0, 0, 0, 0x95};
  spiSend(&SPID2, 6, cmd0);
  uint8_t r1 = 0xFF;
  for (int i = 0; i < 8 && r1 == 0xFF; ++i) spiReceive(&SPID2, 1, &r1);
  EXPECT_EQ(r1, 0x01);  // idle
  ASSERT_FALSE(card.commands().empty());
  EXPECT_EQ(card.commands().back().index, 0);
  spiUnselect(&SPID2);
  spiStart(&SPID2, &fast_cfg);
  uint8_t rx[3] = {0, 0, 0};
  spiExchange(&SPID2, 3, nullptr, rx);
  EXPECT_EQ(rx[0], 0xFF);
  spiStop(&SPID2);

  auto &rates = chip.spi.byte_rates;
  ASSERT_GE(rates.size(), 20u);
  EXPECT_EQ(rates.front(), 281'250u);  // 36 MHz / 128
  EXPECT_EQ(rates.back(), 9'000'000u);  // 36 MHz / 4
  EXPECT_FALSE(chip.spi.overrun);
  EXPECT_FALSE(chip.spi.rate_changed_while_enabled);
}
