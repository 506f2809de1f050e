/* Register reads and writes at the far end of the radio link SD2: one request,
 * one acknowledgement byte, then the reply data of reads. */
#include "radio_reg_op.h"

#include "ch.h"
#include "chprintf.h"
#include "hal.h"
#include "rlock.h"

/* Longer than the slowest legitimate answer (a sector erase on the robot). */
#define REG_REPLY_TIMEOUT_MS 600
/* The module sends an answer's bytes back to back: once the line has been
 * quiet this long after a refused or timed-out exchange, nothing of that
 * exchange can still come. */
#define REG_QUIET_MS 5

#define REG_OP_GET_B 0
#define REG_OP_GET_W 1
#define REG_OP_GET_DW 2
#define REG_OP_GET_MB 3
#define REG_OP_SET_B 4
#define REG_OP_SET_W 5
#define REG_OP_SET_DW 6
#define REG_OP_SET_MB 7

static RecursiveLock radio_rlock;

void radio_lock(void) { rlockAcquire(&radio_rlock); }

void radio_unlock(void) { rlockRelease(&radio_rlock); }

/* One reply byte, or 0 when none came in time. */
static uint8_t get_byte(uint8_t *b) {
  msg_t m = sdGetTimeout(&SD2, REG_REPLY_TIMEOUT_MS);
  if (m < 0) return 0;
  *b = (uint8_t)m;
  return 1;
}

/* Bytes left over from an exchange that timed out would be taken for this
 * exchange's answer. */
static void discard_pending_input(void) {
  while (sdGetTimeout(&SD2, TIME_IMMEDIATE) >= 0) {
  }
}

/* Discards the rest of a failed exchange, so that none of its late bytes is
 * taken for the next one's answer. A line that never falls quiet ends the
 * wait after one reply time-out. */
static void drain_until_quiet(void) {
  systime_t start = chTimeNow();
  while (sdGetTimeout(&SD2, REG_QUIET_MS) >= 0) {
    if ((systime_t)(chTimeNow() - start) >= REG_REPLY_TIMEOUT_MS) break;
  }
}

uint8_t reg_op(uint8_t op, uint16_t addr, uint8_t *data, uint8_t length) {
  uint8_t frame[32];
  uint8_t confirm = 0;
  uint8_t i;
  uint8_t ok;

  if (length > 30) return 0;
  if (SD2.state != SD_READY) return 0; /* link never brought up */
  frame[0] = (uint8_t)((op << 2) | ((addr >> 8) & 3));
  frame[1] = (uint8_t)(addr & 0xFF);
  for (i = 0; i < length; i++) frame[2 + i] = data[i];

  radio_lock();
  discard_pending_input();
  for (i = 0; i < length + 2; i++) chprintf((BaseSequentialStream *)&SD2, "%c", frame[i]);
  ok = get_byte(&confirm) && confirm == REG_ACK;
  if (!ok) drain_until_quiet();
  radio_unlock();
  return ok;
}

/* Reads `size` reply bytes after the acknowledgement, least significant first. */
static uint8_t get_reg(uint8_t op, uint16_t addr, uint8_t size, uint32_t *value) {
  uint32_t v = 0;
  uint8_t b = 0;
  uint8_t i;
  uint8_t ok = 1;

  radio_lock();
  if (!reg_op(op, addr, NULL, 0)) {
    ok = 0;
  } else {
    for (i = 0; i < size && ok; i++) {
      ok = get_byte(&b);
      v |= (uint32_t)b << (8 * i);
    }
    if (!ok) drain_until_quiet();
  }
  radio_unlock();
  if (ok) *value = v;
  return ok;
}

uint8_t get_reg_b(uint16_t addr, uint8_t *result) {
  uint32_t v;
  if (!get_reg(REG_OP_GET_B, addr, 1, &v)) return 0;
  *result = (uint8_t)v;
  return 1;
}

uint8_t get_reg_w(uint16_t addr, uint16_t *result) {
  uint32_t v;
  if (!get_reg(REG_OP_GET_W, addr, 2, &v)) return 0;
  *result = (uint16_t)v;
  return 1;
}

uint8_t get_reg_dw(uint16_t addr, uint32_t *result) {
  uint32_t v;
  if (!get_reg(REG_OP_GET_DW, addr, 4, &v)) return 0;
  *result = v;
  return 1;
}

uint8_t get_reg_mb(uint16_t addr, uint8_t *length, uint8_t *result) {
  uint8_t n = 0;
  uint8_t b = 0;
  uint8_t i;
  uint8_t ok;

  radio_lock();
  if (!reg_op(REG_OP_GET_MB, addr, NULL, 0)) {
    radio_unlock();
    return 0;
  }
  ok = get_byte(&n);
  if (ok) {
    *length = n > REG_MB_MAX_READ ? REG_MB_MAX_READ : n;
    for (i = 0; i < n && ok; i++) {
      ok = get_byte(&b);
      if (ok && i < REG_MB_MAX_READ) result[i] = b;
    }
    /* An announced block longer than the buffer is drained, never stored. */
    if (n > REG_MB_MAX_READ) ok = 0;
  }
  if (!ok) drain_until_quiet();
  radio_unlock();
  return ok;
}

uint8_t set_reg_b(uint16_t addr, uint8_t data) {
  uint8_t ok;
  radio_lock();
  ok = reg_op(REG_OP_SET_B, addr, &data, 1);
  radio_unlock();
  return ok;
}

uint8_t set_reg_w(uint16_t addr, uint16_t data) {
  uint8_t bytes[2] = {(uint8_t)data, (uint8_t)(data >> 8)};
  uint8_t ok;
  radio_lock();
  ok = reg_op(REG_OP_SET_W, addr, bytes, 2);
  radio_unlock();
  return ok;
}

uint8_t set_reg_dw(uint16_t addr, uint32_t data) {
  uint8_t bytes[4] = {(uint8_t)data, (uint8_t)(data >> 8), (uint8_t)(data >> 16), (uint8_t)(data >> 24)};
  uint8_t ok;
  radio_lock();
  ok = reg_op(REG_OP_SET_DW, addr, bytes, 4);
  radio_unlock();
  return ok;
}

uint8_t set_reg_mb(uint16_t addr, uint8_t *data, uint8_t length) {
  uint8_t frame[32];
  uint8_t i;
  uint8_t ok;

  if (length > REG_MB_MAX_WRITE) return 0;
  frame[0] = length;
  for (i = 0; i < length; i++) frame[1 + i] = data[i];
  radio_lock();
  ok = reg_op(REG_OP_SET_MB, addr, frame, (uint8_t)(length + 1));
  radio_unlock();
  return ok;
}
