// Board self-test (make selftest, build-target/selftest.elf): the first image
// to put on a freshly built handset. Built on the platform layer and the
// board file only, not on the handset's firmware, so a fault it finds is the
// board's. One console line per check (USART1, 115200 8N1), "PASS name" or
// "FAIL name: what was seen", then a summary on the LCD.
#include <stdarg.h>
#include <string.h>

#include "board.h"
#include "ch.h"
#include "chprintf.h"
#include "hal.h"
#include "kernel_port.h"
#include "mmc_spi.h"
#include "stm32f1_regs.h"

MMCDriver MMCD1;

namespace {

BaseSequentialStream *const console = reinterpret_cast<BaseSequentialStream *>(&SD1);

constexpr i2caddr_t kLcdAddress = 0x3B;
constexpr systime_t kAskMs = 10'000;  // each press or stick move asked for
constexpr uint16_t kAxisLow = 300, kAxisHigh = 3800;

const I2CConfig lcd_i2c = {OPMODE_I2C, 400000, FAST_DUTY_CYCLE_2};
const SPIConfig card_slow = {NULL, GPIOB, GPIOB_MMC_CS, SPI_CR1_BR_2 | SPI_CR1_BR_1};
const SPIConfig card_fast = {NULL, GPIOB, GPIOB_MMC_CS, SPI_CR1_BR_0};
const SerialConfig radio_serial = {57600, 0, 0x4000, 0};
// Both joystick axes, inputs 0 and 1.
const ADCConversionGroup stick = {FALSE, 2, NULL, NULL, 0, 0, 0x24, 0x24, 0x100000, 0, 0x20};
adcsample_t samples[2];

// chprintf into a buffer, for the texts of the LCD and the checks.
struct TextStream {
  BaseSequentialStream stream;
  char *buf;
  size_t size, len;
};
msg_t text_put(BaseSequentialStream *ip, uint8_t b) {
  auto *t = reinterpret_cast<TextStream *>(ip);
  if (t->len + 1 < t->size) t->buf[t->len++] = static_cast<char>(b);
  t->buf[t->len] = 0;
  return RDY_OK;
}
void format(char *buf, size_t size, const char *fmt, ...) {
  TextStream t = {{text_put}, buf, size, 0};
  buf[0] = 0;
  va_list ap;
  va_start(ap, fmt);
  chvprintf(&t.stream, fmt, ap);
  va_end(ap);
}

unsigned passed, failed;
char first_failure[12];
bool lcd_ok;

void pass(const char *name, const char *detail = nullptr) {
  ++passed;
  if (detail)
    chprintf(console, "PASS %s (%s)\r\n", name, detail);
  else
    chprintf(console, "PASS %s\r\n", name);
}

void fail(const char *name, const char *seen) {
  if (failed++ == 0) strncpy(first_failure, name, sizeof first_failure - 1);
  chprintf(console, "FAIL %s: %s\r\n", name, seen);
}

// ---- LCD: command and data control bytes, set R glyphs (ASCII + 0x80).
bool lcd_send(const uint8_t *bytes, size_t n) {
  return i2cMasterTransmitTimeout(&I2CD1, kLcdAddress, bytes, n, NULL, 0, 100) == RDY_OK;
}

void lcd_line(unsigned line, const char *text) {
  if (!lcd_ok) return;
  const uint8_t at[2] = {0x00, static_cast<uint8_t>(0x80 | (line ? 0x40 : 0x00))};
  uint8_t data[17] = {0x40};
  size_t i = 0;
  for (; i < 16 && text[i]; ++i) data[1 + i] = static_cast<uint8_t>(text[i] + 0x80);
  for (; i < 16; ++i) data[1 + i] = 0xA0;  // blank cells
  lcd_send(at, sizeof at);
  lcd_send(data, sizeof data);
}

void ask(const char *l0, const char *l1) {
  chprintf(console, "%s %s\r\n", l0, l1);
  lcd_line(0, l0);
  lcd_line(1, l1);
}

// ---- Checks

void check_clocks() {
  if (RCC->CR & RCC_CR_HSERDY)
    pass("clock-hse");
  else
    fail("clock-hse", "the 8 MHz crystal did not start (HSERDY low)");
  const bool pll = (RCC->CR & RCC_CR_PLLRDY) && (RCC->CFGR & RCC_CFGR_SWS_MASK) == RCC_CFGR_SWS_PLL;
  if (pll && stm32_sysclk_hz() == 72'000'000)
    pass("clock-pll", "72 MHz");
  else if (!pll)
    fail("clock-pll", "the PLL is not locked or not the system clock");
  else
    fail("clock-pll", "the system clock is not 72 MHz");
  // USART1 shifts at APB2, SysTick counts HCLK: 116 characters at 115200
  // bit/s take 10.07 ms when both rates are as configured.
  static const char probe[] = "clock probe: ....................................................................................................\r\n";
  chThdSleep(20);  // the lines before it have left
  const systime_t t0 = chTimeNow();
  for (const char *p = probe; *p; ++p) sdPut(&SD1, static_cast<uint8_t>(*p));
  while (!(USART1->SR & USART_SR_TC)) chThdSleep(1);
  const systime_t ms = chTimeNow() - t0;
  char seen[48];
  format(seen, sizeof seen, "%u ms for 116 characters, 10 expected", static_cast<unsigned>(ms));
  if (ms >= 8 && ms <= 12)
    pass("clock-rates", seen);
  else
    fail("clock-rates", seen);
}

void check_lcd() {
  i2cStart(&I2CD1, &lcd_i2c);
  // Function set 2x16, display on, entry mode increment, clear.
  static const uint8_t init[] = {0x00, 0x34, 0x0C, 0x06, 0x01};
  lcd_ok = lcd_send(init, sizeof init);
  if (lcd_ok)
    pass("lcd", "answers at 0x3B");
  else
    fail("lcd", "no acknowledge at I2C address 0x3B");
  chThdSleep(2);
  lcd_line(0, "Board self-test");
}

bool_t card_inserted() { return palReadPad(GPIOA, GPIOA_MMC_CD) == 0; }
bool_t card_protected() { return palReadPad(GPIOA, GPIOA_MMC_WP) != 0; }

void check_card() {
  const bool in = card_inserted();
  if (in)
    pass("card-detect", "a card in the slot (A11 low)");
  else
    fail("card-detect", "no card in the slot (A11 high)");
  pass("card-protect", card_protected() ? "protected (A12 high)" : "not protected (A12 low)");
  if (!in) return fail("card-id", "no card to identify");
  mmcObjectInit(&MMCD1, &SPID2, &card_slow, &card_fast, card_protected, card_inserted);
  mmcStart(&MMCD1, NULL);
  chThdSleep(MMC_POLLING_INTERVAL * (MMC_POLLING_DELAY + 5));  // the insertion poll accepts it
  static uint8_t block[MMC_SECTOR_SIZE];
  if (mmcConnect(&MMCD1) != CH_SUCCESS) return fail("card-id", "no answer to the identification (CMD0, CMD8, ACMD41)");
  const bool read = mmcStartSequentialRead(&MMCD1, 0) == CH_SUCCESS && mmcSequentialRead(&MMCD1, block) == CH_SUCCESS &&
                    mmcStopSequentialRead(&MMCD1) == CH_SUCCESS;
  if (!read) return fail("card-id", "identified, but block 0 could not be read");
  pass("card-id", MMCD1.block_addresses ? "SDHC, block 0 read" : "SDSC, block 0 read");
}

void check_radio() {
  // The module's reset: a low pulse on its control line, then about 1 s.
  palClearPad(GPIOA, GPIOA_RF_CTRL);
  chThdSleep(10);
  palSetPad(GPIOA, GPIOA_RF_CTRL);
  chThdSleep(1100);
  sdStart(&SD2, &radio_serial);
  for (int attempt = 0; attempt < 5; ++attempt) {
    while (sdGetTimeout(&SD2, TIME_IMMEDIATE) != Q_TIMEOUT) {
    }
    for (int i = 0; i < 8; ++i) sdPut(&SD2, 0xFF);
    sdPut(&SD2, 0xAA);
    if (sdGetTimeout(&SD2, 100) == 0xAA) return pass("radio", "synchronised");
  }
  fail("radio", "no 0xAA back after 5 synchronisations");
}

void check_stick() {
  adcStart(&ADCD1, NULL);
  ask("Move the stick", "to every side");
  uint16_t lo[2] = {4095, 4095}, hi[2] = {0, 0};
  const systime_t end = chTimeNow() + kAskMs;
  while (chTimeNow() < end) {
    adcStartConversion(&ADCD1, &stick, samples, 1);
    chThdSleep(5);
    for (int a = 0; a < 2; ++a) {
      if (samples[a] < lo[a]) lo[a] = samples[a];
      if (samples[a] > hi[a]) hi[a] = samples[a];
    }
    if (lo[0] < kAxisLow && hi[0] > kAxisHigh && lo[1] < kAxisLow && hi[1] > kAxisHigh) break;
  }
  for (int a = 0; a < 2; ++a) {
    char seen[48];
    format(seen, sizeof seen, "%u to %u", lo[a], hi[a]);
    const char *name = a ? "stick-y" : "stick-x";
    if (lo[a] < kAxisLow && hi[a] > kAxisHigh)
      pass(name, seen);
    else
      fail(name, seen);
  }
}

struct Button {
  const char *name;
  ioportid_t port;
  iopadid_t pad;
};

void check_button(const Button &b) {
  char l1[17], name[16];
  format(l1, sizeof l1, "press %s", b.name);
  format(name, sizeof name, "button-%s", b.name);
  if (palReadPad(b.port, b.pad) == 0) return fail(name, "closed before it was pressed (stuck, or a short)");
  ask("Self-test:", l1);
  const systime_t end = chTimeNow() + kAskMs;
  while (palReadPad(b.port, b.pad) != 0) {
    if (chTimeNow() >= end) return fail(name, "never closed within 10 s");
    chThdSleep(2);
  }
  const systime_t up_by = chTimeNow() + kAskMs;
  while (palReadPad(b.port, b.pad) == 0) {
    if (chTimeNow() >= up_by) return fail(name, "closed, but never opened again");
    chThdSleep(2);
  }
  pass(name);
}

void check_watchdog() {
  const char *cause = port_reset_cause();
  char seen[40];
  format(seen, sizeof seen, "reset cause %s", cause);
  if (strcmp(cause, "watchdog") == 0)
    fail("watchdog", "the last reset was the watchdog's: something hung before this boot");
  else
    pass("watchdog", seen);
}

// The checks run in a thread of their own: main's process stack is sized
// for the handset's main, which does little.
WORKING_AREA(selftestThread, 1536);

msg_t selftest_thread(void *) {
  chprintf(console, "board self-test\r\n");
  check_watchdog();
  check_clocks();
  check_lcd();
  check_card();
  check_radio();
  check_stick();
  static const Button buttons[] = {
      {"UP", GPIOC, GPIOC_BTN_UP},       {"DOWN", GPIOB, GPIOB_BTN_DOWN},  {"LEFT", GPIOC, GPIOC_BTN_LEFT},
      {"RIGHT", GPIOC, GPIOC_BTN_RIGHT}, {"JOY1", GPIOB, GPIOB_JOY_BTN1}, {"JOY2", GPIOB, GPIOB_JOY_BTN2},
  };
  for (const Button &b : buttons) check_button(b);
  char l0[17];
  format(l0, sizeof l0, "SELFTEST %u/%u", passed, passed + failed);
  chprintf(console, "self-test done: %u passed, %u failed\r\n", passed, failed);
  lcd_line(0, l0);
  char l1[17];
  format(l1, sizeof l1, failed ? "FAIL %s" : "ALL PASS", first_failure);
  lcd_line(1, l1);
  return 0;
}

}  // namespace

int main(void) {
  halInit();
  chSysInit();
  sdStart(&SD1, NULL);  // prints the reset cause
  chThdCreateStatic(selftestThread, sizeof selftestThread, NORMALPRIO + 1, selftest_thread, nullptr);
  for (;;) chThdSleep(1000);
}
