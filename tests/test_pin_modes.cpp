// The host port's drivers reach the world only through pins in their
// peripherals' modes: with the board's table everything goes through and
// nothing is recorded; a pin in another mode keeps what that mode gives,
// and the board fault names it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ch.h"
#include "hal.h"
#include "support/world_fixture.h"

namespace {

// Runs a table of pin settings against four small driver exercises and checks that a signal passes
// only when its pin is in the right mode. For each row the test fills the globals row and seen,
// boots the board with exercise as the firmware body and waits for the body to end. exercise sets
// the pin, drives one peripheral and leaves what came back in seen; the UART transmit case is
// judged from the radio's received bytes instead. The recorded board faults are then compared with
// the text the row expects.
class PinModes : public WorldFixture {};

enum class Use { UartTx, UartRx, I2cWrite, CardCmd0 };
struct Row {
  int port, pin;
  unsigned cfg;  // 0xFF: the board's
  Use use;
  const char *fault;
};

// What came through, for the row's check.
struct Seen {
  bool through = false;
  int r1 = -1;
};
// exercise takes no arguments and returns nothing, so these two globals carry its input and
// output. Both must be set before power_on_with.
Seen seen;
Row row;

void exercise() {
  // The pin must be changed before the driver starts, so that the whole exchange runs in the
  // tested mode.
  if (row.cfg != 0xFF) hostport::set_pin_config(row.port, row.pin, row.cfg);
  switch (row.use) {
    case Use::UartTx: {
      static const SerialConfig cfg = {57600, 0, 0x4000, 0};
      sdStart(&SD2, &cfg);
      sdPut(&SD2, 0x55);
      // sdPut only queues the byte. One character at 57600 bit/s takes about 0.17 ms, so 5 ms is
      // ample for it to leave.
      chThdSleep(5);
      break;
    }
    case Use::UartRx: {
      static const SerialConfig cfg = {57600, 0, 0x4000, 0};
      sdStart(&SD2, &cfg);
      hostport::post(hostport::now(), [] { hostport::uart_rx(2, 0x42); });
      chThdSleep(5);
      seen.through = SD2.iqueue.count == 1;
      break;
    }
    case Use::I2cWrite: {
      static const I2CConfig cfg = {OPMODE_I2C, 400000, FAST_DUTY_CYCLE_2};
      i2cStart(&I2CD1, &cfg);
      const uint8_t bytes[2] = {0x00, 0x01};
      seen.through = i2cMasterTransmitTimeout(&I2CD1, 0x3B, bytes, 2, nullptr, 0, TIME_INFINITE) == RDY_OK;
      break;
    }
    case Use::CardCmd0: {
      static const SPIConfig cfg = {NULL, GPIOB, 12, SPI_CR1_BR_2 | SPI_CR1_BR_1};
      spiStart(&SPID2, &cfg);
      // An SD card needs at least 74 clocks while deselected before its first command; ten bytes
      // give 80.
      spiIgnore(&SPID2, 10);
      spiSelect(&SPID2);
      const uint8_t cmd0[6] = {0x40, 0, 0, 0, 0, 0x95};
      spiSend(&SPID2, 6, cmd0);
      uint8_t r1 = 0xFF;
      // 0xFF is the idle line, so reading goes on until another value arrives or eight bytes have
      // passed.
      for (int i = 0; i < 8 && r1 == 0xFF; ++i) spiReceive(&SPID2, 1, &r1);
      seen.r1 = r1;
      spiUnselect(&SPID2);
      break;
    }
  }
}

}  // namespace

TEST_F(PinModes, SignalsReachTheWorldOnlyThroughPinsInTheirModes) {
  const Row rows[] = {
      {0, 2, 0xFF, Use::UartTx, nullptr},
      {0, 2, 0x3, Use::UartTx, "USART2 TX on PA2: the pin is a general-purpose push-pull output, not an alternate-function push-pull output"},
      {0, 3, 0xFF, Use::UartRx, nullptr},
      {0, 3, 0x0, Use::UartRx, "USART2 RX on PA3: the pin is an analogue input"},
      {1, 6, 0xFF, Use::I2cWrite, nullptr},
      {1, 6, 0x5, Use::I2cWrite, "I2C1 SCL on PB6: the pin is a general-purpose open-drain output"},
      {1, 7, 0x9, Use::I2cWrite, "I2C1 SDA on PB7: the pin is an alternate-function push-pull output"},
      {1, 13, 0xFF, Use::CardCmd0, nullptr},
      {1, 13, 0x4, Use::CardCmd0, "SPI2 SCK on PB13: the pin is a floating input"},
      {1, 15, 0x3, Use::CardCmd0, "SPI2 MOSI on PB15: the pin is a general-purpose push-pull output"},
      {1, 14, 0x3, Use::CardCmd0, "SPI2 MISO on PB14: the pin is a general-purpose push-pull output"},
      {1, 12, 0x4, Use::CardCmd0, "the card's chip select on PB12: the pin is a floating input"},
  };
  for (const Row &r : rows) {
    row = r;
    seen = Seen{};
    // Port 1, pin 13, cfg 0x4 is labelled "B13 cfg 4".
    const std::string what = std::string(1, static_cast<char>('A' + r.port)) + std::to_string(r.pin) + " cfg " +
                             std::to_string(r.cfg);
    power_on_with(exercise);
    ASSERT_TRUE(run_body()) << what;
    switch (r.use) {
      case Use::UartTx: EXPECT_EQ(world->radio.sent().size(), r.fault ? 0u : 1u) << what; break;
      case Use::UartRx:
      case Use::I2cWrite: EXPECT_EQ(seen.through, !r.fault) << what; break;
      case Use::CardCmd0:
        EXPECT_EQ(seen.r1 == 0x01, !r.fault) << what << ": R1 " << seen.r1;
        if (r.pin == 14 && r.fault) {
          EXPECT_EQ(seen.r1, 0xFF) << what << ": the MCU reads its own latch";
        }
        break;
    }
    const auto &faults = hostport::board_faults();
    if (r.fault) {
      bool found = false;
      for (const std::string &f : faults) found = found || f.find(r.fault) != std::string::npos;
      EXPECT_TRUE(found) << what << ": " << (faults.empty() ? "no fault" : faults.front());
    } else {
      // The message is built only when the check fails, so front() is not called on an empty list.
      EXPECT_TRUE(faults.empty()) << what << ": " << faults.front();
    }
  }
}
