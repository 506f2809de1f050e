// Kernel services for the host drivers (not for the firmware).
#pragma once

#include "ch.h"
#include "hostport.h"

namespace hostport::detail {

Board &board();
bool in_isr();
// True while a firmware thread holds the CPU (not an interrupt, not the world).
bool in_thread();

// Advances virtual time by the cost of code that runs (a pin read). In thread
// context, interrupts that fall due run and may preempt the caller.
void charge(Time cost);

// Virtual time of the next thing due: the earliest event, or the deadline of
// a world waiting in run_until; UINT64_MAX when there is neither. Lets a
// caller that charges its own time (the image engine) call charge() only
// when something falls due, and sleep (WFI) by charging up to it.
Time next_due();

// The MCU sink set by hostport::set_mcu, or nullptr.
McuSink *mcu();

// Thread context: the caller waits until now + d (a device is busy), letting
// other contexts run meanwhile.
void wait_ns(Time d);

// Thread context: block the caller on q until woken or until `timeout` ticks
// have passed (TIME_INFINITE: no limit). Returns the wake message, RDY_TIMEOUT.
msg_t queue_wait(ThreadsQueue *q, systime_t timeout);
// Wakes the first waiter of q with msg; false when there is none. I-class.
bool queue_wake_one(ThreadsQueue *q, msg_t msg);
// After waking threads from thread context: let a higher-priority one run.
void reschedule();

// Runs an interrupt service routine body (nesting-safe).
void run_isr(const std::function<void()> &fn);

// Driver state reset at power-on (hal_host.cpp).
void hal_reset();
// EXT hook: an external level change on a pin (hal_host.cpp).
void ext_pin_edge(int port, int pin, bool level);
// Level the firmware reads on a pin, without cost (hal_host.cpp).
bool pal_level(int port, int pin);

}  // namespace hostport::detail
