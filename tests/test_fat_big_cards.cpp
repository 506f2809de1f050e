// Damaged files and folders on cards of 40 MB and 4 GB, FAT16 and FAT32,
// made sparse at test time and patched in place: every operation ends
// within a second of virtual time, whatever the card's size.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "test_card_fixture.h"

using namespace cardtest;

namespace {

// A FAT volume in an image file, patched where it lies.
struct FileVolume {
  int fd = -1;
  std::uint64_t base = 0;  // byte offset of the boot sector
  bool fat32 = false;
  std::uint32_t csize = 0, rsv = 0, nfats = 0, nroot = 0, fatsz = 0, nclst = 0;
  std::vector<std::uint8_t> fat;  // the first FAT, written back to every copy

  static std::uint32_t u16(const std::uint8_t *p) { return p[0] | p[1] << 8; }
  static std::uint32_t u32(const std::uint8_t *p) { return u16(p) | u16(p + 2) << 16; }

  FileVolume(const std::string &path, std::uint64_t boot_sector) : base(boot_sector * 512) {
    fd = ::open(path.c_str(), O_RDWR);
    std::uint8_t b[512];
    read(base, b, 512);
    csize = b[13], rsv = u16(b + 14), nfats = b[16], nroot = u16(b + 17);
    fat32 = u16(b + 22) == 0;
    fatsz = fat32 ? u32(b + 36) : u16(b + 22);
    std::uint32_t tot = u16(b + 19) ? u16(b + 19) : u32(b + 32);
    nclst = (tot - rsv - nfats * fatsz - (nroot * 32 + 511) / 512) / csize;
    fat.resize(std::size_t(fatsz) * 512);
    read(fat_offset(0), fat.data(), fat.size());
  }
  ~FileVolume() { ::close(fd); }
  void read(std::uint64_t at, void *p, std::size_t n) const { ASSERT_EQ(pread(fd, p, n, at), ssize_t(n)); }
  void write(std::uint64_t at, const void *p, std::size_t n) const { ASSERT_EQ(pwrite(fd, p, n, at), ssize_t(n)); }
  std::uint64_t fat_offset(std::uint32_t copy) const { return base + (rsv + std::uint64_t(copy) * fatsz) * 512; }
  std::uint64_t data_offset() const { return fat_offset(nfats) + (nroot * 32 + 511) / 512 * 512; }
  std::uint32_t cluster_bytes() const { return csize * 512; }
  std::uint64_t cluster_offset(std::uint32_t c) const { return data_offset() + (c - 2ull) * cluster_bytes(); }
  std::uint32_t eoc() const { return fat32 ? 0x0FFFFFFF : 0xFFFF; }
  void set_fat(std::uint32_t c, std::uint32_t v) {
    const std::size_t w = fat32 ? 4 : 2;
    for (std::size_t i = 0; i < w; ++i) fat[c * w + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void flush() const {
    for (std::uint32_t copy = 0; copy < nfats; ++copy) write(fat_offset(copy), fat.data(), fat.size());
  }
  // Offset of the entry `name11` in the first sector of folder `dir` (0: root).
  std::uint64_t entry(std::uint32_t dir, const char *name11) const {
    std::uint64_t at = dir == 0 && !fat32 ? fat_offset(nfats) : cluster_offset(dir);
    if (dir == 0 && fat32) {
      std::uint8_t b[512];
      read(base, b, 512);
      at = cluster_offset(u32(b + 44));
    }
    std::uint8_t s[512];
    read(at, s, 512);
    for (std::uint64_t e = 0; e < 512; e += 32)
      if (std::memcmp(s + e, name11, 11) == 0) return at + e;
    ADD_FAILURE() << "no entry " << name11;
    return 0;
  }
  std::uint32_t first_cluster(std::uint64_t e) const {
    std::uint8_t b[32];
    read(e, b, 32);
    return u16(b + 26) | (fat32 ? u16(b + 20) << 16 : 0);
  }
  void set_size(std::uint64_t e, std::uint32_t size) const {
    std::uint8_t b[4] = {std::uint8_t(size), std::uint8_t(size >> 8), std::uint8_t(size >> 16), std::uint8_t(size >> 24)};
    write(e + 28, b, 4);
  }
  // Links `from` through `chain` in order; the last link is `end`.
  void link(std::uint32_t from, const std::vector<std::uint32_t> &chain, std::uint32_t end) {
    for (std::uint32_t c : chain) {
      set_fat(from, c);
      from = c;
    }
    set_fat(from, end);
  }
  // n clusters alternating between two distant stretches of the volume, so
  // that every link lies in another FAT sector than the one before.
  std::vector<std::uint32_t> scattered(std::uint32_t n) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; out.size() < n; ++i)
      for (std::uint32_t c : {nclst / 8 + i, nclst / 2 + i}) out.push_back(c);
    out.resize(n);
    return out;
  }
  std::vector<std::uint32_t> contiguous(std::uint32_t n) const {
    std::vector<std::uint32_t> out(n);
    for (std::uint32_t i = 0; i < n; ++i) out[i] = nclst / 8 + i;
    return out;
  }
};

struct BigCard {
  const char *name;
  const char *size;
  const char *mkfs;
};

const BigCard kCards[] = {
    {"Fat16_40M", "40M", "-F 16"},
    {"Fat32_40M", "40M", "-F 32"},
    {"Fat16_4G", "4G", "-F 16"},
    {"Fat32_4G", "4G", "-F 32"},
};

struct Damage {
  const char *name;
  // Patches the volume, whose FW/MAIN.BIN entry and FW folder are given.
  void (*patch)(FileVolume &v, std::uint64_t main_entry, std::uint32_t fw);
  const char *path;  // opened as a file, or listed when it ends in '/'
  bool opens;        // f_open succeeds (the damage lies past what it checks)
  // At most this many sector reads (0: not counted): a contiguous folder
  // costs a read per sector and a FAT sector now and then, not one per cluster.
  std::size_t max_reads = 0;
};

// The largest size the chain's clusters can hold, within 32 bits.
std::uint32_t size_for(const FileVolume &v, std::uint64_t clusters) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(clusters * v.cluster_bytes() - 100, 0xFFFFFFFFu));
}

