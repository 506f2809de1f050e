// The FAT module on volumes made by mkfs.fat and mtools, read through the
// card driver and the card model: listing, reading, paths and damaged volumes.
#include <algorithm>
#include <cstring>

#include "test_card_fixture.h"

using namespace cardtest;

namespace {

constexpr BYTE kFile = AM_ARC;

struct Volume {
  const char *image;
  BYTE type;
};

class FatVolume : public CardWorld, public ::testing::WithParamInterface<Volume> {
 protected:
  void SetUp() override { load(GetParam().image); }
  std::vector<std::uint8_t> source(const std::string &name) { return read_host_file(card_path("src/" + name)); }
};

FATFS fs;

TEST_P(FatVolume, ListsFoldersInOnDiskOrderSkippingLabelDeletedAndLongNames) {
  std::vector<Listed> root, fw, lots;
  FRESULT root_res = FR_INT_ERR, fw_res = FR_INT_ERR, lots_res = FR_INT_ERR, again = FR_INT_ERR;
  FILINFO after_end;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &fs);
    root = list_dir("0:", root_res);
    fw = list_dir("0:/FW", fw_res);
    lots = list_dir("0:/LOTS/", lots_res);
    static DIR d;
    f_opendir(&d, "0:/FW");
    while (f_readdir(&d, &after_end) == FR_OK && after_end.fname[0]) {
    }
    again = f_readdir(&d, &after_end);
  }));
  EXPECT_EQ(fs.fs_type, GetParam().type);
  EXPECT_EQ(root_res, FR_OK);
  EXPECT_EQ(root, (std::vector<Listed>{{"MAIN.BIN", kFile},
                                       {"FW", AM_DIR},
                                       {"EMPTY.TXT", kFile},
                                       {"SECTOR.DAT", kFile},
                                       {"LONGNA~1.TXT", kFile},
                                       {"HIDDEN.SYS", kFile | AM_HID | AM_SYS},
                                       {"LOTS", AM_DIR}}));
  EXPECT_EQ(fw_res, FR_OK);
  EXPECT_EQ(fw, (std::vector<Listed>{{"README.TXT", kFile}, {"MAIN.BIN", kFile}}));
  EXPECT_EQ(lots_res, FR_OK);
  ASSERT_EQ(lots.size(), 70u);  // several directory clusters on every volume
  for (int i = 0; i < 70; ++i) EXPECT_EQ(lots[i].name, "F" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".TXT");
  EXPECT_EQ(again, FR_OK);
  EXPECT_EQ(after_end.fname[0], 0);
}

TEST_P(FatVolume, ReadsFilesWholeAndInPartsAsStored) {
  struct Case {
    const char *path;
    std::string source;
    UINT chunk;
  };
  const std::vector<Case> cases = {
      {"0:/MAIN.BIN", "MAIN.BIN", 8192},     {"main.bin", "MAIN.BIN", 1000},
      {"0:/FW/MAIN.BIN", "FW/MAIN.BIN", 8192}, {"0:/fw/Main.Bin", "FW/MAIN.BIN", 513},
      {"0:/FW/MAIN.BIN", "FW/MAIN.BIN", 1},  {"0:/SECTOR.DAT", "SECTOR.DAT", 512},
      {"0:/SECTOR.DAT", "SECTOR.DAT", 511},  {"0:/EMPTY.TXT", "EMPTY.TXT", 8192},
      {"0:/LOTS/F69.TXT", "LOTS/F69.TXT", 64}, {"0:/HIDDEN.SYS", "HIDDEN.SYS", 8192},
  };
  std::vector<std::vector<std::uint8_t>> got(cases.size());
  std::vector<FRESULT> res(cases.size(), FR_INT_ERR);
  DWORD size = 0;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &fs);
    for (std::size_t i = 0; i < cases.size(); ++i) got[i] = read_file(cases[i].path, cases[i].chunk, res[i]);
    static FIL f;
    if (f_open(&f, "0:/FW/MAIN.BIN", FA_READ) == FR_OK) size = f.fsize;
  }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].path) + " in chunks of " + std::to_string(cases[i].chunk));
    EXPECT_EQ(res[i], FR_OK);
    EXPECT_TRUE(got[i] == source(cases[i].source)) << "read " << got[i].size() << " bytes";
  }
  EXPECT_EQ(size, 40000u);
}

