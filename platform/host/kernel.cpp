// Virtual-time kernel of the host port.
//
// Every firmware thread is a context of its own (a stack of its own,
// switched to with swapcontext on the world's host thread), and only one
// runs. A context that cannot go on (it blocks, or is preempted) picks the
// next one itself; when nothing is ready it advances virtual time to the next
// event and runs it in its own context, so a thread waiting on a device with
// nothing else to do never costs a switch. A switch costs well under a
// microsecond; a handoff between host threads cost 5 to 25 us and much more
// on a loaded machine.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <ucontext.h>

#include "ch.h"
#include "hal.h"
#include "kernel_internal.h"

using hostport::Time;
using hostport::kMs;

#if defined(__SANITIZE_ADDRESS__)
#define TAVREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVREL_ASAN 1
#endif
#endif
#ifdef TAVREL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

enum class State { Free, Ready, Current, Sleeping, WaitSem, WaitMtx, WaitQueue, WaitDevice, WaitJoin, Final };

constexpr Time kSlice = 20 * kMs;  // round-robin quantum of equal priorities
constexpr std::size_t kMaxThreads = 24;

struct PowerOff {};    // unwinds a firmware thread at power-off
struct ThreadExit {};  // unwinds a firmware thread that ended

// A host context: its registers, and its stack as AddressSanitizer must know it.
struct Fiber {
  ucontext_t uc{};
  void *stack = nullptr;  // mapped once per thread slot, kept for reuse
  const void *bottom = nullptr;
  std::size_t size = 0;
  void *fake_stack = nullptr;
};

}  // namespace

struct Thread {
  Thread *q_next = nullptr;  // link in a semaphore, mutex or driver queue
  ThreadsQueue *q_on = nullptr;
  void *wsp = nullptr;
  tprio_t prio = 0;
  tfunc_t fn = nullptr;
  void *arg = nullptr;
  State state = State::Free;
  msg_t rdymsg = RDY_OK;
  msg_t exitcode = 0;
  std::uint32_t wait_gen = 0;  // invalidates stale time-out events
  Time slice_start = 0;
  ThreadsQueue joiners{};
  std::function<void()> entry;  // main thread only
  Fiber fiber;
  bool live = false;  // its context was entered and has not ended
};

