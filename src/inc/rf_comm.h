#ifndef RF_COMM_H
#define RF_COMM_H

#include <stdint.h>

#include "hal.h"

#define RF_CHANNEL_SELECT_REG 961
#define RF_CHANNEL_ANSWER_REG 993

extern const SerialConfig serial_rf_cfg;

void rf_comm_init(void);
uint8_t rf_comm_synchronize(void);
uint8_t rf_comm_scan(uint8_t from_channel);
uint8_t rf_comm_connect(uint8_t channel, uint8_t attempt_number, char *error_msg);
/* 1 after a bring-up that synchronised; 0 before any, or when the module gave no answer. */
uint8_t rf_comm_link_up(void);

#endif
