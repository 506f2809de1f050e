#include "board.h"

/* Every port: output latch, then pins 0-7 and 8-15, four bits a pin. */
const PALConfig pal_default_config = {
    {0xFFFFFFFF, 0x20024B00, 0x444884BA},
    {0xFFFFFFFF, 0xDD489422, 0xB4B24B44},
    {0xFFFFFFFF, 0x88888888, 0x44488888},
    {0xFFFFFFFF, 0x88888844, 0x88888888},
    {0x00000000, 0x00000000, 0x00000000},
};

/* Runs before memory is initialised: only the clock tree may be touched. */
void __early_init(void) { stm32_clock_init(); }

void boardInit(void) {}
