/* Re-programs the robot's controller over the radio link, through the robot's
 * bootloader, from a file on the SD card. */
#include "remote_flash.h"

#include "ch.h"
#include "chprintf.h"
#include "error.h"
#include "ff.h"
#include "hal.h"
#include "joystick.h"
#include "kelvora.h"
#include "lcd.h"
#include "mmc.h"
#include "radio_reg_op.h"
#include "rf_comm.h"

#define BL_REG_PARAM1 992 /* sector, RAM address, copy source; part ID */
#define BL_REG_PARAM2 993 /* byte count of a RAM write, copy destination */
#define BL_REG_CMD 994    /* command, status, copy count, RAM data */

#define BL_CMD_EXIT 0
#define BL_CMD_ENTER 1
#define BL_CMD_PREPARE 2
#define BL_CMD_ERASE 3
#define BL_CMD_WRITE_RAM 4
#define BL_CMD_COPY 5

#define BL_STATUS_DONE 1
#define BL_STATUS_READY 3

#define RAM_CHUNK 29        /* the most one counted-block write carries */
#define RAM_POLL_EVERY 20   /* chunks between two status polls */

uint8_t prog_buffer[FLASH_BLOCK_SIZE];
static DWORD firmware_size;
static uint32_t firmware_position;
/* Last percentage drawn, so an unchanged value is not sent to the display again. */
static uint32_t shown_percent;
static FIL fil;

static uint8_t command_status(uint8_t cmd, uint8_t expected) {
  uint8_t status = 0;
  set_reg_b(BL_REG_CMD, cmd);
  if (!get_reg_b(BL_REG_CMD, &status)) return 0;
  return status == expected;
}

uint8_t prepare_sector(const uint32_t sector) {
  set_reg_dw(BL_REG_PARAM1, sector);
  return command_status(BL_CMD_PREPARE, BL_STATUS_DONE);
}

uint8_t erase_sector(const uint32_t sector) {
  set_reg_dw(BL_REG_PARAM1, sector);
  return command_status(BL_CMD_ERASE, BL_STATUS_DONE);
}

uint8_t ram_to_flash(const uint32_t src, const uint32_t dest, const uint32_t length) {
  set_reg_dw(BL_REG_PARAM1, src);
  set_reg_dw(BL_REG_PARAM2, dest);
  set_reg_dw(BL_REG_CMD, length);
  return command_status(BL_CMD_COPY, BL_STATUS_DONE);
}

uint32_t flash_write_size(const uint32_t size) {
  if (size <= 512) return 512;
  if (size <= 1024) return 1024;
  if (size <= 4096) return 4096;
  return 8192;
}

void patch_data(uint8_t *data) {
  uint32_t sum = 0;
  data[20] = data[21] = data[22] = data[23] = 0;
  for (int i = 0; i < 32; i += 4)
    sum += (uint32_t)data[i] | ((uint32_t)data[i + 1] << 8) | ((uint32_t)data[i + 2] << 16) |
           ((uint32_t)data[i + 3] << 24);
  sum = 0u - sum;
  data[20] = (uint8_t)sum;
  data[21] = (uint8_t)(sum >> 8);
  data[22] = (uint8_t)(sum >> 16);
  data[23] = (uint8_t)(sum >> 24);
}

static void show_progress(void) {
  uint32_t percent = firmware_position * 100 / firmware_size;
  if (percent == shown_percent) return;
  shown_percent = percent;
  lcd_lock();
  lcd_set_position(0, 12);
  lcd_write_uint(percent);
  lcd_putc('%');
  lcd_unlock();
}

uint8_t write_to_ram(uint8_t *data, const uint32_t addr, uint32_t size) {
  uint8_t status = 0;
  uint8_t ctr = 0;
  set_reg_dw(BL_REG_PARAM1, addr);
  set_reg_dw(BL_REG_PARAM2, size);
  set_reg_b(BL_REG_CMD, BL_CMD_WRITE_RAM);
  if (!get_reg_b(BL_REG_CMD, &status) || status != BL_STATUS_READY) {
    chprintf(&SD1, "Error while starting write to remote RAM.\r\n");
    return 0;
  }
  while (size > 0) {
    uint8_t ws = size < RAM_CHUNK ? (uint8_t)size : RAM_CHUNK;
    if (!set_reg_mb(BL_REG_CMD, data, ws)) return 0;
    firmware_position += ws;
    data += ws;
    size -= ws;
    show_progress();
    if (++ctr == RAM_POLL_EVERY && size > 0) {
      status = 0;
      if (!get_reg_b(BL_REG_CMD, &status) || status != BL_STATUS_READY) {
        chprintf(&SD1, "Error while writing data to remote RAM.\r\n");
        return 0;
      }
      ctr = 0;
    }
  }
  status = 0;
  return get_reg_b(BL_REG_CMD, &status) && status == BL_STATUS_DONE;
}

static uint8_t fail(const char *console_line, const char *text, char *error_msg) {
  chprintf(&SD1, "%s", console_line);
  send_error_msg(text, error_msg);
  return 0;
}

