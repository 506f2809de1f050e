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

/* A radio link loses a byte now and then. An exchange that is not answered
 * is tried again, this many times in all, and a run gives up after this long
 * however its exchanges fare. */
#define FLASH_TRIES 8
#define FLASH_RUN_LIMIT_MS 600000
/* Times one sector is erased again because a copy into it went unconfirmed. */
#define FLASH_SECTOR_REDOS 4
/* Reads of register 0 that tell a running program from a bootloader, which
 * leaves them unanswered. */
#define PROGRAM_PROBE_TRIES 3

#define FLASH_SIZE 253952u
#define VECTOR_TABLE_SIZE 32u /* the eight words whose sum makes a program valid */
#define FLASH_LINE 512u       /* the smallest copy; the first one holds the vectors */
#define NO_BLOCK 0xFFFFFFFFu

/* Outcome of one bootloader command. */
#define STEP_FAILED 0
#define STEP_DONE 1
#define STEP_UNKNOWN 2 /* not acknowledged: it may have run or not */

uint8_t prog_buffer[FLASH_BLOCK_SIZE];
static DWORD firmware_size;
static uint32_t firmware_position;
/* Last percentage drawn, so an unchanged value is not sent to the display again. */
static uint32_t shown_percent;
static FIL fil;
static systime_t run_start;
/* Bytes of the block in the robot's RAM already counted in firmware_position,
 * so a block sent again does not move the percentage twice. A block goes out
 * in one or more pieces; their file bytes count one after the other. */
static uint32_t block_counted;
static uint32_t counted_block; /* the block block_counted is about */
static uint32_t blocks_sent;   /* bit b: block b has been counted */
static uint32_t piece_counts_from; /* file bytes of the block in earlier pieces */
static uint32_t piece_file_bytes;  /* file bytes in the piece (the rest is padding) */

static uint8_t may_retry(uint8_t tries_done) {
  return tries_done < FLASH_TRIES && chTimeNow() - run_start < MS2ST(FLASH_RUN_LIMIT_MS);
}

/* Writes and reads that may be repeated as often as they are lost. */
static uint8_t write_dw(uint16_t reg, uint32_t value) {
  uint8_t tries = 0;
  do {
    if (set_reg_dw(reg, value)) return 1;
  } while (may_retry(++tries));
  return 0;
}

static uint8_t read_status(uint8_t *status) {
  uint8_t tries = 0;
  do {
    if (get_reg_b(BL_REG_CMD, status)) return 1;
  } while (may_retry(++tries));
  return 0;
}

/* A status is believed only as the answer to a command just written and
 * acknowledged; without the acknowledgement the command may or may not have
 * reached the robot, and the status read would tell nothing. */
static uint8_t command_step(uint8_t cmd, uint8_t expected) {
  uint8_t status = 0;
  if (!set_reg_b(BL_REG_CMD, cmd)) return STEP_UNKNOWN;
  if (!read_status(&status)) return STEP_FAILED;
  return status == expected ? STEP_DONE : STEP_FAILED;
}

uint8_t prepare_sector(const uint32_t sector) {
  uint8_t tries = 0;
  uint8_t r;
  if (!write_dw(BL_REG_PARAM1, sector)) return 0;
  /* Preparing twice does no harm. */
  do {
    r = command_step(BL_CMD_PREPARE, BL_STATUS_DONE);
    if (r != STEP_UNKNOWN) return r == STEP_DONE;
  } while (may_retry(++tries));
  return 0;
}

static uint8_t erase_step(const uint32_t sector) {
  if (!write_dw(BL_REG_PARAM1, sector)) return STEP_FAILED;
  return command_step(BL_CMD_ERASE, BL_STATUS_DONE);
}

uint8_t erase_sector(const uint32_t sector) { return erase_step(sector) == STEP_DONE; }

static uint8_t copy_step(const uint32_t src, const uint32_t dest, const uint32_t length) {
  if (!write_dw(BL_REG_PARAM1, src) || !write_dw(BL_REG_PARAM2, dest) || !write_dw(BL_REG_CMD, length))
    return STEP_FAILED;
  return command_step(BL_CMD_COPY, BL_STATUS_DONE);
}

