#ifndef KELVORA_H
#define KELVORA_H

#include <stdint.h>

/* The robot's registers. */
#define REG_MODE 0
#define REG_FREQ_BODY 1
#define REG_JOYSTICK_X 2
#define REG_AMPL_BODY 3
#define REG_FIXED 4
#define REG_FREQ_LEGS 5
#define REG_AMPL_LEGS 6
#define REG_ELEMENTS 8
#define REG_VERSION 26

void kelvora_connect(uint8_t channel);
uint8_t kelvora_init(char *error_msg);
/* 1 once the robot reports it has stopped, 0 when it never does in time. */
uint8_t kelvora_stop(void);

#endif
