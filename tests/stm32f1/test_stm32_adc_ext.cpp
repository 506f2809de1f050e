// ADC1 with DMA1 channel 1, and the EXTI lines with the buttons' own
// configuration and debounce, against the models.
#include <gtest/gtest.h>

#include <algorithm>

#include "board.h"
#include "buttons.h"
#include "cm3.h"
#include "hal.h"
#include "joystick.h"
#include "model.h"

using regmodel::Bus;
using regmodel::Chip;


namespace {

// The firmware's own joystick group: inputs 0 and 1, a sequence of two.
const ADCConversionGroup &joy_group = adcjoycfg1;

struct AdcFixture : ::testing::Test {
  Chip chip;
  adcsample_t samples[16] = {};
  void SetUp() override {
    stm32_clock_init();
    regmodel::register_dma_memory(samples, sizeof samples);
    ADCD1 = ADCDriver{};
    ADCD1.state = ADC_STOP;
    chip.board.adc_input = [](int ch) { return static_cast<uint16_t>(ch == 0 ? 1111 : 2222); };
    adcStart(&ADCD1, NULL);
  }
};

}  // namespace

TEST_F(AdcFixture, StartReturnsAtOnceAndTheDmaEndFillsTheBuffer) {
  EXPECT_TRUE(chip.adc.calibrated());
  // Calibration wants two ADC clocks of the converter on: bus cycles
  // between ADON and the first calibration write, each access at least one.
  constexpr uint32_t kCr2 = 0x40012408u;
  const auto &log = Bus::get().log();
  auto on = std::find_if(log.begin(), log.end(), [](const regmodel::Access &a) { return a.write && a.addr == kCr2 && (a.value & 1u); });
  auto cal = std::find_if(on, log.end(), [](const regmodel::Access &a) { return a.write && a.addr == kCr2 && (a.value & 0xCu); });
  ASSERT_NE(cal, log.end());
  EXPECT_GE(cal - on, static_cast<long>(2 * chip.rcc.pclk2_hz() / chip.rcc.adcclk_hz()))
      << "calibration less than two ADC clocks after ADON";
  adcStartConversion(&ADCD1, &joy_group, samples, 8);
  EXPECT_EQ(ADCD1.state, ADC_ACTIVE);
  EXPECT_EQ(samples[0], 0);  // nothing converted yet
  chip.run_for(hostport::kMs);
  chip.run_interrupts();
  EXPECT_EQ(ADCD1.state, ADC_READY);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(samples[i], i % 2 ? 2222 : 1111) << "sample " << i;
  ASSERT_GE(chip.adc.converted().size(), 16u);
  // 41.5 cycles on both converted inputs: at 9 MHz, 4.6 us for the
  // stick's potentiometers to charge the sampling capacitor.
  EXPECT_EQ(chip.adc.converted()[0], 0);
  EXPECT_EQ(chip.adc.converted()[1], 1);
  for (int ch : chip.adc.converted()) EXPECT_EQ(chip.adc.sample_cycles(ch), 41.5) << "input " << ch;
  EXPECT_TRUE(chip.faults().empty()) << chip.faults().front();
  // Again from the end state, as the drive loop does every 20 ms.
  chip.board.adc_input = [](int ch) { return static_cast<uint16_t>(ch == 0 ? 5 : 6); };
  adcStartConversion(&ADCD1, &joy_group, samples, 8);
  chip.run_for(hostport::kMs);
  chip.run_interrupts();
  EXPECT_EQ(samples[14], 5);
  EXPECT_EQ(samples[15], 6);
  adcStop(&ADCD1);
  EXPECT_EQ(ADCD1.state, ADC_STOP);
}

namespace {

struct ExtFixture : ::testing::Test {
  Chip chip;
  void SetUp() override {
    stm32_clock_init();
    pal_init(&pal_default_config);
    EXTD1 = EXTDriver{};
  }
};

std::vector<expchannel_t> served;
void record(EXTDriver *, expchannel_t ch) { served.push_back(ch); }

}  // namespace

TEST_F(ExtFixture, ButtonLinesSelectTheirPortsOnFallingEdgesBelowTheRadio) {
  buttons_init();
  uint32_t lines = (1u << 5) | (1u << 8) | (1u << 9) | (1u << 13) | (1u << 14) | (1u << 15);
  EXPECT_EQ(chip.peek(0x40010400u), lines);  // IMR
  EXPECT_EQ(chip.peek(0x4001040Cu), lines);  // FTSR
  EXPECT_EQ(chip.peek(0x40010408u), 0u);     // RTSR
  EXPECT_EQ(chip.peek(0x4001000Cu), 0x0010u);  // EXTICR2, line 5: port B
  EXPECT_EQ(chip.peek(0x40010014u), 0x2220u);  // EXTICR4, lines 13-15: port C
  EXPECT_TRUE(Bus::get().irq_enabled(IRQ_EXTI9_5));
  EXPECT_TRUE(Bus::get().irq_enabled(IRQ_EXTI15_10));
  EXPECT_EQ(chip.irq_priority(IRQ_EXTI15_10), PRIO_TO_HW(PRIO_EXTI));
  EXPECT_GT(PRIO_EXTI, PRIO_USART2);  // the radio's bytes come first
  EXPECT_GT(PRIO_EXTI, PRIO_SYSTICK);
}

// The firmware's debounce, run by the EXTI handler on the port model: the
// press counts when the pin stays low past BUTTON_ACCEPT_READS reads.
TEST_F(ExtFixture, PressOnC13IsDebouncedInsideTheHandler) {
  struct Row {
    uint64_t low_reads;
    uint8_t code;
  } rows[] = {{1000, 0}, {BUTTON_ACCEPT_READS + 2, 1}, {BUTTON_HOLD_READS + 1000, 1}};
  for (auto r : rows) {
    buttons_init();
    input_button = 0;
    uint64_t reads = 0;  // of the pin, once each port read
    chip.board.drive = [&](int port, int pin) -> std::optional<bool> {
      if (port == 2 && pin == GPIOC_BTN_LEFT) return ++reads > r.low_reads;
      return std::nullopt;
    };
    chip.pin_edge(2, GPIOC_BTN_LEFT, false);
    chip.run_interrupts();
    EXPECT_EQ(input_button, r.code) << r.low_reads << " reads low";
  }
}

TEST_F(ExtFixture, SharedGroupServesItsLinesInAscendingOrderAndOnlyTheSelectedPort) {
  EXTConfig cfg = {};
  for (int l : {5, 9, 10, 15}) cfg.channels[l] = {EXT_CH_MODE_FALLING_EDGE | EXT_CH_MODE_AUTOSTART, record};
  cfg.channels[11] = {EXT_CH_MODE_RISING_EDGE, record};  // not auto-started
  cfg.exti[1] = 0x0010;  // line 5 on port B
  cfg.exti[2] = 0x0002;  // line 8 on port C, 9 to 11 on A
  served.clear();
  extStart(&EXTD1, &cfg);
  chip.pin_edge(1, 9, false);  // line 9 selects port A: not this one
  chip.pin_edge(0, 15, false);
  chip.pin_edge(0, 9, false);
  chip.pin_edge(1, 5, false);
  chip.pin_edge(0, 10, false);
  chip.pin_edge(0, 11, true);  // disabled line
  chip.run_interrupts();
  EXPECT_EQ(served, (std::vector<expchannel_t>{5, 9, 10, 15}));
  served.clear();
  extChannelEnable(&EXTD1, 11);
  chip.pin_edge(0, 11, true);
  chip.run_interrupts();
  EXPECT_EQ(served, (std::vector<expchannel_t>{11}));
}
