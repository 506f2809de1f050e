#ifndef KELVORA_H
#define KELVORA_H

#include <stdint.h>

void kelvora_connect(uint8_t channel);
uint8_t kelvora_init(char *error_msg);
void kelvora_stop(void);

#endif
