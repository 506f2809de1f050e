// Placeholder until the radio link is written: every action fails.
#include "rf_comm.h"

#include "error.h"

const SerialConfig serial_rf_cfg = {57600, 0, 0x4000, 0};
void rf_comm_init(void) {}
uint8_t rf_comm_synchronize(void) { return 0; }
uint8_t rf_comm_scan(uint8_t from_channel) {
  (void)from_channel;
  return 0;
}
uint8_t rf_comm_connect(uint8_t channel, uint8_t attempt_number, char *error_msg) {
  (void)channel;
  (void)attempt_number;
  send_error_msg("Robot not found...", error_msg);
  return 0;
}
