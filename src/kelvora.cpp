// Placeholder until robot control is written.
#include "kelvora.h"

#include "error.h"

void kelvora_connect(uint8_t channel) { (void)channel; }
uint8_t kelvora_init(char *error_msg) {
  send_error_msg("Communication error", error_msg);
  return 0;
}
uint8_t kelvora_stop(void) { return 0; }