uint8_t program_arm(char *filename, char *error_msg) {
  uint8_t result8 = 0;
  uint32_t result32 = 0;
  UINT result = 0;
  uint32_t sector = 0;
  uint32_t flash_addr = 0;
  uint32_t cnt = 0;

  /* The drive loop talks to the robot too: it must be gone before the
   * bootloader takes over the link. */
  joystick_stop_and_wait();

  lcd_lock();
  lcd_clear_display(2);
  lcd_set_position(0, 0);
  lcd_puts("Flashing...");
  lcd_unlock();

  if (f_open(&fil, filename, FA_READ) != FR_OK) return fail("File not found !\r\n", "File not found !", error_msg);
  firmware_size = fil.fsize;
  firmware_position = 0;
  shown_percent = (uint32_t)-1;

  set_reg_b(BL_REG_CMD, BL_CMD_ENTER);
  uint8_t i = get_reg_b(BL_REG_CMD, &result8);
  chprintf(&SD1, "Entering bootloader: result = %d.\r\n", i);
  if (i != 1) {
    get_reg_b(BL_REG_CMD, &result8);
    chprintf(&SD1, "Return code: %d\r\n", result8);
    send_error_msg("Failure in entering bootloader", error_msg);
    return 0;
  }

  get_reg_dw(BL_REG_PARAM1, &result32);
  chprintf(&SD1, "Part ID: %08X\r\n", result32);

  for (;;) {
    chprintf(&SD1, "Programming flash sector %d...\r\n", (int)sector);
    if (sector == FLASH_SECTOR_COUNT)
      return fail("Program is too long to fit into the available memory of the ARM.\r\n",
                  "Program is too long to fit into the available ARM memory", error_msg);
    cnt = SectorTable_212x[sector];
    if (!prepare_sector(sector)) {
      chprintf(&SD1, "Unable to prepare sector %d of flash memory for erasing.\r\n", (int)sector);
      send_error_msg("Unable to prepare sector of flash memory for erasing", error_msg);
      return 0;
    }
    if (!erase_sector(sector)) {
      chprintf(&SD1, "Unable to erase sector %d of flash memory.\r\n", (int)sector);
      send_error_msg("Unable to erase sector of flash memory", error_msg);
      return 0;
    }
    for (;;) {
      FRESULT rc = f_read(&fil, prog_buffer, FLASH_BLOCK_SIZE, &result);
      /* A read that fails is not the end of the file: flashing what was read
       * so far would leave a truncated program behind a success. */
      if (rc != FR_OK || (result == 0 && firmware_position != firmware_size))
        return fail("Unable to read the firmware file from the SD card.\r\n",
                    "Unable to read the firmware file from the SD card", error_msg);
      if (result == 0) goto end_of_file;
      chprintf(&SD1, "#");
      if (flash_addr == 0) patch_data(prog_buffer);
      if (!write_to_ram(prog_buffer, FLASH_RAM_STAGING, result))
        return fail("Unable to write data to remote RAM.\r\n", "Unable to write data to remote RAM", error_msg);
      if (!prepare_sector(sector)) {
        chprintf(&SD1, "Unable to prepare sector %d of flash memory for writing.\r\n", (int)sector);
        send_error_msg("Unable to prepare sector of flash memory for writing", error_msg);
        return 0;
      }
      if (!ram_to_flash(FLASH_RAM_STAGING, flash_addr, flash_write_size(result)))
        return fail("Unable to write data to remote flash.\r\n", "Unable to write data to remote flash", error_msg);
      flash_addr += flash_write_size(result);
      cnt -= result < cnt ? result : cnt;
      if (cnt == 0) break;
    }
    chprintf(&SD1, "\r\n");
    sector++;
  }

end_of_file:
  chprintf(&SD1, "\r\n");
  set_reg_b(BL_REG_CMD, BL_CMD_EXIT);
  result8 = 0;
  get_reg_b(BL_REG_CMD, &result8);
  chprintf(&SD1, "Exiting bootloader: result = %d\r\n", result8);
  if (!get_reg_b(REG_MODE, &result8))
    return fail("Communication error !\r\n", "Communication error !", error_msg);
  chprintf(&SD1, "Remote flashing successful !\r\n");
  lcd_lock();
  lcd_set_position(1, 0);
  lcd_puts("Successful !");
  lcd_unlock();
  chThdSleep(1000);
  return 1;
}

/* Connection tries before the stand-alone sequence gives up on the robot. */
#define REMOTE_FLASH_CONNECT_TRIES 16

void remote_flash(void) {
  static char error_msg[64];
  uint8_t result = 0;
  uint8_t tries = 0;
  while (result != 108) {
    if (tries++ == REMOTE_FLASH_CONNECT_TRIES) return;
    set_reg_b(RF_CHANNEL_SELECT_REG, 108);
    if (get_reg_b(RF_CHANNEL_ANSWER_REG, &result))
      chprintf(&SD1, "Robot connected on channel %d\r\n", result);
    else
      chprintf(&SD1, "Robot not found.\r\n");
  }
  if (!get_reg_b(BL_REG_PARAM1, &result)) {
    chprintf(&SD1, "Unable to find the remote version\r\n");
    return;
  }
  if (result != 0x49) chprintf(&SD1, "Version : 0x%x\r\n", result);
  if (mmc_init(error_msg)) program_arm((char *)"main.bin", error_msg);
}
