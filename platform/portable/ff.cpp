// Read-only FAT12/16/32 module over the block device of diskio.h.
//
// Nothing on the card is trusted: every field of the boot sector is checked
// before use, every cluster number is range-checked, a file's chain must end
// where its size says, and chains that run in a circle are caught within a
// few laps, so a damaged card gives failed operations only, and soon.
#include "ff.h"

#include <string.h>

#include "diskio.h"

namespace {

constexpr DWORD kSectorSize = 512;
constexpr DWORD kNoSector = 0xFFFFFFFF;
constexpr DWORD kEntrySize = 32;
constexpr DWORD kEntriesPerSector = kSectorSize / kEntrySize;
// FAT allows a folder 65,536 entries; a walk stops at 8,192 (256 KB of
// entries). A folder's sectors cost a read each, and its chain may put every
// cluster's link in another FAT sector: 65,536 entries are 4,096 to 8,192
// sector reads, 2 to 4 s at 9 MHz, while 8,192 entries stay within a second
// on any card. They are more than the browser's 254 positions can need,
// each with a 255-character long name, beside as many deleted entries.
constexpr DWORD kMaxDirEntries = 8192;
constexpr DWORD kEndOfChain = 0;         // next_cluster's answer at the end
constexpr BYTE kDeleted = 0xE5;
constexpr BYTE kDrive = 0;

FATFS *volume;  // work area of drive 0
WORD mount_generation;

DWORD ld16(const BYTE *p) { return static_cast<DWORD>(p[0] | (p[1] << 8)); }
DWORD ld32(const BYTE *p) { return ld16(p) | (ld16(p + 2) << 16); }

// Brings sector `sect` into a window. The last sector of a 32-bit volume is
// 0xFFFFFFFF, the "no sector" mark: it is read again each time.
FRESULT load_window(FATFS *fs, BYTE *win, DWORD *held, DWORD sect) {
  if (*held == sect && sect != kNoSector) return FR_OK;
  *held = kNoSector;  // a failed read may leave part of a sector behind
  if (disk_read(fs->drv, win, sect, 1) != RES_OK) return FR_DISK_ERR;
  *held = sect;
  return FR_OK;
}

FRESULT move_window(FATFS *fs, DWORD sect) { return load_window(fs, fs->win, &fs->winsect, sect); }

// FAT sectors have a window of their own: a folder's walk reads a FAT
// sector per cluster between its entries' sectors, and would read it again
// each time through one window.
FRESULT move_fat_window(FATFS *fs, DWORD sect) { return load_window(fs, fs->fatwin, &fs->fatsect, sect); }

DWORD clust2sect(const FATFS *fs, DWORD clst) { return fs->database + (clst - 2) * fs->csize; }

bool valid_cluster(const FATFS *fs, DWORD clst) { return clst >= 2 && clst < fs->n_fatent; }

FRESULT read_fat_byte(FATFS *fs, DWORD offset, BYTE *b) {
  FRESULT res = move_fat_window(fs, fs->fatbase + offset / kSectorSize);
  if (res == FR_OK) *b = fs->fatwin[offset % kSectorSize];
  return res;
}

// The successor of `clst`: a valid cluster, or kEndOfChain; a free, bad,
// reserved or out-of-range link is a broken chain.
FRESULT next_cluster(FATFS *fs, DWORD clst, DWORD *next) {
  if (!valid_cluster(fs, clst)) return FR_INT_ERR;
  DWORD val, eoc;
  FRESULT res;
  switch (fs->fs_type) {
    case FS_FAT12: {
      DWORD bc = clst + clst / 2;
      BYTE lo, hi;
      if ((res = read_fat_byte(fs, bc, &lo)) != FR_OK || (res = read_fat_byte(fs, bc + 1, &hi)) != FR_OK) return res;
      DWORD w = lo | (hi << 8);
      val = (clst & 1) ? w >> 4 : w & 0xFFF;
      eoc = 0xFF8;
      break;
    }
    case FS_FAT16:
      if ((res = move_fat_window(fs, fs->fatbase + clst / (kSectorSize / 2))) != FR_OK) return res;
      val = ld16(fs->fatwin + (clst % (kSectorSize / 2)) * 2);
      eoc = 0xFFF8;
      break;
    default:
      if ((res = move_fat_window(fs, fs->fatbase + clst / (kSectorSize / 4))) != FR_OK) return res;
      // The top four bits are reserved: a link is the low 28.
      val = ld32(fs->fatwin + (clst % (kSectorSize / 4)) * 4) & 0x0FFFFFFF;
      eoc = 0x0FFFFFF8;
      break;
  }
  if (val >= eoc) {
    *next = kEndOfChain;
    return FR_OK;
  }
  if (!valid_cluster(fs, val)) return FR_INT_ERR;
  *next = val;
  return FR_OK;
}

bool is_fat_partition(BYTE type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C || type == 0x0E;
}
constexpr BYTE kPartExfat = 0x07;  // exFAT (and NTFS)
constexpr BYTE kPartGpt = 0xEE;    // protective entry of a GUID partition table

bool is_exfat(const BYTE *w) { return memcmp(w + 3, "EXFAT   ", 8) == 0; }

// Whether a sector is a FAT boot sector, judged by the fields a formatter
// writes: the first bytes prove nothing, since a partition table's boot code
// may begin with the same jump.
bool is_fat_boot_sector(const BYTE *w) {
  DWORD bps = ld16(w + 11), csize = w[13], nfats = w[16], media = w[21];
  DWORD tot = ld16(w + 19) ? ld16(w + 19) : ld32(w + 32);
  DWORD fasize = ld16(w + 22) ? ld16(w + 22) : ld32(w + 36);
  bool bps_ok = bps == 512 || bps == 1024 || bps == 2048 || bps == 4096;
  return ld16(w + 510) == 0xAA55 && bps_ok && csize != 0 && (csize & (csize - 1)) == 0 && ld16(w + 14) != 0 &&
         (nfats == 1 || nfats == 2) && (media == 0xF0 || media >= 0xF8) && tot != 0 && fasize != 0;
}

// What a sector is found to hold, when looking for a volume.
enum class Found { Fat, NoVolume, DiskError };

// Sector 0 is either a FAT boot sector or a partition table whose first FAT
// partition holds the volume; on success *bsect is the volume's boot sector.
// The window then holds it.
Found find_boot_sector(FATFS *fs, DWORD *bsect) {
  fs->nofs = FS_NOFS_NOFAT;
  if (move_window(fs, 0) != FR_OK) return Found::DiskError;
  const BYTE *w = fs->win;
  *bsect = 0;
  if (is_exfat(w)) {
    fs->nofs = FS_NOFS_EXFAT;
    return Found::NoVolume;
  }
  if (is_fat_boot_sector(w)) return Found::Fat;
  if (ld16(w + 510) != 0xAA55) return Found::NoVolume;
  BYTE table[64];
  memcpy(table, w + 446, sizeof table);
  for (int i = 0; i < 4; ++i) {
    const BYTE *pe = table + 16 * i;
    if (pe[0] != 0x00 && pe[0] != 0x80) return Found::NoVolume;  // not a partition table
  }
  for (int i = 0; i < 4; ++i) {
    const BYTE *pe = table + 16 * i;
    BYTE type = pe[4];
    DWORD lba = ld32(pe + 8);
    if (type == kPartGpt) {
      fs->nofs = FS_NOFS_GPT;
      return Found::NoVolume;
    }
    if (lba == 0 || (!is_fat_partition(type) && type != kPartExfat)) continue;
    if (move_window(fs, lba) != FR_OK) return Found::DiskError;
    if (is_exfat(w)) {
      fs->nofs = FS_NOFS_EXFAT;
      continue;
    }
    if (is_fat_partition(type) && is_fat_boot_sector(w)) {
      *bsect = lba;
      return Found::Fat;
    }
  }
  return Found::NoVolume;
}

// Reads the boot sector and checks every field the module relies on.
FRESULT mount_volume(FATFS *fs) {
  fs->fs_type = 0;
  fs->winsect = kNoSector;
  fs->fatsect = kNoSector;
  DWORD bsect = 0;
  switch (find_boot_sector(fs, &bsect)) {
    case Found::DiskError: return FR_DISK_ERR;
    case Found::NoVolume: return FR_NO_FILESYSTEM;
    case Found::Fat: break;
  }

  const BYTE *w = fs->win;
  DWORD csize = w[13], rsv = ld16(w + 14), nfats = w[16], nroot = ld16(w + 17);
  uint64_t tot = ld16(w + 19) ? ld16(w + 19) : ld32(w + 32);
  uint64_t fasize = ld16(w + 22) ? ld16(w + 22) : ld32(w + 36);
  if (ld16(w + 11) != kSectorSize) {
    fs->nofs = FS_NOFS_SECTOR;
    return FR_NO_FILESYSTEM;
  }
  uint64_t rootsects = (nroot * kEntrySize + kSectorSize - 1) / kSectorSize;
  uint64_t sysect = rsv + fasize * nfats + rootsects;
  if (tot <= sysect) return FR_NO_FILESYSTEM;
  uint64_t nclst = (tot - sysect) / csize;
  if (nclst == 0) return FR_NO_FILESYSTEM;
  BYTE type = nclst < 4085 ? FS_FAT12 : nclst < 65525 ? FS_FAT16 : FS_FAT32;
  uint64_t n_fatent = nclst + 2;
  // Sectors are 32-bit: the last one may be 0xFFFFFFFF itself.
  if (n_fatent > 0x0FFFFFF6 || bsect + tot > 0x100000000ull) return FR_NO_FILESYSTEM;
  uint64_t fat_bytes;
  DWORD active = 0;  // the FAT that is read
  if (type == FS_FAT32) {
    if (nroot != 0) return FR_NO_FILESYSTEM;
    fs->dirbase = ld32(w + 44);
    if (fs->dirbase < 2 || fs->dirbase >= n_fatent) return FR_NO_FILESYSTEM;
    fat_bytes = n_fatent * 4;
    DWORD ext_flags = ld16(w + 40);
    if (ext_flags & 0x80) {  // mirroring off: only the active FAT is kept up to date
      active = ext_flags & 0x0F;
      if (active >= nfats) return FR_NO_FILESYSTEM;
    }
  } else {
    if (nroot == 0) return FR_NO_FILESYSTEM;
    fs->dirbase = static_cast<DWORD>(bsect + rsv + fasize * nfats);
    fat_bytes = type == FS_FAT16 ? n_fatent * 2 : (n_fatent * 3 + 1) / 2;
  }
  if (fasize * kSectorSize < fat_bytes) return FR_NO_FILESYSTEM;

  fs->csize = static_cast<BYTE>(csize);
  fs->n_rootdir = static_cast<WORD>(nroot);
  fs->n_fatent = static_cast<DWORD>(n_fatent);
  fs->fsize = static_cast<DWORD>(fasize);
  fs->volbase = bsect;
  fs->fatbase = static_cast<DWORD>(bsect + rsv + active * fasize);
  fs->database = static_cast<DWORD>(bsect + sysect);
  fs->id = ++mount_generation;
  fs->fs_type = type;
  return FR_OK;
}

// Takes the drive prefix off the path and makes sure the volume is mounted.
FRESULT find_volume(const TCHAR **path, FATFS **rfs) {
  const TCHAR *p = *path;
  if (p[0] >= '0' && p[0] <= '9' && p[1] == ':') {
    if (p[0] - '0' != kDrive) return FR_INVALID_DRIVE;
    p += 2;
  }
  *path = p;
  FATFS *fs = volume;
  if (!fs) return FR_NOT_ENABLED;
  *rfs = fs;
  DSTATUS st = disk_status(fs->drv);
  if (st & STA_NOINIT) {
    fs->fs_type = 0;  // the card went away: read the volume again next time
    return FR_NOT_READY;
  }
  if (fs->fs_type) return FR_OK;
  return mount_volume(fs);
}

// An open object is usable while its mount is current and the card stays.
FRESULT validate(FATFS *fs, WORD id) {
  if (!fs || fs != volume || !fs->fs_type || fs->id != id) return FR_INVALID_OBJECT;
  if (disk_status(fs->drv) & STA_NOINIT) {
    fs->fs_type = 0;
    return FR_NOT_READY;
  }
  return FR_OK;
}

// One step along a cluster chain, checked for a circle (Brent's method):
// `mark` is a cluster passed earlier, moved on after 1, 2, 4 ... steps, so a
// chain that comes back to itself meets it within about twice its length.
bool chain_step(DWORD *mark, DWORD *span, DWORD *steps, DWORD next) {
  if (next == *mark) return false;
  if (++*steps == *span) {
    *mark = next;
    *span <<= 1;
    *steps = 0;
  }
  return true;
}

// ---- Directories ----------------------------------------------------------

FRESULT dir_rewind(DIR *dj, DWORD sclust) {
  FATFS *fs = dj->fs;
  if (sclust == 0 && fs->fs_type == FS_FAT32) sclust = fs->dirbase;
  dj->index = 0;
  dj->sclust = sclust;
  dj->clust = sclust;
  dj->mark = sclust;
  dj->span = 1;
  dj->steps = 0;
  if (sclust == 0) {
    dj->sect = fs->dirbase;
    return FR_OK;
  }
  if (!valid_cluster(fs, sclust)) return FR_INT_ERR;
  dj->sect = clust2sect(fs, sclust);
  return FR_OK;
}

// Steps to the next entry; FR_NO_FILE past the end of the directory.
FRESULT dir_next(DIR *dj) {
  FATFS *fs = dj->fs;
  DWORD i = dj->index + 1;
  if (i >= kMaxDirEntries) return FR_INT_ERR;  // a directory that never ends
  if (dj->clust == 0) {
    if (i >= fs->n_rootdir) return FR_NO_FILE;
  }
  if (i % kEntriesPerSector == 0) {
    ++dj->sect;
    if (dj->clust != 0 && (i / kEntriesPerSector) % fs->csize == 0) {
      DWORD next;
      FRESULT res = next_cluster(fs, dj->clust, &next);
      if (res != FR_OK) return res;
      if (next == kEndOfChain) return FR_NO_FILE;
      if (!chain_step(&dj->mark, &dj->span, &dj->steps, next)) return FR_INT_ERR;
      dj->clust = next;
      dj->sect = clust2sect(fs, next);
    }
  }
  dj->index = i;
  return FR_OK;
}

FRESULT dir_entry(DIR *dj, const BYTE **entry) {
  FRESULT res = move_window(dj->fs, dj->sect);
  if (res == FR_OK) *entry = dj->fs->win + (dj->index % kEntriesPerSector) * kEntrySize;
  return res;
}

bool listed(const BYTE *e) { return e[0] != kDeleted && e[0] != '.' && !(e[11] & AM_VOL); }

// A stored name is a name, never a path: a separator in it, or a name that
// begins with a blank (an all-blank one too), is damage. Such an entry is
// passed over, as if deleted, so it neither shows nor hides what follows.
bool proper_name(const BYTE *e) {
  if (e[0] == ' ') return false;
  for (int i = 0; i < 11; ++i)
    if (e[i] == '/' || e[i] == '\\') return false;
  return true;
}

BYTE sfn_sum(const BYTE *e) {
  BYTE sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<BYTE>(((sum & 1) << 7) + (sum >> 1) + e[i]);
  return sum;
}

// The long-name part that begins a name (sequence number 1) and starts it
// with "._": the metadata file macOS writes beside every file it copies.
bool mac_metadata_lfn(const BYTE *e) {
  return e[0] != kDeleted && (e[0] & 0x3F) == 1 && e[1] == '.' && e[2] == 0 && e[3] == '_' && e[4] == 0;
}

// A short entry as every FAT writer leaves it: no control bytes in the name
// (0x05 stands for 0xE5 in front) and the attribute's two reserved bits
// clear. Anything else is a folder's chain running through file data.
bool plausible_entry(const BYTE *e) {
  if (e[11] & 0xC0) return false;
  for (int i = e[0] == 0x05 ? 1 : 0; i < 11; ++i)
    if (e[i] < ' ') return false;
  return true;
}

// Moves to the next listed entry at or after the current one; FR_NO_FILE at
// the end of the directory, FR_INT_ERR at an entry no writer makes. Entries
// whose long name begins with "._" are not listed: they hold no firmware,
// and their short names look like files.
FRESULT dir_read(DIR *dj, const BYTE **entry) {
  bool mac = false;
  BYTE mac_sum = 0;
  for (;;) {
    FRESULT res = dir_entry(dj, entry);
    if (res != FR_OK) return res;
    const BYTE *e = *entry;
    if (e[0] == 0) return FR_NO_FILE;
    if ((e[11] & AM_LFN) == AM_LFN) {
      if (mac_metadata_lfn(e)) {
        mac = true;
        mac_sum = e[13];
      }
    } else if (e[0] != kDeleted && !plausible_entry(e)) {
      return FR_INT_ERR;
    } else {
      if (listed(e) && proper_name(e) && !(mac && mac_sum == sfn_sum(e))) return FR_OK;
      mac = false;
    }
    if ((res = dir_next(dj)) != FR_OK) return res;
  }
}

DWORD entry_cluster(const FATFS *fs, const BYTE *e) {
  DWORD c = ld16(e + 26);
  if (fs->fs_type == FS_FAT32) c |= ld16(e + 20) << 16;
  return c;
}

// One path component as a stored 8.3 name (upper case, blank padded).
FRESULT make_name(const TCHAR **path, BYTE sfn[11]) {
  memset(sfn, ' ', 11);
  const TCHAR *p = *path;
  unsigned i = 0, limit = 8;
  bool ext = false;
  for (; *p && *p != '/' && *p != '\\'; ++p) {
    BYTE c = static_cast<BYTE>(*p);
    if (c == '.') {
      if (ext || i == 0) return FR_INVALID_NAME;
      ext = true;
      i = 8;
      limit = 11;
      continue;
    }
    // Bytes from 0x80 up are code-page characters, kept as they are.
    if (c <= ' ' || c == 0x7F || strchr("\"*+,:;<=>?[]|", c)) return FR_INVALID_NAME;
    if (i >= limit) return FR_INVALID_NAME;
    if (c >= 'a' && c <= 'z') c = static_cast<BYTE>(c - 'a' + 'A');
    sfn[i++] = c;
  }
  if (i == 0 || (ext && i == 8)) return FR_INVALID_NAME;
  if (sfn[0] == kDeleted) sfn[0] = 0x05;  // stored so, since 0xE5 marks a deleted entry
  *path = p;
  return FR_OK;
}

bool at_separator(const TCHAR *p) { return *p == '/' || *p == '\\'; }

BYTE upper(BYTE c) { return c >= 'a' && c <= 'z' ? static_cast<BYTE>(c - 'a' + 'A') : c; }

// Names compare without regard to ASCII case: a name stored in lower case (as
// some tools write it) is found by the name it is listed under.
bool same_name(const BYTE *e, const BYTE sfn[11]) {
  for (int i = 0; i < 11; ++i)
    if (upper(e[i]) != sfn[i]) return false;
  return true;
}

// The folder an entry names; a folder entry without a first cluster is
// damage (only "..", never looked up by name, points to the root so).
FRESULT enter_folder(DIR *dj, const BYTE *e) {
  DWORD clst = entry_cluster(dj->fs, e);
  if (clst == 0) return FR_INT_ERR;
  return dir_rewind(dj, clst);
}

// Walks the path from the root. On FR_OK with *entry set, dj sits on the
// named entry; with *entry null the path named the root itself.
FRESULT follow_path(DIR *dj, const TCHAR *path, const BYTE **entry) {
  *entry = nullptr;
  while (at_separator(path)) ++path;
  FRESULT res = dir_rewind(dj, 0);
  if (res != FR_OK || !*path) return res;
  for (;;) {
    BYTE sfn[11];
    if ((res = make_name(&path, sfn)) != FR_OK) return res;
    while (at_separator(path)) ++path;
    bool last = !*path;
    for (;;) {
      res = dir_read(dj, entry);
      if (res == FR_NO_FILE) return last ? FR_NO_FILE : FR_NO_PATH;
      if (res != FR_OK) return res;
      if (same_name(*entry, sfn)) break;
      if ((res = dir_next(dj)) != FR_OK) return res == FR_NO_FILE ? (last ? FR_NO_FILE : FR_NO_PATH) : res;
    }
    if (last) return FR_OK;
    if (!((*entry)[11] & AM_DIR)) return FR_NO_PATH;
    if ((res = enter_folder(dj, *entry)) != FR_OK) return res;
  }
}

void get_fileinfo(const BYTE *e, FILINFO *fno) {
  TCHAR *d = fno->fname;
  int end = 7;
  while (end >= 0 && e[end] == ' ') --end;
  for (int i = 0; i <= end; ++i) *d++ = static_cast<TCHAR>(i == 0 && e[0] == 0x05 ? kDeleted : e[i]);
  int xend = 10;
  while (xend >= 8 && e[xend] == ' ') --xend;
  if (xend >= 8) {
    *d++ = '.';
    for (int i = 8; i <= xend; ++i) *d++ = static_cast<TCHAR>(e[i]);
  }
  *d = 0;
  fno->fattrib = e[11] & 0x3F;
  fno->fsize = ld32(e + 28);
  fno->ftime = static_cast<WORD>(ld16(e + 22));
  fno->fdate = static_cast<WORD>(ld16(e + 24));
}

// How much of a file's chain f_open checks: more than the largest file the
// firmware reads whole (a robot's 248 KB of flash). Past it, f_read checks
// each link as it comes, so opening a file of gigabytes, whole or damaged,
// costs no more than opening a small one.
constexpr DWORD kCheckedBytes = 256u * 1024u;

// A file's chain must hold exactly the clusters its size needs and end
// there. The size is checked against the volume first; then the walk goes
// only over the checked part (and one step past it, when that is the whole
// file, to see the chain end), and a chain that runs in a circle is caught
// within a few laps of it.
FRESULT check_chain(FATFS *fs, DWORD sclust, DWORD size) {
  if (size == 0) return FR_OK;
  DWORD bytes_per_cluster = fs->csize * kSectorSize;
  DWORD need = size / bytes_per_cluster + (size % bytes_per_cluster ? 1 : 0);
  if (need > fs->n_fatent - 2 || !valid_cluster(fs, sclust)) return FR_INT_ERR;
  DWORD checked = kCheckedBytes / bytes_per_cluster + 1;
  DWORD mark = sclust, span = 1, steps = 0, c = sclust;
  for (DWORD count = 1;; ++count) {
    if (count > checked) return FR_OK;  // f_read checks the rest
    FRESULT res = next_cluster(fs, c, &c);
    if (res != FR_OK) return res;
    if (c == kEndOfChain) return count == need ? FR_OK : FR_INT_ERR;
    if (count == need || !chain_step(&mark, &span, &steps, c)) return FR_INT_ERR;
  }
}

}  // namespace

