// Kernel of the STM32F1 port: fixed-priority preemptive scheduling with
// 20-tick round-robin among equal priorities, on SysTick (1 ms) and PendSV.
//
// Every switch goes through PendSV, the lowest priority: a thread or a
// handler that makes a switch due only pends it, and it happens once no
// handler runs and the kernel lock is released.
#include <stddef.h>
#include <stdint.h>

#include "ch.h"
#include "cm3.h"
#include "hal.h"
#include "kernel_port.h"
#include "watchdog.h"

extern "C" uint32_t __process_stack_base[];
extern "C" uint32_t __main_stack_top[];

namespace {

enum : uint8_t { S_UNUSED = 0, S_READY, S_CURRENT, S_SLEEPING, S_WTSEM, S_WTMTX, S_WTQUEUE, S_WTJOIN, S_FINAL };

constexpr uint8_t kSliceTicks = 20;
constexpr uint32_t kStackGuard = 0x57AC6A4Du;  // bottom word of every stack
constexpr uint8_t kMaxThreads = 8;

}  // namespace

// The record sits at the top of its working area, where a stack running over
// the bottom of the area above arrives first: the fields that report that
// overflow (the body names the thread, p_stack finds its guard) come lowest.
// 40 bytes; each 8 more cost every working area 8 bytes of RAM.
struct Thread {
  tfunc_t p_body;      // names the thread in an overflow report
  int16_t p_stack;     // bytes from its guard word up to this record (main's lies above it)
  uint8_t p_prio;      // IDLEPRIO to HIGHPRIO
  uint8_t p_state;
  uint32_t p_sp;       // saved stack pointer while switched out
  Thread *p_next;      // ready list or the one wait queue it is on
  msg_t p_msg;         // wake message; exit code once final
  union {
    ThreadsQueue *p_wq;  // queue it waits on, for a time-out to leave it
    Thread *p_joined;    // the thread it waits to end (S_WTJOIN)
  };
  VirtualTimer p_vt;   // sleeps and time-outs
};
// The record, the stack's guard word and the two register frames fit the
// reserve of THD_WA_SIZE.
static_assert(sizeof(Thread) + 4 + 36 + 32 <= PORT_THREAD_RESERVE, "thread reserve too small");
static_assert(sizeof(Thread) % 8 == 0, "the frames below the record keep 8-byte alignment");

