/* Kernel API of the Tavrel platform layer.
 *
 * The names follow the embedded kernel the firmware was written for; the
 * implementation is ours (platform/host for the simulator, an STM32 port later).
 * One tick is 1 ms.
 */
#ifndef TAVREL_CH_H
#define TAVREL_CH_H

#include <stddef.h>
#include <stdint.h>

typedef int32_t msg_t;
typedef uint32_t systime_t;
typedef uint32_t tprio_t;
typedef int32_t cnt_t;
typedef int bool_t;
typedef uint64_t stkalign_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define CH_SUCCESS FALSE
#define CH_FAILED TRUE

#define IDLEPRIO ((tprio_t)1)
#define LOWPRIO ((tprio_t)2)
#define NORMALPRIO ((tprio_t)64)
#define HIGHPRIO ((tprio_t)127)

#define TIME_IMMEDIATE ((systime_t)0)
#define TIME_INFINITE ((systime_t)-1)

#define RDY_OK ((msg_t)0)
#define RDY_TIMEOUT ((msg_t)-1)
#define RDY_RESET ((msg_t)-2)

#define Q_OK RDY_OK
#define Q_TIMEOUT RDY_TIMEOUT
#define Q_RESET RDY_RESET

#define CH_FREQUENCY 1000
#define MS2ST(msec) ((systime_t)(msec))
#define S2ST(sec) ((systime_t)((sec) * 1000))

/* Static working area of a thread with n bytes of stack. */
#define WORKING_AREA(s, n) stkalign_t s[(THD_WA_SIZE(n) + sizeof(stkalign_t) - 1) / sizeof(stkalign_t)]

typedef struct Thread Thread;
typedef msg_t (*tfunc_t)(void *);

typedef struct {
  Thread *p_next;
  Thread *p_prev;
} ThreadsQueue;

/* Counting semaphore; the firmware uses it as a binary one. */
typedef struct {
  ThreadsQueue s_queue;
  cnt_t s_cnt;
} Semaphore;
typedef Semaphore BinarySemaphore;

typedef struct {
  ThreadsQueue m_queue;
  Thread *m_owner;
} Mutex;

typedef void (*vtfunc_t)(void *);

/* The port gives the layout of VirtualTimer and THD_WA_SIZE(n), what a
 * thread with n bytes of stack takes in all. */
#include "ch_port.h"

#ifdef __cplusplus
extern "C" {
#endif

void chSysInit(void);
void chSysLock(void);
void chSysUnlock(void);
void chSysLockFromIsr(void);
void chSysUnlockFromIsr(void);
[[noreturn]] void chSysHalt(const char *reason);
#define chDbgPanic(msg) chSysHalt(msg)
#define chDbgAssert(c, msg, remark) \
  do {                              \
    if (!(c)) chSysHalt(msg);       \
  } while (0)

systime_t chTimeNow(void);

Thread *chThdCreateStatic(void *wsp, size_t size, tprio_t prio, tfunc_t pf, void *arg);
Thread *chThdSelf(void);
tprio_t chThdGetPriority(void);
void chThdSleep(systime_t time);
#define chThdSleepMilliseconds(ms) chThdSleep(MS2ST(ms))
void chThdYield(void);
[[noreturn]] void chThdExit(msg_t msg);
msg_t chThdWait(Thread *tp);
bool_t chThdTerminated(Thread *tp);

void chSchRescheduleS(void);

void chSemInit(Semaphore *sp, cnt_t n);
msg_t chSemWait(Semaphore *sp);
msg_t chSemWaitTimeout(Semaphore *sp, systime_t time);
void chSemSignal(Semaphore *sp);
void chSemSignalI(Semaphore *sp);
cnt_t chSemGetCounterI(Semaphore *sp);

void chMtxInit(Mutex *mp);
void chMtxLock(Mutex *mp);
bool_t chMtxTryLock(Mutex *mp);
void chMtxUnlock(Mutex *mp);

void chVTSetI(VirtualTimer *vtp, systime_t time, vtfunc_t vtfunc, void *par);
void chVTResetI(VirtualTimer *vtp);
bool_t chVTIsArmedI(VirtualTimer *vtp);

#ifdef __cplusplus
}
#endif

#endif
