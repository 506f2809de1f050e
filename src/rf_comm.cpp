/* Radio link bring-up (control line, synchronisation), channel scan and
 * connection check. */
#include "rf_comm.h"

#include "ch.h"
#include "chprintf.h"
#include "error.h"
#include "hal.h"
#include "joystick.h"
#include "lcd.h"
#include "radio_reg_op.h"

#define RF_CONTROL_PORT GPIOA
#define RF_CONTROL_PAD 4

#define RF_SYNC_PREAMBLE_LENGTH 24
#define RF_SYNC_BYTE_FF 0xFF
#define RF_SYNC_BYTE 0xAA
// Successes are counted over the whole bring-up, not in a row: a failed attempt in between does
// not set the count back.
#define RF_SYNC_NEEDED 10
/* A module that fails this many synchronisations is taken as absent. */
#define RF_SYNC_MAX_FAILURES 20
#define RF_SYNC_ANSWER_TIMEOUT_MS 100
#define RF_SYNC_PAUSE_MS 100
#define RF_LAST_CHANNEL 254

const SerialConfig serial_rf_cfg = {57600, 0, 0x4000, 0};

static uint8_t link_up;

#define console ((BaseSequentialStream *)&SD1)

uint8_t rf_comm_link_up(void) { return link_up; }

// Leaves the line high, so consecutive calls give clean low pulses, with the second argument as
// the settling time after each.
static void control_pulse(systime_t low_ms, systime_t high_ms) {
  palClearPad(RF_CONTROL_PORT, RF_CONTROL_PAD);
  chThdSleep(low_ms);
  palSetPad(RF_CONTROL_PORT, RF_CONTROL_PAD);
  chThdSleep(high_ms);
}

void rf_comm_init(void) {
  uint8_t sync_number = 0;
  uint8_t failures = 0;

  /* Resetting and re-tuning the module cuts a drive loop's link anyway; ending
   * it first keeps its exchanges out of the bring-up and the search. */
  joystick_stop_and_wait();
  // Cleared before the line is touched, so rf_comm_scan and rf_comm_connect skip the radio during
  // the bring-up, and the early return below leaves the link marked down.
  link_up = 0;

  // Held over the pulses and the serial start, then released before the loop because
  // rf_comm_synchronize takes the same lock itself.
  radio_lock();
  control_pulse(100, 1000);
  control_pulse(100, 1000);
  control_pulse(100, 1500);
  sdStart(&SD2, &serial_rf_cfg);
  radio_unlock();

  // Ends after 10 successes or 20 failures in total, so after 29 attempts at most (9 successes and
  // 20 failures, or 10 and 19).
  while (sync_number < RF_SYNC_NEEDED) {
    if (rf_comm_synchronize()) {
      sync_number++;
    } else {
      chprintf(console, "Echec de la synchronisation.\r\n");
      if (++failures >= RF_SYNC_MAX_FAILURES) return;
    }
    chThdSleep(RF_SYNC_PAUSE_MS);
  }
  link_up = 1;
}

uint8_t rf_comm_synchronize(void) {
  uint8_t i;
  msg_t c;

  radio_lock();
  // Empties the receive queue first, so a byte left from an earlier exchange is not taken for the
  // answer to this request.
  while (sdGetTimeout(&SD2, TIME_IMMEDIATE) >= 0) {
  }
  for (i = 0; i < RF_SYNC_PREAMBLE_LENGTH; i++) chprintf((BaseSequentialStream *)&SD2, "%c", RF_SYNC_BYTE_FF);
  chprintf((BaseSequentialStream *)&SD2, "%c", RF_SYNC_BYTE);
  c = sdGetTimeout(&SD2, RF_SYNC_ANSWER_TIMEOUT_MS);
  radio_unlock();
  if (c < 0) return 0; /* no answer at all */
  chprintf(console, "Valeur renvoyee par synchronize : 0x%x\r\n", (unsigned)(c & 0xFF));
  return (uint8_t)c == RF_SYNC_BYTE;
}

uint8_t rf_comm_scan(uint8_t from_channel) {
  uint8_t remote_channel;
  uint16_t i;

  chprintf(console, "Scanning for robots...\r\n");
  if (!link_up) return 0;
  // The first channel whose answer register gives back its own number ends the search. A start of
  // 255 skips the loop and returns 0.
  for (i = from_channel; i <= RF_LAST_CHANNEL; i++) {
    chprintf(console, "Channel %d\r\n", (int)i);
    lcd_lock();
    lcd_set_position(0, 12);
    // Progress over the part still to search: from 200, channel 228 gives 100 * 28 / 56 = 50. The
    // divisor is at least 1, as from_channel is at most 255.
    lcd_write_uint((uint32_t)(100 * (i - from_channel) / (256 - from_channel)));
    lcd_putc('%');
    lcd_clear_display(1);
    lcd_set_position(1, 0);
    lcd_puts("Channel ");
    lcd_write_uint(i);
    lcd_unlock();
    set_reg_b(RF_CHANNEL_SELECT_REG, (uint8_t)i);
    if (get_reg_b(RF_CHANNEL_ANSWER_REG, &remote_channel) && remote_channel == i) {
      chprintf(console, "Robot on channel %d\r\n", (int)i);
      return (uint8_t)i;
    }
  }
  return 0;
}

uint8_t rf_comm_connect(uint8_t channel, uint8_t attempt_number, char *error_msg) {
  uint8_t success = 0;
  uint8_t result;
  uint8_t i;

  lcd_lock();
  lcd_clear_display(2);
  lcd_set_position(0, 0);
  lcd_puts("Channel ");
  lcd_write_uint(channel);
  lcd_set_position(1, 0);
  lcd_puts("Connection...");
  lcd_unlock();

  if (link_up) {
    // All attempts are made even after a success, so the return value tells how many of
    // attempt_number were answered. Zero attempts end as a failure.
    for (i = 0; i < attempt_number; i++) {
      set_reg_b(RF_CHANNEL_SELECT_REG, channel);
      if (get_reg_b(RF_CHANNEL_ANSWER_REG, &result) && result == channel) success++;
    }
  }

  lcd_lock();
  lcd_clear_display(1);
  lcd_set_position(1, 0);
  lcd_puts(success > 0 ? "Successful" : "Failure");
  lcd_unlock();

  if (success == 0) {
    send_error_msg("Robot not found...", error_msg);
    return 0;
  }
  return success;
}
