/* MMC/SD card over SPI: portable driver on the SPI API of hal.h. */
#ifndef TAVREL_MMC_SPI_H
#define TAVREL_MMC_SPI_H

#include "ch.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MMC_SECTOR_SIZE 512
#define MMC_POLLING_INTERVAL 10 /* ms between insertion polls */
#define MMC_POLLING_DELAY 10    /* good polls before a card is accepted */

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

struct SPIDriver;
struct SPIConfig_s;

typedef struct {
  mmcstate_t state;
  const MMCConfig *config;
  struct SPIDriver *spip;
  const void *lscfg; /* const SPIConfig * */
  const void *hscfg; /* const SPIConfig * */
  mmcquery_t is_protected;
  mmcquery_t is_inserted;
  bool_t block_addresses; /* SDHC: block addressing */
  uint32_t capacity;      /* in 512-byte blocks, 0 if unknown */
  unsigned cnt;           /* consecutive good insertion polls */
  VirtualTimer vt;
} MMCDriver;

void mmcObjectInit(MMCDriver *mmcp, struct SPIDriver *spip, const void *lscfg, const void *hscfg,
                   mmcquery_t is_protected, mmcquery_t is_inserted);
void mmcStart(MMCDriver *mmcp, const MMCConfig *config);
void mmcStop(MMCDriver *mmcp);
bool_t mmcConnect(MMCDriver *mmcp);    /* CH_SUCCESS (FALSE) on success */
bool_t mmcDisconnect(MMCDriver *mmcp); /* CH_SUCCESS (FALSE) on success */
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
