// The register models of the image engine, against a fake engine and board:
// what the board's drivers rely on, and the board faults they must show.
#include <gtest/gtest.h>

#include "periph_rcc.h"
#include "test_image_chip_fake.h"

using namespace chiptest;
using namespace chiptest::reg;
using hostport::kMs;
using hostport::kUs;

// ---- Clock tree ----------------------------------------------------------------

TEST(ImageChipClock, CrystalAndPllGiveTheBoardsClocks) {
  ChipFixture f(true, false);
  EXPECT_EQ(f.hclk(), 8'000'000u);  // HSI out of reset
  EXPECT_EQ(f.e.rd(RCC_CSR) & 0x0C000000u, 0x0C000000u);  // power-on and pin reset flags
  ASSERT_TRUE(f.board_clock());
  EXPECT_EQ(f.hclk(), 72'000'000u);
  EXPECT_EQ(f.e.clock().flash_wait_states(), 2u);
  EXPECT_TRUE(f.e.faults().empty()) << f.e.faults()[0];
  // The crystal and the PLL took their start-up times.
  EXPECT_GE(f.e.now(), sim::image::Rcc::kHseStartup + sim::image::Rcc::kPllLock);
}

TEST(ImageChipClock, NoCrystalNeverReady) {
  ChipFixture f(false, false);
  EXPECT_FALSE(f.board_clock());
  EXPECT_EQ(f.hclk(), 8'000'000u);
  // A switch asked to a PLL that never locks does not happen.
  f.e.wr(RCC_CFGR, 2u);
  f.e.run_for(100 * kMs);
  EXPECT_EQ(f.e.rd(RCC_CFGR) & 0xCu, 0u);
}

TEST(ImageChipClock, TooFewWaitStatesAreAFault) {
  struct Case {
    unsigned latency, mul;  // system clock 8 MHz x mul
    bool fault;
  };
  for (Case c : {Case{2, 9, false}, Case{1, 9, true}, Case{0, 9, true}, Case{0, 3, false}, Case{0, 4, true},
                 Case{1, 6, false}, Case{1, 7, true}}) {
    ChipFixture f(true, false);
    ASSERT_TRUE(f.board_clock(c.latency, c.mul));
    EXPECT_EQ(f.hclk(), 8'000'000u * c.mul);
    EXPECT_EQ(f.e.has_fault("wait state"), c.fault) << c.latency << " at x" << c.mul;
  }
  // Lowering the latency under a running 72 MHz clock is one too.
  ChipFixture f;
  f.e.wr(FLASH_ACR, 0x11);
  EXPECT_TRUE(f.e.has_fault("flash: 1 wait state at 72 MHz, needs 2"));
}

TEST(ImageChipClock, UnclockedPeripheralReadsZeroIgnoresWritesAndIsRecorded) {
  ChipFixture f;
  f.e.wr(USART2 + 8, 625);  // BRR, USART2 not enabled
  EXPECT_EQ(f.e.rd(USART2 + 8), 0u);
  EXPECT_TRUE(f.e.has_fault("USART2 used with its clock off"));
  f.e.set(RCC_APB1ENR, 1u << 17);
  f.e.wr(USART2 + 8, 625);
  EXPECT_EQ(f.e.rd(USART2 + 8), 625u);
  EXPECT_EQ(f.e.faults().size(), 1u);
}

TEST(ImageChipClock, UnmodelledBlockRecordedOncePerAddress) {
  ChipFixture f;
  EXPECT_EQ(f.e.rd(0x40000000), 0u);  // TIM2
  f.e.rd(0x40000000);
  f.e.wr(0x40000004, 1);
  ASSERT_EQ(f.e.faults().size(), 2u);
  EXPECT_EQ(f.e.faults()[0], "unmodelled register: TIM2 at 0x40000000 read");
}

// ---- Reset flags and the independent watchdog ---------------------------------------

constexpr std::uint32_t kRmvf = 1u << 24, kPinRstf = 1u << 26, kPorRstf = 1u << 27, kSftRstf = 1u << 28,
                        kIwdgRstf = 1u << 29, kFlags = 0xFCu << 24;

TEST(ImageChipReset, FlagsOfEachCauseKeptUntilRemoved) {
  ChipFixture f;
  EXPECT_EQ(f.e.rd(RCC_CSR) & kFlags, kPorRstf | kPinRstf);
  f.e.set(RCC_CSR, kRmvf);
  EXPECT_EQ(f.e.rd(RCC_CSR) & kFlags, 0u);
  f.e.system_reset();  // SYSRESETREQ
  EXPECT_EQ(f.e.rd(RCC_CSR) & kFlags, kSftRstf | kPinRstf);
  f.e.system_reset();  // flags pile up until RMVF
  EXPECT_EQ(f.e.rd(RCC_CSR) & kFlags, kSftRstf | kPinRstf);
  f.e.set(RCC_CSR, kRmvf);
  EXPECT_EQ(f.e.rd(RCC_CSR) & kFlags, 0u);
}

