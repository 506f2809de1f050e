// Stack overflows caught on the Cortex-M3 without an MPU (QEMU image): a
// thread that runs over its working area stops the handset at its next
// switch; with OVERFLOW_THEN_HALT, a halt that comes before the switch
// names the overflow too; with OVERFLOW_MAIN_STACK, a handler that runs
// the main stack below RAM faults; with OVERFLOW_PROCESS_STACK, main itself
// has broken the guard of its stack. Its partner, run-overflow-test, reads
// the console.
#include <string.h>

#include "ch.h"
#include "cm3.h"
#include "hal.h"
#include "kernel_port.h"
#include "target_check.h"

extern "C" uint32_t __process_stack_base[];

namespace {

#if !defined(OVERFLOW_MAIN_STACK) && !defined(OVERFLOW_PROCESS_STACK)
WORKING_AREA(waSmall, 128);
#endif
volatile uint32_t sink;

// Uses `depth` times 64 bytes of stack, in frames the compiler keeps.
__attribute__((noinline)) uint32_t dig(int depth) {
  volatile uint8_t frame[56];
  memset(const_cast<uint8_t *>(frame), depth, sizeof frame);
  return depth > 0 ? dig(depth - 1) + frame[3] : frame[5];
}

[[maybe_unused]] msg_t greedy(void *) {
  sink = dig(3);  // 192 bytes of a 128-byte stack
#ifdef OVERFLOW_THEN_HALT
  chSysHalt("after the overflow");
#endif
  chThdSleep(1);  // the switch out finds the guard broken
  tcheck::write("overflow not caught\n");
  tcheck::exit(false);
}

}  // namespace

extern "C" const char *port_thread_name(tfunc_t body) { return body == greedy ? "waSmall" : "thread"; }

extern "C" void port_halted(const char *reason) {
#if defined(OVERFLOW_MAIN_STACK)
  const char *want = "fault";
#elif defined(OVERFLOW_THEN_HALT)
  const char *want = "after the overflow";
#else
  const char *want = "stack overflow";
#endif
  tcheck::exit(strcmp(reason, want) == 0);
}

// A handler that digs through the whole main stack and on below RAM.
extern "C" void irq_tim2(void) { sink = dig(64); }

int main(void) {
  chSysInit();
#ifdef OVERFLOW_MAIN_STACK
  nvic_enable(28, 8);  // TIM2
  nvic_pend(28);
  __asm volatile("isb");
#elif defined(OVERFLOW_PROCESS_STACK)
  // The word a stack running over the bottom of main's writes first; a
  // real overrun would go on into the kernel's variables below it.
  __process_stack_base[0] = 0;
#else
  chThdCreateStatic(waSmall, sizeof waSmall, NORMALPRIO + 1, greedy, nullptr);
#endif
  chThdSleep(5);
  tcheck::write("returned from an overflow\n");
  tcheck::exit(false);
}
