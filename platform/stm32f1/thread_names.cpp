// Names of the firmware's threads (their working areas), for the stack
// overflow report. Weak references: an image without them links too.
#include "ch.h"
#include "kernel_port.h"

msg_t input_button_thread(void *) __attribute__((weak));
msg_t menu_thread(void *) __attribute__((weak));
msg_t lcd_line0_thread(void *) __attribute__((weak));
msg_t lcd_line1_thread(void *) __attribute__((weak));
msg_t kelvora_thread(void *) __attribute__((weak));

extern "C" __attribute__((weak)) const char *port_thread_name(tfunc_t body) {
  if (body == nullptr) return "thread";
  if (body == input_button_thread) return "inputButtonThread";
  if (body == menu_thread) return "menuThread";
  if (body == lcd_line0_thread) return "lcdLine0Thread";
  if (body == lcd_line1_thread) return "lcdLine1Thread";
  if (body == kelvora_thread) return "kelvoraThread";
  return "thread";
}
