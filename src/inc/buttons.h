#ifndef BUTTONS_H
#define BUTTONS_H

#include <stdint.h>

#include "hal.h"

#define BUTTON_ACCEPT_READS 225000u /* a press must outlast this many reads */
#define BUTTON_HOLD_READS 250000u   /* a press still held is taken at this read */

extern volatile uint8_t input_button;
extern const EXTConfig extcfg;

void buttons_init(void);
void extcb1(EXTDriver *extp, expchannel_t channel);
void extcb2(EXTDriver *extp, expchannel_t channel);
void extcb3(EXTDriver *extp, expchannel_t channel);
void extcb4(EXTDriver *extp, expchannel_t channel);
void extcbjoy1(EXTDriver *extp, expchannel_t channel);
void extcbjoy2(EXTDriver *extp, expchannel_t channel);

#endif
