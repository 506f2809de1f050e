// I2C1 with the LCD model behind it, SPI2 with the card model behind it.
#include <gtest/gtest.h>

#include "board.h"
#include "hal.h"
#include "lcd_model.h"
#include "model.h"
#include "sd_card_model.h"

using regmodel::Bus;
using regmodel::Chip;

namespace {

const I2CConfig lcd_cfg = {OPMODE_I2C, 400000, FAST_DUTY_CYCLE_2};
constexpr std::uint32_t kI2c1 = 0x40005400u;
const uint8_t lcd_init_sequence[13] = {0x00, 0x34, 0x0F, 0x06, 0x35, 0x07, 0x43, 0xE8, 0xA8, 0x08, 0x34, 0x80, 0x01};

struct I2cFixture : ::testing::Test {
  Chip chip;
  sim::LcdModel lcd;
  void SetUp() override {
    stm32_clock_init();
    pal_init(&pal_default_config);
    I2CD1 = I2CDriver{};
    chMtxInit(&I2CD1.mutex);
    chip.board.i2c_devices[sim::LcdModel::kAddress] = [this](std::vector<uint8_t> b) { lcd.write(b, 0); };
    i2cStart(&I2CD1, &lcd_cfg);
  }
  msg_t send(uint8_t addr, std::vector<uint8_t> bytes, systime_t tmo = TIME_INFINITE) {
    return i2cMasterTransmitTimeout(&I2CD1, addr, bytes.data(), bytes.size(), nullptr, 0, tmo);
  }
};

}  // namespace

TEST_F(I2cFixture, FastModeAt400kHzFromThe36MHzBus) {
  EXPECT_EQ(chip.peek(kI2c1 + 0x04) & 0x3Fu, 36u);
  EXPECT_EQ(chip.peek(kI2c1 + 0x1C), 0x8000u | 30u);  // 36 MHz / (3 x 30) = 400 kHz
  EXPECT_EQ(chip.peek(kI2c1 + 0x20), 11u);            // 300 ns at 36 MHz, plus one
  EXPECT_EQ(chip.i2c.bit_time(), 2500u);
}

TEST_F(I2cFixture, TransfersReachTheLcdWhole) {
  std::vector<uint8_t> init(lcd_init_sequence, lcd_init_sequence + 13);
  ASSERT_EQ(send(0x3B, init), RDY_OK);
  ASSERT_EQ(send(0x3B, {0x00, 0x80}), RDY_OK);  // line 0, cell 0
  ASSERT_EQ(send(0x3B, {0x40, 'H' + 128, 'i' + 128}), RDY_OK);
  EXPECT_EQ(lcd.line(0).substr(0, 2), "Hi");
  ASSERT_EQ(lcd.transfers().size(), 3u);
  EXPECT_EQ(lcd.transfers()[0], init);
  EXPECT_TRUE(chip.faults().empty()) << chip.faults().front();
  EXPECT_EQ(i2cGetErrors(&I2CD1), I2CD_NO_ERROR);
}

TEST_F(I2cFixture, UnansweredAddressFailsWithStopAndTheBusStaysUsable) {
  EXPECT_EQ(send(0x3C, {0x00, 0x01}), RDY_RESET);
  EXPECT_EQ(i2cGetErrors(&I2CD1), I2CD_ACK_FAILURE);
  chip.run_for(hostport::kMs);
  EXPECT_EQ(chip.peek(kI2c1 + 0x18) & 3u, 0u) << "no STOP: still master of a busy bus";
  EXPECT_EQ(send(0x3B, {0x00, 0x01}), RDY_OK);
  EXPECT_EQ(lcd.transfers().size(), 1u);
}

// A slave that lost a transfer half-way holds SDA until clocked out, or the
// erratum's BUSY that a software reset alone does not clear: one recovery
// (the pins as GPIO, clocks until SDA is free, a STOP, the reset), then the
// transfer goes through.
TEST_F(I2cFixture, StuckBusIsRecoveredAndTheTransferSucceeds) {
  struct Row {
    int sda_clocks;
    bool busy_latched;
    int want_pulses;
  } rows[] = {{1, false, 1}, {3, false, 3}, {9, false, 9}, {0, true, 0}};
  for (auto r : rows) {
    SetUp();
    lcd = sim::LcdModel{};
    auto &wires = chip.board.wires;
    wires.sda_held_for_clocks = r.sda_clocks;
    if (r.busy_latched) chip.i2c.latch_busy();
    int pulses0 = wires.scl_pulses, stops0 = wires.stops;
    EXPECT_EQ(send(0x3B, {0x00, 0x01}), RDY_OK) << r.sda_clocks << " clocks, latched " << r.busy_latched;
    // The clocks the slave needed, and the one of the STOP.
    EXPECT_EQ(wires.scl_pulses - pulses0, r.want_pulses + 1) << "clocks beyond the slave's release";
    EXPECT_EQ(wires.stops - stops0, 1);
    EXPECT_EQ(lcd.transfers().size(), 1u);
    EXPECT_EQ(chip.peek(0x40010C00u), pal_default_config.PBData.crl) << "pins not given back to I2C";
    EXPECT_EQ(send(0x3B, {0x00, 0x02}), RDY_OK);
  }
}

