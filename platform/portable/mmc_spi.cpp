// MMC/SD card over SPI. Portable: it uses only the SPI, PAL and kernel APIs,
// so the same file serves the board and the host port.
#include "mmc_spi.h"

namespace {

constexpr uint8_t kCmdGoIdle = 0;
constexpr uint8_t kCmdSendOpCond = 1;
constexpr uint8_t kCmdSendIfCond = 8;
constexpr uint8_t kCmdStopTransmission = 12;
constexpr uint8_t kCmdSetBlockLen = 16;
constexpr uint8_t kCmdReadMultiple = 18;
constexpr uint8_t kCmdWriteMultiple = 25;
constexpr uint8_t kCmdAppSendOpCond = 41;
constexpr uint8_t kCmdApp = 55;
constexpr uint8_t kCmdReadOcr = 58;

constexpr uint8_t kR1Idle = 0x01;
constexpr uint8_t kR1IllegalCommand = 0x04;
constexpr uint8_t kTokenData = 0xFE;
constexpr uint8_t kTokenMultiWrite = 0xFC;
constexpr uint8_t kTokenStopWrite = 0xFD;
constexpr uint8_t kDataAccepted = 0x05;

uint8_t crc7(const uint8_t *p, unsigned n) {
  uint8_t crc = 0;
  for (unsigned i = 0; i < n; ++i) {
    uint8_t d = p[i];
    for (int b = 0; b < 8; ++b) {
      crc = static_cast<uint8_t>(crc << 1);
      if ((d ^ crc) & 0x80) crc ^= 0x09;
      d = static_cast<uint8_t>(d << 1);
    }
  }
  return crc & 0x7F;
}

uint16_t crc16(const uint8_t *p, unsigned n) {
  uint16_t crc = 0;
  for (unsigned i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

uint8_t get_byte(MMCDriver *mmcp) {
  uint8_t b;
  spiReceive(mmcp->spip, 1, &b);
  return b;
}

// Sends a command frame and returns its R1 answer (0xFF: none came).
uint8_t send_command(MMCDriver *mmcp, uint8_t cmd, uint32_t arg) {
  uint8_t frame[6] = {static_cast<uint8_t>(0x40 | cmd), static_cast<uint8_t>(arg >> 24),
                      static_cast<uint8_t>(arg >> 16), static_cast<uint8_t>(arg >> 8), static_cast<uint8_t>(arg), 0};
  frame[5] = static_cast<uint8_t>((crc7(frame, 5) << 1) | 1);
  spiSend(mmcp->spip, sizeof frame, frame);
  for (int i = 0; i < MMC_R1_RETRY; ++i) {
    uint8_t r1 = get_byte(mmcp);
    if (!(r1 & 0x80)) return r1;
  }
  return 0xFF;
}

uint8_t send_app_command(MMCDriver *mmcp, uint8_t cmd, uint32_t arg) {
  uint8_t r1 = send_command(mmcp, kCmdApp, 0);
  if (r1 & ~kR1Idle) return r1;
  spiIgnore(mmcp->spip, 1);
  return send_command(mmcp, cmd, arg);
}

// Polls until the card sends something other than `idle`: first back to
// back, then 1 ms apart, so a slow card is waited for without a hot loop.
bool wait_for_not(MMCDriver *mmcp, uint8_t idle, uint8_t *got) {
  for (int i = 0; i < MMC_FAST_POLLS + MMC_SLOW_POLLS; ++i) {
    if (i >= MMC_FAST_POLLS) chThdSleep(1);
    uint8_t b = get_byte(mmcp);
    if (b != idle) {
      *got = b;
      return true;
    }
  }
  return false;
}

bool wait_not_busy(MMCDriver *mmcp) {
  uint8_t b;
  for (int i = 0; i < MMC_FAST_POLLS + MMC_SLOW_POLLS; ++i) {
    if (i >= MMC_FAST_POLLS) chThdSleep(1);
    b = get_byte(mmcp);
    if (b == 0xFF) return true;
  }
  return false;
}

// Repeats an initialisation command until the card leaves the idle state.
bool wait_init(MMCDriver *mmcp, bool app, uint8_t cmd, uint32_t arg) {
  for (int i = 0; i < MMC_INIT_RETRY; ++i) {
    uint8_t r1 = app ? send_app_command(mmcp, cmd, arg) : send_command(mmcp, cmd, arg);
    spiIgnore(mmcp->spip, 1);
    if (r1 == 0) return true;
    if (r1 != kR1Idle) return false;
    chThdSleep(10);
  }
  return false;
}

bool card_init(MMCDriver *mmcp) {
  SPIDriver *spip = mmcp->spip;
  spiStart(spip, mmcp->lscfg);
  spiUnselect(spip);
  spiIgnore(spip, 10);  // 80 clocks with CS high put the card in SPI mode
  spiSelect(spip);

  uint8_t r1 = 0xFF;
  for (int i = 0; i < MMC_CMD0_RETRY && r1 != kR1Idle; ++i) {
    r1 = send_command(mmcp, kCmdGoIdle, 0);
    spiIgnore(spip, 1);
  }
  if (r1 != kR1Idle) return false;

  bool ok;
  mmcp->block_addresses = FALSE;
  r1 = send_command(mmcp, kCmdSendIfCond, 0x1AA);
  if (r1 == kR1Idle) {
    // Version 2 card: it must echo our voltage range and check pattern.
    uint8_t r7[4];
    spiReceive(spip, 4, r7);
    spiIgnore(spip, 1);
    if ((r7[2] & 0x0F) != 0x01 || r7[3] != 0xAA) return false;
    ok = wait_init(mmcp, true, kCmdAppSendOpCond, 0x40000000);
    if (ok) {
      if (send_command(mmcp, kCmdReadOcr, 0) != 0) return false;
      uint8_t ocr[4];
      spiReceive(spip, 4, ocr);
      spiIgnore(spip, 1);
      mmcp->block_addresses = (ocr[0] & 0x40) ? TRUE : FALSE;
    }
  } else if (r1 & kR1IllegalCommand) {
    spiIgnore(spip, 1);
    // Version 1 SD card, or an MMC that knows no application commands.
    r1 = send_app_command(mmcp, kCmdAppSendOpCond, 0);
    spiIgnore(spip, 1);
    if (r1 == 0)
      ok = true;
    else if (r1 == kR1Idle)
      ok = wait_init(mmcp, true, kCmdAppSendOpCond, 0);
    else
      ok = wait_init(mmcp, false, kCmdSendOpCond, 0);
  } else {
    return false;
  }
  if (!ok) return false;
  r1 = send_command(mmcp, kCmdSetBlockLen, MMC_SECTOR_SIZE);
  spiIgnore(spip, 1);
  if (r1 != 0) return false;
  spiUnselect(spip);
  spiStart(spip, mmcp->hscfg);
  return true;
}

// Moves the state from `from` to `to` unless the poll changed it meanwhile.
bool transition(MMCDriver *mmcp, mmcstate_t from, mmcstate_t to) {
  chSysLock();
  bool ok = mmcp->state == from;
  if (ok) mmcp->state = to;
  chSysUnlock();
  return ok;
}

uint32_t card_address(const MMCDriver *mmcp, uint32_t blk) {
  return mmcp->block_addresses ? blk : blk * MMC_SECTOR_SIZE;
}

void end_transfer(MMCDriver *mmcp, mmcstate_t during) {
  spiUnselect(mmcp->spip);
  spiIgnore(mmcp->spip, 1);
  transition(mmcp, during, MMC_READY);
}

// A failed transfer: the card may have lost power for a moment (a bounce
// shorter than the poll) and answers nothing until it is connected again.
bool_t failed(MMCDriver *mmcp) {
  mmcp->failed = TRUE;
  return CH_FAILED;
}

// Selects the card and waits until it is no longer busy: a card keeps busy
// across a deselect (after a stop or a write), and ignores a command sent
// meanwhile.
bool select_ready(MMCDriver *mmcp) {
  spiSelect(mmcp->spip);
  return wait_not_busy(mmcp);
}

void poll(void *p) {
  MMCDriver *mmcp = static_cast<MMCDriver *>(p);
  chSysLockFromIsr();
  if (mmcp->is_inserted()) {
    if (mmcp->state == MMC_WAIT && --mmcp->cnt == 0) mmcp->state = MMC_INSERTED;
  } else {
    // Whatever was going on, the card is gone: it must be accepted and
    // connected again.
    mmcp->cnt = MMC_POLLING_DELAY;
    mmcp->state = MMC_WAIT;
  }
  chVTSetI(&mmcp->vt, MS2ST(MMC_POLLING_INTERVAL), poll, mmcp);
  chSysUnlockFromIsr();
}

}  // namespace

extern "C" {

void mmcObjectInit(MMCDriver *mmcp, SPIDriver *spip, const SPIConfig *lscfg, const SPIConfig *hscfg,
                   mmcquery_t is_protected, mmcquery_t is_inserted) {
  mmcp->state = MMC_STOP;
  mmcp->config = nullptr;
  mmcp->spip = spip;
  mmcp->lscfg = lscfg;
  mmcp->hscfg = hscfg;
  mmcp->is_protected = is_protected;
  mmcp->is_inserted = is_inserted;
  mmcp->block_addresses = FALSE;
  mmcp->failed = FALSE;
  mmcp->cnt = MMC_POLLING_DELAY;
  mmcp->vt = VirtualTimer{};
}

void mmcStart(MMCDriver *mmcp, const MMCConfig *config) {
  chSysLock();
  // A running poll must not be armed a second time.
  if (mmcp->state == MMC_STOP) {
    mmcp->config = config;
    mmcp->cnt = MMC_POLLING_DELAY;
    mmcp->state = MMC_WAIT;
    chVTSetI(&mmcp->vt, MS2ST(MMC_POLLING_INTERVAL), poll, mmcp);
  }
  chSysUnlock();
}

void mmcStop(MMCDriver *mmcp) {
  chSysLock();
  if (chVTIsArmedI(&mmcp->vt)) chVTResetI(&mmcp->vt);
  bool was_started = mmcp->state != MMC_STOP && mmcp->state != MMC_UNINIT;
  if (was_started) mmcp->state = MMC_STOP;
  chSysUnlock();
  if (was_started) spiStop(mmcp->spip);
}

bool_t mmcConnect(MMCDriver *mmcp) {
  chSysLock();
  mmcstate_t s = mmcp->state;
  bool can = s == MMC_INSERTED || s == MMC_READY;
  if (can) mmcp->state = MMC_CONNECTING;
  chSysUnlock();
  if (!can) return CH_FAILED;
  bool ok = card_init(mmcp);
  spiUnselect(mmcp->spip);
  spiIgnore(mmcp->spip, 1);
  // A card pulled during the initialisation leaves the state at MMC_WAIT.
  if (!transition(mmcp, MMC_CONNECTING, ok ? MMC_READY : MMC_INSERTED)) return CH_FAILED;
  if (ok) mmcp->failed = FALSE;
  return ok ? CH_SUCCESS : CH_FAILED;
}

bool_t mmcDisconnect(MMCDriver *mmcp) {
  if (transition(mmcp, MMC_READY, MMC_INSERTED)) return CH_SUCCESS;
  return mmcp->state == MMC_INSERTED ? CH_SUCCESS : CH_FAILED;
}

bool_t mmcStartSequentialRead(MMCDriver *mmcp, uint32_t startblk) {
  if (!transition(mmcp, MMC_READY, MMC_READING)) return CH_FAILED;
  if (!select_ready(mmcp) || send_command(mmcp, kCmdReadMultiple, card_address(mmcp, startblk)) != 0) {
    end_transfer(mmcp, MMC_READING);
    return failed(mmcp);
  }
  return CH_SUCCESS;
}

bool_t mmcSequentialRead(MMCDriver *mmcp, uint8_t *buffer) {
  if (mmcp->state != MMC_READING) return CH_FAILED;
  uint8_t token;
  if (!wait_for_not(mmcp, 0xFF, &token) || token != kTokenData) return failed(mmcp);
  uint8_t crc[2];
  spiReceive(mmcp->spip, MMC_SECTOR_SIZE, buffer);
  spiReceive(mmcp->spip, 2, crc);
  // A block that arrived damaged is not handed on.
  if (crc16(buffer, MMC_SECTOR_SIZE) != ((crc[0] << 8) | crc[1])) return failed(mmcp);
  return mmcp->state == MMC_READING ? CH_SUCCESS : CH_FAILED;
}

bool_t mmcStopSequentialRead(MMCDriver *mmcp) {
  if (mmcp->state != MMC_READING) {
    spiUnselect(mmcp->spip);
    return CH_FAILED;
  }
  uint8_t frame[6] = {0x40 | kCmdStopTransmission, 0, 0, 0, 0, 0};
  frame[5] = static_cast<uint8_t>((crc7(frame, 5) << 1) | 1);
  spiSend(mmcp->spip, sizeof frame, frame);
  spiIgnore(mmcp->spip, 1);  // stuff byte
  uint8_t r1 = 0xFF;
  for (int i = 0; i < MMC_R1_RETRY && (r1 & 0x80); ++i) r1 = get_byte(mmcp);
  bool ok = r1 == 0 && wait_not_busy(mmcp);
  end_transfer(mmcp, MMC_READING);
  return ok ? CH_SUCCESS : failed(mmcp);
}

bool_t mmcStartSequentialWrite(MMCDriver *mmcp, uint32_t startblk) {
  if (mmcp->is_protected && mmcp->is_protected()) return CH_FAILED;
  if (!transition(mmcp, MMC_READY, MMC_WRITING)) return CH_FAILED;
  if (!select_ready(mmcp) || send_command(mmcp, kCmdWriteMultiple, card_address(mmcp, startblk)) != 0) {
    end_transfer(mmcp, MMC_WRITING);
    return failed(mmcp);
  }
  return CH_SUCCESS;
}

bool_t mmcSequentialWrite(MMCDriver *mmcp, const uint8_t *buffer) {
  if (mmcp->state != MMC_WRITING) return CH_FAILED;
  uint16_t crc = crc16(buffer, MMC_SECTOR_SIZE);
  uint8_t head[2] = {0xFF, kTokenMultiWrite};
  uint8_t tail[2] = {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  spiSend(mmcp->spip, 2, head);
  spiSend(mmcp->spip, MMC_SECTOR_SIZE, buffer);
  spiSend(mmcp->spip, 2, tail);
  uint8_t resp = get_byte(mmcp);
  if ((resp & 0x1F) != kDataAccepted) return CH_FAILED;
  if (!wait_not_busy(mmcp)) return CH_FAILED;
  return mmcp->state == MMC_WRITING ? CH_SUCCESS : CH_FAILED;
}

bool_t mmcStopSequentialWrite(MMCDriver *mmcp) {
  if (mmcp->state != MMC_WRITING) {
    spiUnselect(mmcp->spip);
    return CH_FAILED;
  }
  uint8_t stop[2] = {kTokenStopWrite, 0xFF};
  spiSend(mmcp->spip, 2, stop);
  bool ok = wait_not_busy(mmcp);
  end_transfer(mmcp, MMC_WRITING);
  return ok ? CH_SUCCESS : CH_FAILED;
}

}  // extern "C"
