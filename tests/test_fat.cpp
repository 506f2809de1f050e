// The FAT module on volumes made by mkfs.fat and mtools, read through the
// card driver and the card model: listing, reading, paths and damaged volumes.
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

INSTANTIATE_TEST_SUITE_P(Types, FatVolume,
                         ::testing::Values(Volume{"fat12.img", FS_FAT12}, Volume{"fat16.img", FS_FAT16},
                                           Volume{"fat32.img", FS_FAT32}, Volume{"mbr.img", FS_FAT16}),
                         [](const auto &info) { std::string n = info.param.image;
                           return n.substr(0, n.find('.')); });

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

// Just enough of the FAT16 layout to aim a patch.
struct Fat16Layout {
  std::vector<std::uint8_t> &img;
  std::uint32_t u16(std::size_t at) const { return img[at] | img[at + 1] << 8; }
  std::uint32_t fat_offset() const { return u16(14) * 512; }
  std::uint32_t cluster_bytes() const { return img[13] * 512u; }
  std::size_t root_offset() const { return fat_offset() + img[16] * u16(22) * 512; }
  std::size_t cluster_offset(std::uint32_t c) const { return root_offset() + u16(17) * 32 + (c - 2) * cluster_bytes(); }
  std::uint32_t fat(std::uint32_t c) const { return u16(fat_offset() + 2 * c); }
  void set_fat(std::uint32_t c, std::uint32_t v) {
    for (int copy = 0; copy < img[16]; ++copy) {
      std::size_t at = fat_offset() + copy * u16(22) * 512 + 2 * c;
      img[at] = v & 0xFF;
      img[at + 1] = (v >> 8) & 0xFF;
    }
  }
  // First cluster of the entry named `name11` in the folder at `dir`.
  std::uint32_t cluster_of(std::size_t dir, const char *name11) const {
    for (std::size_t e = dir;; e += 32)
      if (std::memcmp(&img[e], name11, 11) == 0) return u16(e + 26);
  }
  std::vector<std::uint32_t> chain(std::uint32_t c) const {
    std::vector<std::uint32_t> out;
    for (; c < 0xFFF8; c = fat(c)) out.push_back(c);
    return out;
  }
};

struct Damage {
  const char *name;
  const char *image;
  void (*patch)(std::vector<std::uint8_t> &);
  const char *path;  // opened as a file, or listed when it ends in '/'
};

void fw_main_chain(std::vector<std::uint8_t> &img, std::uint32_t (*link)(const std::vector<std::uint32_t> &)) {
  Fat16Layout l{img};
  auto chain = l.chain(l.cluster_of(l.cluster_offset(l.cluster_of(l.root_offset(), "FW         ")), "MAIN    BIN"));
  l.set_fat(chain.back(), link(chain));
}

// LOTS loops back to its start and holds no end marker.
void endless_lots(std::vector<std::uint8_t> &img) {
  Fat16Layout l{img};
  auto chain = l.chain(l.cluster_of(l.root_offset(), "LOTS       "));
  l.set_fat(chain.back(), chain.front());
  for (std::uint32_t c : chain)
    for (std::size_t e = l.cluster_offset(c); e < l.cluster_offset(c) + l.cluster_bytes(); e += 32)
      if (img[e] == 0) img[e] = 0xE5;
}

const Damage kDamage[] = {
    {"ZeroBytesPerSector", "fat16.img", [](auto &img) { img[11] = img[12] = 0; }, "0:/"},
    {"BytesPerSector1024", "fat16.img", [](auto &img) { img[11] = 0, img[12] = 4; }, "0:/"},
    {"ZeroSectorsPerCluster", "fat16.img", [](auto &img) { img[13] = 0; }, "0:/"},
    {"ZeroFatSize", "fat16.img", [](auto &img) { img[22] = img[23] = 0; }, "0:/"},
    {"ZeroFatSize32", "fat32.img", [](auto &img) { std::memset(&img[36], 0, 4); }, "0:/"},
    {"RootClusterOutOfRange", "fat32.img", [](auto &img) { img[44] = img[45] = img[46] = 0xFF, img[47] = 0x0F; }, "0:/"},
    {"NoBootSignature", "fat16.img", [](auto &img) { img[510] = 0; }, "0:/MAIN.BIN"},
    {"CyclicChain", "fat16.img", [](auto &img) { fw_main_chain(img, [](const auto &c) { return c.front(); }); },
     "0:/FW/MAIN.BIN"},
    {"ChainIntoFreeCluster", "fat16.img", [](auto &img) { fw_main_chain(img, [](const auto &) { return 0u; }); },
     "0:/FW/MAIN.BIN"},
    {"ChainOutOfRange", "fat16.img", [](auto &img) { fw_main_chain(img, [](const auto &) { return 0xFFF0u; }); },
     "0:/FW/MAIN.BIN"},
    {"ChainEndsBeforeTheSize", "fat16.img",
     [](auto &img) {
       Fat16Layout l{img};
       l.set_fat(l.cluster_of(l.root_offset(), "MAIN    BIN"), 0xFFFF);  // 8193 bytes need more than one cluster
     },
     "0:/MAIN.BIN"},
    {"TruncatedImage", "fat16.img",
     [](auto &img) { img.resize(Fat16Layout{img}.cluster_offset(2)); }, "0:/FW/"},
    {"EndlessDirectory", "fat16.img",
     endless_lots,
     "0:/LOTS/"},
    {"EndlessDirectoryLookup", "fat16.img",
     endless_lots,
     "0:/LOTS/NOPE.TXT"},
};

class DamagedVolume : public CardWorld, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedVolume, OperationsFailAndEnd) {
  auto img = read_host_file(card_path(GetParam().image));
  GetParam().patch(img);
  load(std::move(img));
  FRESULT res = FR_OK;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &fs);
    std::string path = GetParam().path;
    if (path.back() == '/')
      list_dir(path.c_str(), res);
    else
      read_file(path.c_str(), 8192, res);
  }));
  EXPECT_NE(res, FR_OK);
}

INSTANTIATE_TEST_SUITE_P(Patches, DamagedVolume, ::testing::ValuesIn(kDamage),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