namespace {

// The heap orders small keys; the callbacks stay put in a pool, so sifting
// through thousands of pending time-outs moves no std::function.
struct Event {
  Time at;
  std::uint64_t seq;
  std::uint32_t slot;  // its callback in Kernel::pool
  bool ext = false;    // EXTI level, below every device interrupt
};
struct EventLater {
  bool operator()(const Event &a, const Event &b) const { return a.at != b.at ? a.at > b.at : a.seq > b.seq; }
};

struct WorldCtx {
  Fiber fiber;
  bool waiting = false;
  bool runnable = false;
  bool wake_on_poke = false;
  Time deadline = 0;
  // What the world waits for; it is looked at where the world would be woken.
  const std::function<bool()> *until = nullptr;
};

struct Kernel {
  hostport::Board *board = nullptr;
  bool powered = false;
  bool killing = false;
  Time now = 0;
  std::uint64_t seq = 0;
  std::vector<Event> events;  // a heap ordered by EventLater
  std::vector<std::function<void()>> pool;  // callbacks of pending events
  std::vector<std::uint32_t> free_slots;
  std::vector<Thread *> ready;  // highest priority first, FIFO within one
  Thread *running = nullptr;
  int isr_depth = 0;
  int lock_depth = 0;
  bool in_ext_handler = false;  // the EXTI-level handler runs, nothing nested in it
  WorldCtx world;
  std::array<Thread, kMaxThreads> threads;
  hostport::Stats stats;
};

Kernel K;
Thread *cur_self = nullptr;  // the firmware context that runs; null for the world
Fiber *switched_from = nullptr;

[[noreturn]] void halt(const char *why) {
  std::fprintf(stderr, "tavrel: kernel halt: %s (t=%llu ns)\n", why, static_cast<unsigned long long>(K.now));
  std::fflush(stderr);
  std::abort();
}

void push_event(Time at, std::function<void()> fn, bool ext = false) {
  std::uint32_t slot;
  if (K.free_slots.empty()) {
    slot = static_cast<std::uint32_t>(K.pool.size());
    K.pool.push_back(std::move(fn));
  } else {
    slot = K.free_slots.back();
    K.free_slots.pop_back();
    K.pool[slot] = std::move(fn);
  }
  K.events.push_back(Event{std::max(at, K.now), K.seq++, slot, ext});
  std::push_heap(K.events.begin(), K.events.end(), EventLater{});
}

Event pop_event() {
  std::pop_heap(K.events.begin(), K.events.end(), EventLater{});
  Event ev = K.events.back();
  K.events.pop_back();
  return ev;
}

void run_next_event() {
  Event ev = pop_event();
  // Moved out first: the callback may post events, which may grow the pool.
  std::function<void()> fn = std::move(K.pool[ev.slot]);
  K.pool[ev.slot] = nullptr;
  K.free_slots.push_back(ev.slot);
  K.now = std::max(K.now, ev.at);
  ++K.stats.events;
  ++K.isr_depth;
  bool outer = K.in_ext_handler;
  K.in_ext_handler = ev.ext;
  fn();
  K.in_ext_handler = outer;
  --K.isr_depth;
}

// Inside the EXTI handler, whose code runs until `until`: device interrupts
// due by then preempt it at their own time, as their higher priority does on
// the board; EXTI ones stay pending.
void run_events_above_ext(Time until) {
  std::vector<Event> held;
  while (!K.events.empty() && K.events.front().at <= until) {
    if (K.events.front().ext)
      held.push_back(pop_event());
    else
      run_next_event();
  }
  for (auto &ev : held) {
    K.events.push_back(ev);
    std::push_heap(K.events.begin(), K.events.end(), EventLater{});
  }
}

tprio_t top_ready_prio() { return K.ready.empty() ? 0 : K.ready.front()->prio; }

// Inserts behind the threads of equal priority (or ahead of them).
void make_ready(Thread *t, msg_t msg, bool ahead = false) {
  t->state = State::Ready;
  t->rdymsg = msg;
  auto pos = std::find_if(K.ready.begin(), K.ready.end(),
                          [&](Thread *o) { return ahead ? o->prio <= t->prio : o->prio < t->prio; });
  K.ready.insert(pos, t);
}

Fiber &fiber_of(Thread *t) { return t ? t->fiber : K.world.fiber; }

// Called first in a context that was switched to: the stack left behind is
// the one the switch came from.
void fiber_arrived(Fiber *self) {
#ifdef TAVREL_ASAN
  const void *bottom = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(self ? self->fake_stack : nullptr, &bottom, &size);
  if (switched_from) {
    switched_from->bottom = bottom;
    switched_from->size = size;
  }
#else
  (void)self;
#endif
}

// Switches from `from` to `to`; a context that has ended (`final`) is left
// for good.
void fiber_switch(Fiber &from, Fiber &to, bool final) {
#ifdef TAVREL_ASAN
  __sanitizer_start_switch_fiber(final ? nullptr : &from.fake_stack, to.bottom, to.size);
#endif
  switched_from = &from;
  if (final) {
    setcontext(&to.uc);
    std::abort();
  }
  swapcontext(&from.uc, &to.uc);
  fiber_arrived(&from);
}

// Hands the CPU from `self` (null: the world) to `next` (null: the world).
void hand_over(Thread *self, Thread *next, bool exiting) {
  if (next == self && !exiting) return;
  ++K.stats.host_switches;
  cur_self = next;
  if (exiting) self->live = false;
  fiber_switch(fiber_of(self), fiber_of(next), exiting);
  cur_self = self;
  if (K.killing && self) throw PowerOff{};
}

// The running context `self` cannot go on: pick the next one, idling (and
// running events) in this context while nothing is ready.
void dispatch(Thread *self, bool exiting = false) {
  for (;;) {
    if (K.world.runnable) {
      K.world.runnable = false;
      // Woken, the world would only look at its condition and wait again:
      // look here instead, and save two host switches.
      if (K.world.until && K.now < K.world.deadline && !(*K.world.until)()) {
        K.world.waiting = true;
        continue;
      }
      hand_over(self, nullptr, exiting);
      return;
    }
    // Interrupts due now are served before a thread resumes, as on the
    // board, where the tick handler runs every timer of its tick first.
    if (!K.events.empty() && K.events.front().at <= K.now) {
      run_next_event();
      continue;
    }
    if (!K.ready.empty()) {
      Thread *t = K.ready.front();
      K.ready.erase(K.ready.begin());
      t->state = State::Current;
      t->slice_start = K.now;
      K.running = t;
      ++K.stats.context_switches;
      hand_over(self, t, exiting);
      return;
    }
    bool have_event = !K.events.empty();
    if (K.world.waiting && (!have_event || K.world.deadline < K.events.front().at)) {
      K.now = std::max(K.now, K.world.deadline);
      K.world.waiting = false;
      K.world.runnable = true;
      continue;
    }
    if (!have_event) halt("every context waits and nothing is scheduled");
    run_next_event();
  }
}

Thread *self_thread() {
  if (!K.running || K.isr_depth > 0) halt("thread operation outside a thread");
  return K.running;
}

// Blocks the running thread; returns its wake message.
msg_t block(State s) {
  Thread *me = self_thread();
  me->state = s;
  K.running = nullptr;
  dispatch(me);
  return me->rdymsg;
}

void preempt_if_needed() {
  if (!K.running || K.isr_depth > 0 || K.lock_depth > 0) return;
  Thread *me = K.running;
  bool higher = top_ready_prio() > me->prio;
  bool slice_over = top_ready_prio() == me->prio && K.now - me->slice_start >= kSlice;
  if (!K.world.runnable && !higher && !slice_over) return;
  K.running = nullptr;
  make_ready(me, RDY_OK, !slice_over);
  dispatch(me);
}

void queue_remove(ThreadsQueue *q, Thread *t) {
  Thread **pp = &q->p_next;
  Thread *prev = nullptr;
  while (*pp && *pp != t) {
    prev = *pp;
    pp = &(*pp)->q_next;
  }
  if (!*pp) return;
  *pp = t->q_next;
  if (q->p_prev == t) q->p_prev = prev;
  t->q_next = nullptr;
  t->q_on = nullptr;
}

void queue_push(ThreadsQueue *q, Thread *t) {
  t->q_next = nullptr;
  t->q_on = q;
  if (q->p_prev)
    q->p_prev->q_next = t;
  else
    q->p_next = t;
  q->p_prev = t;
}

Thread *queue_pop(ThreadsQueue *q) {
  Thread *t = q->p_next;
  if (!t) return nullptr;
  q->p_next = t->q_next;
  if (!q->p_next) q->p_prev = nullptr;
  t->q_next = nullptr;
  t->q_on = nullptr;
  return t;
}

// Blocks on q with an optional time-out in ticks.
msg_t wait_queue(ThreadsQueue *q, State s, systime_t timeout) {
  Thread *me = self_thread();
  if (timeout == TIME_IMMEDIATE) return RDY_TIMEOUT;
  std::uint32_t gen = ++me->wait_gen;
  queue_push(q, me);
  if (timeout != TIME_INFINITE) {
    Time at = (K.now / kMs + timeout) * kMs;
    // Under the same wait_gen the thread is on q, or off it and woken
    // already; two captured words keep the callback out of the heap.
    push_event(at, [me, gen] {
      if (me->wait_gen != gen || !me->q_on) return;
      queue_remove(me->q_on, me);
      make_ready(me, RDY_TIMEOUT);
    });
  }
  msg_t m = block(s);
  ++me->wait_gen;
  return m;
}

[[noreturn]] void thread_finish(Thread *me, msg_t code) {
  me->state = State::Final;
  me->exitcode = code;
  while (Thread *j = queue_pop(&me->joiners)) make_ready(j, code);
  K.running = nullptr;
  throw ThreadExit{};  // unwound first; the next context is picked after
}

void host_entry(int index) {
  Thread *t = &K.threads[static_cast<std::size_t>(index)];
  fiber_arrived(nullptr);
  t->live = true;
  bool killed = false;
  try {
    msg_t code = 0;
    if (t->entry)
      t->entry();
    else
      code = t->fn(t->arg);
    thread_finish(t, code);
  } catch (const PowerOff &) {
    killed = true;
  } catch (const ThreadExit &) {
  }
  if (!killed) dispatch(t, true);
  t->live = false;
  fiber_switch(t->fiber, K.world.fiber, true);  // power-off: back to the world
}

Thread *alloc_thread(void *wsp) {
  Thread *slot = nullptr;
  for (auto &t : K.threads) {
    if (wsp && t.wsp == wsp && t.state != State::Free) {
      if (t.state != State::Final) halt("working area of a running thread reused");
      slot = &t;
      break;
    }
  }
  if (!slot)
    for (auto &t : K.threads)
      if (t.state == State::Free) {
        slot = &t;
        break;
      }
  if (!slot) halt("too many threads");
  slot->q_next = nullptr;
  slot->q_on = nullptr;
  slot->joiners = ThreadsQueue{};
  slot->wsp = wsp;
  slot->entry = nullptr;
  slot->exitcode = 0;
  return slot;
}

// Room for the firmware's call chains with the sanitizers' redzones; only
// the pages touched are backed by memory.
constexpr std::size_t kStackBytes = 8u << 20;
constexpr std::size_t kGuardBytes = 64u << 10;

void start_thread(Thread *t) {
  Fiber &f = t->fiber;
  if (!f.stack) {
    void *m = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
    if (m == MAP_FAILED) halt("no memory for a thread's stack");
    mprotect(m, kGuardBytes, PROT_NONE);  // an overflow faults instead of overwriting
    f.stack = m;
  }
#ifdef TAVREL_ASAN
  // A context that ended was left, not unwound: its frames' redzones are
  // still marked on the reused stack.
  __asan_unpoison_memory_region(static_cast<char *>(f.stack) + kGuardBytes, kStackBytes - kGuardBytes);
#endif
  getcontext(&f.uc);
  f.uc.uc_stack.ss_sp = static_cast<char *>(f.stack) + kGuardBytes;
  f.uc.uc_stack.ss_size = kStackBytes - kGuardBytes;
  f.uc.uc_link = nullptr;
  f.bottom = f.uc.uc_stack.ss_sp;
  f.size = f.uc.uc_stack.ss_size;
  f.fake_stack = nullptr;
  makecontext(&f.uc, reinterpret_cast<void (*)()>(host_entry), 1, static_cast<int>(t - K.threads.data()));
  t->live = false;
  make_ready(t, RDY_OK);
}

// Firmware globals live in their own sections (see cmake/fw_sections.ld):
// power-on puts them back as the start-up code of the board does.
extern "C" {
extern char __fw_data_start[] __attribute__((weak));
extern char __fw_data_end[] __attribute__((weak));
extern char __fw_bss_start[] __attribute__((weak));
extern char __fw_bss_end[] __attribute__((weak));
}

__attribute__((no_sanitize("address"))) void raw_copy(char *dst, const char *src, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
}

// Both sections are put back as they stood after the program's start-up:
// that is zeros for most of .bss, but an object whose initial value the
// compiler computes at start-up (a configuration holding another unit's
// address constant, with Clang) lives in .bss and is set by a constructor,
// as the board's start-up code runs the constructors after clearing .bss.
void restore_section(char *start, char *end, std::vector<char> &image, bool &saved) {
  if (!start || !end) return;
  std::size_t n = static_cast<std::size_t>(end - start);
  if (!saved) {
    image.resize(n);
    raw_copy(image.data(), start, n);
    saved = true;
  } else {
    raw_copy(start, image.data(), n);
  }
}

void reset_firmware_globals() {
  static std::vector<char> data_image, bss_image;
  static bool data_saved = false, bss_saved = false;
  restore_section(__fw_data_start, __fw_data_end, data_image, data_saved);
  restore_section(__fw_bss_start, __fw_bss_end, bss_image, bss_saved);
}

}  // namespace

