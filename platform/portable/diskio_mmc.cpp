// Drive 0 of the FAT module: the SD card behind the card driver MMCD1.
#include "diskio.h"
#include "mmc_spi.h"

// The card driver object belongs to the firmware's card module.
extern MMCDriver MMCD1;

namespace {
constexpr uint8_t kDrive = 0;
// A byte-addressed card takes 32-bit byte addresses: sectors from here on
// would wrap round to the card's start.
constexpr uint32_t kByteAddressedSectors = 0x800000;

bool reachable(uint32_t sector, uint8_t count) {
  return MMCD1.block_addresses || (sector < kByteAddressedSectors && count <= kByteAddressedSectors - sector);
}
}  // namespace

extern "C" {

DSTATUS disk_status(uint8_t drv) {
  if (drv != kDrive) return STA_NODISK;
  DSTATUS st = 0;
  if (MMCD1.state != MMC_READY) st |= STA_NOINIT;
  if (MMCD1.is_protected && MMCD1.is_protected()) st |= STA_PROTECT;
  return st;
}

// Connecting the card is the card module's job; this only reports.
DSTATUS disk_initialize(uint8_t drv) { return disk_status(drv); }

DRESULT disk_read(uint8_t drv, uint8_t *buff, uint32_t sector, uint8_t count) {
  if (drv != kDrive || count == 0) return RES_PARERR;
  if (MMCD1.state != MMC_READY) return RES_NOTRDY;
  if (!reachable(sector, count)) return RES_PARERR;
  if (mmcStartSequentialRead(&MMCD1, sector) != CH_SUCCESS) return RES_ERROR;
  bool ok = true;
  for (uint8_t i = 0; i < count && ok; ++i) ok = mmcSequentialRead(&MMCD1, buff + i * MMC_SECTOR_SIZE) == CH_SUCCESS;
  // Always end the transfer, so the card is released after a failure too.
  bool stopped = mmcStopSequentialRead(&MMCD1) == CH_SUCCESS;
  return ok && stopped ? RES_OK : RES_ERROR;
}

DRESULT disk_write(uint8_t drv, const uint8_t *buff, uint32_t sector, uint8_t count) {
  if (drv != kDrive || count == 0) return RES_PARERR;
  if (MMCD1.state != MMC_READY) return RES_NOTRDY;
  if (MMCD1.is_protected && MMCD1.is_protected()) return RES_WRPRT;
  if (!reachable(sector, count)) return RES_PARERR;
  if (mmcStartSequentialWrite(&MMCD1, sector) != CH_SUCCESS) return RES_ERROR;
  bool ok = true;
  for (uint8_t i = 0; i < count && ok; ++i)
    ok = mmcSequentialWrite(&MMCD1, buff + i * MMC_SECTOR_SIZE) == CH_SUCCESS;
  bool stopped = mmcStopSequentialWrite(&MMCD1) == CH_SUCCESS;
  return ok && stopped ? RES_OK : RES_ERROR;
}

}  // extern "C"
