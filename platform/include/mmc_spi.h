/* MMC/SD card over SPI: portable driver on the SPI, PAL and kernel APIs of
 * hal.h and ch.h. */
#ifndef TAVREL_MMC_SPI_H
#define TAVREL_MMC_SPI_H

#include "hal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MMC_SECTOR_SIZE 512
#define MMC_POLLING_INTERVAL 10 /* ms between insertion polls */
#define MMC_POLLING_DELAY 10    /* consecutive good polls before a card is accepted */

/* Bounds on every wait for the card. */
#define MMC_CMD0_RETRY 10     /* CMD0 attempts until the card idles */
#define MMC_INIT_RETRY 100    /* ACMD41/CMD1 attempts, 10 ms apart */
#define MMC_R1_RETRY 16       /* bytes until a command's answer */
#define MMC_FAST_POLLS 1000   /* bytes polled back to back for a token or busy end */
#define MMC_SLOW_POLLS 500    /* then polls 1 ms apart */

typedef enum {
  MMC_UNINIT = 0,
  MMC_STOP = 1,
  MMC_WAIT = 2,
  MMC_INSERTED = 3,
  MMC_READY = 4,
  MMC_CONNECTING = 5,
  MMC_DISCONNECTING = 6,
  MMC_READING = 7,
  MMC_WRITING = 8
} mmcstate_t;

typedef bool_t (*mmcquery_t)(void);

typedef struct {
  uint32_t dummy;
} MMCConfig;

typedef struct {
  mmcstate_t state;
  const MMCConfig *config;
  SPIDriver *spip;
  const SPIConfig *lscfg;
  const SPIConfig *hscfg;
  mmcquery_t is_protected;
  mmcquery_t is_inserted;
  bool_t block_addresses; /* SDHC: blocks, not bytes, are addressed */
  bool_t failed;          /* a transfer failed since the last connect */
  unsigned cnt;           /* good polls still needed */
  VirtualTimer vt;
} MMCDriver;

void mmcObjectInit(MMCDriver *mmcp, SPIDriver *spip, const SPIConfig *lscfg, const SPIConfig *hscfg,
                   mmcquery_t is_protected, mmcquery_t is_inserted);
/* Starts the insertion poll; a started driver is left as it is. */
void mmcStart(MMCDriver *mmcp, const MMCConfig *config);
void mmcStop(MMCDriver *mmcp);
/* The bool_t results below are CH_SUCCESS (FALSE) on success. */
bool_t mmcConnect(MMCDriver *mmcp);
bool_t mmcDisconnect(MMCDriver *mmcp);
bool_t mmcStartSequentialRead(MMCDriver *mmcp, uint32_t startblk);
bool_t mmcSequentialRead(MMCDriver *mmcp, uint8_t *buffer);
bool_t mmcStopSequentialRead(MMCDriver *mmcp);
bool_t mmcStartSequentialWrite(MMCDriver *mmcp, uint32_t startblk);
bool_t mmcSequentialWrite(MMCDriver *mmcp, const uint8_t *buffer);
bool_t mmcStopSequentialWrite(MMCDriver *mmcp);
#define mmcGetDriverState(mmcp) ((mmcp)->state)
#define mmcIsWriteProtected(mmcp) ((mmcp)->is_protected())

#ifdef __cplusplus
}
#endif

#endif