TEST_P(FatVolume, MissingOrWrongPathsFail) {
  struct Case {
    const char *path;
    bool dir;
    FRESULT want;
  };
  const std::vector<Case> cases = {
      {"0:/NOPE.BIN", false, FR_NO_FILE},    {"0:/NOPE/MAIN.BIN", false, FR_NO_PATH},
      {"0:/MAIN.BIN/X", false, FR_NO_PATH},  {"0:/FW", false, FR_NO_FILE},
      {"0:/TMP.BIN", false, FR_NO_FILE},     {"0:/Long name.txt", false, FR_INVALID_NAME},
      {"1:/MAIN.BIN", false, FR_INVALID_DRIVE}, {"0:/MAIN.BIN", true, FR_NO_PATH},
      {"0:/NOPE", true, FR_NO_FILE},
      {"0:/_MAIN~1.BIN", false, FR_NO_FILE},  // ._MAIN.BIN, macOS metadata: not firmware
  };
  std::vector<FRESULT> res(cases.size());
  std::vector<FRESULT> reads(cases.size());
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &fs);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].dir) {
        std::vector<Listed> l = list_dir(cases[i].path, res[i]);
        reads[i] = l.empty() ? FR_OK : FR_INT_ERR;
      } else {
        static FIL f;
        res[i] = f_open(&f, cases[i].path, FA_READ);
        UINT br = 1;
        std::uint8_t b[4];
        reads[i] = f_read(&f, b, 4, &br) != FR_OK && br == 0 ? FR_OK : FR_INT_ERR;
      }
    }
  }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(res[i], cases[i].want) << cases[i].path;
    EXPECT_EQ(reads[i], FR_OK) << cases[i].path << ": reads after the failed open must fail";
  }
}

// Raw volumes, and volumes in partitions of each FAT type at the usual start
// sectors (behind a Linux partition, behind boot code that begins with a jump).
INSTANTIATE_TEST_SUITE_P(Types, FatVolume,
                         ::testing::Values(Volume{"fat12.img", FS_FAT12}, Volume{"fat16.img", FS_FAT16},
                                           Volume{"fat32.img", FS_FAT32}, Volume{"mbr.img", FS_FAT16},
                                           Volume{"p0b-63.img", FS_FAT32}, Volume{"p0c-2048.img", FS_FAT32},
                                           Volume{"p04-63.img", FS_FAT16}, Volume{"p06-8192.img", FS_FAT16},
                                           Volume{"p0e-2048.img", FS_FAT16}, Volume{"jump.img", FS_FAT32}),
                         [](const auto &info) {
                           std::string n = info.param.image;
                           n = n.substr(0, n.find('.'));
                           for (char &c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

TEST_F(CardWorld, EmptyRootListsNothing) {
  load("empty.img");
  std::vector<Listed> root;
  FRESULT res = FR_INT_ERR;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &fs);
    root = list_dir("0:/", res);
  }));
  EXPECT_EQ(res, FR_OK);
  EXPECT_TRUE(root.empty());
}

// ---- Damaged volumes --------------------------------------------------------