// A file the size of the card whose scattered chain ends in a free link
// near its end: opened at once; only a read that far would meet the break.
void huge_file_broken_near_its_end(FileVolume &v, std::uint64_t e, std::uint32_t) {
  auto chain = v.scattered(v.nclst / 2);
  v.link(v.first_cluster(e), chain, 0);
  v.set_size(e, size_for(v, chain.size() + 1));
}

// The same chain, whole: a valid file of gigabytes on the larger cards.
void huge_valid_file(FileVolume &v, std::uint64_t e, std::uint32_t) {
  auto chain = v.contiguous(v.nclst * 3 / 4);
  v.link(v.first_cluster(e), chain, v.eoc());
  v.set_size(e, size_for(v, std::min<std::uint64_t>(chain.size() + 1, 0xFFFFFFFFull / v.cluster_bytes())));
}

// Broken within the first 248 KB, the part f_open checks.
void huge_file_broken_early(FileVolume &v, std::uint64_t e, std::uint32_t) {
  auto chain = v.scattered(std::min<std::uint32_t>(16, 128 * 1024 / v.cluster_bytes()));
  v.link(v.first_cluster(e), chain, 0);
  v.set_size(e, size_for(v, v.nclst / 2));
}

// FW's chain runs on through enough clusters for the 65,536 entries FAT
// allows a folder, all of them deleted entries, then loops back to its start.
void folder_to_the_bound(FileVolume &v, std::uint32_t fw, bool scattered) {
  const std::uint32_t n = 65536 / (16 * v.csize) + 16;
  auto chain = scattered ? v.scattered(n) : v.contiguous(n);
  v.link(fw, chain, fw);
  std::vector<std::uint8_t> deleted(v.cluster_bytes());
  for (std::size_t i = 0; i < deleted.size(); i += 32) {
    std::memcpy(&deleted[i], "\xE5XXXXXXXBIN\x20", 12);
  }
  for (std::uint32_t c : chain) v.write(v.cluster_offset(c), deleted.data(), deleted.size());
  // The end marker after FW's own entries goes too.
  std::vector<std::uint8_t> first(v.cluster_bytes());
  v.read(v.cluster_offset(fw), first.data(), first.size());
  for (std::size_t i = 0; i < first.size(); i += 32)
    if (first[i] == 0) first[i] = 0xE5;
  v.write(v.cluster_offset(fw), first.data(), first.size());
}

