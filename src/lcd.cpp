#include "lcd.h"

#include "ch.h"
#include "hal.h"
#include "rlock.h"

#define LCD_CTRL_COMMAND 0x00
#define LCD_CTRL_DATA 0x40
#define LCD_SET_DDRAM 0x80
#define LCD_LINE_CELLS 16

static const I2CConfig i2cfg1 = {OPMODE_I2C, 400000, FAST_DUTY_CYCLE_2};
static const systime_t tmo = TIME_INFINITE;

static uint8_t lcd_tx_data[32];
static uint8_t lcd_rx_data[32];
static msg_t status;

/* Held over whole LCD sequences: a thread may take it around a sequence of
 * operations that take it again themselves. */
static RecursiveLock lcd_rlock;

static const uint8_t lcd_init_sequence[13] = {
    LCD_CTRL_COMMAND, 0x34, 0x0F, 0x06, 0x35, 0x07, 0x43, 0xE8, 0xA8, 0x08, 0x34, 0x80, 0x01};

void lcd_lock(void) { rlockAcquire(&lcd_rlock); }

void lcd_unlock(void) { rlockRelease(&lcd_rlock); }

/* One transfer of the first `count` bytes of lcd_tx_data; the caller has
 * started the driver and filled the buffer. */
static void lcd_transmit(size_t count) {
  i2cAcquireBus(&I2CD1);
  status = i2cMasterTransmitTimeout(&I2CD1, LCD_ADDRESS, lcd_tx_data, count, lcd_rx_data, 0, tmo);
  i2cReleaseBus(&I2CD1);
}

void lcd_set_position(uint8_t line, uint8_t position) {
  lcd_lock();
  i2cStart(&I2CD1, &i2cfg1);
  lcd_tx_data[0] = LCD_CTRL_COMMAND;
  lcd_tx_data[1] = (uint8_t)(((line & 1) * 64 + position) | LCD_SET_DDRAM);
  lcd_transmit(2);
  i2cStop(&I2CD1);
  lcd_unlock();
}

static void lcd_blank_line(uint8_t line) {
  uint8_t i;
  lcd_set_position(line, 0);
  i2cStart(&I2CD1, &i2cfg1);
  lcd_tx_data[0] = LCD_CTRL_DATA;
  for (i = 1; i <= LCD_LINE_CELLS; i++) lcd_tx_data[i] = LCD_BLANK;
  lcd_transmit(1 + LCD_LINE_CELLS);
  i2cStop(&I2CD1);
}

void lcd_clear_display(uint8_t line) {
  lcd_lock();
  if (line == 0 || line == 1) {
    lcd_blank_line(line);
  } else {
    lcd_blank_line(0);
    lcd_blank_line(1);
  }
  lcd_unlock();
}

void lcd_putc(char c) {
  lcd_lock();
  i2cStart(&I2CD1, &i2cfg1);
  lcd_tx_data[0] = LCD_CTRL_DATA;
  lcd_tx_data[1] = (uint8_t)((uint8_t)c + 128);
  lcd_transmit(2);
  i2cStop(&I2CD1);
  lcd_unlock();
}

void lcd_puts(const char *s) {
  lcd_lock();
  while (*s != '\0') lcd_putc(*s++);
  lcd_unlock();
}

void lcd_write_uint(uint32_t number) {
  /* Digits reversed behind a leading 1 that marks their end, so trailing
   * zeros survive. 64 bits hold the reversal of every 32-bit value. */
  uint64_t new_number = 1;
  do {
    new_number = new_number * 10 + number % 10;
    number /= 10;
  } while (number != 0);
  lcd_lock();
  while (new_number != 1) {
    lcd_putc((char)('0' + (uint8_t)(new_number % 10)));
    new_number /= 10;
  }
  lcd_unlock();
}

void lcd_init(void) {
  uint8_t i;
  lcd_lock();
  i2cStart(&I2CD1, &i2cfg1);
  chThdSleep(100); /* the controller's power-on reset */
  for (i = 0; i < sizeof lcd_init_sequence; i++) lcd_tx_data[i] = lcd_init_sequence[i];
  lcd_transmit(sizeof lcd_init_sequence);
  chThdSleep(20); /* the clear at the end of the sequence */
  i2cStop(&I2CD1);
  lcd_clear_display(2);
  lcd_set_position(0, 0);
  lcd_puts("Hello World !");
  lcd_unlock();
}