// Just enough of a FAT16 or FAT32 layout to aim a patch.
struct FatLayout {
  std::vector<std::uint8_t> &img;
  std::uint32_t u16(std::size_t at) const { return img[at] | img[at + 1] << 8; }
  std::uint32_t u32(std::size_t at) const { return u16(at) | u16(at + 2) << 16; }
  void put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) img[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  bool fat32() const { return u16(22) == 0; }
  std::uint32_t width() const { return fat32() ? 4 : 2; }
  std::uint32_t eoc() const { return fat32() ? 0x0FFFFFF8 : 0xFFF8; }
  std::uint32_t fat_sectors() const { return fat32() ? u32(36) : u16(22); }
  std::size_t fat_offset(int copy = 0) const { return (u16(14) + copy * fat_sectors()) * 512ull; }
  std::uint32_t cluster_bytes() const { return img[13] * 512u; }
  std::size_t data_offset() const { return fat_offset(img[16]) + u16(17) * 32; }
  std::size_t cluster_offset(std::uint32_t c) const { return data_offset() + (c - 2ull) * cluster_bytes(); }
  std::uint32_t fat(std::uint32_t c) const {
    return fat32() ? u32(fat_offset() + 4 * c) & 0x0FFFFFFF : u16(fat_offset() + 2 * c);
  }
  void set_fat(std::uint32_t c, std::uint32_t v) {
    for (int copy = 0; copy < img[16]; ++copy) {
      std::size_t at = fat_offset(copy) + width() * c;
      for (std::uint32_t i = 0; i < width(); ++i) img[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
  }
  std::vector<std::uint32_t> chain(std::uint32_t c) const {
    std::vector<std::uint32_t> out;
    for (; c >= 2 && c < eoc(); c = fat(c)) out.push_back(c);
    return out;
  }
  // Offset of the entry named `name11` in the folder whose first cluster is
  // `dir` (0: the root).
  std::size_t entry(std::uint32_t dir, const char *name11) const {
    std::vector<std::size_t> spans;  // byte ranges of the folder, in order
    if (dir == 0 && !fat32()) {
      spans.push_back(fat_offset(img[16]));
    } else {
      for (std::uint32_t c : chain(dir == 0 ? u32(44) : dir)) spans.push_back(cluster_offset(c));
    }
    std::size_t len = dir == 0 && !fat32() ? u16(17) * 32 : cluster_bytes();
    for (std::size_t at : spans)
      for (std::size_t e = at; e < at + len; e += 32)
        if (std::memcmp(&img[e], name11, 11) == 0) return e;
    ADD_FAILURE() << "no entry " << name11;
    return 0;
  }
  std::uint32_t first_cluster(std::size_t e) const { return u16(e + 26) | (fat32() ? u16(e + 20) << 16 : 0); }
  std::size_t fw_main() const { return entry(first_cluster(entry(0, "FW         ")), "MAIN    BIN"); }
  // A cluster at least one FAT sector away from `c`, free on these cards.
  std::uint32_t far_from(std::uint32_t c) const { return c + 2 * 512 / width(); }
};

struct Damage {
  const char *name;
  const char *image;
  void (*patch)(std::vector<std::uint8_t> &);
  const char *path;  // opened as a file, or listed when it ends in '/'
  FRESULT want = FR_OK;  // the failure it must be, where that is what tells the fault (FR_OK: any)
};

// The volume's first cluster number past its last one.
std::uint32_t clusters_end(const FatLayout &l) {
  const std::uint32_t tot = l.u16(19) ? l.u16(19) : l.u32(32);
  const std::size_t sysect = l.data_offset() / 512;
  return static_cast<std::uint32_t>((tot - sysect) / l.img[13] + 2);
}

void fw_main_chain(std::vector<std::uint8_t> &img, std::uint32_t (*link)(const std::vector<std::uint32_t> &)) {
  FatLayout l{img};
  auto chain = l.chain(l.first_cluster(l.fw_main()));
  l.set_fat(chain.back(), link(chain));
}

// FW/MAIN.BIN's last cluster and a far one point at each other: the chain
// runs between two FAT sectors for ever.
void loop_across_fat_sectors(std::vector<std::uint8_t> &img) {
  FatLayout l{img};
  auto chain = l.chain(l.first_cluster(l.fw_main()));
  std::uint32_t far = l.far_from(chain.back());
  l.set_fat(chain.back(), far);
  l.set_fat(far, chain.back());
}

// The same, with a size that claims almost every cluster of the volume: a
// walk bounded by the size alone would run through the loop that long.
void loop_with_huge_size(std::vector<std::uint8_t> &img) {
  loop_across_fat_sectors(img);
  FatLayout l{img};
  std::uint64_t clusters = (img.size() - l.data_offset()) / l.cluster_bytes();
  l.put32(l.fw_main() + 28, static_cast<std::uint32_t>((clusters - 200) * l.cluster_bytes()));
}

// A chain that runs on far past what the file's size needs, through half
// the volume's clusters and between two distant parts of the FAT at each
// step, before it ends: a walk to its end would read a FAT sector a step.
void overlong_chain(std::vector<std::uint8_t> &img) {
  FatLayout l{img};
  auto chain = l.chain(l.first_cluster(l.fw_main()));
  const std::uint32_t n = static_cast<std::uint32_t>((img.size() - l.data_offset()) / l.cluster_bytes());
  std::uint32_t at = chain.back();
  for (std::uint32_t i = 0; i < n / 4; ++i)
    for (std::uint32_t next : {n / 8 + i, n / 2 + i}) {
      l.set_fat(at, next);
      at = next;
    }
  l.set_fat(at, l.eoc());
}

// LOTS holds no end marker and its chain runs on through half the volume's
// clusters, filled with text lines or letters as a file's data would be.
template <bool kText>
void overlong_lots(std::vector<std::uint8_t> &img) {
  FatLayout l{img};
  auto chain = l.chain(l.first_cluster(l.entry(0, "LOTS       ")));
  for (std::uint32_t c : chain)
    for (std::size_t e = l.cluster_offset(c); e < l.cluster_offset(c) + l.cluster_bytes(); e += 32)
      if (img[e] == 0) img[e] = 0xE5;
  const std::uint32_t n = static_cast<std::uint32_t>((img.size() - l.data_offset()) / l.cluster_bytes());
  std::uint32_t at = chain.back();
  for (std::uint32_t i = 0; i < n / 4; ++i)
    for (std::uint32_t next : {n / 8 + i, n / 2 + i}) {
      l.set_fat(at, next);
      for (std::uint32_t b = 0; b < l.cluster_bytes(); ++b)
        img[l.cluster_offset(next) + b] = kText ? (b % 8 == 7 ? '\n' : static_cast<std::uint8_t>('0' + b % 10)) : 'A';
      at = next;
    }
  l.set_fat(at, l.eoc());
}

// LOTS loops back to its start and holds no end marker.
void endless_lots(std::vector<std::uint8_t> &img) {
  FatLayout l{img};
  auto chain = l.chain(l.first_cluster(l.entry(0, "LOTS       ")));
  l.set_fat(chain.back(), chain.front());
  for (std::uint32_t c : chain)
    for (std::size_t e = l.cluster_offset(c); e < l.cluster_offset(c) + l.cluster_bytes(); e += 32)
      if (img[e] == 0) img[e] = 0xE5;
}

// A folder entry without a first cluster: damage, not the root.
void fw_without_cluster(std::vector<std::uint8_t> &img) {
  FatLayout l{img};
  std::size_t e = l.entry(0, "FW         ");
  img[e + 20] = img[e + 21] = img[e + 26] = img[e + 27] = 0;
}

const Damage kDamage[] = {
    {"ZeroBytesPerSector", "fat16.img", [](auto &img) { img[11] = img[12] = 0; }, "0:/"},
    {"BytesPerSector1024", "fat16.img", [](auto &img) { img[11] = 0, img[12] = 4; }, "0:/"},
    {"ZeroSectorsPerCluster", "fat16.img", [](auto &img) { img[13] = 0; }, "0:/"},
    {"ZeroFatSize", "fat16.img", [](auto &img) { img[22] = img[23] = 0; }, "0:/"},
    {"ZeroFatSize32", "fat32.img", [](auto &img) { std::memset(&img[36], 0, 4); }, "0:/"},
    {"RootClusterOutOfRange", "fat32.img", [](auto &img) { img[44] = img[45] = img[46] = 0xFF, img[47] = 0x0F; }, "0:/"},
    // Refused at mount, not by the read that would follow.
    {"RootClusterJustPastTheLast", "fat32.img",
     [](auto &img) {
       FatLayout l{img};
       l.put32(44, clusters_end(l));
     },
     "0:/", FR_NO_FILESYSTEM},
    {"RootClusterOne", "fat32.img", [](auto &img) { FatLayout{img}.put32(44, 1); }, "0:/", FR_NO_FILESYSTEM},
    {"ActiveFatBeyondTheFats", "fat32.img", [](auto &img) { img[40] = 0x82; }, "0:/"},
    {"NoBootSignature", "fat16.img", [](auto &img) { img[510] = 0; }, "0:/MAIN.BIN"},
    {"ChainIntoFreeCluster", "fat16.img", [](auto &img) { fw_main_chain(img, [](const auto &) { return 0u; }); },
     "0:/FW/MAIN.BIN"},
    {"ChainOutOfRange", "fat16.img", [](auto &img) { fw_main_chain(img, [](const auto &) { return 0xFFF0u; }); },
     "0:/FW/MAIN.BIN"},
    // A broken chain, not a read past the volume's end: the file's last link
    // points one past the last cluster, whose entry (the FAT has room for it)
    // ends the chain.
    {"ChainLinkOnePastTheLastCluster", "fat16.img",
     [](auto &img) {
       FatLayout l{img};
       auto chain = l.chain(l.first_cluster(l.fw_main()));
       const std::uint32_t past = clusters_end(l);
       ASSERT_LT(past * l.width(), l.fat_sectors() * 512);
       l.set_fat(chain[chain.size() - 2], past);
       l.set_fat(past, l.eoc());
     },
     "0:/FW/MAIN.BIN", FR_INT_ERR},
    {"ChainEndsBeforeTheSize", "fat16.img",
     [](auto &img) {
       FatLayout l{img};
       l.set_fat(l.first_cluster(l.entry(0, "MAIN    BIN")), 0xFFFF);  // 8193 bytes need more than one cluster
     },
     "0:/MAIN.BIN"},
    {"TruncatedImage", "fat16.img", [](auto &img) { img.resize(FatLayout{img}.cluster_offset(2)); }, "0:/FW/"},
    {"FolderEntryWithoutCluster", "fat16.img", fw_without_cluster, "0:/FW/"},
    {"FolderEntryWithoutClusterInAPath", "fat32.img", fw_without_cluster, "0:/FW/MAIN.BIN"},
    // Chains that never end or run past their file, on FAT16 and on a FAT32
    // volume of some 66000 clusters.
    {"CyclicChain16", "fat16.img", [](auto &img) { fw_main_chain(img, [](const auto &c) { return c.front(); }); },
     "0:/FW/MAIN.BIN"},
    {"CyclicChain32", "fat32.img", [](auto &img) { fw_main_chain(img, [](const auto &c) { return c.front(); }); },
     "0:/FW/MAIN.BIN"},
    {"LoopAcrossFatSectors16", "fat16.img", loop_across_fat_sectors, "0:/FW/MAIN.BIN"},
    {"LoopAcrossFatSectors32", "fat32.img", loop_across_fat_sectors, "0:/FW/MAIN.BIN"},
    {"LoopWithHugeSize16", "fat16.img", loop_with_huge_size, "0:/FW/MAIN.BIN"},
    {"LoopWithHugeSize32", "fat32.img", loop_with_huge_size, "0:/FW/MAIN.BIN"},
    {"OverlongChain16", "fat16.img", overlong_chain, "0:/FW/MAIN.BIN"},
    {"OverlongChain32", "fat32.img", overlong_chain, "0:/FW/MAIN.BIN"},
    {"EndlessDirectory16", "fat16.img", endless_lots, "0:/LOTS/"},
    {"EndlessDirectory32", "fat32.img", endless_lots, "0:/LOTS/"},
    {"EndlessDirectoryLookup", "fat16.img", endless_lots, "0:/LOTS/NOPE.TXT"},
    {"EndlessDirectoryLookup32", "fat32.img", endless_lots, "0:/LOTS/NOPE.TXT"},
    {"OverlongDirectoryIntoText16", "fat16.img", overlong_lots<true>, "0:/LOTS/NOPE.TXT"},
    {"OverlongDirectoryIntoLetters32", "fat32.img", overlong_lots<false>, "0:/LOTS/"},
};

class DamagedVolume : public CardWorld, public ::testing::WithParamInterface<Damage> {};

// Each fails, and within a second of virtual time: the handset shows an
// error rather than "Flashing..." for minutes.
TEST_P(DamagedVolume, OperationsFailAndEndWithinASecond) {
  auto img = read_host_file(card_path(GetParam().image));
  GetParam().patch(img);
  load(std::move(img));
  FRESULT res = FR_OK;
  Time took = 0;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &fs);
    std::string path = GetParam().path;
    Time t0 = hostport::now();
    if (path.back() == '/')
      list_dir(path.c_str(), res);
    else
      read_file(path.c_str(), 8192, res);
    took = hostport::now() - t0;
  }));
  EXPECT_NE(res, FR_OK);
  if (GetParam().want != FR_OK) {
    EXPECT_EQ(res, GetParam().want);
  }
  EXPECT_LT(took, 1000 * kMs);
}