namespace {

Thread main_thread;
Thread *current;
Thread *ready_head;          // highest priority first, FIFO among equals
bool switch_behind;          // the next switch puts current behind its equals
uint8_t slice_left;          // ticks left of the current thread's round-robin quantum
VirtualTimer *vt_head;       // armed timers, soonest first
volatile systime_t ticks;

// Every thread ever started, for the watchdog and for the overflow report.
Thread *threads[kMaxThreads];
WdgThread watch[kMaxThreads];
uint8_t thread_count;
const char *reset_cause;

WORKING_AREA(idleThread, 104);

msg_t idle_body(void *);

void pend_switch() { SCB->ICSR = SCB_ICSR_PENDSVSET; }

uint8_t slot_of(const Thread *t) {
  uint8_t slot = 0;
  while (slot < thread_count && threads[slot] != t) ++slot;
  return slot;
}

// The guard is the lowest word of the thread's stack (of its working area;
// the process stack's base for main): the first one a stack running over
// its end overwrites.
uint32_t *guard_of(const Thread *t) {
  return reinterpret_cast<uint32_t *>(reinterpret_cast<intptr_t>(t) - t->p_stack);
}

int16_t offset_to(const Thread *t, const void *guard) {
  return static_cast<int16_t>(reinterpret_cast<intptr_t>(t) - reinterpret_cast<intptr_t>(guard));
}

// A record that another thread's overflow damaged may point anywhere: a
// guard outside RAM above the main stack counts as broken, unread.
bool guard_broken(const Thread *t) {
  uintptr_t g = reinterpret_cast<uintptr_t>(guard_of(t));
  if (g < reinterpret_cast<uintptr_t>(__main_stack_top) || (g & 3u) != 0) return true;
  return *reinterpret_cast<const uint32_t *>(g) != kStackGuard;
}

void enlist(Thread *t) {
  uint8_t slot = slot_of(t);
  if (slot == kMaxThreads) chSysHalt("more threads than the thread table holds");
  if (slot == thread_count) ++thread_count;
  threads[slot] = t;
  watch[slot] = WdgThread{WDG_RUNS, 1};
  *guard_of(t) = kStackGuard;
}

uint8_t work_of(const Thread *t) {
  switch (t->p_state) {
    case S_SLEEPING: case S_WTSEM: case S_WTQUEUE: case S_WTJOIN: return WDG_WAITS;
    case S_WTMTX: return WDG_LOCKED;
    case S_FINAL: case S_UNUSED: return WDG_DONE;
    default: return WDG_RUNS;
  }
}

void ready_insert(Thread *t, bool ahead) {
  Thread **pp = &ready_head;
  while (*pp && (ahead ? (*pp)->p_prio > t->p_prio : (*pp)->p_prio >= t->p_prio)) pp = &(*pp)->p_next;
  t->p_next = *pp;
  *pp = t;
}

void q_push(ThreadsQueue *q, Thread *t) {
  t->p_next = nullptr;
  if (q->p_prev)
    q->p_prev->p_next = t;
  else
    q->p_next = t;
  q->p_prev = t;
}

Thread *q_pop(ThreadsQueue *q) {
  Thread *t = q->p_next;
  if (!t) return nullptr;
  q->p_next = t->p_next;
  if (!q->p_next) q->p_prev = nullptr;
  t->p_next = nullptr;
  return t;
}

void q_remove(ThreadsQueue *q, Thread *t) {
  Thread *prev = nullptr;
  for (Thread *p = q->p_next; p; prev = p, p = p->p_next) {
    if (p != t) continue;
    if (prev)
      prev->p_next = t->p_next;
    else
      q->p_next = t->p_next;
    if (q->p_prev == t) q->p_prev = prev;
    t->p_next = nullptr;
    return;
  }
}

// Makes t ready. From a handler, a thread above the running one is switched
// to when the handlers end; in a thread, the S-class caller reschedules.
void ready_i(Thread *t, msg_t msg) {
  t->p_state = S_READY;
  t->p_msg = msg;
  ready_insert(t, false);
  if (cm3_in_isr() && t->p_prio > current->p_prio) pend_switch();
}

// Ends t's wait: leaves its queue (or its join) and its time-out.
void wake_i(Thread *t, msg_t msg) {
  t->p_wq = nullptr;
  chVTResetI(&t->p_vt);
  ready_i(t, msg);
}

void timeout_expired(void *p) {
  Thread *t = static_cast<Thread *>(p);
  if (ThreadsQueue *q = t->p_wq) {
    q_remove(q, t);
    // A semaphore counts its waiters below zero; this one leaves.
    if (t->p_state == S_WTSEM) ++reinterpret_cast<Semaphore *>(q)->s_cnt;
    t->p_wq = nullptr;
  }
  ready_i(t, RDY_TIMEOUT);
}

// The caller stops being runnable in `state` until made ready again.
msg_t go_sleep_s(uint8_t state) {
  current->p_state = state;
  uint8_t slot = slot_of(current);
  if (slot < kMaxThreads) watch[slot].progressed = 1;
  pend_switch();
  // The switch happens when the lock is released; it is back here once
  // something made it current again.
  do {
    chSysUnlock();
    chSysLock();
  } while (current->p_state != S_CURRENT);
  return current->p_msg;
}

msg_t wait_on_s(ThreadsQueue *q, uint8_t state, systime_t time) {
  if (time == TIME_IMMEDIATE) return RDY_TIMEOUT;
  q_push(q, current);
  current->p_wq = q;
  if (time != TIME_INFINITE) chVTSetI(&current->p_vt, time, timeout_expired, current);
  return go_sleep_s(state);
}

void thread_start(void *arg, tfunc_t fn) { chThdExit(fn(arg)); }

msg_t idle_body(void *) {
  for (;;) __asm volatile("wfi");
}

}  // namespace

