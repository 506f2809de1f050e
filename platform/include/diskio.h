/* Block device under the FAT module: 512-byte sectors of drive 0. */
#ifndef TAVREL_DISKIO_H
#define TAVREL_DISKIO_H

#include <stdint.h>

typedef uint8_t DSTATUS;
#define STA_NOINIT 0x01
#define STA_NODISK 0x02
#define STA_PROTECT 0x04

typedef enum { RES_OK = 0, RES_ERROR, RES_WRPRT, RES_NOTRDY, RES_PARERR } DRESULT;

#ifdef __cplusplus
extern "C" {
#endif

DSTATUS disk_initialize(uint8_t drv);
DSTATUS disk_status(uint8_t drv);
/* buff must hold count * 512 bytes. count is 8 bits wide, so one call moves at most 255 sectors,
   and a count of 0 is answered with RES_PARERR. */
DRESULT disk_read(uint8_t drv, uint8_t *buff, uint32_t sector, uint8_t count);
DRESULT disk_write(uint8_t drv, const uint8_t *buff, uint32_t sector, uint8_t count);

#ifdef __cplusplus
}
#endif

#endif