INSTANTIATE_TEST_SUITE_P(Patches, DamagedVolume, ::testing::ValuesIn(kDamage),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// ---- Layouts real cards have, and cards that cannot be read ---------------

// The FAT type follows the count of data clusters alone, with its bounds at
// 4,085 and 65,525: a boot sector of each layout, sized one cluster either
// side of a bound. A count whose type the layout cannot hold (a FAT16 root
// with a FAT32 count, say) is no volume.
TEST_F(CardWorld, TypeFollowsTheClusterCount) {
  struct Case {
    const char *layout;  // the volume whose boot sector is reshaped
    std::uint16_t nroot;
    std::uint32_t fasize;
    std::uint32_t clusters;
    BYTE type;  // 0: refused
  };
  const Case cases[] = {
      {"fat16.img", 512, 16, 4084, FS_FAT12},   {"fat16.img", 512, 16, 4085, FS_FAT16},
      {"fat16.img", 512, 256, 65524, FS_FAT16}, {"fat16.img", 512, 256, 65525, 0},
      {"fat32.img", 0, 512, 65524, 0},          {"fat32.img", 0, 512, 65525, FS_FAT32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " with " + std::to_string(c.clusters) + " clusters");
    world.power_off();
    auto src = read_host_file(card_path(c.layout));
    std::vector<std::uint8_t> img(src.begin(), src.begin() + 512);
    img.resize(256 * 1024);
    FatLayout l{img};
    img[13] = 1;  // a sector a cluster
    img[16] = 2;
    img[17] = c.nroot & 0xFF, img[18] = c.nroot >> 8;
    const std::uint32_t sysect = l.u16(14) + 2 * c.fasize + c.nroot * 32 / 512;
    if (c.nroot) {
      img[22] = c.fasize & 0xFF, img[23] = c.fasize >> 8;
    } else {
      l.put32(36, c.fasize);
      l.put32(44, 2);
    }
    img[19] = img[20] = 0;
    l.put32(32, sysect + c.clusters);
    load(std::move(img));
    FRESULT res = FR_INT_ERR;
    ASSERT_TRUE(run([&] {
      ASSERT_TRUE(connect_card());
      f_mount(0, &fs);
      static DIR d;
      res = f_opendir(&d, "0:/");
    }));
    if (c.type) {
      EXPECT_EQ(res, FR_OK);
      EXPECT_EQ(fs.fs_type, c.type);
    } else {
      EXPECT_EQ(res, FR_NO_FILESYSTEM);
    }
  }
}

// The FAT module with mirroring off reads the active FAT, here the second;
// the first is left stale (wiped), as a writer that keeps only one does.
TEST_F(CardWorld, Fat32WithMirroringOffReadsTheActiveFat) {
  for (BYTE active : {1, 0}) {
    SCOPED_TRACE(int(active));
    auto img = read_host_file(card_path("fat32.img"));
    FatLayout l{img};
    std::memset(&img[l.fat_offset(0) + 8], 0, l.fat_sectors() * 512 - 8);
    img[40] = static_cast<std::uint8_t>(0x80 | active);
    world.power_off();
    load(std::move(img));
    FRESULT res = FR_INT_ERR;
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(run([&] {
      ASSERT_TRUE(connect_card());
      f_mount(0, &fs);
      got = read_file("0:/FW/MAIN.BIN", 8192, res);
    }));
    if (active == 1) {
      EXPECT_EQ(res, FR_OK);
      EXPECT_TRUE(got == read_host_file(card_path("src/FW/MAIN.BIN")));
    } else {
      EXPECT_NE(res, FR_OK);  // the wiped FAT is the one in use
    }
  }
}

// Names stored in lower case or with bytes from 0x80 up are listed as stored
// and open under the name they are listed by; a first byte 0xE5 is stored as
// 0x05, since 0xE5 there marks a deleted entry.
TEST_F(CardWorld, NamesAreListedAndOpenedAsStored) {
  auto img = read_host_file(card_path("fat16.img"));
  FatLayout l{img};
  std::memcpy(&img[l.entry(0, "MAIN    BIN")], "main    bin", 11);
  std::memcpy(&img[l.entry(0, "SECTOR  DAT")], "S\xC9" "CTOR  DAT", 11);
  std::memcpy(&img[l.entry(0, "LONGNA~1TXT")], "\x05ONGNA~1TXT", 11);
  load(std::move(img));
  std::vector<Listed> root;
  FRESULT lr = FR_INT_ERR, r1 = FR_INT_ERR, r2 = FR_INT_ERR, r3 = FR_INT_ERR;
  std::vector<std::uint8_t> main_bin, sector, longna;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &fs);
    root = list_dir("0:", lr);
    if (root.size() < 5) return;
    main_bin = read_file(("0:/" + root[0].name).c_str(), 8192, r1);
    sector = read_file(("0:/" + root[3].name).c_str(), 8192, r2);
    longna = read_file(("0:/" + root[4].name).c_str(), 8192, r3);
  }));
  ASSERT_EQ(lr, FR_OK);
  ASSERT_GE(root.size(), 5u);
  EXPECT_EQ(root[0].name, "main.bin");
  EXPECT_EQ(root[3].name, "S\xC9" "CTOR.DAT");
  EXPECT_EQ(root[4].name, "\xE5ONGNA~1.TXT");
  EXPECT_EQ(r1, FR_OK);
  EXPECT_TRUE(main_bin == read_host_file(card_path("src/MAIN.BIN")));
  EXPECT_EQ(r2, FR_OK);
  EXPECT_TRUE(sector == read_host_file(card_path("src/SECTOR.DAT")));
  EXPECT_EQ(r3, FR_OK);
  EXPECT_TRUE(longna == read_host_file(card_path("src/Long name.txt"))) << longna.size() << " bytes";
}

