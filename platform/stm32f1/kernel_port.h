/* Kernel services for the drivers of the STM32F1 port (not for the
 * firmware). S-class: call with the kernel lock held; I-class: also from a
 * handler under chSysLockFromIsr. */
#ifndef TAVREL_KERNEL_PORT_H
#define TAVREL_KERNEL_PORT_H

#include "ch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks the caller on q until woken or until `time` ticks have passed
 * (TIME_INFINITE: no limit). Returns the wake message or RDY_TIMEOUT. */
msg_t port_wait_s(ThreadsQueue *q, systime_t time);
/* Wakes the first waiter of q with msg; false when there is none. */
bool_t port_wake_one_i(ThreadsQueue *q, msg_t msg);

/* The core's part of chSysInit: SysTick and PendSV priorities, the fault
 * handlers enabled, CCR, and the tick from the clock the set-up reached. */
void port_core_init(void);

/* Name of a thread by its body, for the stack overflow report; the
 * firmware's threads by their working areas unless an image says better. */
const char *port_thread_name(tfunc_t body);
/* Stops the handset as a fault does, with "stack overflow: <name>". */
[[noreturn]] void port_stack_overflow(const char *name);
/* The first thread whose guard word is broken, or null: a stop that an
 * overflow caused (its damage below the working area) says so. */
const Thread *port_broken_guard(void);
/* "main", "idle" or port_thread_name of its body. */
const char *port_name_of(const Thread *t);
/* What caused the last reset, read at chSysInit: "power-on", "pin", ... */
const char *port_reset_cause(void);

/* What a stop does, in handler or thread, kernel or not: the outputs made
 * safe (radio module held in reset, card deselected, tick and radio UART
 * off) and a polled console on USART1 that needs nothing set up before. */
void port_safe_outputs(void);
void port_console_for_halt(void);
void port_raw_puts(const char *s);
void port_raw_hex(const char *name, uint32_t v);

/* Called by chSysHalt and the fault handler once the handset is stopped;
 * a test image uses it to report the halt. */
void port_halted(const char *reason);

#ifdef __cplusplus
}
#endif

#endif
