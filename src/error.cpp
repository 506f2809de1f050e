/*
 * Copies a zero-terminated text; the buffer needs its length plus one.
 */
#include "error.h"

#include <stdint.h>

void send_error_msg(const char *error_msg, char *error_buffer) {
  uint8_t i = 0;
  while (error_msg[i] != '\0') {
    error_buffer[i] = error_msg[i];
    i++;
  }
  error_buffer[i] = '\0';
}
