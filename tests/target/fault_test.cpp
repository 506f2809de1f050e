// A fault on the Cortex-M3 exception model (QEMU image): the handler reports
// the fault registers on the console and stops. FAULT_CASE picks the fault;
// its partner, run-fault-test, reads the console, and run-engine-compare
// holds the image engine to QEMU's report.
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

#ifndef FAULT_CASE
#define FAULT_CASE 0
#endif

// fault_pc marks the instruction the report must name.
extern "C" __attribute__((naked, noinline)) void fault_here(void) {
#if FAULT_CASE == 0  // an undefined instruction
  __asm volatile(".global fault_pc\nfault_pc: udf #0");
#elif FAULT_CASE == 1  // a corrupted function pointer into the peripherals: execute-never
  __asm volatile("ldr r0, =0x40010001\n blx r0\n .ltorg");
#elif FAULT_CASE == 2  // a multiple load from an address off a word
  __asm volatile("ldr r0, =0x20000102\n .global fault_pc\nfault_pc: ldm r0, {r1, r2}\n .ltorg");
#elif FAULT_CASE == 3  // a return to an even address: INVSTATE at the target
  __asm volatile("ldr r0, =fault_pc\n bx r0\n .balign 4\n .global fault_pc\nfault_pc: nop\n .ltorg");
#endif
}

int main(void) {
  chSysInit();  // usage faults get their own vector
  fault_here();
  tcheck::write("returned from a fault\n");
  tcheck::exit(false);
}
