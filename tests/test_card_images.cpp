// Card images built in memory: the demo card and cards made from a host
// folder, read back through the FAT module and checked by fsck.fat.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "demo_card.h"
#include "test_card_fixture.h"

using namespace cardtest;
namespace fs = std::filesystem;

namespace {

// An accepted image goes through two readers: fsck.fat checks a copy in a host file, then load()
// moves the bytes into the simulated card and the FAT module reads them in the firmware thread.
// The check has to come first, because the move gives the vector away. The body passed to run()
// fills variables captured by reference, which the test compares once run() has returned. The
// refusal tests power nothing on and look for a phrase in the builder's error text.
FATFS volume;

// fsck.fat's verdict on an image: true when it finds nothing to mend.
// Each file and folder of its own (mkstemp, mkdtemp): suites running at
// once never share one.
bool fsck_clean(const std::vector<std::uint8_t> &img, const std::string &name) {
  std::string path = (fs::temp_directory_path() / ("tavrel-" + name + "-XXXXXX")).string();
  // mkstemp creates the file and writes the chosen name over the X's in place, so path names the
  // real file from here on.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return false;
  ::close(fd);
  {
    // The inner block closes the stream, and so flushes it, before fsck.fat opens the file;
    // otherwise it could see a shortened image.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(img.data()), static_cast<std::streamsize>(img.size()));
  }
  // With -n fsck.fat reports without writing. If the tool is not installed the shell returns a
  // nonzero status, so the image counts as not clean.
  int rc = std::system(("fsck.fat -n " + path + " >/dev/null 2>&1").c_str());
  fs::remove(path);
  return rc == 0;
}

fs::path unique_dir() {
  std::string tmpl = (fs::temp_directory_path() / "tavrel-card-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw fs::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
  return tmpl;
}

// Owns a host folder for one test. remove_all deletes links themselves and does not follow them,
// so a link to /etc leaves its target alone.
class TempDir {
 public:
  TempDir() : path_(unique_dir()) {}
  ~TempDir() { fs::remove_all(path_); }
  void file(const std::string &rel, const std::vector<std::uint8_t> &bytes) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream f(path_ / rel, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The target is stored as given and need not exist. A relative one resolves from the link's own
  // folder: firmware/latest.bin to main.bin means firmware/main.bin.
  void link(const std::string &rel, const fs::path &target) const {
    fs::create_directories((path_ / rel).parent_path());
    fs::create_symlink(target, path_ / rel);
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// The i / 251 term stops the bytes repeating every 256, so a misplaced sector shows up. With seed
// 1, byte 0 is 7, byte 256 is 8 and byte 512 is 9.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return v;
}

class Cards : public CardWorld {};

TEST_F(Cards, DemoCardHoldsTheFirmwareFolderAndASecondImage) {
  auto img = sim::demo_card_image();
  EXPECT_TRUE(img == sim::demo_card_image());  // deterministic
  EXPECT_TRUE(fsck_clean(img, "demo"));
  load(std::move(img));
  std::vector<Listed> root, fw;
  // A failed ASSERT inside the body leaves just the body, and run() still returns true. Starting
  // mr as an error makes the later ASSERT_EQ stop the test before an empty main_bin is indexed.
  FRESULT rr = FR_INT_ERR, fr = FR_INT_ERR, mr = FR_INT_ERR;
  std::vector<std::uint8_t> main_bin;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &volume);
    root = list_dir("0:", rr);
    fw = list_dir("0:/FW", fr);
    main_bin = read_file("0:/FW/MAIN.BIN", 8192, mr);
  }));
  EXPECT_EQ(volume.fs_type, FS_FAT16);
  EXPECT_EQ(root, (std::vector<Listed>{{"FW", AM_DIR}, {"DEMO.BIN", AM_ARC}}));
  EXPECT_EQ(fw, (std::vector<Listed>{{"MAIN.BIN", AM_ARC}, {"README.TXT", AM_ARC}}));
  ASSERT_EQ(mr, FR_OK);
  EXPECT_GE(main_bin.size(), 4096u);
  EXPECT_LE(main_bin.size(), 40960u);
  // An ARM vector table: eight branch-through-literal words summing to zero.
  std::uint32_t sum = 0;
  for (int i = 0; i < 8; ++i) {
    std::uint32_t w = main_bin[4 * i] | main_bin[4 * i + 1] << 8 | main_bin[4 * i + 2] << 16 | main_bin[4 * i + 3] << 24;
    // Word 5 is the balancing one. Seven words of 0xE59FF018 add up to 0x475F90A8 modulo 2^32, so
    // it must be 0xB8A06F58 for the sum to wrap to zero.
    if (i != 5) {
      EXPECT_EQ(w, 0xE59FF018u);
    }
    sum += w;
  }
  EXPECT_EQ(sum, 0u);
}

