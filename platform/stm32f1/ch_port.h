/* STM32F1 port part of ch.h. */
#ifndef TAVREL_CH_PORT_H
#define TAVREL_CH_PORT_H

/* A working area holds, besides the thread's own n bytes of stack, its
 * Thread record at the top (40 bytes), a guard word at the bottom, and room
 * for the frames an interrupt and a context switch push onto the stack
 * (36 + 32 bytes). tools/target-report reads this figure. */
#define PORT_THREAD_RESERVE 112
#define THD_WA_SIZE(n) ((n) + PORT_THREAD_RESERVE)

/* Armed while vt_func is set; armed timers form a list ordered by the tick
 * they fall due. */
typedef struct VirtualTimer {
  struct VirtualTimer *vt_next;
  systime_t vt_time;
  vtfunc_t vt_func;
  void *vt_par;
} VirtualTimer;

#endif