// A "._" long name hides only the entry it belongs to (its checksum is the
// short name's): left orphaned before another file, that file still shows.
TEST_F(CardWorld, OrphanedMetadataNameHidesNothing) {
  auto img = read_host_file(card_path("fat16.img"));
  FatLayout l{img};
  const std::size_t meta = l.entry(0, "_MAIN~1 BIN");
  ASSERT_EQ(img[meta - 32 + 11], AM_LFN);
  for (std::size_t e = meta - 32; img[e + 11] == AM_LFN; e -= 32) img[e + 13] ^= 0x55;  // another entry's sum
  load(std::move(img));
  std::vector<Listed> root;
  FRESULT lr = FR_INT_ERR, opened = FR_INT_ERR;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &fs);
    root = list_dir("0:", lr);
    static FIL f;
    opened = f_open(&f, "0:/_MAIN~1.BIN", FA_READ);
  }));
  EXPECT_EQ(lr, FR_OK);
  EXPECT_NE(std::find(root.begin(), root.end(), Listed{"_MAIN~1.BIN", kFile}), root.end());
  EXPECT_EQ(opened, FR_OK);
}

// A stored name is never a path: an entry whose name holds a separator or
// begins with blanks is damage, passed over without hiding what follows.
TEST_F(CardWorld, NamesThatAreNotNamesAreNotListedNorOpened) {
  const char *names[] = {"FW/MAIN BIN", "FW\\MAIN BIN", "           ", "   MAIN BIN", "MAIN/   BIN"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    world.power_off();
    auto img = read_host_file(card_path("fat16.img"));
    FatLayout l{img};
    std::memcpy(&img[l.entry(0, "MAIN    BIN")], name, 11);
    load(std::move(img));
    std::vector<Listed> root;
    FRESULT lr = FR_INT_ERR, fw_main = FR_INT_ERR;
    static FIL f;
    std::vector<FRESULT> opens;
    ASSERT_TRUE(run([&] {
      ASSERT_TRUE(connect_card());
      f_mount(0, &fs);
      root = list_dir("0:", lr);
      for (const char *p : {"0:/MAIN.BIN", "0:/FW/MAIN.BIN"}) opens.push_back(f_open(&f, p, FA_READ));
      read_file("0:/FW/MAIN.BIN", 8192, fw_main);
    }));
    EXPECT_EQ(lr, FR_OK);
    EXPECT_EQ(root, (std::vector<Listed>{{"FW", AM_DIR},
                                         {"EMPTY.TXT", kFile},
                                         {"SECTOR.DAT", kFile},
                                         {"LONGNA~1.TXT", kFile},
                                         {"HIDDEN.SYS", kFile | AM_HID | AM_SYS},
                                         {"LOTS", AM_DIR}}));
    EXPECT_EQ(opens, (std::vector<FRESULT>{FR_NO_FILE, FR_OK}));
    EXPECT_EQ(fw_main, FR_OK);
  }
}

