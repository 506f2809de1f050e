// The core's set-up (tick, priorities, CCR) and the USARTs' bit rates, at
// both clock trees: the crystal's 72 MHz and the internal 8 MHz.
#include <gtest/gtest.h>

#include <cmath>

#include "board.h"
#include "cm3.h"
#include "hal.h"
#include "kernel_port.h"
#include "model.h"

using regmodel::Bus;
using regmodel::Chip;

void serial_objects_init();

namespace {

struct Tree {
  const char *name;
  bool crystal;
  uint32_t load;  // SysTick reload for 1 ms
};
const Tree trees[] = {{"72 MHz crystal", true, 71999}, {"8 MHz internal", false, 7999}};

}  // namespace

TEST(Stm32Core, TickOfOneMillisecondAndTheExceptionPriorities) {
  for (const Tree &t : trees) {
    Chip chip(t.crystal);
    stm32_clock_init();
    port_core_init();
    EXPECT_EQ(Bus::get().word(0xE000E014u), t.load) << t.name;  // LOAD + 1 clocks a tick
    EXPECT_EQ(Bus::get().word(0xE000E010u) & 7u, 7u) << "core clock, interrupt, enabled";
    // SHPR3: SysTick 6 (above the buttons' 12, below the UARTs), PendSV 15, the last.
    EXPECT_EQ(Bus::get().word(0xE000ED20u) >> 16, 0x60F0u) << t.name;
    uint32_t ccr = Bus::get().word(0xE000ED14u);
    EXPECT_TRUE(ccr & (1u << 9)) << "STKALIGN";
    EXPECT_TRUE(ccr & (1u << 4)) << "DIV_0_TRP";
    EXPECT_EQ(Bus::get().word(0xE000ED24u) & (7u << 16), 7u << 16) << "fault handlers enabled";
    EXPECT_TRUE(Bus::get().word(0xE0042004u) & (1u << 8)) << "watchdog runs on while a debugger halts";
  }
}

// The bit rate the far end sees is the bus clock over BRR: within 2 % of
// the wanted one for the console (115200) and the radio (57600).
TEST(Stm32Serial, BitRatesWithinTwoPercentAtBothClockTrees) {
  const SerialConfig radio_cfg = {57600, 0, 0x4000, 0};
  for (const Tree &t : trees) {
    Chip chip(t.crystal);
    stm32_clock_init();
    serial_objects_init();
    sdStart(&SD1, NULL);
    sdStart(&SD2, &radio_cfg);
    struct Row {
      sim::image::Usart &u;
      uint32_t base, bus_hz, want;
    } rows[] = {{chip.usart1, 0x40013800u, chip.rcc.pclk2_hz(), 115200},
                {chip.usart2, 0x40004400u, chip.rcc.pclk1_hz(), 57600}};
    for (auto &r : rows) {
      const uint32_t brr = chip.peek(r.base + 0x08);
      ASSERT_NE(brr, 0u) << t.name;
      double baud = static_cast<double>(r.bus_hz) / brr;
      EXPECT_NEAR(baud, r.want, 0.02 * r.want) << t.name << ", BRR " << brr;
      EXPECT_EQ(r.u.heard_baud(), r.want) << t.name << ": the far end misreads the line";
      EXPECT_TRUE(chip.peek(r.base + 0x0C) & USART_CR1_UE);
    }
  }
}

// A fault before halInit: the stop's console sets up its pin and USART
// itself; and the outputs go safe.
TEST(Stm32Halt, ConsoleWorksBeforeHalInitAndTheOutputsGoSafe) {
  for (const Tree &t : trees) {
    Chip chip(t.crystal);
    stm32_clock_init();
    port_console_for_halt();
    port_raw_hex("PC    0x", 0x0800ABCDu);
    chip.run_for(hostport::kMs);  // the last byte leaves the shift register
    EXPECT_EQ(chip.board.uart_sent[1], "PC    0x0800ABCD\r\n") << t.name;
    EXPECT_EQ((chip.peek(0x40010804u) >> 4) & 0xFu, 0xBu) << "PA9 not the USART's pin";
    EXPECT_EQ(chip.usart1.heard_baud(), 115200u) << t.name;
  }
  Chip chip;
  stm32_clock_init();
  pal_init(&pal_default_config);
  serial_objects_init();
  const SerialConfig radio_cfg = {57600, 0, 0x4000, 0};
  sdStart(&SD2, &radio_cfg);
  palClearPad(GPIOB, 12);  // the card selected when it stops
  port_safe_outputs();
  EXPECT_FALSE(chip.gpio[0].odr() & (1u << 4)) << "radio module not held in reset";
  EXPECT_TRUE(chip.gpio[1].odr() & (1u << 12)) << "card still selected";
  EXPECT_EQ(chip.peek(0x4000440Cu), 0u);
  EXPECT_EQ(Bus::get().word(0xE000E010u), 0u) << "tick still running";
}

