// HAL start-up: pin table, driver objects, the board's late hook.
#include "hal.h"

extern "C" const PALConfig pal_default_config;
extern "C" void boardInit(void);
void serial_objects_init();

extern "C" {

void halInit(void) {
  pal_init(&pal_default_config);
  serial_objects_init();
  I2CD1.state = I2C_STOP;
  chMtxInit(&I2CD1.mutex);
  SPID2.state = SPI_STOP;
  SPID2.index = 2;
  chMtxInit(&SPID2.mutex);
  ADCD1.state = ADC_STOP;
  boardInit();
}

}  // extern "C"
