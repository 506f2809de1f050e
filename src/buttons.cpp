#include "buttons.h"

#include "board.h"

volatile uint8_t input_button = 0;

/* The press is judged by watching the pin inside the interrupt: it counts
 * only when it outlasts BUTTON_ACCEPT_READS reads, and a press still held at
 * BUTTON_HOLD_READS is taken without waiting for the release. */
static void button_debounce(ioportid_t port, iopadid_t pad, uint8_t code) {
  uint32_t counter;
  uint8_t level;

  if (palReadPad(port, pad) == PAL_HIGH) return;
  counter = 0;
  for (;;) {
    level = palReadPad(port, pad);
    counter++;
    if (level == PAL_HIGH) {
      if (counter > BUTTON_ACCEPT_READS) input_button = code;
      return;
    }
    if (counter == BUTTON_HOLD_READS) {
      input_button = code;
      return;
    }
  }
}

void extcb1(EXTDriver *extp, expchannel_t channel) {
  (void)extp;
  (void)channel;
  button_debounce(GPIOC, GPIOC_BTN_LEFT, 1);
}

void extcb2(EXTDriver *extp, expchannel_t channel) {
  (void)extp;
  (void)channel;
  button_debounce(GPIOC, GPIOC_BTN_RIGHT, 2);
}

void extcb3(EXTDriver *extp, expchannel_t channel) {
  (void)extp;
  (void)channel;
  button_debounce(GPIOC, GPIOC_BTN_UP, 3);
}

void extcb4(EXTDriver *extp, expchannel_t channel) {
  (void)extp;
  (void)channel;
  button_debounce(GPIOB, GPIOB_BTN_DOWN, 4);
}

void extcbjoy1(EXTDriver *extp, expchannel_t channel) {
  (void)extp;
  (void)channel;
  button_debounce(GPIOB, GPIOB_JOY_BTN1, 5);
}

void extcbjoy2(EXTDriver *extp, expchannel_t channel) {
  (void)extp;
  (void)channel;
  button_debounce(GPIOB, GPIOB_JOY_BTN2, 6);
}

#define BUTTON_EDGE (EXT_CH_MODE_FALLING_EDGE | EXT_CH_MODE_AUTOSTART)

const EXTConfig extcfg = {
    {
        {EXT_CH_MODE_DISABLED, NULL}, /* 0 */
        {EXT_CH_MODE_DISABLED, NULL},
        {EXT_CH_MODE_DISABLED, NULL},
        {EXT_CH_MODE_DISABLED, NULL},
        {EXT_CH_MODE_DISABLED, NULL},
        {BUTTON_EDGE, extcb4}, /* 5: B5 */
        {EXT_CH_MODE_DISABLED, NULL},
        {EXT_CH_MODE_DISABLED, NULL},
        {BUTTON_EDGE, extcbjoy1}, /* 8: B8 */
        {BUTTON_EDGE, extcbjoy2}, /* 9: B9 */
        {EXT_CH_MODE_DISABLED, NULL},
        {EXT_CH_MODE_DISABLED, NULL},
        {EXT_CH_MODE_DISABLED, NULL},
        {BUTTON_EDGE, extcb1}, /* 13: C13 */
        {BUTTON_EDGE, extcb2}, /* 14: C14 */
        {BUTTON_EDGE, extcb3}, /* 15: C15 */
        {EXT_CH_MODE_DISABLED, NULL},
        {EXT_CH_MODE_DISABLED, NULL},
        {EXT_CH_MODE_DISABLED, NULL}, /* 18 */
    },
    /* Port of each line, four bits a line: 0 A, 1 B, 2 C. */
    {0x0000, 0x0010, 0x0011, 0x2220}};

void buttons_init(void) { extStart(&EXTD1, &extcfg); }
