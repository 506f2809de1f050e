#include "ch.h"
#include "hal.h"

int main(void) {
  halInit();
  chSysInit();
  for (;;) chThdSleep(1000);
}
