// Clock set-up and pin table of the STM32F1 port, against the RCC, flash
// interface and GPIO models.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board.h"
#include "hal.h"
#include "model.h"

using regmodel::Bus;
using regmodel::Chip;

namespace {
// Clock control register. The fallback test uses its address both to peek at the oscillator enable
// bits and to count the driver's polling reads in the bus log.
constexpr std::uint32_t RCC_CR = 0x40021000u;
bool wait_state_fault() { return Bus::get().has_fault("wait state"); }
}  // namespace

// The healthy start: the PLL feeds a 72 MHz system clock, both peripheral buses run at half of it,
// and the ADC gets 36 MHz / 4 = 9 MHz. The stm32_*_hz() getters are checked beside the model,
// since drivers that take their rates from them would go wrong if the two disagreed.
TEST(Stm32Clock, CrystalAndPllGive72MHzWithBusesAndWaitStatesAsTheBoardWants) {
  Chip chip;
  stm32_clock_init();
  // Source codes are those of the RCC's clock switch field: 0 the internal oscillator, 1 the
  // crystal, 2 the PLL.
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
  // Each row breaks one part only. In the second the crystal starts, so the driver gets as far as
  // waiting for the PLL and has to give up there.
  struct Row {
    bool crystal, pll;
  } rows[] = {{false, true}, {true, false}};
  for (auto r : rows) {
    // Built inside the loop, so the second row does not begin with the clock registers the first
    // one left.
    Chip chip(r.crystal);
    if (!r.pll) chip.rcc.pll_never_locks();
    stm32_clock_init();
    EXPECT_EQ(chip.rcc.sysclk_hz(), 8'000'000u);
    EXPECT_EQ(chip.rcc.clock_source(), 0u) << "switched to a source that is not ready";
    EXPECT_FALSE(wait_state_fault());
    EXPECT_TRUE(stm32_clock_fell_back());
    EXPECT_EQ(stm32_sysclk_hz(), 8'000'000u);
    // At 8 MHz the APB1 bus runs undivided, unlike the 72 MHz set-up, which halves it.
    EXPECT_EQ(stm32_pclk1_hz(), 8'000'000u);
    // Bit 16 is the crystal's enable, bit 24 the PLL's.
    EXPECT_EQ(chip.peek(RCC_CR) & ((1u << 16) | (1u << 24)), 0u) << "crystal and PLL left on";
    // The bound is on reads of the control register, not on time: a wait loop polling it without a
    // limit would never get this far.
    EXPECT_LT(std::count_if(Bus::get().log().begin(), Bus::get().log().end(),
                            [](const regmodel::Access &a) { return !a.write && a.addr == RCC_CR; }),
              200'000);
  }
}

// The latch has to come first because it gives an output its starting level and a pulled input its
// direction. Were the configuration written earlier, a pin meant to start high would be driven low
// for a moment. A port whose clock is off ignores writes, so the register comparisons also show
// that the clocks were on.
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
  // The port blocks lie 0x400 apart, A at 0x40010800 and E at 0x40011800, so the range ends just
  // past E.
  for (auto &a : Bus::get().log())
    if (a.write && a.addr >= 0x40010800u && a.addr < 0x40011C00u) order.push_back(a.addr);
  // Three writes for each of five ports; one extra write to a port register fails here too.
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
  // card_in is captured by reference, so setting it later changes the level without a new
  // callback. nullopt leaves a pin to its own configuration.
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
  // Drops whatever pal_init reported, so that only the three pad calls below are compared.
  a_out.clear();
  palClearPad(GPIOA, GPIOA_RF_CTRL);
  palSetPad(GPIOA, GPIOA_RF_CTRL);
  palWritePad(GPIOA, GPIOA_RF_CTRL, 0);
  // The pad starts high, so each of the three calls changes its level.
  EXPECT_EQ(a_out, (std::vector<std::pair<int, bool>>{{4, false}, {4, true}, {4, false}}));
  // Both masks leave out bit 4, the pad just driven, which now differs from the table.
  EXPECT_EQ(chip.gpio[0].odr() & ~(1u << 4), pal_default_config.PAData.odr & 0xFFEFu) << "other latches changed";
}

