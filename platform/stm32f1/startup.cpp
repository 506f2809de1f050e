// Start-up of the STM32F103: vector table, reset handler, fault handler and
// the halt that stops the handset in a safe state.
#include <stdint.h>

#include "ch.h"
#include "cm3.h"
#include "hal.h"
#include "kernel_port.h"

using handler_t = void (*)(void);

extern "C" {
extern uint32_t __main_stack_top[];
extern uint32_t __main_stack_base[];
extern uint32_t __process_stack_top[];
extern uint32_t _sidata[], _sdata[], _edata[], _sbss[], _ebss[];
extern handler_t __init_array_start[], __init_array_end[];
int main(void);
void __early_init(void);
void reset_handler(void);
void reset_continue(void);
void fault_handler(void);
void port_pendsv(void);
void port_systick(void);
void irq_unused(void);

// Every interrupt vector is a weak alias of irq_unused unless a driver (or
// a test image) defines it.
#define IRQ(name) void name(void) __attribute__((weak, alias("irq_unused")))
IRQ(irq_wwdg); IRQ(irq_pvd); IRQ(irq_tamper); IRQ(irq_rtc); IRQ(irq_flash); IRQ(irq_rcc);
IRQ(irq_exti0); IRQ(irq_exti1); IRQ(irq_exti2); IRQ(irq_exti3); IRQ(irq_exti4);
IRQ(irq_dma1_ch1); IRQ(irq_dma1_ch2); IRQ(irq_dma1_ch3); IRQ(irq_dma1_ch4); IRQ(irq_dma1_ch5);
IRQ(irq_dma1_ch6); IRQ(irq_dma1_ch7); IRQ(irq_adc1_2); IRQ(irq_usb_hp_can_tx); IRQ(irq_usb_lp_can_rx0);
IRQ(irq_can_rx1); IRQ(irq_can_sce); IRQ(irq_exti9_5); IRQ(irq_tim1_brk); IRQ(irq_tim1_up);
IRQ(irq_tim1_trg_com); IRQ(irq_tim1_cc); IRQ(irq_tim2); IRQ(irq_tim3); IRQ(irq_tim4);
IRQ(irq_i2c1_ev); IRQ(irq_i2c1_er); IRQ(irq_i2c2_ev); IRQ(irq_i2c2_er); IRQ(irq_spi1); IRQ(irq_spi2);
IRQ(irq_usart1); IRQ(irq_usart2); IRQ(irq_usart3); IRQ(irq_exti15_10); IRQ(irq_rtc_alarm);
IRQ(irq_usb_wakeup);
#undef IRQ
}

struct VectorTable {
  uint32_t *initial_sp;
  handler_t exceptions[15];
  handler_t irqs[IRQ_COUNT];
};

__attribute__((section(".vectors"), used)) extern const VectorTable vector_table = {
    __main_stack_top,
    {reset_handler, fault_handler /* NMI */, fault_handler /* hard fault */, fault_handler /* memory management */,
     fault_handler /* bus fault */, fault_handler /* usage fault */, nullptr, nullptr, nullptr, nullptr,
     irq_unused /* SVCall */, irq_unused /* debug monitor */, nullptr, port_pendsv, port_systick},
    {irq_wwdg,         irq_pvd,           irq_tamper,       irq_rtc,          irq_flash,      irq_rcc,
     irq_exti0,        irq_exti1,         irq_exti2,        irq_exti3,        irq_exti4,      irq_dma1_ch1,
     irq_dma1_ch2,     irq_dma1_ch3,      irq_dma1_ch4,     irq_dma1_ch5,     irq_dma1_ch6,   irq_dma1_ch7,
     irq_adc1_2,       irq_usb_hp_can_tx, irq_usb_lp_can_rx0, irq_can_rx1,    irq_can_sce,    irq_exti9_5,
     irq_tim1_brk,     irq_tim1_up,       irq_tim1_trg_com, irq_tim1_cc,      irq_tim2,       irq_tim3,
     irq_tim4,         irq_i2c1_ev,       irq_i2c1_er,      irq_i2c2_ev,      irq_i2c2_er,    irq_spi1,
     irq_spi2,         irq_usart1,        irq_usart2,       irq_usart3,       irq_exti15_10,  irq_rtc_alarm,
     irq_usb_wakeup}};

