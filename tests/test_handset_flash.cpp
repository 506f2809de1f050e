// The chip's flash kept in a file (--handset-flash), BOOT0 (--boot0), USART1
// on a line (--uart1): what the command line refuses, how the file is
// programmed, and how a marked line is read. The whole path with stm32flash
// is in make test-target (tests/target/test-bench-flash).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "elf_file.h"
#include "flash_store.h"
#include "radio_bridge.h"
#include "support/cli_run.h"

namespace fs = std::filesystem;

namespace {

std::string image_path() {
  if (const char *p = std::getenv("TAVREL_IMAGE")) return p;
  return TAVREL_SOURCE_DIR "/build-target/tavrel.elf";
}

struct TempDir {
  fs::path dir = fs::temp_directory_path() / ("tavrel-hflash-" + std::to_string(getpid()));
  TempDir() { fs::create_directories(dir); }
  ~TempDir() { fs::remove_all(dir); }
  std::string operator/(const std::string &n) const { return (dir / n).string(); }
};

TEST(HandsetFlash, OptionsThatCannotWorkExitTwoWithTheReason) {
  TempDir t;
  std::ofstream(t / "short.bin") << "only 32 bytes, not a chip's 64K.";
  const struct {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--boot0", "--headless", "--until", "10"}, "--boot0 needs --image"},
      {{"--handset-flash", t / "short.bin", "--headless", "--until", "10"}, "holds 32 bytes, not the chip's 65536"},
      {{"--handset-flash", t / "absent.bin", "--headless", "--until", "10"}, "no vector table at 0x08000000"},
      {{"--image", t / "short.bin", "--handset-flash", t / "short.bin", "--headless", "--until", "10"},
       "--handset-flash"},
      {{"--uart1", "/dev/null", "--serve-radio", "/dev/null"}, "--uart1 concerns the simulated handset"},
      {{"--uart1", t / "nothing-here", "--headless", "--until", "10"}, "cannot open"},
      {{"--uart1", "/dev/null", "--headless", "--until", "10"}, "not a serial device or terminal"},
  };
  for (const auto &c : cases) {
    const CliResult r = cli(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(t / "absent.bin")) << "a run that never started wrote no flash";
}

// --image with --handset-flash programs the ELF as a programmer does: the
// pages it touches erased and written, the others as the file had them.
TEST(HandsetFlash, TheImageIsProgrammedIntoTheFileAndBootsFromItAlone) {
  if (!fs::exists(image_path())) GTEST_SKIP() << "no image at " << image_path() << " (make target)";
  TempDir t;
  const std::string flash = t / "flash.bin";
  std::ofstream(flash, std::ios::binary) << std::string(64 * 1024, '\0');
  CliResult r = cli({"--image", image_path(), "--handset-flash", flash, "--headless", "--until", "50"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string kept = slurp(flash);
  ASSERT_EQ(kept.size(), 64u * 1024);
  sim::image::ElfFile elf;
  std::string error;
  ASSERT_TRUE(sim::image::read_elf(image_path(), elf, error)) << error;
  std::vector<std::uint8_t> want(64 * 1024, 0x00);
  sim::image::flash_elf_into(elf, want);
  EXPECT_EQ(kept, std::string(want.begin(), want.end()));
  std::uint32_t end = 0;
  for (const auto &s : elf.segments)
    if (s.load_addr >= 0x08000000 && s.load_addr < 0x08010000)
      end = std::max<std::uint32_t>(end, s.load_addr - 0x08000000 + static_cast<std::uint32_t>(s.bytes.size()));
  const std::uint32_t page_end = (end + 1023) / 1024 * 1024;
  EXPECT_EQ(static_cast<unsigned char>(kept[page_end - 1]), 0xFF) << "the last page the image touches is erased";
  EXPECT_EQ(kept[page_end], '\0') << "the page after it is left as it was";
  // Power-cycled without the ELF: the chip runs what its flash holds.
  const std::string scn = t / "greet.scn";
  std::ofstream(scn) << "until lcd 1 ~ \"I'm Tavrel\" within 5000\n";
  r = cli({"--handset-flash", flash, "--script", scn});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(HandsetFlash, AMarkedLineSaysWhichCharactersCameInError) {
  // PARMRK: 0xFF 0x00 before a character in error, 0xFF 0xFF for a data 0xFF.
  const std::vector<std::uint8_t> in = {0x41, 0xFF, 0xFF, 0xFF, 0x00, 0x42, 0x43, 0xFF, 0x00, 0x00};
  std::vector<std::pair<std::uint8_t, bool>> out;
  int state = 0;
  for (std::size_t i = 0; i < in.size(); ++i) sim::LineCarrier::unmark(state, in[i], out);
  const std::vector<std::pair<std::uint8_t, bool>> want = {{0x41, false}, {0xFF, false}, {0x42, true}, {0x43, false},
                                                           {0x00, true}};
  EXPECT_EQ(out, want);
  EXPECT_EQ(state, 0);
}

}  // namespace
