/*
 * Declares the steps for programming the robot controller's flash: arming with a file name,
 * preparing and erasing sectors, and moving blocks through RAM into flash.
 */
#ifndef REMOTE_FLASH_H
#define REMOTE_FLASH_H

#include <stdint.h>

#define FLASH_SECTOR_COUNT 17
#define FLASH_RAM_STAGING 0x40000200u
/* As large as the smallest sector, so a 65536-byte sector spans eight blocks. */
#define FLASH_BLOCK_SIZE 8192u

/* Sector sizes of the robot controller's flash (LPC212x layout). */
static const uint32_t SectorTable_212x[FLASH_SECTOR_COUNT] = {
    8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 65536,
    65536, 8192, 8192, 8192, 8192, 8192, 8192, 8192};

extern uint8_t prog_buffer[FLASH_BLOCK_SIZE];

uint8_t program_arm(char *filename, char *error_msg);
void remote_flash(void);
uint8_t prepare_sector(const uint32_t sector);
uint8_t erase_sector(const uint32_t sector);
uint8_t write_to_ram(uint8_t *data, const uint32_t addr, uint32_t size);
uint8_t ram_to_flash(const uint32_t src, const uint32_t dest, const uint32_t length);
uint32_t flash_write_size(const uint32_t size);
void patch_data(uint8_t *data);

#endif
