#ifndef JOYSTICK_H
#define JOYSTICK_H

#include <stdint.h>

#include "hal.h"

extern adcsample_t samples1[16];
extern volatile uint8_t thd_exit;
extern const ADCConversionGroup adcjoycfg1;
/* Time of the drive loop's last acknowledged write. */
extern volatile systime_t drive_last_ack;

void joystick_init(void);
void joystick_stop(void);
/* Ends the drive loop and waits until its thread has ended (no-op when none runs). */
void joystick_stop_and_wait(void);
msg_t kelvora_thread(void *arg);
/* Non-zero while a drive write was acknowledged within the last second. */
uint8_t joystick_robot_answers(void);

#endif
