// The card options of tavrel-sim: images that cannot be used are refused
// with the reason and exit status 2, and the card type follows the image's
// size unless --card-type says otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "options.h"
#include "world.h"

namespace fs = std::filesystem;

namespace {

// Drives the simulator's command line from two ends. cli() runs a whole command and yields its
// status and stderr, for cards that must be refused; parse() stops at the options, from which a
// World is built so that its card can be inspected. Both pass pointers into the caller's strings,
// with no program name in front. Host files live under dir, named by process id, which SetUp
// clears of leftovers and TearDown removes, so one test's files do not reach the next.
class CardOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tavrel-card-opt-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string &name) const { return (dir / name).string(); }

  // Runs the command line; the status, with stderr in `err`.
  int cli(const std::vector<std::string> &args, std::string &err) {
    std::vector<const char *> argv;
    for (const auto &a : args) argv.push_back(a.c_str());
    std::ostringstream o, e;
    const int status = sim::run_cli(argv, o, e);
    err = e.str();
    return status;
  }
  std::optional<sim::Options> parse(const std::vector<std::string> &args) {
    std::vector<const char *> argv;
    for (const auto &a : args) argv.push_back(a.c_str());
    std::string error;
    auto o = sim::parse_options(argv, error);
    // EXPECT rather than ASSERT, since ASSERT needs a function returning void; the caller must
    // check for nullopt before using the result.
    EXPECT_TRUE(o) << error;
    return o;
  }
  fs::path dir;
};

TEST_F(CardOptions, UnusableCardsExitTwoWithTheReasonOnOneLine) {
  std::ofstream(path("empty.img")).close();
  fs::create_directories(dir / "folder");
  fs::create_directories(dir / "loop" / "sub");
  fs::create_symlink("..", dir / "loop" / "sub" / "back");
  // Twenty levels, each linking twice to the next: a million paths.
  for (int i = 0; i < 20; ++i) {
    // Level i holds links a and b to level i + 1, giving 2^20 = 1,048,576 paths from 21 folders
    // and 40 links. Nothing loops or leaves fan, so the entry count is what stops it.
    const fs::path level = dir / "fan" / ("L" + std::to_string(i));
    fs::create_directories(level);
    for (const char *link : {"a", "b"}) fs::create_symlink("../L" + std::to_string(i + 1), level / link);
  }
  // Ends the chain, so the links in L19 do not dangle.
  fs::create_directories(dir / "fan" / "L20");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::ofstream(path("5g.img")).close();
  // 5 GiB is past the 4 GiB that a 32-bit byte address can reach. The file is stretched, not
  // written, so it need take little disk space.
  fs::resize_file(path("5g.img"), 5ull << 30);
  const struct {
    std::vector<std::string> args;
    const char *reason;
  } cases[] = {
      {{"--card", path("none.img")}, "No such file or directory"},
      {{"--card", path("empty.img")}, "the file is empty"},
      {{"--card", path("folder")}, "it is a folder (use --card-dir)"},
      {{"--card", "/dev/null"}, "not a regular file"},
      {{"--card", path("fifo")}, "not a regular file"},  // refused, not waited on
      {{"--card-dir", path("loop")}, "leads round in a loop"},
      {{"--card-dir", path("fan")}, "holds more than 65536 files and folders"},
      {{"--card-type", "sdxc"}, "--card-type: 'sdxc' is not sdsc or sdhc"},
      {{"--card", path("5g.img"), "--card-type", "sdsc"}, "is over 4 GB, more than an SDSC card's byte addresses reach"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"--headless", "--until", "10"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string err;
    EXPECT_EQ(cli(args, err), 2) << c.args[1];
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // The first newline must also be the last character, which means exactly one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  }
}

TEST_F(CardOptions, CardTypeFollowsTheSizeUnlessGiven) {
  // Sparse files: only their size matters here.
  const auto sized = [&](const std::string &name, std::uintmax_t bytes) {
    std::ofstream(path(name)).close();
    fs::resize_file(path(name), bytes);
    return path(name);
  };
  // Exactly 2 GiB still counts as SDSC, and one 512-byte block more makes it SDHC.
  const std::string two_gb = sized("2g.img", 2ull << 30), over = sized("over.img", (2ull << 30) + 512);
  const struct {
    std::vector<std::string> args;
    sim::CardKind kind;
  } cases[] = {
      {{"--card", two_gb}, sim::CardKind::Sdsc},
      {{"--card", over}, sim::CardKind::Sdhc},
      {{"--card", over, "--card-type", "sdsc"}, sim::CardKind::Sdsc},
      {{"--card", two_gb, "--card-type", "sdhc"}, sim::CardKind::Sdhc},
      {{"--card-type", "sdhc"}, sim::CardKind::Sdhc},  // the demo card
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    auto o = parse(c.args);
    ASSERT_TRUE(o);
    sim::World w(o->world);
    // A card that failed to load is ruled out first, so the kind and presence below belong to the
    // card asked for.
    ASSERT_EQ(w.card_error(), "");
    EXPECT_EQ(w.card.kind(), c.kind);
    EXPECT_TRUE(w.card.inserted());
  }
}

}  // namespace