// FAT entries as the format allows them, beside what mkfs.fat writes: any
// FAT16 end-of-chain value, FAT32 links with their reserved top four bits
// set, and a FAT32 file whose first cluster needs the entry's high word.
struct EntryPatch {
  const char *name;
  const char *image;
  void (*patch)(std::vector<std::uint8_t> &);
};

void fat16_end_marks(std::vector<std::uint8_t> &img, std::uint32_t mark) {
  FatLayout l{img};
  for (std::uint32_t first : {l.first_cluster(l.fw_main()), l.first_cluster(l.entry(0, "MAIN    BIN"))})
    l.set_fat(l.chain(first).back(), mark);
}

void fat32_reserved_bits(std::vector<std::uint8_t> &img) {
  FatLayout l{img};
  for (std::uint32_t first : {l.first_cluster(l.fw_main()), l.first_cluster(l.entry(0, "MAIN    BIN"))}) {
    auto chain = l.chain(first);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) l.set_fat(chain[i], 0xF0000000 | chain[i + 1]);
    l.set_fat(chain.back(), 0xFFFFFFFF);
  }
}

// FW/MAIN.BIN moved, data and chain, to clusters from 65,600 on.
void fat32_above_65535(std::vector<std::uint8_t> &img) {
  FatLayout l{img};
  const std::size_t e = l.fw_main();
  auto chain = l.chain(l.first_cluster(e));
  const std::uint32_t to = 65600;
  ASSERT_LT(l.cluster_offset(to + chain.size()), img.size());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    ASSERT_EQ(l.fat(to + i), 0u);
    std::memcpy(&img[l.cluster_offset(to + i)], &img[l.cluster_offset(chain[i])], l.cluster_bytes());
    std::memset(&img[l.cluster_offset(chain[i])], 0, l.cluster_bytes());
    l.set_fat(to + i, i + 1 < chain.size() ? to + i + 1 : 0x0FFFFFFF);
    l.set_fat(chain[i], 0);
  }
  img[e + 26] = to & 0xFF, img[e + 27] = (to >> 8) & 0xFF, img[e + 20] = (to >> 16) & 0xFF, img[e + 21] = to >> 24;
}

