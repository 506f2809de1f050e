#ifndef KELVORA_H
#define KELVORA_H

#include <stdint.h>

void kelvora_connect(uint8_t channel);
uint8_t kelvora_init(char *error_msg);
/* 1 once the robot reports it has stopped, 0 when it never does in time. */
uint8_t kelvora_stop(void);

#endif
