/* Cortex-M3 core operations of the port: interrupt masking, NVIC set-up. */
#ifndef TAVREL_CM3_H
#define TAVREL_CM3_H

#include <stdint.h>

#include "stm32f1_regs.h"

/* Interrupt priorities (upper four bits of the priority byte; lower runs
 * first). The kernel lock masks every level from PRIO_KERNEL down. USART2
 * is above the EXTI lines because a button's debounce runs about 30 ms in
 * the EXTI handler while radio bytes come every 174 us; the tick is above
 * them too, so time keeps counting through a press. PendSV is last, so a
 * context switch waits until no handler runs. */
#define PRIO_KERNEL 4
#define PRIO_USART2 4
#define PRIO_USART1 5
#define PRIO_SYSTICK 6
#define PRIO_DMA 7
#define PRIO_EXTI 12
#define PRIO_PENDSV 15
#define PRIO_TO_HW(p) ((uint32_t)(p) << 4)

#ifdef TAVREL_REG_MODEL
/* The host tests of the drivers provide these. */
void cm3_lock(void);
void cm3_unlock(void);
bool cm3_in_isr(void);
#else
static inline void cm3_lock(void) {
  __asm volatile("msr basepri, %0" : : "r"(PRIO_TO_HW(PRIO_KERNEL)) : "memory");
}
/* The ISB lets a switch pended while locked happen before the next
 * instruction. */
static inline void cm3_unlock(void) { __asm volatile("msr basepri, %0\n\tisb" : : "r"(0u) : "memory"); }
static inline bool cm3_in_isr(void) {
  uint32_t ipsr;
  __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  return ipsr != 0;
}
#endif

static inline void nvic_set_priority(uint8_t irq, uint8_t prio) {
  uint32_t shift = 8u * (irq & 3u);
  uint32_t v = NVIC->IPR[irq >> 2];
  NVIC->IPR[irq >> 2] = (v & ~(0xFFu << shift)) | (PRIO_TO_HW(prio) << shift);
}
static inline void nvic_enable(uint8_t irq, uint8_t prio) {
  nvic_set_priority(irq, prio);
  NVIC->ICPR[irq >> 5] = 1u << (irq & 31u);
  NVIC->ISER[irq >> 5] = 1u << (irq & 31u);
}
static inline void nvic_disable(uint8_t irq) { NVIC->ICER[irq >> 5] = 1u << (irq & 31u); }
/* Enters the handler as if the peripheral had asked. */
static inline void nvic_pend(uint8_t irq) { NVIC->ISPR[irq >> 5] = 1u << (irq & 31u); }

#endif
