// PAL: the pin table into the port configuration registers.
#include "hal.h"

extern "C" void pal_init(const PALConfig *config) {
  RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_AFIOEN | RCC_APB2ENR_IOPAEN | RCC_APB2ENR_IOPBEN | RCC_APB2ENR_IOPCEN |
                 RCC_APB2ENR_IOPDEN | RCC_APB2ENR_IOPEEN;
  const stm32_gpio_setup_t *setup[5] = {&config->PAData, &config->PBData, &config->PCData, &config->PDData,
                                        &config->PEData};
  stm32_gpio_t *port[5] = {GPIOA, GPIOB, GPIOC, GPIOD, GPIOE};
  for (int i = 0; i < 5; ++i) {
    // The latch first, so each output starts at its level as it becomes one.
    port[i]->ODR = setup[i]->odr;
    port[i]->CRH = setup[i]->crh;
    port[i]->CRL = setup[i]->crl;
  }
}
