// Placeholder until the card driver is written.
#include "mmc.h"

#include "error.h"

MMCDriver MMCD1;
bool_t mmc_is_inserted(void) { return FALSE; }
bool_t mmc_is_protected(void) { return FALSE; }
uint8_t mmc_init(char *error_msg) {
  send_error_msg("SD Card needed...", error_msg);
  return 0;
}
