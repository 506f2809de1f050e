/*
 * Starts the HAL, kernel, serial port, buttons and menu, then idles.
 */
#include "buttons.h"
#include "ch.h"
#include "hal.h"
#include "menu.h"

int main(void) {
  halInit();
  chSysInit();
  sdStart(&SD1, NULL);
  buttons_init();
  menu_init();
  for (;;) chThdSleep(1000);
}
