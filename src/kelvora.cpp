/* Start and stop of a Kelvora robot over the radio link. */
#include "kelvora.h"

#include "ch.h"
#include "chprintf.h"
#include "error.h"
#include "hal.h"
#include "joystick.h"
#include "radio_reg_op.h"
#include "rf_comm.h"

#define KELVORA_CHANNEL 108


#define MODE_STOPPED 0
#define MODE_INIT 1
#define MODE_STOP 3
#define MODE_CPG 5

/* Bounds on waiting for the robot, so a silent robot ends in an error. */
#define CONNECT_TRIES 16
#define VERSION_TRIES 16
#define ELEMENT_INIT_LIMIT_MS 5000
#define CPG_ENABLE_LIMIT_MS 5000
/* The whole stop, zeroing included; with a silent robot and the drive loop
 * still sharing the link it ends well inside the 15 s a user action may take. */
#define STOP_LIMIT_MS 8000

#define console ((BaseSequentialStream *)&SD1)

static uint8_t connect_channel(uint8_t channel) {
  uint8_t result = 0;
  uint8_t tries;

  for (tries = 0; tries < CONNECT_TRIES && result != channel; tries++) {
    set_reg_b(RF_CHANNEL_SELECT_REG, channel);
    if (!get_reg_b(RF_CHANNEL_ANSWER_REG, &result))
      chprintf(console, "Robot not found.\r\n");
    else if (result != channel)
      chprintf(console, "Wrong answered channel.\r\n");
  }
  if (result != channel) return 0;
  chprintf(console, "Robot connected on channel %d\r\n", (int)channel);
  return 1;
}

void kelvora_connect(uint8_t channel) { (void)connect_channel(channel); }

static uint8_t before(systime_t deadline) { return (int32_t)(chTimeNow() - deadline) < 0; }

static uint8_t communication_error(char *error_msg) {
  chprintf(console, "Communication error.\r\n");
  send_error_msg("Communication error", error_msg);
  return 0;
}

uint8_t kelvora_init(char *error_msg) {
  uint8_t version = 0;
  uint8_t elc = 0;
  uint8_t mode = 0;
  uint8_t tries;
  uint8_t have_version = 0;
  uint8_t i;
  systime_t deadline;

  if (!rf_comm_link_up() || !connect_channel(KELVORA_CHANNEL)) return communication_error(error_msg);

  for (tries = 0; tries < VERSION_TRIES && !have_version; tries++) {
    have_version = get_reg_b(REG_VERSION, &version);
    if (!have_version) chprintf(console, "Communication error.\r\n");
  }
  if (!have_version) {
    send_error_msg("Communication error", error_msg);
    return 0;
  }
  if (version != 2 && version != 5) {
    chprintf(console, "Incorrect version : %d.\r\n", (int)version);
    send_error_msg("Incorrect version", error_msg);
    return 0;
  }
  chprintf(console, "Robot version : %d.\r\n", (int)version);

  set_reg_b(REG_AMPL_BODY, 0);
  set_reg_b(REG_AMPL_LEGS, 0);
  set_reg_b(REG_FREQ_BODY, 0);
  set_reg_b(REG_FREQ_LEGS, 0);
  set_reg_b(REG_JOYSTICK_X, 152);

  if (!get_reg_b(REG_ELEMENTS, &elc)) return communication_error(error_msg);
  chprintf(console, "Detected element, count: %u.\r\n", (unsigned)elc);

  if (!get_reg_b(REG_MODE, &mode)) return communication_error(error_msg);

  if (mode == MODE_CPG) {
    chprintf(console, "Robot already initialized.\r\n");
  } else {
    chprintf(console, "Initializing el.\r\n");
    set_reg_b(REG_MODE, MODE_INIT);
    if (!get_reg_b(REG_MODE, &mode)) return communication_error(error_msg);
    deadline = chTimeNow() + ELEMENT_INIT_LIMIT_MS;
    while (mode == MODE_INIT) {
      if (!before(deadline)) return communication_error(error_msg);
      chThdSleep(100);
      if (!get_reg_b(REG_MODE, &mode)) return communication_error(error_msg);
    }
    chprintf(console, "OK\r\n");

    chprintf(console, "Enabling CPG...\r\n");
    /* The command is always sent: a 5 read before it is no proof the robot
     * has taken it. */
    i = 3;
    do {
      set_reg_b(REG_MODE, MODE_CPG);
      (void)get_reg_b(REG_MODE, &mode);
    } while (mode != MODE_CPG && --i > 0);
    deadline = chTimeNow() + CPG_ENABLE_LIMIT_MS;
    while (mode != MODE_CPG) {
      if (!before(deadline)) return communication_error(error_msg);
      set_reg_b(REG_MODE, MODE_CPG);
      if (!get_reg_b(REG_MODE, &mode)) return communication_error(error_msg);
    }
    chprintf(console, "OK\r\n");
    set_reg_b(REG_FIXED, 127);
  }

  chprintf(console, "Kelvora initialization successful\r\n");
  joystick_init();
  return 1;
}

uint8_t kelvora_stop(void) {
  uint8_t mode = MODE_STOP;
  uint8_t commanded = 0;
  systime_t deadline = chTimeNow() + STOP_LIMIT_MS;

  set_reg_b(REG_AMPL_LEGS, 0);
  set_reg_b(REG_AMPL_BODY, 0);
  set_reg_b(REG_FREQ_LEGS, 0);
  set_reg_b(REG_FREQ_BODY, 0);
  chThdSleep(500);

  /* A lost stop must not leave the robot walking: the command is sent again
   * until it is acknowledged, or whenever the robot reports that it is
   * neither stopping nor stopped. */
  while (mode != MODE_STOPPED && before(deadline)) {
    if (!commanded) commanded = set_reg_b(REG_MODE, MODE_STOP);
    chThdSleep(100);
    if (get_reg_b(REG_MODE, &mode)) commanded = mode == MODE_STOP || mode == MODE_STOPPED;
  }
  joystick_stop();
  return mode == MODE_STOPPED;
}
