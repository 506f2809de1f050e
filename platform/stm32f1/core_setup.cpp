// The Cortex-M3 core as the kernel wants it; apart from the kernel so that
// the host tests can check it against the model of the bus.
#include "ch.h"
#include "cm3.h"
#include "hal.h"
#include "kernel_port.h"

extern "C" void port_core_init(void) {
  // SysTick and PendSV priorities (SHPR3 bytes 3 and 2).
  SCB->SHPR[2] = (PRIO_TO_HW(PRIO_SYSTICK) << 24) | (PRIO_TO_HW(PRIO_PENDSV) << 16);
  SCB->SHCSR = SCB->SHCSR | SCB_SHCSR_MEMFAULTENA | SCB_SHCSR_BUSFAULTENA | SCB_SHCSR_USGFAULTENA;
  // An 8-byte aligned frame on every exception entry, as the ABI wants.
  SCB->CCR = SCB->CCR | SCB_CCR_DIV_0_TRP | SCB_CCR_STKALIGN;
  // The counter runs LOAD + 1 core clocks a period.
  SYSTICK->LOAD = stm32_sysclk_hz() / CH_FREQUENCY - 1;
  SYSTICK->VAL = 0;
  SYSTICK->CTRL = SYSTICK_CTRL_CLKSOURCE | SYSTICK_CTRL_TICKINT | SYSTICK_CTRL_ENABLE;
  // A debugger that halts the core stops the watchdog too (no effect otherwise).
  DBGMCU_CR = DBGMCU_CR | DBGMCU_CR_DBG_IWDG_STOP;
}
