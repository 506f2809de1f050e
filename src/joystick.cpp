// Placeholder until the drive loop is written.
#include "joystick.h"

adcsample_t samples1[16];
volatile uint8_t thd_exit;
void joystick_init(void) {}
void joystick_stop(void) { thd_exit = 1; }
void joystick_stop_and_wait(void) { thd_exit = 1; }
msg_t kelvora_thread(void *arg) {
  (void)arg;
  return 0;
}