const EntryPatch kEntryPatches[] = {
    {"Fat16EndOfChainFFF8", "fat16.img", [](auto &img) { fat16_end_marks(img, 0xFFF8); }},
    {"Fat16EndOfChainFFFB", "fat16.img", [](auto &img) { fat16_end_marks(img, 0xFFFB); }},
    {"Fat16EndOfChainFFFE", "fat16.img", [](auto &img) { fat16_end_marks(img, 0xFFFE); }},
    {"Fat16EndOfChainFFFF", "fat16.img", [](auto &img) { fat16_end_marks(img, 0xFFFF); }},
    {"Fat32LinksWithReservedBitsSet", "fat32.img", fat32_reserved_bits},
    {"Fat32FileAboveCluster65535", "fat32.img", fat32_above_65535},
};

class PatchedEntries : public CardWorld, public ::testing::WithParamInterface<EntryPatch> {};

TEST_P(PatchedEntries, FilesReadWholeAsStored) {
  auto img = read_host_file(card_path(GetParam().image));
  GetParam().patch(img);
  load(std::move(img));
  FRESULT r1 = FR_INT_ERR, r2 = FR_INT_ERR;
  std::vector<std::uint8_t> fw_main, main_bin;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &fs);
    fw_main = read_file("0:/FW/MAIN.BIN", 8192, r1);
    main_bin = read_file("0:/MAIN.BIN", 1000, r2);
  }));
  EXPECT_EQ(r1, FR_OK);
  EXPECT_TRUE(fw_main == read_host_file(card_path("src/FW/MAIN.BIN"))) << fw_main.size() << " bytes";
  EXPECT_EQ(r2, FR_OK);
  EXPECT_TRUE(main_bin == read_host_file(card_path("src/MAIN.BIN"))) << main_bin.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Entries, PatchedEntries, ::testing::ValuesIn(kEntryPatches),
                         [](const auto &info) { return std::string(info.param.name); });