extern "C" {

FRESULT f_mount(BYTE vol, FATFS *fs) {
  if (vol != kDrive) return FR_INVALID_DRIVE;
  if (fs) {
    fs->fs_type = 0;
    fs->drv = kDrive;
    fs->winsect = kNoSector;
    fs->fatsect = kNoSector;
  }
  volume = fs;
  return FR_OK;
}

FRESULT f_open(FIL *fp, const TCHAR *path, BYTE mode) {
  if (!fp || !path) return FR_INVALID_OBJECT;
  fp->fs = nullptr;
  fp->flag = 0;
  if (mode != FA_READ) return FR_DENIED;  // read-only module
  FATFS *fs;
  FRESULT res = find_volume(&path, &fs);
  if (res != FR_OK) return res;
  DIR dj;
  dj.fs = fs;
  const BYTE *e;
  if ((res = follow_path(&dj, path, &e)) != FR_OK) return res;
  if (!e) return FR_INVALID_NAME;
  if (e[11] & AM_DIR) return FR_NO_FILE;
  DWORD sclust = entry_cluster(fs, e), size = ld32(e + 28);
  if ((res = check_chain(fs, sclust, size)) != FR_OK) return res;
  fp->fs = fs;
  fp->id = fs->id;
  fp->flag = FA_READ;
  fp->err = 0;
  fp->fsize = size;
  fp->fptr = 0;
  fp->sclust = sclust;
  fp->clust = 0;
  return FR_OK;
}

FRESULT f_read(FIL *fp, void *buff, UINT btr, UINT *br) {
  if (br) *br = 0;
  if (!fp || !br || (!buff && btr)) return FR_INVALID_OBJECT;
  FRESULT res = validate(fp->fs, fp->id);
  if (res != FR_OK) return res;
  if (fp->err) return FR_INT_ERR;
  FATFS *fs = fp->fs;
  BYTE *out = static_cast<BYTE *>(buff);
  DWORD remain = fp->fsize - fp->fptr;
  if (btr > remain) btr = remain;
  UINT done = 0;
  while (done < btr) {
    DWORD csect = (fp->fptr / kSectorSize) & (fs->csize - 1u);
    DWORD offset = fp->fptr % kSectorSize;
    if (offset == 0 && csect == 0) {
      DWORD clst = fp->sclust;
      if (fp->fptr != 0 && (res = next_cluster(fs, fp->clust, &clst)) != FR_OK) break;
      if (!valid_cluster(fs, clst)) {
        res = FR_INT_ERR;
        break;
      }
      fp->clust = clst;
    }
    DWORD sect = clust2sect(fs, fp->clust) + csect;
    UINT cnt;
    DWORD whole = (btr - done) / kSectorSize;
    if (offset == 0 && whole > 0) {
      // Whole sectors go straight into the caller's buffer.
      if (whole > fs->csize - csect) whole = fs->csize - csect;
      if (disk_read(fs->drv, out + done, sect, static_cast<uint8_t>(whole)) != RES_OK) {
        res = FR_DISK_ERR;
        break;
      }
      if (fs->winsect - sect < whole) fs->winsect = kNoSector;
      cnt = whole * kSectorSize;
    } else {
      if ((res = move_window(fs, sect)) != FR_OK) break;
      cnt = kSectorSize - offset;
      if (cnt > btr - done) cnt = btr - done;
      memcpy(out + done, fs->win + offset, cnt);
    }
    done += cnt;
    fp->fptr += cnt;
  }
  if (res != FR_OK) {
    fp->err = 1;  // the position no longer matches the data delivered
    return res;
  }
  *br = done;
  return FR_OK;
}

FRESULT f_close(FIL *fp) {
  if (!fp) return FR_INVALID_OBJECT;
  FRESULT res = validate(fp->fs, fp->id);
  fp->fs = nullptr;
  return res == FR_NOT_READY ? FR_OK : res;
}

FRESULT f_opendir(DIR *dj, const TCHAR *path) {
  if (!dj || !path) return FR_INVALID_OBJECT;
  dj->fs = nullptr;
  dj->err = 0;
  FATFS *fs;
  FRESULT res = find_volume(&path, &fs);
  if (res != FR_OK) return res;
  dj->fs = fs;
  const BYTE *e;
  res = follow_path(dj, path, &e);
  if (res == FR_OK && e) {
    if (!(e[11] & AM_DIR))
      res = FR_NO_PATH;
    else
      res = enter_folder(dj, e);
  }
  if (res != FR_OK) {
    dj->fs = nullptr;
    return res;
  }
  dj->id = fs->id;
  return FR_OK;
}

FRESULT f_readdir(DIR *dj, FILINFO *fno) {
  if (!dj || !fno) return FR_INVALID_OBJECT;
  fno->fname[0] = 0;
  FRESULT res = validate(dj->fs, dj->id);
  if (res != FR_OK) return res;
  if (dj->err) return static_cast<FRESULT>(dj->err);
  if (dj->sect == 0) return FR_OK;  // already at the end
  const BYTE *e;
  res = dir_read(dj, &e);
  if (res == FR_NO_FILE) {
    dj->sect = 0;
    return FR_OK;
  }
  if (res != FR_OK) {
    dj->err = static_cast<BYTE>(res);
    return res;
  }
  get_fileinfo(e, fno);
  res = dir_next(dj);
  if (res == FR_NO_FILE)
    dj->sect = 0;
  else if (res != FR_OK)
    dj->err = static_cast<BYTE>(res);  // this entry is good; the next read fails
  return FR_OK;
}

DWORD get_fattime(void) { return 0; }

}  // extern "C"
