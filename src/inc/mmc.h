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
/* The same for a file: "File not found !" when the name is not there. */
const char *mmc_file_error(FRESULT res);
/* Whether the card is still connected as mmc_init left it: not pulled, and
 * no transfer failed since (a card that lost power for a moment answers
 * nothing until it is connected again). */
uint8_t mmc_is_connected(void);

#endif
