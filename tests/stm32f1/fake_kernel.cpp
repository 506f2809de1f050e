// The kernel calls the drivers make, for their host tests: time is the
// model bus's (1 us a register access), locks do nothing (one context).
#include <stdexcept>
#include <string>

#include "ch.h"
#include "cm3.h"
#include "model.h"
#include "kernel_port.h"
#include "radio_reg_op.h"

void cm3_lock(void) {}
void cm3_unlock(void) {}
bool cm3_in_isr(void) { return false; }

extern "C" {
void chSysLock(void) {}
void chSysUnlock(void) {}
void chSysLockFromIsr(void) {}
void chSysUnlockFromIsr(void) {}
void chSysHalt(const char *reason) { throw std::runtime_error(std::string("halt: ") + reason); }
systime_t chTimeNow(void) { return static_cast<systime_t>(regmodel::Bus::get().now() / hostport::kMs); }
void chMtxInit(Mutex *mp) { mp->m_owner = nullptr; }
void chMtxLock(Mutex *) {}
void chMtxUnlock(Mutex *) {}
// The drive loop's module comes along for its conversion group; its
// thread never runs here.
void chThdSleep(systime_t) {}
Thread *chThdCreateStatic(void *, size_t, tprio_t, tfunc_t, void *) { throw std::runtime_error("no threads here"); }
void chThdExit(msg_t) { throw std::runtime_error("no threads here"); }
msg_t chThdWait(Thread *) { return 0; }
bool_t chThdTerminated(Thread *) { return TRUE; }
// The serial driver's waits: nothing drains a queue here.
msg_t port_wait_s(ThreadsQueue *, systime_t) { return RDY_TIMEOUT; }
bool_t port_wake_one_i(ThreadsQueue *, msg_t) { return FALSE; }
const char *port_reset_cause(void) { return "power-on"; }
}
uint8_t set_reg_b(uint16_t, uint8_t) { return 0; }
volatile uint8_t offset;