const Damage kDamage[] = {
    {"HugeFileBrokenNearItsEnd", huge_file_broken_near_its_end, "0:/FW/MAIN.BIN", true},
    {"HugeValidFile", huge_valid_file, "0:/FW/MAIN.BIN", true},
    {"HugeFileBrokenEarly", huge_file_broken_early, "0:/FW/MAIN.BIN", false},
    {"ScatteredFolderToTheBoundListed",
     [](FileVolume &v, std::uint64_t, std::uint32_t fw) { folder_to_the_bound(v, fw, true); }, "0:/FW/", false},
    {"ScatteredFolderToTheBoundLookup",
     [](FileVolume &v, std::uint64_t, std::uint32_t fw) { folder_to_the_bound(v, fw, true); }, "0:/FW/NOPE.BIN", false},
    {"ContiguousFolderToTheBoundListed",
     [](FileVolume &v, std::uint64_t, std::uint32_t fw) { folder_to_the_bound(v, fw, false); }, "0:/FW/", false, 560},
};

class BigDamagedCard : public CardWorld, public ::testing::WithParamInterface<std::tuple<BigCard, Damage>> {
 protected:
  void TearDown() override {
    CardWorld::TearDown();
    if (!path_.empty()) std::remove(path_.c_str());
  }
  std::string path_;
};

TEST_P(BigDamagedCard, EndsWithinASecond) {
  const BigCard &card = std::get<0>(GetParam());
  const Damage &damage = std::get<1>(GetParam());
  path_ = testing::TempDir() + "tavrel-big-" + std::to_string(::getpid()) + "-" + card.name + ".img";
  const std::string src = testing::TempDir() + "tavrel-big-" + std::to_string(::getpid()) + ".bin";
  {
    auto bytes = read_host_file(card_path("src/FW/MAIN.BIN"));
    std::FILE *f = std::fopen(src.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  const std::string cmd = std::string("MKFS_OPTS='") + card.mkfs + "' " + TAVREL_SOURCE_DIR +
                          "/tools/make-test-cards --card " + path_ + " " + card.size + " " + src + ":FW/MAIN.BIN";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::remove(src.c_str());
  {
    FileVolume v(path_, 8192);
    ASSERT_EQ(v.fat32, std::string(card.mkfs) == "-F 32");
    const std::uint32_t fw = v.first_cluster(v.entry(0, "FW         "));
    damage.patch(v, v.entry(fw, "MAIN    BIN"), fw);
    v.flush();
  }
  std::string error;
  ASSERT_TRUE(world.card.load_file(path_, error)) << error;
  world.card.insert();

  static FATFS fs;
  static FIL fil;
  static std::uint8_t block[8192];
  FRESULT res = FR_OK;
  Time took = 0;
  std::size_t reads = 0;
  auto wall0 = std::chrono::steady_clock::now();
  double wall_ms = 0;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &fs);
    std::string path = damage.path;
    world.card.clear_commands();
    wall0 = std::chrono::steady_clock::now();
    Time t0 = hostport::now();
    if (path.back() == '/') {
      list_dir(path.c_str(), res);
    } else {
      res = f_open(&fil, path.c_str(), FA_READ);
      UINT br = 0;
      if (res == FR_OK) res = f_read(&fil, block, sizeof block, &br);
      if (res == FR_OK && br != sizeof block) res = FR_INT_ERR;
    }
    took = hostport::now() - t0;
    wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    for (const auto &c : world.card.commands()) reads += c.index == 18;
  }));
  if (damage.opens) {
    EXPECT_EQ(res, FR_OK);
    EXPECT_GT(fil.fsize, 1'000'000u);  // big enough for flashing to refuse it
  } else {
    EXPECT_EQ(res, FR_INT_ERR);
  }
  EXPECT_LT(took, 1000 * kMs);
  if (damage.max_reads) {
    EXPECT_LE(reads, damage.max_reads);
  }
  std::cout << "[ times  ] " << card.name << " " << damage.name << ": " << took / double(kMs) << " ms virtual, "
            << wall_ms << " ms wall, " << reads << " sector reads\n";
}

INSTANTIATE_TEST_SUITE_P(Cards, BigDamagedCard, ::testing::Combine(::testing::ValuesIn(kCards), ::testing::ValuesIn(kDamage)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
