#ifndef MMC_H
#define MMC_H

#include <stdint.h>

#include "ff.h"
#include "hal.h"

extern MMCDriver MMCD1;
extern const SPIConfig ls_spi2cfg;
extern const SPIConfig hs_spi2cfg;

bool_t mmc_is_inserted(void);
bool_t mmc_is_protected(void);
/* Connects the card and registers its FAT volume: 1 on success, 0 with
 * "SD Card needed..." in error_msg (at least 18 bytes) on failure. */
uint8_t mmc_init(char *error_msg);
/* The text shown for a folder or file of the card that could not be opened
 * or read with result res (at most 56 characters). */
const char *mmc_fs_error(FRESULT res);

#endif
