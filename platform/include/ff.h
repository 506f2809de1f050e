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
  FR_INT_ERR, /* the volume's structure is inconsistent */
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
#define AM_LFN 0x0F
#define AM_DIR 0x10
#define AM_ARC 0x20

#define FS_FAT12 1
#define FS_FAT16 2
#define FS_FAT32 3

/* Why a card holds no volume this module reads (FATFS.nofs, after
 * FR_NO_FILESYSTEM). */
#define FS_NOFS_NOFAT 0  /* no FAT boot sector, no FAT partition */
#define FS_NOFS_EXFAT 1  /* an exFAT volume */
#define FS_NOFS_GPT 2    /* a GUID partition table */
#define FS_NOFS_SECTOR 3 /* a FAT volume with sectors other than 512 bytes */

typedef struct {
  BYTE fs_type;  /* 0: not mounted, else FS_FAT12/16/32 */
  BYTE drv;
  BYTE csize;    /* sectors per cluster */
  BYTE nofs;     /* FS_NOFS_*: why the last mount found no volume */
  WORD id;       /* mount generation: objects of an earlier mount are stale */
  WORD n_rootdir; /* FAT12/16 root entries */
  DWORD n_fatent; /* clusters + 2 */
  DWORD fsize;    /* sectors per FAT */
  DWORD volbase;
  DWORD fatbase; /* the FAT in use (the active one when mirroring is off) */
  DWORD dirbase; /* FAT12/16: root sector; FAT32: root cluster */
  DWORD database;
  DWORD winsect; /* sector held in win, 0xFFFFFFFF: none */
  DWORD fatsect; /* FAT sector held in fatwin, 0xFFFFFFFF: none */
  BYTE win[512];
  BYTE fatwin[512];
} FATFS;

typedef struct {
  FATFS *fs;
  WORD id;
  BYTE flag; /* FA_READ while open */
  BYTE err;  /* a failed read leaves the file unreadable */
  DWORD fsize;
  DWORD fptr;
  DWORD sclust;
  DWORD clust; /* cluster holding fptr (valid when fptr > 0) */
} FIL;

typedef struct {
  FATFS *fs;
  WORD id;
  BYTE err;   /* open failed or walk broke: every read fails */
  DWORD index; /* entry number within the directory */
  DWORD sclust; /* 0: fixed FAT12/16 root */
  DWORD clust;
  DWORD sect;
  DWORD mark;  /* cycle check of the cluster chain: a cluster passed ... */
  DWORD span;  /* ... the length of the stretch it is checked over ... */
  DWORD steps; /* ... and the steps taken since */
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