namespace {

void raw_puts(const char *s) { port_raw_puts(s); }
void raw_hex(const char *name, uint32_t v) { port_raw_hex(name, v); }
void console_for_halt() { port_console_for_halt(); }

void safe_state() {
  __asm volatile("cpsid i" ::: "memory");
  port_safe_outputs();
}

[[noreturn]] void stop_here() {
  for (;;) {
  }
}

}  // namespace

extern "C" {

void irq_unused(void) { chSysHalt("unexpected interrupt"); }

// Main gets the process stack; handlers keep the main stack.
__attribute__((naked, noreturn)) void reset_handler(void) {
  __asm volatile(
      "cpsid i\n\t"
      "ldr r0, =__process_stack_top\n\t"
      "msr psp, r0\n\t"
      "movs r0, #2\n\t"
      "msr control, r0\n\t"
      "isb\n\t"
      "b reset_continue\n\t");
}

void reset_continue(void) {
  // Started by the system bootloader (BOOT0 high, then Go), address 0 shows
  // system memory and its vectors: ours count only once VTOR names them.
  SCB->VTOR = reinterpret_cast<uint32_t>(&vector_table);
  __early_init();
  for (uint32_t *src = _sidata, *dst = _sdata; dst < _edata;) *dst++ = *src++;
  for (uint32_t *dst = _sbss; dst < _ebss;) *dst++ = 0;
  for (handler_t *f = __init_array_start; f < __init_array_end; ++f) (*f)();
  main();
  chSysHalt("main returned");
}

// The stacked frame is on the stack the faulting code used. A main stack
// that ran below RAM (the fault of its overflow) is set back to its top:
// nothing returns from here, and the report needs a stack.
__attribute__((naked)) void fault_handler(void) {
  __asm volatile(
      "tst lr, #4\n\t"
      "ite eq\n\t"
      "mrseq r0, msp\n\t"
      "mrsne r0, psp\n\t"
      "ldr r1, =__main_stack_base\n\t"
      "cmp sp, r1\n\t"
      "bhs 1f\n\t"
      "ldr r1, =__main_stack_top\n\t"
      "mov sp, r1\n\t"
      "1:\n\t"
      "b fault_report\n\t");
}

[[noreturn]] void fault_report(const uint32_t *frame) {
  safe_state();
  uint32_t ipsr;
  __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  console_for_halt();
  bool overflow = frame < __main_stack_base;  // the frame went below RAM
  if (overflow) raw_puts("\r\nstack overflow: main stack");
  if (const Thread *t = port_broken_guard()) {
    raw_puts("\r\nstack overflow: ");
    raw_puts(port_name_of(t));
  }
  raw_puts("\r\nFAULT\r\n");
  raw_hex("exception 0x", ipsr & 0x1FFu);
  raw_hex("CFSR  0x", SCB->CFSR);
  raw_hex("HFSR  0x", SCB->HFSR);
  raw_hex("MMFAR 0x", SCB->MMFAR);
  raw_hex("BFAR  0x", SCB->BFAR);
  if (!overflow) {
    raw_hex("PC    0x", frame[6]);
    raw_hex("LR    0x", frame[5]);
    raw_hex("xPSR  0x", frame[7]);
  }
  raw_puts("stopped\r\n");
  port_halted("fault");
  stop_here();
}

void chSysHalt(const char *reason) {
  safe_state();
  console_for_halt();
  if (const Thread *t = port_broken_guard()) {
    raw_puts("\r\nstack overflow: ");
    raw_puts(port_name_of(t));
  }
  raw_puts("\r\nhalt: ");
  raw_puts(reason);
  raw_puts("\r\nstopped\r\n");
  port_halted(reason);
  stop_here();
}

void port_stack_overflow(const char *name) {
  safe_state();
  console_for_halt();
  raw_puts("\r\nstack overflow: ");
  raw_puts(name);
  raw_puts("\r\nstopped\r\n");
  port_halted("stack overflow");
  stop_here();
}

__attribute__((weak)) void port_halted(const char *reason) { (void)reason; }

// No static destructor ever runs: there is no exit.
int __aeabi_atexit(void *, void (*)(void *), void *) { return 0; }
void *__dso_handle = nullptr;

}  // extern "C"