// ---------------------------------------------------------------------------
// Firmware API (ch.h)

extern "C" {

void chSysInit(void) {}
void chSysLock(void) {
  if (K.isr_depth == 0) ++K.lock_depth;
}
void chSysUnlock(void) {
  if (K.isr_depth == 0 && K.lock_depth > 0) --K.lock_depth;
}
void chSysLockFromIsr(void) {}
void chSysUnlockFromIsr(void) {}
void chSysHalt(const char *reason) { halt(reason); }

systime_t chTimeNow(void) { return static_cast<systime_t>(K.now / kMs); }

Thread *chThdCreateStatic(void *wsp, size_t size, tprio_t prio, tfunc_t pf, void *arg) {
  (void)size;
  Thread *t = alloc_thread(wsp);
  t->prio = prio;
  t->fn = pf;
  t->arg = arg;
  start_thread(t);
  if (K.running && K.isr_depth == 0 && K.lock_depth == 0) preempt_if_needed();
  return t;
}

Thread *chThdSelf(void) { return K.isr_depth > 0 ? nullptr : K.running; }
tprio_t chThdGetPriority(void) { return self_thread()->prio; }

void chThdSleep(systime_t time) {
  Thread *me = self_thread();
  if (time == TIME_IMMEDIATE) return;
  std::uint32_t gen = ++me->wait_gen;
  Time at = (K.now / kMs + time) * kMs;
  push_event(at, [me, gen] {
    if (me->wait_gen == gen && me->state == State::Sleeping) make_ready(me, RDY_TIMEOUT);
  });
  block(State::Sleeping);
}

void chThdYield(void) {
  Thread *me = self_thread();
  if (top_ready_prio() < me->prio) return;
  K.running = nullptr;
  make_ready(me, RDY_OK);
  dispatch(me);
}

void chThdExit(msg_t msg) { thread_finish(self_thread(), msg); }

msg_t chThdWait(Thread *tp) {
  if (tp->state == State::Final) return tp->exitcode;
  Thread *me = self_thread();
  if (tp == me) halt("thread waits for itself");
  queue_push(&tp->joiners, me);
  return block(State::WaitJoin);
}

bool_t chThdTerminated(Thread *tp) { return tp->state == State::Final || tp->state == State::Free; }

void chSchRescheduleS(void) {
  if (K.isr_depth > 0 || !K.running) return;
  int saved = K.lock_depth;
  K.lock_depth = 0;
  preempt_if_needed();
  K.lock_depth = saved;
}

void chSemInit(Semaphore *sp, cnt_t n) {
  sp->s_queue = ThreadsQueue{};
  sp->s_cnt = n;
}

msg_t chSemWaitTimeout(Semaphore *sp, systime_t time) {
  if (sp->s_cnt > 0) {
    --sp->s_cnt;
    return RDY_OK;
  }
  msg_t m = wait_queue(&sp->s_queue, State::WaitSem, time);
  return m;
}

msg_t chSemWait(Semaphore *sp) { return chSemWaitTimeout(sp, TIME_INFINITE); }

void chSemSignalI(Semaphore *sp) {
  if (Thread *t = queue_pop(&sp->s_queue))
    make_ready(t, RDY_OK);
  else
    ++sp->s_cnt;
}

void chSemSignal(Semaphore *sp) {
  chSemSignalI(sp);
  if (K.isr_depth == 0) preempt_if_needed();
}

cnt_t chSemGetCounterI(Semaphore *sp) {
  // A semaphore with waiters counts below zero, as on the board.
  cnt_t waiting = 0;
  for (Thread *t = sp->s_queue.p_next; t; t = t->q_next) ++waiting;
  return waiting ? -waiting : sp->s_cnt;
}

void chMtxInit(Mutex *mp) {
  mp->m_queue = ThreadsQueue{};
  mp->m_owner = nullptr;
}

void chMtxLock(Mutex *mp) {
  Thread *me = self_thread();
  if (mp->m_owner == me) halt("mutex locked twice by its owner");
  if (!mp->m_owner) {
    mp->m_owner = me;
    return;
  }
  // All application threads share one priority: no inheritance needed.
  wait_queue(&mp->m_queue, State::WaitMtx, TIME_INFINITE);
}

bool_t chMtxTryLock(Mutex *mp) {
  Thread *me = self_thread();
  if (mp->m_owner) return FALSE;
  mp->m_owner = me;
  return TRUE;
}

void chMtxUnlock(Mutex *mp) {
  Thread *me = self_thread();
  if (mp->m_owner != me) halt("mutex unlocked by a thread that does not own it");
  if (Thread *t = queue_pop(&mp->m_queue)) {
    mp->m_owner = t;
    make_ready(t, RDY_OK);
    preempt_if_needed();
  } else {
    mp->m_owner = nullptr;
  }
}

void chVTSetI(VirtualTimer *vtp, systime_t time, vtfunc_t vtfunc, void *par) {
  if (vtp->vt_armed) halt("virtual timer armed twice");
  if (time == TIME_IMMEDIATE) time = 1;
  vtp->vt_func = vtfunc;
  vtp->vt_par = par;
  vtp->vt_armed = 1;
  std::uint32_t gen = ++vtp->vt_gen;
  push_event((K.now / kMs + time) * kMs, [vtp, gen] {
    if (!vtp->vt_armed || vtp->vt_gen != gen) return;
    vtp->vt_armed = 0;
    vtp->vt_func(vtp->vt_par);
  });
}

void chVTResetI(VirtualTimer *vtp) {
  vtp->vt_armed = 0;
  ++vtp->vt_gen;
}

bool_t chVTIsArmedI(VirtualTimer *vtp) { return vtp->vt_armed != 0; }

}  // extern "C"