namespace {
// A pin's setting in words, decoded from its four configuration bits and its
// latch bit.
std::string decode_pin(unsigned cfg, bool latch) {
  static const char *const kSpeed[4] = {"", "10 MHz", "2 MHz", "50 MHz"};
  const unsigned mode = cfg & 3u, cnf = cfg >> 2;
  if (mode == 0) {
    // The blank entry is never returned: kind 2 depends on the latch and is handled on the next
    // line.
    static const char *const kIn[4] = {"analogue input", "floating input", "", "reserved input"};
    if (cnf == 2) return latch ? "input with pull-up" : "input with pull-down";
    return kIn[cnf];
  }
  static const char *const kOut[4] = {"push-pull output", "open-drain output", "alternate push-pull",
                                      "alternate open-drain"};
  std::string s = std::string(kOut[cnf]) + ", " + kSpeed[mode];
  // Alternate-function pins are driven by their peripheral, so the latch says nothing about their
  // starting level and is left out.
  if (cnf < 2) s += latch ? ", starts high" : ", starts low";
  return s;
}
}  // namespace

// The board's pin table, decoded from pal_default_config's register words,
// against the handset's wiring: every pin of ports A to E.
TEST(Stm32Pal, PinTableDecodedIsTheHandsetsWiring) {
  const char *const analogue = "analogue input", *floating = "floating input", *pull_up = "input with pull-up",
                    *out_high = "push-pull output, 2 MHz, starts high", *af50 = "alternate push-pull, 50 MHz",
                    *af_od10 = "alternate open-drain, 10 MHz";
  struct Pin {
    const char *name;
    const char *setting;
  };
  // The order matters: entry 16 * port + pin is compared with that pin. The names are only labels
  // for the reader, as the loop below builds its own for the failure message.
  std::vector<Pin> want = {
      {"A0", analogue},  {"A1", analogue},  {"A2", af50},     {"A3", floating}, {"A4", out_high},
      {"A5", analogue},  {"A6", analogue},  {"A7", out_high}, {"A8", "alternate push-pull, 2 MHz"},
      {"A9", af50},      {"A10", floating}, {"A11", pull_up}, {"A12", pull_up}, {"A13", floating},
      {"A14", floating}, {"A15", floating},
      {"B0", out_high},  {"B1", out_high},  {"B2", floating}, {"B3", "alternate push-pull, 10 MHz"},
      {"B4", pull_up},   {"B5", floating},  {"B6", af_od10},  {"B7", af_od10},  {"B8", floating},
      {"B9", floating},  {"B10", af50},     {"B11", floating}, {"B12", out_high}, {"B13", af50},
      {"B14", floating}, {"B15", af50},
  };
  for (int pin = 0; pin < 16; ++pin) want.push_back({nullptr, pin < 13 ? pull_up : floating});  // C
  for (int pin = 0; pin < 16; ++pin) want.push_back({nullptr, pin < 2 ? floating : pull_up});   // D
  for (int pin = 0; pin < 16; ++pin) want.push_back({nullptr, analogue});                       // E
  // Stops the test before the loop can index past the end of a table that is too short.
  ASSERT_EQ(want.size(), 80u);
  const stm32_gpio_setup_t *ports[5] = {&pal_default_config.PAData, &pal_default_config.PBData,
                                        &pal_default_config.PCData, &pal_default_config.PDData,
                                        &pal_default_config.PEData};
  for (int i = 0; i < 80; ++i) {
    const int port = i / 16, pin = i % 16;
    const stm32_gpio_setup_t &s = *ports[port];
    // Pins 0 to 7 are in crl and 8 to 15 in crh, four bits each. Entry 25, for instance, is port
    // 1, pin 9: B9, in bits 4 to 7 of port B's crh.
    const unsigned cfg = ((pin < 8 ? s.crl : s.crh) >> (4 * (pin % 8))) & 0xFu;
    const std::string name = std::string(1, static_cast<char>('A' + port)) + std::to_string(pin);
    EXPECT_EQ(decode_pin(cfg, (s.odr >> pin) & 1u), want[static_cast<unsigned>(i)].setting) << name;
  }
}
