// Placeholder until remote flashing is written.
#include "remote_flash.h"

#include "error.h"

uint8_t prog_buffer[FLASH_BLOCK_SIZE];
uint8_t program_arm(char *filename, char *error_msg) {
  (void)filename;
  send_error_msg("File not found !", error_msg);
  return 0;
}
void remote_flash(void) {}
