// The watchdog against a wedged thread (image for the engine's chip): a
// thread that never yields keeps the tick from feeding the IWDG, the chip
// resets, and the next boot names the watchdog as its cause. Its partner,
// run-watchdog-test, reads the console.
#include <string.h>

#include "ch.h"
#include "hal.h"
#include "kernel_port.h"
#include "target_check.h"

namespace {

WORKING_AREA(waWedged, 256);
volatile uint32_t spins;

msg_t wedged(void *) {
  for (;;) spins = spins + 1;  // never blocks, never sleeps
}

}  // namespace

int main(void) {
  halInit();
  chSysInit();
  sdStart(&SD1, NULL);  // prints the reset cause
  if (strcmp(port_reset_cause(), "watchdog") == 0) {
    chThdSleep(10);  // the line leaves the queue
    tcheck::exit(true);
  }
  chThdCreateStatic(waWedged, sizeof waWedged, NORMALPRIO + 1, wedged, nullptr);
  chThdSleep(10'000);  // never comes back: the watchdog resets first
  tcheck::write("the watchdog did not reset the wedged handset\n");
  tcheck::exit(false);
}