// ---------------------------------------------------------------------------
// Host port services

namespace hostport {

void power_off() {
  if (!K.powered) return;
  if (cur_self) halt("power_off called from a firmware thread");
  K.killing = true;
  // Each context that has run unwinds its stack and comes back here.
  for (auto &t : K.threads) {
    if (!t.live) continue;
    cur_self = &t;
    fiber_switch(K.world.fiber, t.fiber, false);
    cur_self = nullptr;
  }
  K.killing = false;
  K.powered = false;
}

void power_on(Board &board, std::function<void()> entry) {
  power_off();
  reset_firmware_globals();
  K.board = &board;
  K.now = 0;
  K.seq = 0;
  K.events.clear();
  K.pool.clear();
  K.free_slots.clear();
  K.ready.clear();
  K.running = nullptr;
  K.isr_depth = 0;
  K.lock_depth = 0;
  K.in_ext_handler = false;
  K.world.waiting = false;
  K.world.runnable = false;
  K.world.until = nullptr;
  K.stats = Stats{};
  for (auto &t : K.threads) {
    t.state = State::Free;
    t.wsp = nullptr;
    t.wait_gen = 0;
  }
  detail::hal_reset();
  K.powered = true;
  Thread *m = alloc_thread(nullptr);
  m->prio = NORMALPRIO;
  m->entry = std::move(entry);
  start_thread(m);
}

bool powered() { return K.powered; }

Time run_until(Time deadline, bool wake_on_poke) {
  if (cur_self) halt("run_until called from a firmware thread");
  if (!K.powered) {
    K.now = std::max(K.now, deadline);
    return K.now;
  }
  K.world.deadline = deadline;
  K.world.waiting = true;
  K.world.wake_on_poke = wake_on_poke;
  K.world.runnable = false;
  dispatch(nullptr);
  K.world.waiting = false;
  return K.now;
}

Time run_until(Time deadline, const std::function<bool()> &cond) {
  K.world.until = &cond;
  const Time t = run_until(deadline, true);
  K.world.until = nullptr;
  return t;
}

Time now() { return K.now; }

void post(Time at, std::function<void()> fn, IrqLevel level) {
  push_event(at, std::move(fn), level == IrqLevel::Ext);
}

void poke_world() {
  if (K.world.waiting && K.world.wake_on_poke) {
    K.world.waiting = false;
    K.world.runnable = true;
  }
}

Stats stats() { return K.stats; }

bool pin_level(int port, int pin) { return detail::pal_level(port, pin); }

McuSink *mcu_sink = nullptr;

void set_mcu(McuSink *sink) { mcu_sink = sink; }

void pin_edge(int port, int pin, bool level) {
  if (mcu_sink)
    mcu_sink->pin_edge(port, pin, level);
  else
    detail::ext_pin_edge(port, pin, level);
}

namespace detail {

Board &board() {
  if (!K.board) halt("no board");
  return *K.board;
}

bool in_isr() { return K.isr_depth > 0; }
bool in_thread() { return K.isr_depth == 0 && K.running != nullptr; }

void charge(Time cost) {
  if (K.in_ext_handler) {
    Time end = K.now + cost;
    run_events_above_ext(end);
    K.now = std::max(K.now, end);
    return;
  }
  K.now += cost;
  if (!in_thread() || K.lock_depth > 0) return;
  while (!K.events.empty() && K.events.front().at <= K.now) run_next_event();
  if (K.world.waiting && K.world.deadline <= K.now) {
    K.world.waiting = false;
    K.world.runnable = true;
  }
  preempt_if_needed();
}

Time next_due() {
  Time t = K.events.empty() ? UINT64_MAX : K.events.front().at;
  if (K.world.waiting) t = std::min(t, K.world.deadline);
  return t;
}

McuSink *mcu() { return mcu_sink; }

void wait_ns(Time d) {
  Thread *me = self_thread();
  std::uint32_t gen = ++me->wait_gen;
  push_event(K.now + d, [me, gen] {
    if (me->wait_gen == gen && me->state == State::WaitDevice) make_ready(me, RDY_OK);
  });
  block(State::WaitDevice);
}

msg_t queue_wait(ThreadsQueue *q, systime_t timeout) { return wait_queue(q, State::WaitQueue, timeout); }

bool queue_wake_one(ThreadsQueue *q, msg_t msg) {
  Thread *t = queue_pop(q);
  if (!t) return false;
  make_ready(t, msg);
  return true;
}

void reschedule() {
  if (in_thread()) preempt_if_needed();
}

void run_isr(const std::function<void()> &fn) {
  ++K.isr_depth;
  fn();
  --K.isr_depth;
}

}  // namespace detail
}  // namespace hostport