extern "C" void irq_usart2(void);

// BRR is the nearest divider, not the one below: on the internal 8 MHz
// 57600 is 138.9, and 138 would be 0.6 % fast.
TEST(Stm32Serial, BrrIsTheNearestDivider) {
  const SerialConfig radio_cfg = {57600, 0, 0x4000, 0};
  for (const Tree &t : trees) {
    Chip chip(t.crystal);
    stm32_clock_init();
    serial_objects_init();
    sdStart(&SD1, NULL);
    sdStart(&SD2, &radio_cfg);
    struct Row {
      uint32_t base, bus_hz, want;
    } rows[] = {{0x40013800u, chip.rcc.pclk2_hz(), 115200}, {0x40004400u, chip.rcc.pclk1_hz(), 57600}};
    for (auto &r : rows) {
      const uint32_t brr = chip.peek(r.base + 0x08);
      auto off = [&](uint32_t b) { return std::abs(static_cast<double>(r.bus_hz) / b - r.want); };
      EXPECT_LE(off(brr), off(brr - 1)) << t.name << ", BRR " << brr;
      EXPECT_LE(off(brr), off(brr + 1)) << t.name << ", BRR " << brr;
    }
  }
}

// A byte that arrives while the last one is unread is lost (ORE): the
// handler counts it, keeps the byte it had, and the line goes on.
TEST(Stm32Serial, OverrunIsCountedAndTheEarlierByteKept) {
  Chip chip;
  stm32_clock_init();
  pal_init(&pal_default_config);
  serial_objects_init();
  const SerialConfig radio_cfg = {57600, 0, 0x4000, 0};
  sdStart(&SD2, &radio_cfg);
  chip.usart2.receive(0x11);
  chip.usart2.receive(0x22);  // the handler did not run in between
  irq_usart2();
  EXPECT_EQ(SD2.lost, 1u);
  ASSERT_EQ(SD2.iqueue.count, 1);
  EXPECT_EQ(SD2.iqueue.buf[SD2.iqueue.head], 0x11);
  EXPECT_FALSE(chip.peek(0x40004400u) & (USART_SR_ORE | USART_SR_RXNE)) << "flags left for the next entry";
  chip.usart2.receive(0x33);
  irq_usart2();
  EXPECT_EQ(SD2.lost, 1u);
  EXPECT_EQ(SD2.iqueue.count, 2);
}

// Every handler the drivers enable takes the kernel lock, so each one's
// priority, as the drivers write it, is at or below the lock's level (a
// higher one would enter a critical section); PendSV is below them all, so
// a switch waits for every handler.
TEST(Stm32Core, DriversPrioritiesAreAtOrBelowTheKernelLock) {
  Chip chip;
  stm32_clock_init();
  pal_init(&pal_default_config);
  port_core_init();
  serial_objects_init();
  const SerialConfig radio_cfg = {57600, 0, 0x4000, 0};
  sdStart(&SD1, NULL);
  sdStart(&SD2, &radio_cfg);
  static const EXTConfig ext_cfg = {};
  extStart(&EXTD1, &ext_cfg);
  adcStart(&ADCD1, NULL);
  const uint32_t lock = PRIO_TO_HW(PRIO_KERNEL);
  const uint32_t pendsv = (Bus::get().word(0xE000ED20u) >> 16) & 0xFFu;
  const uint32_t systick = Bus::get().word(0xE000ED20u) >> 24;
  EXPECT_GE(systick, lock) << "SysTick";
  EXPECT_GT(pendsv, systick);
  int enabled = 0;
  for (int irq = 0; irq < IRQ_COUNT; ++irq) {
    if (!Bus::get().irq_enabled(irq)) continue;
    ++enabled;
    EXPECT_GE(chip.irq_priority(irq), lock) << "interrupt " << irq << " above the kernel lock";
    EXPECT_LT(chip.irq_priority(irq), pendsv) << "interrupt " << irq << " not above PendSV";
  }
  EXPECT_EQ(enabled, 10) << "USART1, USART2, seven EXTI vectors and the ADC's DMA";
  // The radio's USART stays above the button handlers: its bytes are
  // served during a debounce.
  EXPECT_LT(chip.irq_priority(IRQ_USART2), chip.irq_priority(IRQ_EXTI15_10));
}