TEST_F(Cards, FolderBecomesACardWithShortUpperCaseNames) {
  TempDir dir;
  // One byte more than the 8192-byte reads below, so the last byte needs a second f_read.
  dir.file("firmware/main.bin", pattern(8193, 1));
  dir.file("firmware/Old/v1.bin", pattern(512, 2));
  dir.file("notes.txt", {});
  dir.file("Big.Dat", pattern(70000, 3));
  dir.file(".hidden", pattern(10, 4));  // host-only file: left out
  dir.link("firmware/latest.bin", "main.bin");  // a link inside the folder is followed
  std::string error;
  auto img = sim::card_image_from_dir(dir.str(), error);
  ASSERT_TRUE(img) << error;
  EXPECT_TRUE(fsck_clean(*img, "dir"));
  load(std::move(*img));
  std::vector<Listed> root, sub;
  FRESULT rr = FR_INT_ERR, sr = FR_INT_ERR, r1 = FR_INT_ERR, r2 = FR_INT_ERR, r3 = FR_INT_ERR;
  std::vector<std::uint8_t> main_bin, v1, big;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &volume);
    root = list_dir("0:", rr);
    sub = list_dir("0:/FIRMWARE", sr);
    main_bin = read_file("0:/FIRMWARE/MAIN.BIN", 8192, r1);
    v1 = read_file("0:/FIRMWARE/OLD/V1.BIN", 8192, r2);
    big = read_file("0:/BIG.DAT", 8192, r3);
  }));
  EXPECT_EQ(root, (std::vector<Listed>{{"BIG.DAT", AM_ARC}, {"FIRMWARE", AM_DIR}, {"NOTES.TXT", AM_ARC}}));
  // The expected order matches a byte sort of the host names, where Old comes before latest.bin;
  // by card name OLD would be last. The link shows up as an ordinary file.
  EXPECT_EQ(sub, (std::vector<Listed>{{"OLD", AM_DIR}, {"LATEST.BIN", AM_ARC}, {"MAIN.BIN", AM_ARC}}));
  EXPECT_EQ(r1, FR_OK);
  EXPECT_TRUE(main_bin == pattern(8193, 1));
  EXPECT_EQ(r2, FR_OK);
  EXPECT_TRUE(v1 == pattern(512, 2));
  EXPECT_EQ(r3, FR_OK);
  EXPECT_TRUE(big == pattern(70000, 3));
}

TEST(CardFromFolder, RefusesWhatDoesNotFitWithAClearMessage) {
  struct Case {
    std::vector<std::string> files;
    std::string message;
  };
  std::vector<std::string> many;
  // F0.TXT to F511.TXT are all valid short names, so the count alone, one past 511, causes the
  // refusal.
  for (int i = 0; i < 512; ++i) many.push_back("F" + std::to_string(i) + ".TXT");
  const std::vector<Case> cases = {
      {{"toolongname.bin"}, "does not fit an 8.3 name"},
      {{"main.text"}, "does not fit an 8.3 name"},
      {{"my file.bin"}, "does not fit an 8.3 name"},
      {{"a.b.c"}, "does not fit an 8.3 name"},
      {{"fw/MAIN.BIN", "fw/main.bin"}, "both become MAIN.BIN"},
      {many, "too many files in folder '/': 512 (at most 511)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.files.front());
    TempDir dir;
    for (const auto &f : c.files) dir.file(f, {1});
    std::string error;
    EXPECT_FALSE(sim::card_image_from_dir(dir.str(), error));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(sim::card_image_from_dir("/nonexistent/tavrel", error));
  EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
}

// Links are not followed out of the folder or round in a loop, and the size
// limit holds for what is read, links to the same file included.
TEST(CardFromFolder, RefusesLinksOutOrRoundAndFilesPastTheLimit) {
  struct Case {
    const char *name;
    void (*make)(const TempDir &);
    const char *message;
  };
  const Case cases[] = {
      {"out", [](const TempDir &d) { d.link("fw/etc", "/etc"); }, "leads out of the card folder"},
      {"out by ..", [](const TempDir &d) { d.link("up", ".."); }, "leads out of the card folder"},
      {"loop", [](const TempDir &d) { d.link("fw/old/again", ".."); }, "leads round in a loop"},
      {"self", [](const TempDir &d) { d.link("fw/self", "."); }, "leads round in a loop"},
      {"broken", [](const TempDir &d) { d.link("fw/gone.bin", "nothing-here"); }, "leads nowhere"},
      {"limit", [](const TempDir &d) { d.link("fw/copy.bin", "a.bin"); }, "pass 0 MiB, the largest card image"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.file("fw/a.bin", pattern(600, 1));
    dir.file("fw/old/b.bin", pattern(100, 2));
    c.make(dir);
    std::string error;
    // The tree holds 600 + 100 = 700 bytes, under the limit of 1000, so the other cases fail
    // because of their link. Following fw/copy.bin counts a.bin again, which makes 1300 bytes.
    EXPECT_FALSE(sim::card_image_from_dir(dir.str(), error, 1000));
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(CardFromFolder, RefusesAFolderLargerThanACardImage) {
  sim::CardNode root{"", true, {}, {}};
  // Either file alone stays under the maximum, but the two together exceed it by at least one
  // byte.
  std::size_t half = sim::kMaxCardImageBytes / 2 + 1;
  root.children.push_back({"A.BIN", false, std::vector<std::uint8_t>(half), {}});
  root.children.push_back({"B.BIN", false, std::vector<std::uint8_t>(half), {}});
  std::string error;
  EXPECT_FALSE(sim::fat16_image(root, error));
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
}

}  // namespace
