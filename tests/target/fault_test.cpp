// A fault on the Cortex-M3 exception model (QEMU image): the handler reports
// the fault registers on the console and stops. Its partner, run-fault-test,
// reads the console.
#include "ch.h"
#include "hal.h"
#include "target_check.h"

// The stop reports here: the run passes when the fault handler got there.
extern "C" void port_halted(const char *reason) {
  const char *want = "fault";
  const char *p = reason;
  while (*want && *p == *want) ++p, ++want;
  tcheck::exit(*want == 0 && *p == 0);
}

extern "C" __attribute__((naked, noinline)) void fault_here(void) { __asm volatile("udf #0"); }

int main(void) {
  chSysInit();  // usage faults get their own vector
  fault_here();
  tcheck::write("returned from a fault\n");
  tcheck::exit(false);
}
