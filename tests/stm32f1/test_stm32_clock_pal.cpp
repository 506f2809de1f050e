// Clock set-up and pin table of the STM32F1 port, against the RCC, flash
// interface and GPIO models.
#include <gtest/gtest.h>

#include <algorithm>

#include "board.h"
#include "hal.h"
#include "model.h"

using regmodel::Bus;
using regmodel::Chip;

namespace {
constexpr std::uint32_t RCC_CR = 0x40021000u;
bool wait_state_fault() { return Bus::get().has_fault("wait state"); }
}  // namespace

TEST(Stm32Clock, CrystalAndPllGive72MHzWithBusesAndWaitStatesAsTheBoardWants) {
  Chip chip;
  stm32_clock_init();
  EXPECT_EQ(chip.rcc.clock_source(), 2u);
  EXPECT_EQ(chip.rcc.sysclk_hz(), 72'000'000u);
  EXPECT_EQ(chip.rcc.pclk1_hz(), 36'000'000u);
  EXPECT_EQ(chip.rcc.pclk2_hz(), 36'000'000u);
  EXPECT_EQ(chip.rcc.adcclk_hz(), 9'000'000u);
  EXPECT_EQ(chip.rcc.flash_wait_states(), 2u);
  EXPECT_FALSE(wait_state_fault()) << "wait states set after the switch, not before";
  EXPECT_TRUE(chip.faults().empty()) << chip.faults().front();
  EXPECT_EQ(stm32_sysclk_hz(), 72'000'000u);
  EXPECT_EQ(stm32_pclk1_hz(), 36'000'000u);
  EXPECT_FALSE(stm32_clock_fell_back());
}

// A dead crystal or a PLL that never locks: bounded waits, then the
// internal oscillator, and the drivers are told the clocks they really get.
TEST(Stm32Clock, FallsBackToTheInternalOscillatorWithinBoundedWaits) {
  struct Row {
    bool crystal, pll;
  } rows[] = {{false, true}, {true, false}};
  for (auto r : rows) {
    Chip chip(r.crystal);
    if (!r.pll) chip.rcc.pll_never_locks();
    stm32_clock_init();
    EXPECT_EQ(chip.rcc.sysclk_hz(), 8'000'000u);
    EXPECT_EQ(chip.rcc.clock_source(), 0u) << "switched to a source that is not ready";
    EXPECT_FALSE(wait_state_fault());
    EXPECT_TRUE(stm32_clock_fell_back());
    EXPECT_EQ(stm32_sysclk_hz(), 8'000'000u);
    EXPECT_EQ(stm32_pclk1_hz(), 8'000'000u);
    EXPECT_EQ(chip.peek(RCC_CR) & ((1u << 16) | (1u << 24)), 0u) << "crystal and PLL left on";
    EXPECT_LT(std::count_if(Bus::get().log().begin(), Bus::get().log().end(),
                            [](const regmodel::Access &a) { return !a.write && a.addr == RCC_CR; }),
              200'000);
  }
}

TEST(Stm32Pal, PinTableAppliedLatchFirstWithPortClocksOn) {
  Chip chip;
  pal_init(&pal_default_config);
  const stm32_gpio_setup_t *want[5] = {&pal_default_config.PAData, &pal_default_config.PBData,
                                       &pal_default_config.PCData, &pal_default_config.PDData,
                                       &pal_default_config.PEData};
  for (int p = 0; p < 5; ++p) {
    EXPECT_EQ(chip.gpio[p].odr(), want[p]->odr & 0xFFFFu) << "port " << p;
    EXPECT_EQ(chip.peek(0x40010800u + 0x400u * p), want[p]->crl) << "port " << p;
    EXPECT_EQ(chip.peek(0x40010804u + 0x400u * p), want[p]->crh) << "port " << p;
  }
  // Per port: ODR, then CRH, then CRL.
  std::vector<std::uint32_t> order;
  for (auto &a : Bus::get().log())
    if (a.write && a.addr >= 0x40010800u && a.addr < 0x40011C00u) order.push_back(a.addr);
  ASSERT_EQ(order.size(), 15u);
  for (int p = 0; p < 5; ++p) {
    std::uint32_t base = 0x40010800u + 0x400u * p;
    EXPECT_EQ(order[3 * p], base + 0x0C);
    EXPECT_EQ(order[3 * p + 1], base + 0x04);
    EXPECT_EQ(order[3 * p + 2], base + 0x00);
  }
}

TEST(Stm32Pal, PadsReadAndDriveThePinsOfTheTable) {
  Chip chip;
  bool card_in = false;
  chip.board.drive = [&](int port, int pin) -> std::optional<bool> {
    if (port == 0 && pin == GPIOA_MMC_CD && card_in) return false;
    return std::nullopt;
  };
  std::vector<std::pair<int, bool>> a_out;
  chip.board.on_output = [&](int port, int pin, bool level) {
    if (port == 0) a_out.push_back({pin, level});
  };
  pal_init(&pal_default_config);
  EXPECT_EQ(palReadPad(GPIOA, GPIOA_RF_CTRL), PAL_HIGH);
  EXPECT_EQ(palReadPad(GPIOB, GPIOB_MMC_CS), PAL_HIGH);
  EXPECT_EQ(palReadPad(GPIOC, GPIOC_BTN_LEFT), PAL_HIGH);
  EXPECT_EQ(palReadPad(GPIOB, GPIOB_BTN_DOWN), PAL_HIGH);
  EXPECT_EQ(palReadPad(GPIOA, GPIOA_MMC_CD), PAL_HIGH);  // pulled up, no card
  card_in = true;
  chip.pin_edge(0, GPIOA_MMC_CD, false);
  EXPECT_EQ(palReadPad(GPIOA, GPIOA_MMC_CD), PAL_LOW);
  EXPECT_EQ(palReadPad(GPIOA, 0), PAL_LOW);  // analogue input
  a_out.clear();
  palClearPad(GPIOA, GPIOA_RF_CTRL);
  palSetPad(GPIOA, GPIOA_RF_CTRL);
  palWritePad(GPIOA, GPIOA_RF_CTRL, 0);
  EXPECT_EQ(a_out, (std::vector<std::pair<int, bool>>{{4, false}, {4, true}, {4, false}}));
  EXPECT_EQ(chip.gpio[0].odr() & ~(1u << 4), pal_default_config.PAData.odr & 0xFFEFu) << "other latches changed";
}
