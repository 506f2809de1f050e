#ifndef JOYSTICK_H
#define JOYSTICK_H

#include <stdint.h>

#include "hal.h"

extern adcsample_t samples1[16];
extern volatile uint8_t thd_exit;
extern const ADCConversionGroup adcjoycfg1;

void joystick_init(void);
void joystick_stop(void);
/* Ends the drive loop and waits until its thread has ended (no-op when none runs). */
void joystick_stop_and_wait(void);
msg_t kelvora_thread(void *arg);

#endif
