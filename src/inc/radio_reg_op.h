#ifndef RADIO_REG_OP_H
#define RADIO_REG_OP_H

#include <stdint.h>

#define REG_ACK 0x06
#define REG_NAK 0x15
#define REG_MB_MAX_WRITE 29
#define REG_MB_MAX_READ 32

uint8_t reg_op(uint8_t op, uint16_t addr, uint8_t *data, uint8_t length);
uint8_t get_reg_b(uint16_t addr, uint8_t *result);
uint8_t get_reg_w(uint16_t addr, uint16_t *result);
uint8_t get_reg_dw(uint16_t addr, uint32_t *result);
uint8_t get_reg_mb(uint16_t addr, uint8_t *length, uint8_t *result);
uint8_t set_reg_b(uint16_t addr, uint8_t data);
uint8_t set_reg_w(uint16_t addr, uint16_t data);
uint8_t set_reg_dw(uint16_t addr, uint32_t data);
uint8_t set_reg_mb(uint16_t addr, uint8_t *data, uint8_t length);

/* Serialises whole exchanges on the radio link between threads; nesting is
 * allowed, so a caller may hold it over several exchanges. */
void radio_lock(void);
void radio_unlock(void);

#endif
