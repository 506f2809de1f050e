// Kernel semantics on the Cortex-M3 exception model (QEMU image).
#include <stdint.h>
#include <string.h>

#include "ch.h"
#include "cm3.h"
#include "hal.h"
#include "target_check.h"

TCHECK_HALT_FAILS

namespace {

WORKING_AREA(waA, 256);
WORKING_AREA(waB, 256);
WORKING_AREA(waC, 256);
WORKING_AREA(waD, 256);

char log_buf[32];
int log_len;
void log_reset() {
  log_len = 0;
  log_buf[0] = 0;
}
void note(char c) {
  chSysLock();
  if (log_len < (int)sizeof log_buf - 1) {
    log_buf[log_len++] = c;
    log_buf[log_len] = 0;
  }
  chSysUnlock();
}
#define EXPECT_LOG(want) EXPECT_EQ(strcmp(log_buf, want), 0)

// The thread last started in each working area.
Thread *tA, *tB, *tC, *tD;
Thread *spawn(stkalign_t *wa, size_t size, tprio_t prio, tfunc_t fn, uintptr_t arg) {
  Thread **slot = wa == waA ? &tA : wa == waB ? &tB : wa == waC ? &tC : &tD;
  *slot = nullptr;
  Thread *t = chThdCreateStatic(wa, size, prio, fn, reinterpret_cast<void *>(arg));
  if (!*slot) *slot = t;  // a thread that ran and ended already is still this one
  return t;
}
#define SPAWN(wa, prio, fn, arg) spawn(wa, sizeof wa, prio, fn, arg)

msg_t noter(void *arg) {
  note(static_cast<char>(reinterpret_cast<uintptr_t>(arg)));
  return 0;
}

// ---- Priority order: the highest ready thread runs first.
msg_t creator(void *) {
  SPAWN(waA, 70, noter, 'a');
  SPAWN(waB, 80, noter, 'b');
  SPAWN(waC, 75, noter, 'c');
  note('x');  // none of them preempts its creator
  return 0;
}
void priority_order() {
  log_reset();
  chThdWait(SPAWN(waD, 100, creator, 0));
  chThdWait(tA);
  chThdWait(tB);
  chThdWait(tC);
  EXPECT_LOG("xbca");
}

// ---- An interrupt that readies a higher thread switches to it on return.
Semaphore sem;
msg_t sem_noter(void *arg) {
  chSemWait(&sem);
  note(static_cast<char>(reinterpret_cast<uintptr_t>(arg)));
  return 0;
}
void raise_irq() {
  nvic_pend(IRQ_WWDG);
  __asm volatile("dsb\n\tisb" ::: "memory");
}
void preemption_from_interrupt() {
  nvic_enable(IRQ_WWDG, PRIO_DMA);
  struct {
    tprio_t prio;
    const char *want;
  } rows[] = {{90, "1H2"}, {NORMALPRIO, "12H"}};  // above main, equal to main
  for (auto &r : rows) {
    chSemInit(&sem, 0);
    log_reset();
    Thread *t = SPAWN(waA, r.prio, sem_noter, 'H');
    chThdYield();  // an equal one gets to its wait first
    note('1');
    raise_irq();
    note('2');
    chThdWait(t);
    EXPECT_LOG(r.want);
  }
  nvic_disable(IRQ_WWDG);
}

// ---- A thread preempted by a higher one goes on before its equals.
msg_t preempted(void *) {
  note('a');
  raise_irq();  // readies H above it
  note('a');
  chThdSleep(1);
  return 0;
}
msg_t pair_creator(void *) {
  SPAWN(waB, 70, preempted, 0);
  SPAWN(waC, 70, noter, 'b');
  return 0;
}
void preempted_thread_resumes_first() {
  nvic_enable(IRQ_WWDG, PRIO_DMA);
  chSemInit(&sem, 0);
  log_reset();
  Thread *h = SPAWN(waA, 90, sem_noter, 'H');
  chThdWait(SPAWN(waD, 100, pair_creator, 0));
  chThdWait(tB);
  chThdWait(tC);
  chThdWait(h);
  EXPECT_LOG("aHab");
  nvic_disable(IRQ_WWDG);
}

// ---- Equal priorities share the processor in 20-tick slices.
volatile char last_runner;
volatile bool stop_spinning;
systime_t switch_at[8];
int switches;
msg_t spinner(void *arg) {
  char me = static_cast<char>(reinterpret_cast<uintptr_t>(arg));
  while (!stop_spinning) {
    if (last_runner == me) continue;
    chSysLock();
    if (switches < 8) switch_at[switches++] = chTimeNow();
    last_runner = me;
    chSysUnlock();
  }
  return 0;
}
msg_t spin_starter(void *) {
  SPAWN(waA, 70, spinner, 'a');
  SPAWN(waB, 70, spinner, 'b');
  chThdSleep(150);
  stop_spinning = true;
  return 0;
}
void round_robin() {
  switches = 0;
  last_runner = 0;
  stop_spinning = false;
  chThdWait(SPAWN(waD, 100, spin_starter, 0));
  chThdWait(tA);
  chThdWait(tB);
  EXPECT_EQ(switches, 8);
  for (int i = 1; i < switches; ++i) EXPECT_EQ(switch_at[i] - switch_at[i - 1], 20);
}

// ---- A signal wakes the waiter without yielding to an equal priority.
msg_t signaller(void *) {
  note('S');
  chSysLock();
  if (chSemGetCounterI(&sem) <= 0) chSemSignalI(&sem);
  chSchRescheduleS();
  chSysUnlock();
  note('s');
  return 0;
}
void signal_does_not_preempt_equal() {
  struct {
    tprio_t waiter;
    const char *want;
  } rows[] = {{70, "SsW"}, {71, "SWs"}};
  for (auto &r : rows) {
    chSemInit(&sem, 0);
    log_reset();
    Thread *w = SPAWN(waA, r.waiter, sem_noter, 'W');
    chThdWait(SPAWN(waB, 70, signaller, 0));
    chThdWait(w);
    EXPECT_LOG(r.want);
  }
}

// ---- Signalled only when not free, a binary semaphore never counts past 1.
void binary_semaphore_stays_at_one() {
  chSemInit(&sem, 1);
  for (int i = 0; i < 2; ++i) {
    chSysLock();
    if (chSemGetCounterI(&sem) <= 0) chSemSignalI(&sem);
    chSchRescheduleS();
    chSysUnlock();
  }
  EXPECT_EQ(chSemGetCounterI(&sem), 1);
  EXPECT_EQ(chSemWait(&sem), RDY_OK);
  EXPECT_EQ(chSemWaitTimeout(&sem, 3), RDY_TIMEOUT);
  EXPECT_EQ(chSemWaitTimeout(&sem, TIME_IMMEDIATE), RDY_TIMEOUT);
  EXPECT_EQ(chSemGetCounterI(&sem), 0);  // the timed-out waits gave their count back
}

// ---- Sleeps, time-outs and timers end on the tick they are due.
systime_t fired[4];
int nfired;
void record_tick(void *p) {
  if (nfired < 4) fired[nfired++] = chTimeNow() * 10 + static_cast<systime_t>(reinterpret_cast<uintptr_t>(p));
}
// Starts the caller just after a tick: a sleep woken by the tick runs at
// once, so what follows is a whole tick (tens of thousands of instructions)
// away from the next one and counts from this tick, never from a tick that
// happened to fall between reading the time and going to sleep.
systime_t at_tick_start() {
  chThdSleep(1);
  return chTimeNow();
}
void ticks_are_exact() {
  static const systime_t sleeps[] = {1, 5, 20};
  for (systime_t n : sleeps) {
    systime_t t0 = at_tick_start();
    chThdSleep(n);
    EXPECT_EQ(chTimeNow() - t0, n);
  }
  chSemInit(&sem, 0);
  systime_t t0 = at_tick_start();
  EXPECT_EQ(chSemWaitTimeout(&sem, 7), RDY_TIMEOUT);
  EXPECT_EQ(chTimeNow() - t0, 7);

  static VirtualTimer a, b, c;
  nfired = 0;
  chSysLock();
  t0 = chTimeNow();
  chVTSetI(&a, 3, record_tick, reinterpret_cast<void *>(1));
  chVTSetI(&b, 3, record_tick, reinterpret_cast<void *>(2));  // same tick: after a
  chVTSetI(&c, 2, record_tick, reinterpret_cast<void *>(3));
  chVTResetI(&c);
  chSysUnlock();
  chThdSleep(10);
  EXPECT_EQ(nfired, 2);
  EXPECT_EQ(fired[0], (t0 + 3) * 10 + 1);
  EXPECT_EQ(fired[1], (t0 + 3) * 10 + 2);
  EXPECT_EQ(chVTIsArmedI(&a), FALSE);
}

// ---- Unlocking hands the mutex to its first waiter at once.
Mutex mtx;
msg_t mtx_taker(void *arg) {
  chMtxLock(&mtx);
  note(static_cast<char>(reinterpret_cast<uintptr_t>(arg)));
  chMtxUnlock(&mtx);
  return 0;
}
void mutex_hand_over() {
  chMtxInit(&mtx);
  log_reset();
  chMtxLock(&mtx);
  Thread *t1 = SPAWN(waA, NORMALPRIO, mtx_taker, '1');
  Thread *t2 = SPAWN(waB, NORMALPRIO, mtx_taker, '2');
  chThdYield();  // both queue on the mutex
  chMtxUnlock(&mtx);
  EXPECT_EQ(mtx.m_owner == t1, 1);  // owned by the waiter before it runs
  EXPECT_EQ(chMtxTryLock(&mtx), FALSE);
  chThdWait(t1);
  chThdWait(t2);
  EXPECT_LOG("12");
  EXPECT_EQ(mtx.m_owner == nullptr, 1);
  EXPECT_EQ(chMtxTryLock(&mtx), TRUE);
  chMtxUnlock(&mtx);
}

// ---- A thread's end: exit code to its waiter, area free for a new thread.
msg_t exiter(void *arg) {
  chThdSleep(2);
  chThdExit(static_cast<msg_t>(reinterpret_cast<uintptr_t>(arg)));
}
msg_t returner(void *arg) { return static_cast<msg_t>(reinterpret_cast<uintptr_t>(arg)); }
msg_t joiner(void *arg) { return chThdWait(static_cast<Thread *>(arg)); }
void thread_exit_and_wait() {
  Thread *t = SPAWN(waA, 70, exiter, 42);
  EXPECT_EQ(chThdTerminated(t), FALSE);
  EXPECT_EQ(chThdWait(t), 42);
  EXPECT_EQ(chThdTerminated(t), TRUE);
  t = SPAWN(waA, 70, returner, 9);  // same area; ends before the creator goes on
  EXPECT_EQ(chThdTerminated(t), TRUE);
  EXPECT_EQ(chThdWait(t), 9);
  t = SPAWN(waA, NORMALPRIO, exiter, 7);
  EXPECT_EQ(chThdSelf() != t, 1);
  EXPECT_EQ(chThdWait(t), 7);
  // Two waiters on one end: both get its code.
  t = SPAWN(waA, NORMALPRIO, exiter, 5);
  Thread *j = SPAWN(waB, NORMALPRIO, joiner, reinterpret_cast<uintptr_t>(t));
  EXPECT_EQ(chThdWait(t), 5);
  EXPECT_EQ(chThdWait(j), 5);
}

const tcheck::Case cases[] = {
    {"priority order", priority_order},
    {"preemption from an interrupt", preemption_from_interrupt},
    {"preempted thread resumes before its equals", preempted_thread_resumes_first},
    {"round-robin in 20-tick slices", round_robin},
    {"signal does not preempt an equal priority", signal_does_not_preempt_equal},
    {"binary semaphore stays at 1", binary_semaphore_stays_at_one},
    {"sleeps, time-outs and timers in ticks", ticks_are_exact},
    {"mutex hand-over", mutex_hand_over},
    {"thread exit and wait", thread_exit_and_wait},
};

}  // namespace

extern "C" void irq_wwdg(void) {
  chSysLockFromIsr();
  chSemSignalI(&sem);
  chSysUnlockFromIsr();
}

int main(void) {
  chSysInit();
  tcheck::write("kernel test\n");
  tcheck::run_all(cases, sizeof cases / sizeof cases[0]);
}