uint8_t ram_to_flash(const uint32_t src, const uint32_t dest, const uint32_t length) {
  return copy_step(src, dest, length) == STEP_DONE;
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

/* Starts a RAM write of `count` bytes at `addr`: 1 when the robot is ready for them. */
static uint8_t start_ram_write(const uint32_t addr, uint32_t count) {
  uint8_t tries = 0;
  uint8_t r;
  if (!write_dw(BL_REG_PARAM1, addr) || !write_dw(BL_REG_PARAM2, count)) return 0;
  /* Starting again only starts the stream afresh. */
  do {
    r = command_step(BL_CMD_WRITE_RAM, BL_STATUS_READY);
    if (r != STEP_UNKNOWN) break;
  } while (may_retry(++tries));
  return r == STEP_DONE;
}

uint8_t write_to_ram(uint8_t *data, const uint32_t addr, uint32_t size) {
  uint8_t status = 0;
  uint8_t ctr = 0;
  uint8_t tries = 0;
  uint32_t pos = 0;
  uint32_t start = 0;
  uint32_t counted;

  for (;;) {
    /* A new stream resumes the block where the robot acknowledged it, from
     * the word boundary below, as RAM is written from word boundaries. */
    if (!start_ram_write(addr + start, size - start)) {
      chprintf(&SD1, "Error while starting write to remote RAM.\r\n");
      return 0;
    }
    pos = start;
    ctr = 0;
    while (pos < size) {
      uint8_t ws = size - pos < RAM_CHUNK ? (uint8_t)(size - pos) : RAM_CHUNK;
      if (!set_reg_mb(BL_REG_CMD, data + pos, ws)) break;
      tries = 0;
      pos += ws;
      counted = piece_counts_from + (pos < piece_file_bytes ? pos : piece_file_bytes);
      if (counted > block_counted) {
        firmware_position += counted - block_counted;
        block_counted = counted;
        show_progress();
      }
      if (++ctr == RAM_POLL_EVERY && pos < size) {
        status = 0;
        if (!read_status(&status) || status != BL_STATUS_READY) {
          chprintf(&SD1, "Error while writing data to remote RAM.\r\n");
          return 0;
        }
        ctr = 0;
      }
    }
    if (pos == size) break;
    if (!may_retry(++tries)) return 0;
    start = pos & ~3u;
  }
  status = 0;
  return read_status(&status) && status == BL_STATUS_DONE;
}

/* Whether a program runs on the robot: it answers register 0, which the
 * bootloader does not. */
static uint8_t program_answers(void) {
  uint8_t mode = 0;
  uint8_t tries = 0;
  do {
    if (get_reg_b(REG_MODE, &mode)) return 1;
  } while (++tries < PROGRAM_PROBE_TRIES);
  return 0;
}

static uint8_t fail(const char *console_line, const char *text, char *error_msg) {
  chprintf(&SD1, "%s", console_line);
  send_error_msg(text, error_msg);
  return 0;
}

/* Reads the next block of the file into prog_buffer, whole: a short read is
 * a card that failed, not the end of the file. */
static uint8_t read_next_block(UINT *len) {
  uint32_t want = firmware_size - fil.fptr < FLASH_BLOCK_SIZE ? firmware_size - fil.fptr : FLASH_BLOCK_SIZE;
  return f_read(&fil, prog_buffer, FLASH_BLOCK_SIZE, len) == FR_OK && *len == want && want != 0;
}

/* Block b of the file in prog_buffer. The file is read forward only, so an
 * earlier block is reached by opening the file again. */
static uint8_t load_block(char *filename, uint32_t b, UINT *len) {
  uint32_t at = b * FLASH_BLOCK_SIZE;
  if (fil.fptr > at && (f_open(&fil, filename, FA_READ) != FR_OK || fil.fsize != firmware_size)) return 0;
  while (fil.fptr < at)
    if (!read_next_block(len)) return 0;
  return read_next_block(len);
}

static uint8_t read_failure(char *error_msg) {
  return fail("Unable to read the firmware file from the SD card.\r\n",
              "Unable to read the firmware file from the SD card", error_msg);
}

/* Erases a sector: prepare and erase are repeated together, as an erase that
 * ran has used up its prepare. */
static uint8_t erase_whole_sector(uint32_t sector, char *error_msg) {
  uint8_t tries = 0;
  uint8_t r;
  do {
    if (!prepare_sector(sector)) {
      chprintf(&SD1, "Unable to prepare sector %d of flash memory for erasing.\r\n", (int)sector);
      send_error_msg("Unable to prepare sector of flash memory for erasing", error_msg);
      return 0;
    }
    r = erase_step(sector);
    if (r == STEP_DONE) return 1;
  } while (r == STEP_UNKNOWN && may_retry(++tries));
  chprintf(&SD1, "Unable to erase sector %d of flash memory.\r\n", (int)sector);
  send_error_msg("Unable to erase sector of flash memory", error_msg);
  return 0;
}

/* Copies to flash one piece of block b, in prog_buffer: `size` bytes from
 * `offset`, of a block whose first `len` bytes are the file's. Prepared,
 * sent to RAM and copied within one power-up of the robot, as a restart
 * forgets the prepare and refuses to copy the RAM it lost. */
static uint8_t copy_piece(uint32_t sector, uint32_t b, uint32_t offset, uint32_t size, uint32_t len,
                          char *error_msg) {
  uint8_t r;
  if (!prepare_sector(sector)) {
    chprintf(&SD1, "Unable to prepare sector %d of flash memory for writing.\r\n", (int)sector);
    send_error_msg("Unable to prepare sector of flash memory for writing", error_msg);
    return STEP_FAILED;
  }
  piece_file_bytes = offset >= len ? 0 : len - offset < size ? len - offset : size;
  if (!write_to_ram(prog_buffer + offset, FLASH_RAM_STAGING, size)) {
    fail("Unable to write data to remote RAM.\r\n", "Unable to write data to remote RAM", error_msg);
    return STEP_FAILED;
  }
  piece_counts_from += piece_file_bytes;
  if (piece_counts_from >= len) blocks_sent |= 1u << b; /* counted whole, whatever its copy does */
  r = copy_step(FLASH_RAM_STAGING, b * FLASH_BLOCK_SIZE + offset, size);
  /* The vector line goes last, when everything else is confirmed: a robot
   * that has lost its power and now answers as a running program booted it. */
  if (r != STEP_DONE && b == 0 && offset == 0 && program_answers()) r = STEP_DONE;
  if (r == STEP_FAILED)
    fail("Unable to write data to remote flash.\r\n", "Unable to write data to remote flash", error_msg);
  return r;
}

/* Writes block b (len bytes of the file, in prog_buffer) into its sector.
 * Flash past the file's end gets 0xFF, never what the robot's RAM held.
 * Every block is one copy but block 0: its first line, the vectors and their
 * checksum word, is copied alone and last, after the rest of the block in
 * the fewest copies, so a power cut at any moment before leaves no program
 * that boots. */
static uint8_t write_block(uint32_t sector, uint32_t b, uint32_t len, char *error_msg) {
  uint32_t end = b == 0 ? (len + FLASH_LINE - 1) / FLASH_LINE * FLASH_LINE : flash_write_size(len);
  uint32_t offset;
  uint32_t size;
  uint8_t r;

  for (offset = len; offset < end; offset++) prog_buffer[offset] = 0xFF;
  if (b != counted_block) {
    counted_block = b;
    block_counted = (blocks_sent & (1u << b)) ? len : 0;
  }
  piece_counts_from = 0;
  for (offset = b == 0 ? FLASH_LINE : 0; offset < end; offset += size) {
    size = end - offset;
    if (b == 0) size = size >= 4096 ? 4096 : size >= 1024 ? 1024 : FLASH_LINE;
    r = copy_piece(sector, b, offset, size, len, error_msg);
    if (r != STEP_DONE) return r;
  }
  if (b == 0) {
    r = copy_piece(sector, 0, 0, FLASH_LINE, len, error_msg);
    if (r != STEP_DONE) return r;
  }
  return STEP_DONE;
}

/* One pass over a sector: erased (and announced) when `erase` is set, then
 * blocks `first` to `first + count - 1` of the file written into it, each
 * marked as its writing starts. A copy whose outcome is unknown is never
 * repeated over programmed flash: the sector is erased again and all its
 * blocks written again. */
static uint8_t program_sector(char *filename, uint32_t sector, uint32_t first, uint32_t count, uint8_t erase,
                              char *error_msg) {
  uint8_t redos = 0;
  uint32_t b;
  UINT result = 0;
  uint8_t r;

  if (erase) chprintf(&SD1, "Programming flash sector %d...\r\n", (int)sector);
  for (;;) {
    if (erase && !erase_whole_sector(sector, error_msg)) return 0;
    erase = 1;
    for (b = first; b < first + count; b++) {
      if (!load_block(filename, b, &result)) return read_failure(error_msg);
      chprintf(&SD1, "#");
      if (b == 0) patch_data(prog_buffer);
      r = write_block(sector, b, result, error_msg);
      if (r == STEP_FAILED) return 0;
      if (r == STEP_UNKNOWN) break;
    }
    if (count) chprintf(&SD1, "\r\n");
    if (b == first + count) return 1;
    if (++redos > FLASH_SECTOR_REDOS || !may_retry(0))
      return fail("Unable to write data to remote flash.\r\n", "Unable to write data to remote flash", error_msg);
    chprintf(&SD1, "Copy to flash not confirmed: erasing sector %d again.\r\n", (int)sector);
  }
}

/* Leaves the bootloader; 1 when the robot then answers as a running program. */
static uint8_t leave_bootloader(void) {
  uint8_t tries = 0;
  uint8_t status = 0;
  uint8_t mode = 0;
  uint8_t running = 0;
  do {
    if (set_reg_b(BL_REG_CMD, BL_CMD_EXIT)) {
      get_reg_b(BL_REG_CMD, &status);
      break;
    }
    /* Lost on its way back, the command has started the program, which
     * answers register 0 where the bootloader does not. */
    running = get_reg_b(REG_MODE, &mode);
  } while (!running && may_retry(++tries));
  chprintf(&SD1, "Exiting bootloader: result = %d\r\n", status);
  if (running) return 1;
  if (tries == FLASH_TRIES || !may_retry(0)) return 0;
  tries = 0;
  do {
    if (get_reg_b(REG_MODE, &mode)) return 1;
  } while (may_retry(++tries));
  return 0;
}

uint8_t program_arm(char *filename, char *error_msg) {
  uint8_t result8 = 0;
  uint32_t result32 = 0;
  uint32_t sector;
  uint32_t block;
  uint32_t blocks;
  uint32_t n;
  uint8_t tries = 0;
  uint8_t i = 0;
  FRESULT open_result;

  /* The drive loop talks to the robot too: it must be gone before the
   * bootloader takes over the link. */
  joystick_stop_and_wait();

  lcd_lock();
  lcd_clear_display(2);
  lcd_set_position(0, 0);
  lcd_puts("Flashing...");
  lcd_unlock();

  open_result = f_open(&fil, filename, FA_READ);
  if (open_result != FR_OK) {
    /* A missing name, a damaged card or a read error: each its own text. */
    chprintf(&SD1, "%s\r\n", mmc_file_error(open_result));
    send_error_msg(mmc_file_error(open_result), error_msg);
    return 0;
  }
  firmware_size = fil.fsize;
  firmware_position = 0;
  shown_percent = (uint32_t)-1;
  blocks_sent = 0;
  counted_block = NO_BLOCK;

  /* Refused before the bootloader is entered, so the robot keeps its program. */
  if (firmware_size > FLASH_SIZE)
    return fail("Program is too long to fit into the available memory of the ARM.\r\n",
                "Program is too long to fit into the available ARM memory", error_msg);
  if (firmware_size < VECTOR_TABLE_SIZE)
    return fail("File too short to be a program.\r\n", "File too short to be a program", error_msg);

  run_start = chTimeNow();
  /* Entering twice does no harm. */
  do {
    i = set_reg_b(BL_REG_CMD, BL_CMD_ENTER);
  } while (!i && may_retry(++tries));
  if (i) i = read_status(&result8);
  chprintf(&SD1, "Entering bootloader: result = %d.\r\n", i);
  if (i != 1) {
    get_reg_b(BL_REG_CMD, &result8);
    chprintf(&SD1, "Return code: %d\r\n", result8);
    send_error_msg("Failure in entering bootloader", error_msg);
    return 0;
  }

  tries = 0;
  while (!get_reg_dw(BL_REG_PARAM1, &result32) && may_retry(++tries)) {
  }
  chprintf(&SD1, "Part ID: %08X\r\n", result32);

  /* Sector 0 holds the vector table whose checksum word makes a program
   * valid. It is erased first, so the old program no longer boots, and the
   * file's first block is written last, once everything else is in place: a
   * run cut short leaves the robot in its bootloader. Only the sectors that
   * the file reaches are erased, so the vector line is the run's last flash
   * operation whatever the file's size. */
  blocks = (firmware_size + FLASH_BLOCK_SIZE - 1) / FLASH_BLOCK_SIZE;
  if (!program_sector(filename, 0, 0, blocks == 1, 1, error_msg)) return 0;
  block = 1;
  for (sector = 1; sector < FLASH_SECTOR_COUNT && block < blocks; sector++) {
    n = SectorTable_212x[sector] / FLASH_BLOCK_SIZE;
    if (n > blocks - block) n = blocks - block;
    if (!program_sector(filename, sector, block, n, 1, error_msg)) return 0;
    block += n;
  }
  if (blocks > 1) {
    chprintf(&SD1, "Writing the vector block last...\r\n");
    if (!program_sector(filename, 0, 0, 1, 0, error_msg)) return 0;
  }

  if (!leave_bootloader()) return fail("Communication error !\r\n", "Communication error !", error_msg);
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