extern "C" {

// PendSV's C half, with the kernel lock held: saves the outgoing stack
// pointer and returns the incoming one.
uint32_t port_switch(uint32_t sp) {
  if (guard_broken(current)) port_stack_overflow(port_name_of(current));
  current->p_sp = sp;
  if (current->p_state == S_CURRENT) {
    current->p_state = S_READY;
    ready_insert(current, !switch_behind);
  }
  switch_behind = false;
  Thread *next = ready_head;  // never empty: idle is always ready
  ready_head = next->p_next;
  next->p_next = nullptr;
  next->p_state = S_CURRENT;
  slice_left = kSliceTicks;
  current = next;
  return next->p_sp;
}

// r4-r11 of the outgoing thread go on its own stack, above the frame the
// exception entry pushed there.
__attribute__((naked)) void port_pendsv(void) {
  __asm volatile(
      "mrs r0, psp\n\t"
      "stmdb r0!, {r4-r11}\n\t"
      "mov r4, lr\n\t"
      "movs r1, %0\n\t"
      "msr basepri, r1\n\t"
      "bl port_switch\n\t"
      "mov lr, r4\n\t"
      "ldmia r0!, {r4-r11}\n\t"
      "msr psp, r0\n\t"
      "movs r1, #0\n\t"
      "msr basepri, r1\n\t"
      "bx lr\n\t"
      :
      : "i"(PRIO_TO_HW(PRIO_KERNEL)));
}

void port_systick(void) {
  chSysLockFromIsr();
  ticks = ticks + 1;
  while (vt_head && vt_head->vt_time == ticks) {
    VirtualTimer *vt = vt_head;
    vt_head = vt->vt_next;
    vtfunc_t fn = vt->vt_func;
    vt->vt_func = nullptr;
    fn(vt->vt_par);
  }
  // The idle thread is not watched: it runs only when nothing else can.
  for (uint8_t i = 0; i < thread_count; ++i) watch[i].work = i == 1 ? uint8_t{WDG_DONE} : work_of(threads[i]);
  wdg_tick(watch, thread_count);
  if (slice_left > 0) --slice_left;
  if (slice_left == 0 && ready_head && ready_head->p_prio == current->p_prio) {
    switch_behind = true;
    pend_switch();
  }
  chSysUnlockFromIsr();
}

void chSysInit(void) {
  cm3_lock();
  main_thread.p_prio = NORMALPRIO;
  main_thread.p_state = S_CURRENT;
  slice_left = kSliceTicks;
  main_thread.p_stack = offset_to(&main_thread, __process_stack_base);
  current = &main_thread;
  thread_count = 0;
  enlist(&main_thread);
  reset_cause = wdg_reset_cause();
  port_core_init();
  chThdCreateStatic(idleThread, sizeof idleThread, IDLEPRIO, idle_body, nullptr);  // slot 1
  wdg_start();
  __asm volatile("cpsie i" ::: "memory");
}

void chSysLock(void) { cm3_lock(); }
void chSysUnlock(void) { cm3_unlock(); }
// Handlers run with the kernel lock clear (a handler above the lock level
// cannot interrupt code holding it), so unlocking goes back to level 0.
void chSysLockFromIsr(void) { cm3_lock(); }
void chSysUnlockFromIsr(void) { cm3_unlock(); }

systime_t chTimeNow(void) { return ticks; }

Thread *chThdCreateStatic(void *wsp, size_t size, tprio_t prio, tfunc_t pf, void *arg) {
  // The record at the top, so that a stack running over its bottom breaks
  // the guard word there before anything of the kernel's.
  auto top = (reinterpret_cast<uintptr_t>(wsp) + size) & ~uintptr_t{7};
  Thread *t = reinterpret_cast<Thread *>((top - sizeof(Thread)) & ~uintptr_t{7});
  if (size < sizeof(Thread) + 64 + 16 || reinterpret_cast<uintptr_t>(t) - reinterpret_cast<uintptr_t>(wsp) > 0x7FFFu)
    chSysHalt("working area too small or too large");
  if (prio < IDLEPRIO || prio > HIGHPRIO) chSysHalt("thread priority out of range");
  chSysLock();
  if (t->p_state != S_UNUSED && t->p_state != S_FINAL) chSysHalt("working area of a running thread reused");
  *t = Thread{};
  t->p_body = pf;
  t->p_stack = offset_to(t, wsp);
  t->p_prio = static_cast<uint8_t>(prio);
  uint32_t *sp = reinterpret_cast<uint32_t *>(t);
  *--sp = 0x01000000u;                                            // xPSR: Thumb
  *--sp = reinterpret_cast<uintptr_t>(&thread_start) & ~1u;       // pc
  *--sp = 0;                                                      // lr: never used
  *--sp = 0;                                                      // r12
  *--sp = 0;                                                      // r3
  *--sp = 0;                                                      // r2
  *--sp = reinterpret_cast<uintptr_t>(pf);                        // r1
  *--sp = reinterpret_cast<uintptr_t>(arg);                       // r0
  for (int i = 0; i < 8; ++i) *--sp = 0;                          // r4-r11
  t->p_sp = reinterpret_cast<uintptr_t>(sp);
  enlist(t);
  ready_i(t, RDY_OK);
  chSchRescheduleS();
  chSysUnlock();
  return t;
}

Thread *chThdSelf(void) { return current; }
Thread *chThdGetSelfX(void) { return current; }
tprio_t chThdGetPriority(void) { return current->p_prio; }

void chThdSleep(systime_t time) {
  if (time == TIME_IMMEDIATE) return;
  chSysLock();
  chVTSetI(&current->p_vt, time, timeout_expired, current);
  go_sleep_s(S_SLEEPING);
  chSysUnlock();
}

void chThdYield(void) {
  chSysLock();
  if (ready_head && ready_head->p_prio >= current->p_prio) {
    switch_behind = true;
    pend_switch();
  }
  chSysUnlock();
}

void chThdExit(msg_t msg) {
  chSysLock();
  // Its joiners, in the order of the thread table.
  for (uint8_t i = 0; i < thread_count; ++i) {
    Thread *j = threads[i];
    if (j->p_state == S_WTJOIN && j->p_joined == current) wake_i(j, msg);
  }
  current->p_msg = msg;
  go_sleep_s(S_FINAL);
  chSysHalt("a final thread ran again");
}

msg_t chThdWait(Thread *tp) {
  chSysLock();
  if (tp == current) chSysHalt("thread waits for itself");
  msg_t m;
  if (tp->p_state == S_FINAL) {
    m = tp->p_msg;
  } else {
    current->p_joined = tp;
    m = go_sleep_s(S_WTJOIN);
  }
  chSysUnlock();
  return m;
}

bool_t chThdTerminated(Thread *tp) { return tp->p_state == S_FINAL; }

// A thread made ready above the caller runs now; an equal one waits for the
// caller to block or to use up its quantum.
void chSchRescheduleS(void) {
  if (ready_head && ready_head->p_prio > current->p_prio) pend_switch();
}

void chSemInit(Semaphore *sp, cnt_t n) {
  sp->s_queue = ThreadsQueue{};
  sp->s_cnt = n;
}

msg_t chSemWaitTimeout(Semaphore *sp, systime_t time) {
  chSysLock();
  msg_t m = RDY_OK;
  if (--sp->s_cnt < 0) {
    m = wait_on_s(&sp->s_queue, S_WTSEM, time);
    if (m == RDY_TIMEOUT && time == TIME_IMMEDIATE) ++sp->s_cnt;
  }
  chSysUnlock();
  return m;
}

msg_t chSemWait(Semaphore *sp) { return chSemWaitTimeout(sp, TIME_INFINITE); }

void chSemSignalI(Semaphore *sp) {
  if (++sp->s_cnt <= 0) wake_i(q_pop(&sp->s_queue), RDY_OK);
}

void chSemSignal(Semaphore *sp) {
  chSysLock();
  chSemSignalI(sp);
  chSchRescheduleS();
  chSysUnlock();
}

cnt_t chSemGetCounterI(Semaphore *sp) { return sp->s_cnt; }

void chMtxInit(Mutex *mp) {
  mp->m_queue = ThreadsQueue{};
  mp->m_owner = nullptr;
}

// All application threads share one priority: no priority inheritance.
void chMtxLock(Mutex *mp) {
  chSysLock();
  if (mp->m_owner == current) chSysHalt("mutex locked twice by its owner");
  if (!mp->m_owner)
    mp->m_owner = current;
  else
    wait_on_s(&mp->m_queue, S_WTMTX, TIME_INFINITE);  // the unlocker hands it over
  chSysUnlock();
}

bool_t chMtxTryLock(Mutex *mp) {
  chSysLock();
  bool_t got = mp->m_owner == nullptr;
  if (got) mp->m_owner = current;
  chSysUnlock();
  return got;
}

void chMtxUnlock(Mutex *mp) {
  chSysLock();
  if (mp->m_owner != current) chSysHalt("mutex unlocked by a thread that does not own it");
  Thread *t = q_pop(&mp->m_queue);
  mp->m_owner = t;
  if (t) {
    wake_i(t, RDY_OK);
    chSchRescheduleS();
  }
  chSysUnlock();
}

void chVTSetI(VirtualTimer *vtp, systime_t time, vtfunc_t vtfunc, void *par) {
  if (vtp->vt_func) chSysHalt("virtual timer armed twice");
  if (time == TIME_IMMEDIATE) time = 1;
  vtp->vt_func = vtfunc;
  vtp->vt_par = par;
  vtp->vt_time = ticks + time;
  // Behind the timers due at the same tick, so they fire in arming order.
  VirtualTimer **pp = &vt_head;
  while (*pp && (systime_t)((*pp)->vt_time - ticks) <= time) pp = &(*pp)->vt_next;
  vtp->vt_next = *pp;
  *pp = vtp;
}

void chVTResetI(VirtualTimer *vtp) {
  if (!vtp->vt_func) return;
  for (VirtualTimer **pp = &vt_head; *pp; pp = &(*pp)->vt_next) {
    if (*pp == vtp) {
      *pp = vtp->vt_next;
      break;
    }
  }
  vtp->vt_func = nullptr;
}

bool_t chVTIsArmedI(VirtualTimer *vtp) { return vtp->vt_func != nullptr; }

const char *port_reset_cause(void) { return reset_cause; }

const Thread *port_broken_guard(void) {
  for (uint8_t i = 0; i < thread_count && i < kMaxThreads; ++i)
    if (guard_broken(threads[i])) return threads[i];
  return nullptr;
}

const char *port_name_of(const Thread *t) {
  if (t == &main_thread) return "main";
  if (t->p_body == idle_body) return "idle";
  return port_thread_name(t->p_body);
}

msg_t port_wait_s(ThreadsQueue *q, systime_t time) { return wait_on_s(q, S_WTQUEUE, time); }

bool_t port_wake_one_i(ThreadsQueue *q, msg_t msg) {
  Thread *t = q_pop(q);
  if (!t) return FALSE;
  wake_i(t, msg);
  return TRUE;
}

}  // extern "C"
