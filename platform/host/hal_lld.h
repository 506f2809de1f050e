/* Host port part of hal.h: the ports are modelled, each read costs time. */
#ifndef TAVREL_HAL_LLD_H
#define TAVREL_HAL_LLD_H

#ifdef __cplusplus
extern "C" {
#endif

extern stm32_gpio_t *const GPIOA;
extern stm32_gpio_t *const GPIOB;
extern stm32_gpio_t *const GPIOC;
extern stm32_gpio_t *const GPIOD;
extern stm32_gpio_t *const GPIOE;

ioportmask_t palReadPort(ioportid_t port);
uint8_t palReadPad(ioportid_t port, iopadid_t pad);
void palSetPad(ioportid_t port, iopadid_t pad);
void palClearPad(ioportid_t port, iopadid_t pad);
void palWritePad(ioportid_t port, iopadid_t pad, uint8_t bit);

#ifdef __cplusplus
}
#endif

#endif
