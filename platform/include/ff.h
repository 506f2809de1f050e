/* Read access to a FAT volume (FAT12/16/32, 512-byte sectors, 8.3 names). */
#ifndef TAVREL_FF_H
#define TAVREL_FF_H

#include <stdint.h>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef char TCHAR;

typedef enum {
  FR_OK = 0,
  FR_DISK_ERR,
  FR_INT_ERR,
  FR_NOT_READY,
  FR_NO_FILE,
  FR_NO_PATH,
  FR_INVALID_NAME,
  FR_DENIED,
  FR_EXIST,
  FR_INVALID_OBJECT,
  FR_WRITE_PROTECTED,
  FR_INVALID_DRIVE,
  FR_NOT_ENABLED,
  FR_NO_FILESYSTEM
} FRESULT;

#define FA_READ 0x01
#define AM_RDO 0x01
#define AM_HID 0x02
#define AM_SYS 0x04
#define AM_VOL 0x08
#define AM_DIR 0x10
#define AM_ARC 0x20

typedef struct {
  BYTE fs_type; /* 0: not mounted, 1: FAT12, 2: FAT16, 3: FAT32 */
  BYTE drv;
  BYTE csize;   /* sectors per cluster */
  WORD id;      /* mount generation */
  DWORD n_fatent;
  DWORD fatbase;
  DWORD dirbase; /* FAT12/16: root sector; FAT32: root cluster */
  DWORD database;
  DWORD volbase;
  WORD n_rootdir;
  DWORD winsect;
  BYTE win[512];
} FATFS;

typedef struct {
  FATFS *fs;
  WORD id;
  BYTE flag;
  DWORD fsize;
  DWORD fptr;
  DWORD sclust;
  DWORD clust;
  DWORD dsect;
} FIL;

typedef struct {
  FATFS *fs;
  WORD id;
  WORD index;
  DWORD sclust;
  DWORD clust;
  DWORD sect;
  DWORD steps; /* entries read, bounds a directory that never ends */
} DIR;

typedef struct {
  DWORD fsize;
  WORD fdate;
  WORD ftime;
  BYTE fattrib;
  TCHAR fname[13];
} FILINFO;

#ifdef __cplusplus
extern "C" {
#endif

FRESULT f_mount(BYTE vol, FATFS *fs);
FRESULT f_open(FIL *fp, const TCHAR *path, BYTE mode);
FRESULT f_read(FIL *fp, void *buff, UINT btr, UINT *br);
FRESULT f_close(FIL *fp);
FRESULT f_opendir(DIR *dj, const TCHAR *path);
FRESULT f_readdir(DIR *dj, FILINFO *fno);
DWORD get_fattime(void);

#ifdef __cplusplus
}
#endif

#endif