// The board's start: LSI / 64, reload 936; fed once, then left alone.
void start_watchdog(ChipFixture &f) {
  f.e.wr(IWDG_KR, 0x5555);
  f.e.wr(IWDG_PR, 4);
  f.e.wr(IWDG_RLR, 936);
  EXPECT_EQ(f.e.rd(IWDG_SR), 3u);  // PVU and RVU while the values cross over
  ASSERT_TRUE(f.e.run_until([&] { return f.e.rd(IWDG_SR) == 0; }, 1 * kMs));
  EXPECT_EQ(f.e.rd(IWDG_PR), 4u);
  EXPECT_EQ(f.e.rd(IWDG_RLR), 936u);
  f.e.wr(IWDG_KR, 0xCCCC);
  f.e.wr(IWDG_KR, 0xAAAA);
}

TEST(ImageChipIwdg, UnfedResetsTheChipAfterItsTimeoutAtTheLsiRate) {
  for (std::uint32_t lsi : {30'000u, 40'000u, 60'000u}) {
    ChipFixture f(true, true, lsi);
    f.e.set(RCC_CSR, kRmvf);
    start_watchdog(f);
    const double timeout_ms = 937.0 * 64 * 1000 / lsi;  // 2.0 s, 1.5 s, 1.0 s
    // Fed in time, it never fires.
    for (int i = 0; i < 5; ++i) {
      f.e.run_for(static_cast<Time>(timeout_ms * 0.99 * kMs));
      f.e.wr(IWDG_KR, 0xAAAA);
    }
    f.e.wr(IWDG_KR, 0x0000);  // no key stops it
    f.e.run_for(static_cast<Time>(timeout_ms * 0.999 * kMs));
    EXPECT_EQ(f.e.resets, 0) << lsi;
    f.e.run_for(static_cast<Time>(timeout_ms * 0.002 * kMs));
    EXPECT_EQ(f.e.resets, 1) << lsi;
    EXPECT_EQ(f.e.rd(RCC_CSR) & kFlags, kIwdgRstf | kPinRstf) << lsi;
    // The reset stopped it, and the next one is a software reset again.
    f.e.run_for(5000 * kMs);
    EXPECT_EQ(f.e.resets, 1) << lsi;
    f.e.system_reset();
    EXPECT_EQ(f.e.rd(RCC_CSR) & kFlags, kSftRstf | kIwdgRstf | kPinRstf) << lsi;
    EXPECT_TRUE(f.e.faults().empty()) << f.e.faults()[0];
  }
}

TEST(ImageChipIwdg, ProtectedAndBusyRegistersRefuseWrites) {
  ChipFixture f;
  f.e.wr(IWDG_PR, 6);  // no key
  f.e.run_for(1 * kMs);
  EXPECT_EQ(f.e.rd(IWDG_PR), 0u);
  EXPECT_TRUE(f.e.has_fault("IWDG: PR written without the 0x5555 key"));
  f.e.wr(IWDG_KR, 0x5555);
  f.e.wr(IWDG_RLR, 10);
  f.e.wr(IWDG_RLR, 20);  // RVU still set
  EXPECT_TRUE(f.e.has_fault("IWDG: RLR written while RVU is set"));
  f.e.run_for(1 * kMs);
  EXPECT_EQ(f.e.rd(IWDG_RLR), 10u);
  f.e.wr(IWDG_KR, 0xAAAA);  // a reload protects them again
  f.e.wr(IWDG_RLR, 30);
  f.e.run_for(1 * kMs);
  EXPECT_EQ(f.e.rd(IWDG_RLR), 10u);
  // A reload key does not start it: only 0xCCCC does.
  f.e.run_for(2000 * kMs);
  EXPECT_EQ(f.e.resets, 0);
  f.e.wr(IWDG_KR, 0xCCCC);  // from 0xFFF at LSI / 4: 409.6 ms
  f.e.run_for(409 * kMs);
  EXPECT_EQ(f.e.resets, 0);
  f.e.run_for(1 * kMs);
  EXPECT_EQ(f.e.resets, 1);
}

// ---- GPIO, AFIO, EXTI --------------------------------------------------------------

TEST(ImageChipGpio, InputModesAndOutputs) {
  ChipFixture f;
  f.e.set(RCC_APB2ENR, 0x7Du);  // AFIO, ports A..E
  // A0 analogue, A1 floating, A2 pull-up, A3 pull-down, A4 push-pull output,
  // A5 floating driven low by a device.
  f.e.wr(GPIOA + ODR, 0x14);
  f.e.wr(GPIOA + CRL, 0x00428840u);
  f.board.driven[{0, 5}] = false;
  f.board.driven[{0, 0}] = true;  // analogue reads 0 whatever drives it
  const std::uint32_t idr = f.e.rd(GPIOA + IDR);
  EXPECT_EQ(idr & 0x3Du, 0x14u);
  // The floating pin reads noise: both levels within a few reads.
  int ones = 0;
  for (int i = 0; i < 64; ++i) ones += (f.e.rd(GPIOA + IDR) >> 1) & 1;
  EXPECT_GT(ones, 8);
  EXPECT_LT(ones, 56);
  // A4 became an output at its latch level; BSRR set wins over reset; BRR.
  ASSERT_FALSE(f.board.outputs.empty());
  EXPECT_EQ(f.board.outputs.back(), std::make_tuple(0, 4, true));
  f.e.wr(GPIOA + BRR, 1u << 4);
  f.e.wr(GPIOA + BSRR, (1u << 4) | (1u << 20));
  f.e.wr(GPIOA + BSRR, 1u << 20);
  ASSERT_EQ(f.board.outputs.size(), 4u);
  EXPECT_EQ(f.board.outputs[1], std::make_tuple(0, 4, false));
  EXPECT_EQ(f.board.outputs[2], std::make_tuple(0, 4, true));
  EXPECT_EQ(f.board.outputs[3], std::make_tuple(0, 4, false));
  // Latch changes of inputs tell nobody.
  f.e.wr(GPIOA + ODR, 0);
  EXPECT_EQ(f.board.outputs.size(), 4u);
}

// Promised levels are answered without asking the board again, and an edge
// the board reports ends the promise at once.
TEST(ImageChipGpio, PromisedLevelsHoldUntilTheirEdge) {
  ChipFixture f;
  f.e.set(RCC_APB2ENR, 0x7Du);
  f.e.wr(GPIOC + ODR, 0xFFFF);
  f.e.wr(GPIOC + CRH, 0x44488888u);  // C8..C12 pull-up, C13..C15 floating (buttons)
  f.e.wr(GPIOC + CRL, 0x88888888u);
  for (int pin = 0; pin < 16; ++pin) f.board.steady[{2, pin}] = ~Time{0};
  for (int pin = 13; pin < 16; ++pin) f.board.driven[{2, pin}] = true;
  EXPECT_EQ(f.e.rd(GPIOC + IDR), 0xFFFFu);
  const int asks = f.board.input_asks;
  for (int i = 0; i < 100; ++i) f.e.rd(GPIOC + IDR);
  EXPECT_EQ(f.board.input_asks, asks);  // all from the promise
  f.board.driven[{2, 14}] = false;  // a press, with its edge
  f.chip->pin_edge(2, 14, false);
  EXPECT_EQ(f.e.rd(GPIOC + IDR), 0xBFFFu);
  // A promise that runs out is asked again.
  f.board.steady[{2, 14}] = f.e.now() + 1000;
  f.chip->pin_edge(2, 14, false);
  EXPECT_EQ(f.e.rd(GPIOC + IDR), 0xBFFFu);
  f.board.driven[{2, 14}] = true;
  f.e.run_for(1000);
  EXPECT_EQ(f.e.rd(GPIOC + IDR), 0xFFFFu);
  // A floating pin nobody drives still reads fresh noise from a held word.
  f.e.wr(GPIOC + CRL, 0x88888884u);
  int ones = 0;
  for (int i = 0; i < 64; ++i) ones += static_cast<int>(f.e.rd(GPIOC + IDR) & 1u);
  EXPECT_GT(ones, 8);
  EXPECT_LT(ones, 56);
}

TEST(ImageChipExti, EdgesOfTheSelectedPortPendTheirGroup) {
  ChipFixture f;
  f.e.set(RCC_APB2ENR, 0x7Du);
  f.e.wr(AFIO + 0x08 + 4 * 3, 0x2u << 4);  // EXTICR4: line 13 on port C
  f.e.wr(EXTI + 0x0C, 1u << 13);           // falling edge
  f.chip->pin_edge(1, 13, false);           // port B: not selected
  f.chip->pin_edge(2, 13, true);            // rising: not enabled
  EXPECT_EQ(f.e.rd(EXTI + 0x14), 0u);
  f.chip->pin_edge(2, 13, false);
  EXPECT_EQ(f.e.rd(EXTI + 0x14), 1u << 13);  // latched while masked
  EXPECT_FALSE(f.e.level[40]);
  f.e.wr(EXTI + 0x00, 1u << 13);  // unmasked: EXTI15_10 asks
  EXPECT_TRUE(f.e.level[40]);
  f.e.wr(EXTI + 0x14, 1u << 13);  // a 1 clears it
  EXPECT_FALSE(f.e.level[40]);
  // Lines 0..4 have their own interrupt, 5..9 share one; SWIER pends too.
  f.e.wr(EXTI + 0x00, 0x3FFFu);
  f.e.wr(EXTI + 0x10, (1u << 2) | (1u << 7));
  EXPECT_TRUE(f.e.level[8]);
  EXPECT_TRUE(f.e.level[23]);
  EXPECT_FALSE(f.e.level[6]);
}

// ---- USART -----------------------------------------------------------------------

namespace {
void start_usart2(ChipFixture &f, std::uint32_t brr) {
  f.board_pins();
  f.e.set(RCC_APB1ENR, 1u << 17);
  f.e.wr(USART2 + 0x0C, 0);
  f.e.wr(USART2 + 0x08, brr);
  f.e.wr(USART2 + 0x10, 0x4000);
  f.e.wr(USART2 + 0x0C, (1u << 13) | (1u << 3) | (1u << 2) | (1u << 5));  // UE TE RE RXNEIE
}
}  // namespace

TEST(ImageChipUsart, ByteLeavesTenBitTimesAfterDrAtTheBrrRate) {
  ChipFixture f;
  start_usart2(f, 625);  // 36 MHz / 57600
  ASSERT_FALSE(f.board.framings.empty());
  EXPECT_EQ(f.board.framings.back().second.baud, 57600u);
  EXPECT_EQ(f.board.framings.back().second, (hostport::UartFraming{57600, 8, 'N', 2, false}));
  const Time t0 = f.e.now();
  f.e.wr(USART2 + 4, 0x55);
  EXPECT_TRUE(f.e.rd(USART2) & 0x80);  // TXE again: the byte is in the shift register
  f.e.wr(USART2 + 4, 0xAA);
  EXPECT_FALSE(f.e.rd(USART2) & 0x80);
  EXPECT_FALSE(f.e.rd(USART2) & 0x40);  // TC
  f.e.run_for(1 * kMs);
  ASSERT_EQ(f.board.tx.size(), 2u);
  EXPECT_EQ(f.board.tx_at[0] - t0, hostport::uart_byte_time(57600));
  EXPECT_EQ(f.board.tx_at[1] - t0, 2 * hostport::uart_byte_time(57600));
  EXPECT_TRUE(f.e.rd(USART2) & 0x40);
}

TEST(ImageChipUsart, BaudTheFarEndHears) {
  struct Case {
    std::uint32_t brr;
    std::uint32_t heard;
  };
  // 625: exact; 39 = 36 MHz / (16 x 57600): 16 times too fast (923 kbit/s,
  // heard as 921600); 628: 0.5 % off, which an 8N1 receiver takes; 700: 11 %.
  for (Case c : {Case{625, 57600}, Case{39, 921600}, Case{628, 57600}, Case{700, 51429}}) {
    ChipFixture f;
    start_usart2(f, c.brr);
    ASSERT_FALSE(f.board.framings.empty());
    EXPECT_EQ(f.board.framings.back().second.baud, c.heard) << c.brr;
  }
}

TEST(ImageChipUsart, ReceiveOverrunAndItsClearingSequence) {
  ChipFixture f;
  start_usart2(f, 625);
  f.chip->uart_rx(2, 0x11);
  EXPECT_TRUE(f.e.level[38]);
  f.chip->uart_rx(2, 0x22);  // RXNE still set: lost, ORE
  const std::uint32_t sr = f.e.rd(USART2);
  EXPECT_EQ(sr & 0x28u, 0x28u);
  EXPECT_EQ(f.e.rd(USART2 + 4), 0x11u);  // SR then DR: both cleared
  EXPECT_EQ(f.e.rd(USART2) & 0x28u, 0u);
  EXPECT_FALSE(f.e.level[38]);
  // A DR read without the SR read before it leaves ORE standing.
  f.chip->uart_rx(2, 0x33);
  f.chip->uart_rx(2, 0x44);
  f.e.rd(USART2 + 4);
  EXPECT_TRUE(f.e.rd(USART2) & 0x08u);
}

// ---- I2C ----------------------------------------------------------------------------

namespace {
// The driver's master transmit, step by step; false when a flag never came.
bool i2c_write(ChipFixture &f, std::uint8_t addr, std::vector<std::uint8_t> bytes, bool read_sr2 = true) {
  auto until = [&](std::uint32_t mask) {
    return f.e.run_until([&] { return (f.e.rd(I2C1 + 0x14) & (mask | 0x400u)) != 0; }, 100 * kMs).has_value() &&
           !(f.e.rd(I2C1 + 0x14) & 0x400u);
  };
  f.e.set(I2C1, 1u << 8);  // START
  if (!until(1)) return false;
  f.e.wr(I2C1 + 0x10, addr << 1u);
  if (!until(2)) return false;
  if (read_sr2) f.e.rd(I2C1 + 0x18);
  for (std::uint8_t b : bytes) {
    if (!until(0x80)) return false;
    f.e.wr(I2C1 + 0x10, b);
  }
  if (!until(4)) return false;
  f.e.set(I2C1, 1u << 9);  // STOP
  return f.e.run_until([&] { return !(f.e.rd(I2C1) & (1u << 9)); }, 1 * kMs).has_value();
}

void start_i2c(ChipFixture &f) {
  f.board_pins();
  f.e.set(RCC_APB1ENR, 1u << 21);
  f.e.wr(I2C1 + 4, 36);
  f.e.wr(I2C1 + 0x1C, (1u << 15) | 30);  // fast mode, duty 2: 400 kHz at 36 MHz
  f.e.wr(I2C1 + 0x20, 11);
  f.e.wr(I2C1, 1);
}
}  // namespace

TEST(ImageChipI2c, WriteReachesTheDeviceWholeAtStopInNineBitsAByte) {
  ChipFixture f;
  start_i2c(f);
  const Time t0 = f.e.now();
  ASSERT_TRUE(i2c_write(f, 0x3B, {0x00, 0x34, 0x0C}));
  ASSERT_EQ(f.board.i2c.size(), 1u);
  EXPECT_EQ(f.board.i2c[0].first, 0x3B);
  EXPECT_EQ(f.board.i2c[0].second, (std::vector<std::uint8_t>{0x00, 0x34, 0x0C}));
  // START, address and three bytes of 9 bits, STOP: 2.5 us a bit.
  const Time took = f.e.now() - t0;
  EXPECT_GE(took, (1 + 4 * 9 + 1) * 2500u);
  EXPECT_LT(took, (1 + 4 * 9 + 1) * 2500u + 20 * kUs);
  EXPECT_FALSE(f.e.rd(I2C1 + 0x18) & 2u);  // BUSY gone
  EXPECT_TRUE(f.e.faults().empty()) << f.e.faults()[0];
}

TEST(ImageChipI2c, NackAndAMissingSr2Read) {
  ChipFixture f;
  start_i2c(f);
  f.board.answering.clear();  // no LCD on the bus
  EXPECT_FALSE(i2c_write(f, 0x3B, {0x00}));
  EXPECT_TRUE(f.e.rd(I2C1 + 0x14) & 0x400u);  // AF
  f.e.set(I2C1, 1u << 9);
  f.e.wr(I2C1 + 0x14, ~0x400u);
  f.e.run_for(1 * kMs);
  EXPECT_TRUE(f.board.i2c.empty());
  // Without the SR2 read ADDR stays and the clock stays stretched: no TXE.
  f.board.answering = {0x3B};
  EXPECT_FALSE(i2c_write(f, 0x3B, {0x00}, false));
  EXPECT_TRUE(f.board.i2c.empty());
}

// ---- SPI ----------------------------------------------------------------------------

TEST(ImageChipSpi, ExchangeAfterEightBitsAndTheModeFault) {
  ChipFixture f;
  f.board_pins();
  f.e.set(RCC_APB1ENR, 1u << 14);
  const std::uint32_t base = (1u << 2) | (1u << 9) | (1u << 8) | (1u << 3);  // MSTR SSM SSI, BR /4: 9 MHz
  f.e.wr(SPI2, base);
  f.e.set(SPI2, 1u << 6);
  const Time t0 = f.e.now();
  f.e.wr(SPI2 + 0xC, 0x40);
  ASSERT_TRUE(f.e.run_until([&] { return f.e.rd(SPI2 + 8) & 1u; }));
  EXPECT_EQ(f.e.now() - t0, 889u);  // 8 bits at 9 MHz
  EXPECT_EQ(f.e.rd(SPI2 + 0xC), 0xBFu);
  EXPECT_EQ(f.board.spi_out, std::vector<std::uint8_t>{0x40});
  EXPECT_TRUE(f.e.faults().empty());
  // SSI dropped: NSS reads low in master mode, the SPI turns itself off.
  f.e.wr(SPI2, base & ~(1u << 8));
  f.e.set(SPI2, 1u << 6);
  EXPECT_EQ(f.e.rd(SPI2) & ((1u << 6) | (1u << 2)), 0u);
  EXPECT_TRUE(f.e.rd(SPI2 + 8) & (1u << 5));  // MODF
  f.e.wr(SPI2 + 0xC, 0x40);
  f.e.run_for(1 * kMs);
  EXPECT_EQ(f.board.spi_out.size(), 1u);
  EXPECT_TRUE(f.e.has_fault("SPI2: mode fault"));
}

TEST(ImageChipSpi, HardwareNssIsTheChipSelectPin) {
  ChipFixture f;
  f.e.set(RCC_APB1ENR, 1u << 14);
  f.e.set(RCC_APB2ENR, 0x7Du);
  f.e.wr(GPIOB + ODR, 1u << 12);
  f.e.wr(GPIOB + CRH, 0x44424444u);  // B12 push-pull output, high
  f.e.wr(SPI2, (1u << 2) | (1u << 6));  // master, SSM off
  EXPECT_TRUE(f.e.rd(SPI2) & (1u << 6));
  f.e.wr(GPIOB + BRR, 1u << 12);  // the card is selected: NSS low
  EXPECT_FALSE(f.e.rd(SPI2) & (1u << 6));
  EXPECT_TRUE(f.e.has_fault("mode fault"));
}

// ---- ADC and DMA --------------------------------------------------------------------

TEST(ImageChipAdc, CalibratedGroupMovedToMemoryByDma) {
  ChipFixture f;
  f.board.adc[0] = 1234;
  f.board.adc[1] = 3210;
  f.e.set(RCC_AHBENR, 1);
  f.e.set(RCC_APB2ENR, 1u << 9);
  f.e.wr(ADC1 + 8, 1);  // ADON: power up
  f.e.run_for(2 * kUs);
  f.e.wr(ADC1 + 8, 1 | 8);  // RSTCAL
  ASSERT_TRUE(f.e.run_until([&] { return !(f.e.rd(ADC1 + 8) & 8u); }));
  f.e.wr(ADC1 + 8, 1 | 4);  // CAL: 83 ADC clocks
  const Time cal0 = f.e.now();
  ASSERT_TRUE(f.e.run_until([&] { return !(f.e.rd(ADC1 + 8) & 4u); }));
  EXPECT_NEAR(static_cast<double>(f.e.now() - cal0), 83 / 9e6 * 1e9, 2);
  // The joystick's group: inputs 0 and 1, 41.5 cycles each, 8 sequences.
  const std::uint32_t buf = FakeEngine::kRam + 0x100;
  f.e.wr(DMA1 + 0x08 + 0x8, 0x4001244Cu);
  f.e.wr(DMA1 + 0x08 + 0xC, buf);
  f.e.wr(DMA1 + 0x08 + 0x4, 16);
  f.e.wr(DMA1 + 0x08, (1u << 7) | (1u << 8) | (1u << 10) | 2u | 1u);  // MINC, 16-bit, TCIE, EN
  f.e.wr(ADC1 + 0x10, (4u << 0) | (4u << 3));
  f.e.wr(ADC1 + 0x2C, 1u << 20);
  f.e.wr(ADC1 + 0x34, 0u | (1u << 5));
  f.e.wr(ADC1 + 4, 1u << 8);
  const std::uint32_t cr2 = 1 | 2 | (1u << 8) | (1u << 20) | (7u << 17);
  f.e.wr(ADC1 + 8, cr2);
  const Time t0 = f.e.now();
  f.e.wr(ADC1 + 8, cr2 | (1u << 22));
  ASSERT_TRUE(f.e.run_until([&] { return f.e.level[11]; }));
  EXPECT_NEAR(static_cast<double>(f.e.now() - t0), 16 * (41.5 + 12.5) / 9e6 * 1e9, 16);
  for (int i = 0; i < 16; ++i) {
    std::uint16_t v;
    std::memcpy(&v, &f.e.ram[0x100 + 2 * static_cast<unsigned>(i)], 2);
    EXPECT_EQ(v, i % 2 ? 3210 : 1234) << i;
  }
  EXPECT_EQ(f.e.ram[0x100 + 32], 0xA5);  // nothing past the count
  EXPECT_EQ(f.e.rd(DMA1) & 0xFu, 0x7u);  // GIF1, TCIF1, HTIF1
  f.e.wr(DMA1 + 4, 0xF);
  EXPECT_FALSE(f.e.level[11]);
  EXPECT_TRUE(f.e.faults().empty()) << f.e.faults()[0];
}

// ---- Pin modes -----------------------------------------------------------------------

namespace {
void set_pin_cfg(ChipFixture &f, int port, int pin, unsigned cfg) {
  const std::uint32_t reg = GPIOA + 0x400u * static_cast<unsigned>(port) + (pin < 8 ? CRL : CRH);
  const unsigned shift = 4u * static_cast<unsigned>(pin % 8);
  f.e.wr(reg, (f.e.rd(reg) & ~(0xFu << shift)) | (cfg << shift));
}

void start_spi2(ChipFixture &f, std::uint32_t cr1 = 0) {
  f.e.set(RCC_APB1ENR, 1u << 14);
  f.e.wr(SPI2, cr1 | (1u << 2) | (1u << 9) | (1u << 8) | (1u << 3));  // MSTR SSM SSI, BR /4
  f.e.set(SPI2, 1u << 6);
}

// One byte through SPI2 with the card selected; what the master read.
std::uint8_t spi_byte(ChipFixture &f, std::uint8_t out) {
  f.e.wr(GPIOB + BRR, 1u << 12);
  f.e.wr(SPI2 + 0xC, out);
  f.e.run_until([&] { return f.e.rd(SPI2 + 8) & 1u; });
  return static_cast<std::uint8_t>(f.e.rd(SPI2 + 0xC));
}
}  // namespace

// A peripheral's signal reaches the board only through a pin in that
// peripheral's mode; in another mode the pin keeps what the mode gives, and
// the fault names the pin and its mode.
TEST(ImageChipPins, SignalsReachTheBoardOnlyThroughPinsInTheirModes) {
  enum class Use { UartTx, UartRx, I2cWrite, SpiByte };
  struct Row {
    int port, pin;
    unsigned cfg;  // four configuration bits; 0xFF keeps the board's
    Use use;
    const char *fault;  // nullptr: none
  } rows[] = {
      {0, 2, 0xFF, Use::UartTx, nullptr},
      {0, 2, 0x3, Use::UartTx, "USART2 TX on PA2: the pin is a general-purpose push-pull output, not an alternate-function push-pull output"},
      {0, 2, 0xF, Use::UartTx, "USART2 TX on PA2: the pin is an alternate-function open-drain output"},
      {0, 2, 0x4, Use::UartTx, "USART2 TX on PA2: the pin is a floating input"},
      {0, 3, 0xFF, Use::UartRx, nullptr},
      {0, 3, 0x8, Use::UartRx, nullptr},  // with pull-up: still the USART's
      {0, 3, 0x0, Use::UartRx, "USART2 RX on PA3: the pin is an analogue input, not a floating input or one with pull resistor"},
      {0, 3, 0x3, Use::UartRx, "USART2 RX on PA3: the pin is a general-purpose push-pull output"},
      {1, 6, 0xFF, Use::I2cWrite, nullptr},
      {1, 6, 0x5, Use::I2cWrite, "I2C1 SCL on PB6: the pin is a general-purpose open-drain output, not an alternate-function open-drain output"},
      {1, 7, 0x5, Use::I2cWrite, "I2C1 SDA on PB7: the pin is a general-purpose open-drain output"},
      {1, 6, 0x9, Use::I2cWrite, "I2C1 SCL on PB6: the pin is an alternate-function push-pull output"},
      {1, 7, 0x9, Use::I2cWrite, "I2C1 SDA on PB7: the pin is an alternate-function push-pull output"},
      {1, 13, 0xFF, Use::SpiByte, nullptr},
      {1, 13, 0x4, Use::SpiByte, "SPI2 SCK on PB13: the pin is a floating input, not an alternate-function push-pull output"},
      {1, 15, 0x3, Use::SpiByte, "SPI2 MOSI on PB15: the pin is a general-purpose push-pull output"},
      {1, 15, 0xF, Use::SpiByte, "SPI2 MOSI on PB15: the pin is an alternate-function open-drain output"},
      {1, 14, 0x3, Use::SpiByte, "SPI2 MISO on PB14: the pin is a general-purpose push-pull output"},
      {1, 12, 0x4, Use::SpiByte, "the card's chip select on PB12: the pin is a floating input, not a general-purpose output"},
      {1, 12, 0xB, Use::SpiByte, "the card's chip select on PB12: the pin is an alternate-function push-pull output"},
  };
  for (const Row &r : rows) {
    ChipFixture f;
    const std::string what = "P" + std::string(1, static_cast<char>('A' + r.port)) + std::to_string(r.pin) +
                             " cfg " + std::to_string(r.cfg);
    if (r.use == Use::UartTx || r.use == Use::UartRx) start_usart2(f, 625);
    if (r.use == Use::I2cWrite) start_i2c(f);
    if (r.use == Use::SpiByte) {
      f.board_pins();
      start_spi2(f);
    }
    if (r.cfg != 0xFF) set_pin_cfg(f, r.port, r.pin, r.cfg);
    // The MOSI pin's latch and the byte sent differ in every bit: the card
    // hears the latch, not the byte.
    f.e.wr(GPIOB + ODR, 0xFFFF);
    switch (r.use) {
      case Use::UartTx:
        f.e.wr(USART2 + 4, 0x55);
        f.e.run_for(1 * kMs);
        EXPECT_EQ(f.board.tx.size(), r.fault ? 0u : 1u) << what;
        break;
      case Use::UartRx:
        f.chip->uart_rx(2, 0x55);
        EXPECT_EQ((f.e.rd(USART2) & 0x20u) != 0, !r.fault) << what;
        break;
      case Use::I2cWrite:
        EXPECT_EQ(i2c_write(f, 0x3B, {0x00, 0x01}), !r.fault) << what;
        EXPECT_EQ(f.board.i2c.size(), r.fault ? 0u : 1u) << what;
        break;
      case Use::SpiByte: {
        f.board.spi_answer = [](std::uint8_t) { return std::uint8_t{0x3C}; };
        const std::uint8_t in = spi_byte(f, 0x40);
        const bool no_clock = r.pin == 13 && r.fault;
        EXPECT_EQ(f.board.spi_out.size(), no_clock ? 0u : 1u) << what;
        if (r.pin == 15 && r.fault) {
          EXPECT_EQ(f.board.spi_out.at(0), 0xFFu) << what << ": the card hears the latch";
        }
        if (r.pin == 14 && r.fault) {
          EXPECT_EQ(in, 0xFFu) << what << ": the master reads its own latch";
        }
        if (!r.fault) {
          EXPECT_EQ(in, 0x3Cu) << what;
        }
        break;
      }
    }
    if (r.fault)
      EXPECT_TRUE(f.e.has_fault(r.fault)) << what << ": " << (f.e.faults().empty() ? "no fault" : f.e.faults()[0]);
    else
      EXPECT_TRUE(f.e.faults().empty()) << what << ": " << f.e.faults()[0];
  }
}

// The clock's polarity and phase reach the board when the master starts.
TEST(ImageChipSpi, ClockModeToldToTheBoard) {
  for (std::uint32_t mode : {0u, 1u, 2u, 3u}) {
    ChipFixture f;
    f.board_pins();
    start_spi2(f, mode);
    ASSERT_FALSE(f.board.spi_modes.empty());
    EXPECT_EQ(f.board.spi_modes.back(), static_cast<int>(mode));
  }
}

// ---- Clearing sequences and limits the drivers must keep -------------------------------
//
// Stricter than this firmware needs in places: its driver never reads SR2
// alone or runs standard mode, and these rows break the rules on purpose.

TEST(ImageChipI2c, ClearingSequencesAndTheModesClockLimit) {
  enum class Step { Sr1ThenSr2, Sr2Alone, AddressWithoutSr1, Standard100k, Standard120k, Fast400k };
  struct Row {
    Step step;
    bool transfer_goes;
    const char *fault;
  } rows[] = {
      {Step::Sr1ThenSr2, true, nullptr},
      {Step::Sr2Alone, false, nullptr},  // ADDR stays: the clock stays stretched
      {Step::AddressWithoutSr1, false, "I2C1: address written to DR without the SR1 read that clears SB"},
      {Step::Standard100k, true, nullptr},
      {Step::Standard120k, true, "I2C1: SCL at 120 kHz, above the 100 kHz of its mode"},
      {Step::Fast400k, true, nullptr},
  };
  for (const Row &r : rows) {
    ChipFixture f;
    start_i2c(f);
    const int what = static_cast<int>(r.step);
    if (r.step == Step::Standard100k || r.step == Step::Standard120k) {
      f.e.wr(I2C1, 0);
      f.e.wr(I2C1 + 0x1C, r.step == Step::Standard100k ? 180 : 150);  // 36 MHz / (2 CCR)
      f.e.wr(I2C1, 1);
    }
    bool ok = false;
    if (r.step == Step::Sr2Alone || r.step == Step::AddressWithoutSr1) {
      f.e.set(I2C1, 1u << 8);
      ASSERT_TRUE(f.e.run_until([&] { return f.e.rd(I2C1 + 0x14) & 1u; }));  // SB, seen through SR1
      if (r.step == Step::AddressWithoutSr1) f.e.rd(I2C1 + 0x18);  // an SR2 read in between: not SR1's
      f.e.wr(I2C1 + 0x10, 0x3Bu << 1);
      if (r.step == Step::Sr2Alone) {
        f.e.run_for(100 * kUs);  // ADDR set; SR2 read without SR1 read after it
        f.e.rd(I2C1 + 0x18);
        EXPECT_TRUE(f.e.rd(I2C1 + 0x14) & 2u) << "ADDR cleared by an SR2 read alone";
      }
      f.e.run_for(1 * kMs);
      ok = (f.e.rd(I2C1 + 0x14) & 0x80u) != 0;  // TXE: the data phase began
    } else {
      ok = i2c_write(f, 0x3B, {0x00, 0x01});
    }
    EXPECT_EQ(ok, r.transfer_goes) << what;
    if (r.fault)
      EXPECT_TRUE(f.e.has_fault(r.fault)) << what << ": " << (f.e.faults().empty() ? "none" : f.e.faults()[0]);
    else
      EXPECT_TRUE(f.e.faults().empty()) << what << ": " << f.e.faults()[0];
  }
}

// A mode fault stands until an SR access and then a CR1 write; until then
// the master cannot be enabled again.
TEST(ImageChipSpi, ModeFaultClearedBySrThenCr1Write) {
  ChipFixture f;
  f.board_pins();
  start_spi2(f);
  const std::uint32_t on = (1u << 2) | (1u << 9) | (1u << 8) | (1u << 3) | (1u << 6);
  f.e.wr(SPI2, on & ~(1u << 8));  // SSI low: the fault
  ASSERT_TRUE(f.e.rd(SPI2 + 8) & (1u << 5));
  f.e.wr(SPI2, on);  // the SR read above, then this write: cleared, and it takes
  EXPECT_FALSE(f.e.rd(SPI2 + 8) & (1u << 5));
  EXPECT_EQ(f.e.rd(SPI2) & on, on);
  f.board.spi_out.clear();
  spi_byte(f, 0x51);
  EXPECT_EQ(f.board.spi_out, std::vector<std::uint8_t>{0x51});
  // A CR1 write without the SR access first leaves it set and the SPI off.
  f.e.wr(SPI2, on & ~(1u << 8));
  f.e.wr(SPI2, on);
  EXPECT_EQ(f.e.rd(SPI2) & (1u << 6), 0u);
}

// The error interrupts a driver may wait on: SPI overrun under ERRIE, and a
// USART overrun that stands alone after RXNE was cleared.
TEST(ImageChipErrors, OverrunsHoldTheirInterrupts) {
  {
    ChipFixture f;
    f.board_pins();
    start_spi2(f);
    f.e.wr(SPI2 + 4, 1u << 5);  // ERRIE
    f.e.wr(GPIOB + BRR, 1u << 12);
    f.e.wr(SPI2 + 0xC, 1);
    f.e.run_for(10 * kUs);
    EXPECT_FALSE(f.e.level[36]);
    f.e.wr(SPI2 + 0xC, 2);  // RXNE never read: the second byte overruns
    f.e.run_for(10 * kUs);
    EXPECT_TRUE(f.e.rd(SPI2 + 8) & (1u << 6));
    EXPECT_TRUE(f.e.level[36]) << "OVR with ERRIE";
    f.e.rd(SPI2 + 0xC);  // DR then SR
    f.e.rd(SPI2 + 8);
    EXPECT_FALSE(f.e.level[36]);
  }
  {
    ChipFixture f;
    start_usart2(f, 625);
    f.chip->uart_rx(2, 1);
    f.chip->uart_rx(2, 2);
    f.e.rd(USART2 + 4);  // DR without SR: RXNE goes, ORE stays
    ASSERT_EQ(f.e.rd(USART2) & 0x28u, 0x08u);
    EXPECT_TRUE(f.e.level[38]) << "ORE alone under RXNEIE";
    f.e.rd(USART2 + 4);
    EXPECT_FALSE(f.e.level[38]);
  }
  {
    // EIE raises the error flags only with DMA reception (DMAR).
    ChipFixture f;
    start_usart2(f, 625);
    f.e.wr(USART2 + 0x0C, (1u << 13) | (1u << 3) | (1u << 2));  // no RXNEIE
    f.e.wr(USART2 + 0x14, 1u);                                 // EIE
    f.chip->uart_rx(2, 1);
    f.chip->uart_rx(2, 2);
    EXPECT_FALSE(f.e.level[38]) << "ORE under EIE without DMAR";
    f.e.wr(USART2 + 0x14, 1u | (1u << 6));
    EXPECT_TRUE(f.e.level[38]) << "ORE under EIE with DMAR";
  }
}

// The signals' pins are checked where they are out of reset: a remap that
// would move them is a fault, not silently judged at the old pins.
TEST(ImageChipPins, RemappingThePeripheralsPinsIsRecorded) {
  struct Row {
    std::uint32_t mapr;
    bool fault;
  } rows[] = {{1u << 1, true}, {1u << 2, true}, {1u << 3, true},  // I2C1, USART1, USART2
              {1u << 0, false}, {3u << 4, false}, {1u << 24, false}};  // SPI1, USART3: unused; SWJ_CFG
  for (const Row &r : rows) {
    ChipFixture f;
    f.e.set(RCC_APB2ENR, 1u);
    f.e.wr(AFIO + 4, r.mapr);
    EXPECT_EQ(f.e.has_fault("AFIO: remapping"), r.fault) << r.mapr;
  }
}