// Sectors are 32-bit: a volume whose last sector is 0xFFFFFFFF is read; one
// sector further is past what the card's addresses reach.
TEST_F(CardWorld, VolumeEndingAtTheLastSectorOf32BitsIsRead) {
  const auto vol = read_host_file(card_path("fat32.img"));
  const std::uint64_t sectors = vol.size() / 512;
  for (std::uint64_t beyond : {0, 1}) {
    SCOPED_TRACE(beyond ? "one sector past" : "ends at 0xFFFFFFFF");
    world.power_off();
    const std::string path = testing::TempDir() + "tavrel-2t-" + std::to_string(::getpid()) + ".img";
    const std::uint64_t lba = (1ull << 32) - sectors + beyond;
    {
      std::vector<std::uint8_t> mbr(512, 0);
      std::uint8_t *pe = &mbr[446];
      pe[4] = 0x0C;
      for (int i = 0; i < 4; ++i) pe[8 + i] = static_cast<std::uint8_t>(lba >> (8 * i));
      for (int i = 0; i < 4; ++i) pe[12 + i] = static_cast<std::uint8_t>(sectors >> (8 * i));
      mbr[510] = 0x55, mbr[511] = 0xAA;
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char *>(mbr.data()), 512);
      f.seekp(static_cast<std::streamoff>(lba * 512));
      f.write(reinterpret_cast<const char *>(vol.data()), static_cast<std::streamsize>(vol.size()));
    }
    std::string error;
    ASSERT_TRUE(world.card.load_file(path, error)) << error;
    world.card.insert();
    FRESULT res = FR_INT_ERR;
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(run([&] {
      ASSERT_TRUE(connect_card());
      f_mount(0, &fs);
      got = read_file("0:/FW/MAIN.BIN", 8192, res);
    }));
    std::remove(path.c_str());
    if (beyond) {
      EXPECT_EQ(res, FR_NO_FILESYSTEM);
    } else {
      EXPECT_EQ(res, FR_OK);
      EXPECT_TRUE(got == read_host_file(card_path("src/FW/MAIN.BIN")));
    }
  }
}

// A FAT12 entry at byte 511 of the FAT has its two bytes in two sectors.
TEST_F(CardWorld, Fat12EntryAcrossTwoFatSectorsIsRead) {
  load("fat12-1s.img");
  FRESULT res = FR_INT_ERR;
  std::vector<std::uint8_t> got;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &fs);
    got = read_file("0:/BIG12.BIN", 8192, res);
  }));
  EXPECT_EQ(fs.fs_type, FS_FAT12);
  EXPECT_EQ(fs.csize, 1);  // so the file's clusters 2.. pass cluster 341 (bytes 511 and 512)
  EXPECT_EQ(res, FR_OK);
  EXPECT_TRUE(got == read_host_file(card_path("src/BIG12.BIN"))) << got.size() << " bytes";
}

TEST_F(CardWorld, CardsWithoutAReadableFatVolumeSayWhy) {
  struct Case {
    const char *image;
    BYTE why;
  };
  const Case cases[] = {
      {"exfat.img", FS_NOFS_EXFAT},   {"exfat-mbr.img", FS_NOFS_EXFAT}, {"gpt.img", FS_NOFS_GPT},
      {"sector4k.img", FS_NOFS_SECTOR}, {"", FS_NOFS_NOFAT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.image);
    world.power_off();
    if (*c.image)
      load(c.image);
    else
      load(std::vector<std::uint8_t>(4 << 20, 0));  // a blank card
    FRESULT res = FR_OK;
    static FIL f;
    FRESULT open = FR_OK;
    ASSERT_TRUE(run([&] {
      ASSERT_TRUE(connect_card());
      f_mount(0, &fs);
      list_dir("0:", res);
      open = f_open(&f, "0:/MAIN.BIN", FA_READ);
    }));
    EXPECT_EQ(res, FR_NO_FILESYSTEM);
    EXPECT_EQ(open, FR_NO_FILESYSTEM);
    EXPECT_EQ(fs.nofs, c.why);
  }
}

}  // namespace