// A line shorted low: the first transfer costs one recovery and fails;
// the next ones fail at once, not after a time-out each; a second later a
// new recovery is tried, and once the short is gone the bus works again.
TEST_F(I2cFixture, BusThatStaysStuckCostsOneRecoveryNotATimeOutPerTransfer) {
  chip.board.wires.shorted = true;
  systime_t t0 = chTimeNow();
  EXPECT_EQ(send(0x3B, {0x00, 0x01}), RDY_RESET);
  EXPECT_NE(i2cGetErrors(&I2CD1), I2CD_NO_ERROR);
  EXPECT_LE(chTimeNow() - t0, 5u) << "the recovery is a few milliseconds";
  int pulses = chip.board.wires.scl_pulses;
  EXPECT_EQ(pulses, 9 + 1);  // nine clocks and the STOP's
  t0 = chTimeNow();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(send(0x3B, {0x00, 0x01}), RDY_RESET);
  EXPECT_LE(chTimeNow() - t0, 1u) << "50 transfers on a dead bus";
  EXPECT_EQ(chip.board.wires.scl_pulses, pulses) << "recovered again within the second";
  chip.board.wires.shorted = false;
  chip.run_for(hostport::kSec);
  EXPECT_EQ(send(0x3B, {0x00, 0x01}), RDY_OK);
  EXPECT_EQ(lcd.transfers().size(), 1u);
}

// Between transfers the peripheral keeps its clock and its set-up: no
// reset, no reconfiguration of the lines for every LCD operation.
TEST_F(I2cFixture, StopKeepsThePeripheralClockedAndSetUp) {
  i2cStop(&I2CD1);
  EXPECT_TRUE(chip.rcc.enabled(sim::image::BusEnable::Apb1, 21));
  Bus::get().clear_log();
  i2cStart(&I2CD1, &lcd_cfg);
  EXPECT_EQ(send(0x3B, {0x00, 0x01}), RDY_OK);
  for (auto &a : Bus::get().log()) {
    EXPECT_FALSE(a.write && a.addr == 0x40021010u) << "I2C1 reset by RCC";
    EXPECT_FALSE(a.write && a.addr == 0x40005400u && (a.value & I2C_CR1_SWRST)) << "software reset";
  }
}

namespace {

const SPIConfig slow_cfg = {NULL, GPIOB, 12, SPI_CR1_BR_2 | SPI_CR1_BR_1};
const SPIConfig fast_cfg = {NULL, GPIOB, 12, SPI_CR1_BR_0};

}  // namespace

// A blank card on SPI2 with its chip select on PB12, the clocks and pins
// set up as the board has them.
struct CardOnSpi2 {
  Chip chip;
  sim::SdCardModel card;
  CardOnSpi2() {
    card.load_bytes(std::vector<uint8_t>(64 * 1024, 0), "blank");
    card.insert();
    stm32_clock_init();
    chip.board.on_output = [this](int port, int pin, bool level) {
      if (port == 1 && pin == 12) card.chip_select(level);
    };
    chip.board.spi_device = [this](uint8_t b) { return card.spi(b); };
    chip.board.spi_device_mode = [this](int mode) { card.set_spi_mode(mode); };
    pal_init(&pal_default_config);
    SPID2 = SPIDriver{};
  }
};

// CMD0 to the card model at the slow rate, then a byte at the fast one.
TEST(Stm32Spi, CardAnswersCommandsAtBothRatesWithoutOverrun) {
  CardOnSpi2 w;
  Chip &chip = w.chip;
  sim::SdCardModel &card = w.card;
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
  EXPECT_FALSE(chip.peek(0x40003808u) & (1u << 6)) << "overrun";
  spiStop(&SPID2);

  auto &rates = chip.board.spi_rates;
  ASSERT_GE(rates.size(), 20u);
  EXPECT_EQ(rates.front(), 281'250u);  // 36 MHz / 128
  EXPECT_EQ(rates.back(), 9'000'000u);  // 36 MHz / 4
  EXPECT_FALSE(Bus::get().has_fault("baud rate changed while enabled"));
  EXPECT_FALSE(Bus::get().has_fault("mode fault")) << "NSS low in master mode: SPI turned itself off";
  EXPECT_TRUE(chip.faults().empty()) << chip.faults().front();
  EXPECT_TRUE(card.broken_rules().empty()) << sim::card_rule_name(card.broken_rules().front());
}

// The card samples in mode 0: clocked with CPOL or CPHA set it reads every
// bit a bit late, so CMD0 is not a command to it, and it says why.
TEST(Stm32Spi, CardMisreadsEveryClockModeButZero) {
  for (uint32_t mode : {0u, 1u, 2u, 3u}) {
    CardOnSpi2 w;
    sim::SdCardModel &card = w.card;
    const SPIConfig cfg = {NULL, GPIOB, 12, static_cast<uint16_t>(SPI_CR1_BR_2 | SPI_CR1_BR_1 | mode)};
    spiStart(&SPID2, &cfg);
    spiIgnore(&SPID2, 10);
    spiSelect(&SPID2);
    const uint8_t cmd0[6] = {0x40, 0, 0, 0, 0, 0x95};
    spiSend(&SPID2, 6, cmd0);
    uint8_t r1 = 0xFF;
    for (int i = 0; i < 8 && r1 == 0xFF; ++i) spiReceive(&SPID2, 1, &r1);
    EXPECT_EQ(r1 == 0x01, mode == 0) << "mode " << mode;
    const bool noted = !card.broken_rules().empty() && card.broken_rules().front() == sim::CardRule::SpiModeNotZero;
    EXPECT_EQ(noted, mode != 0) << "mode " << mode;
  }
}
