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

/* A debounce loop reads one steady pin hundreds of thousands of times: the
 * reads that fall before its level changes are answered here, and their time
 * is charged in one step by the port (hal_host.cpp). */
struct tavrel_steady_run {
  ioportid_t port;
  iopadid_t pad;
  uint32_t left;  /* reads that still fall before the level changes */
  uint32_t given; /* left when the run began: given - left are not charged yet */
  uint8_t level;
};
extern struct tavrel_steady_run tavrel_pad_run;
uint8_t tavrel_pal_read_pad(ioportid_t port, iopadid_t pad);

static inline uint8_t palReadPad(ioportid_t port, iopadid_t pad) {
  struct tavrel_steady_run *r = &tavrel_pad_run;
  if (r->left && r->port == port && r->pad == pad) {
    --r->left;
    return r->level;
  }
  return tavrel_pal_read_pad(port, pad);
}

void palSetPad(ioportid_t port, iopadid_t pad);
void palClearPad(ioportid_t port, iopadid_t pad);
void palWritePad(ioportid_t port, iopadid_t pad, uint8_t bit);

#ifdef __cplusplus
}
#endif

#endif
