/* STM32F1 port part of hal.h: the ports are the GPIO register blocks, and
 * the pad operations are single register accesses. */
#ifndef TAVREL_HAL_LLD_H
#define TAVREL_HAL_LLD_H

#include "stm32f1_regs.h"

/* Address constants, so that configurations naming a port stay in flash. */
#define GPIOA STM32_PERIPH(stm32_gpio_t, STM32_GPIOA_BASE)
#define GPIOB STM32_PERIPH(stm32_gpio_t, STM32_GPIOB_BASE)
#define GPIOC STM32_PERIPH(stm32_gpio_t, STM32_GPIOC_BASE)
#define GPIOD STM32_PERIPH(stm32_gpio_t, STM32_GPIOD_BASE)
#define GPIOE STM32_PERIPH(stm32_gpio_t, STM32_GPIOE_BASE)

static inline ioportmask_t palReadPort(ioportid_t port) { return port->IDR & 0xFFFFu; }
static inline uint8_t palReadPad(ioportid_t port, iopadid_t pad) { return (uint8_t)((port->IDR >> pad) & 1u); }
/* BSRR and BRR change one latch bit without a read-modify-write, so an
 * interrupt driving another pin of the port cannot be undone. */
static inline void palSetPad(ioportid_t port, iopadid_t pad) { port->BSRR = 1u << pad; }
static inline void palClearPad(ioportid_t port, iopadid_t pad) { port->BRR = 1u << pad; }
static inline void palWritePad(ioportid_t port, iopadid_t pad, uint8_t bit) {
  port->BSRR = (bit & 1u) ? (1u << pad) : (1u << (pad + 16));
}

#ifdef __cplusplus
extern "C" {
#endif
/* Applies a pin table: clocks of ports A-E and AFIO, then per port the
 * latch, pins 8-15, pins 0-7. */
void pal_init(const PALConfig *config);
/* Bus clocks as the clock set-up left them. */
uint32_t stm32_sysclk_hz(void);
uint32_t stm32_pclk1_hz(void);
uint32_t stm32_pclk2_hz(void);
/* True when the crystal did not start and the internal oscillator runs. */
bool_t stm32_clock_fell_back(void);
#ifdef __cplusplus
}
#endif

#endif
