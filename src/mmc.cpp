#include "mmc.h"

#include "error.h"
#include "ff.h"
#include "lcd.h"

#define MMC_CD_PAD 11 /* port A, low when a card is in */
#define MMC_WP_PAD 12 /* port A, high when protected */
#define MMC_CS_PAD 12 /* port B, card chip select */

MMCDriver MMCD1;
static FATFS MMC_FS;

/* Prescaler 128 (281.25 kHz) while the card initialises, 4 (9 MHz) after. */
const SPIConfig ls_spi2cfg = {NULL, GPIOB, MMC_CS_PAD, SPI_CR1_BR_2 | SPI_CR1_BR_1};
const SPIConfig hs_spi2cfg = {NULL, GPIOB, MMC_CS_PAD, SPI_CR1_BR_0};

bool_t mmc_is_inserted(void) { return palReadPad(GPIOA, MMC_CD_PAD) == PAL_LOW; }

bool_t mmc_is_protected(void) { return palReadPad(GPIOA, MMC_WP_PAD) == PAL_HIGH; }

static void show(uint8_t line, const char *text) {
  lcd_lock();
  lcd_set_position(line, 0);
  lcd_puts(text);
  lcd_unlock();
}

uint8_t mmc_init(char *error_msg) {
  lcd_clear_display(2);
  if (mmc_is_inserted()) show(0, "SDCard detected");
  if (mmc_is_protected()) show(1, "SDCard protected");

  /* The driver and its insertion poll are set up once; a later call
   * reconnects through the running driver (a second start would arm the
   * poll timer twice). */
  if (mmcGetDriverState(&MMCD1) == MMC_UNINIT || mmcGetDriverState(&MMCD1) == MMC_STOP) {
    mmcObjectInit(&MMCD1, &SPID2, &ls_spi2cfg, &hs_spi2cfg, mmc_is_protected, mmc_is_inserted);
    mmcStart(&MMCD1, NULL);
  }
  /* Covers the poll's debounce of a card already in the slot. */
  chThdSleep(100);

  if (mmcConnect(&MMCD1) != CH_SUCCESS) {
    send_error_msg("SD Card needed...", error_msg);
    return 0;
  }
  f_mount(0, &MMC_FS);

  lcd_lock();
  lcd_clear_display(2);
  lcd_set_position(0, 0);
  lcd_puts("SDCard connected");
  lcd_unlock();
  return 1;
}

uint8_t mmc_is_connected(void) { return mmcGetDriverState(&MMCD1) == MMC_READY && !MMCD1.failed; }

const char *mmc_file_error(FRESULT res) {
  if (res == FR_NO_FILE || res == FR_NO_PATH || res == FR_INVALID_NAME) return "File not found !";
  return mmc_fs_error(res);
}

const char *mmc_fs_error(FRESULT res) {
  switch (res) {
    case FR_NO_FILESYSTEM:
      switch (MMC_FS.nofs) {
        case FS_NOFS_EXFAT: return "exFAT SD card: format it as FAT32";
        case FS_NOFS_GPT: return "GPT SD card: use an MBR partition table";
        case FS_NOFS_SECTOR: return "SD card sectors are not 512 bytes";
        default: return "No FAT volume on the SD card";
      }
    case FR_INT_ERR: return "SD card file system is damaged";
    case FR_DISK_ERR: return "SD card read error";
    case FR_NOT_READY: return "SD Card needed...";
    case FR_NO_FILE:
    case FR_NO_PATH: return "Folder not found on the SD card";
    default: return "Cannot open the folder on the SD card";
  }
}
