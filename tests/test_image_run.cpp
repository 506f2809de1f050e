// What only the image engine has: its stack report, the chip's clock and
// watchdog options, its refusals (needs build-target/tavrel.elf: `make
// target`). The scenarios run on both engines in test_both_engines.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "image_run.h"
#include "periph_unmodelled.h"
#include "support/cli_run.h"

namespace fs = std::filesystem;

namespace {

const std::string kScenarios = TAVREL_SOURCE_DIR "/tests/scenarios/";

std::string image_path() {
  if (const char *p = std::getenv("TAVREL_IMAGE")) return p;
  return TAVREL_SOURCE_DIR "/build-target/tavrel.elf";
}

class ImageRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // An image named by the caller must be there: a test told which image
    // to run does not pass by running none (or the host port).
    if (std::getenv("TAVREL_IMAGE")) {
      ASSERT_TRUE(fs::is_regular_file(image_path())) << "TAVREL_IMAGE='" << image_path() << "' is no file";
    }
    if (!fs::exists(image_path())) GTEST_SKIP() << "no image at " << image_path() << " (make target)";
    dir = fs::temp_directory_path() / ("tavrel-image-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::string path(const std::string &name) const { return (dir / name).string(); }
  std::string script(const std::string &name, const std::string &text) const {
    std::ofstream(dir / name) << text;
    return path(name);
  }
  // tavrel-sim --image (or the host port) with the run's files in `dir`.
  CliResult run(std::vector<std::string> args, bool host = false) {
    if (!host) args.insert(args.begin(), {"--image", image_path()});
    for (const char *f : {"--lcd-log", "lcd.json", "--console-log", "console.txt", "--robot-state", "robot.json",
                          "--flash-out", "flash.bin"})
      args.push_back(f[0] == '-' ? std::string(f) : path(f));
    CliResult r = cli(args);
    r.err += r.out;
    return r;
  }
  std::string console() const { return slurp(dir / "console.txt"); }

  fs::path dir;
};

}  // namespace

// The stack report names every thread's stack and the main stack (each run
// of test_both_engines checks the depths against the budget).
TEST_F(ImageRun, StackReportNamesEveryStack) {
  const CliResult r = run({"--script", kScenarios + "boot_menu.scn", "--stack-report", path("stacks.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string stacks = slurp(dir / "stacks.json");
  for (const char *t : {"\"main\"", "\"menuThread\"", "\"inputButtonThread\"", "\"lcdLine0Thread\"", "\"lcdLine1Thread\""})
    EXPECT_NE(stacks.find(t), std::string::npos) << t << " in " << stacks;
}

// The debounce takes a press held 225000 pin reads, a 17-cycle pass of its
// loop each at 72 MHz (53.1 ms): one of 52 ms is dropped and one of 54 ms
// taken, on the image as on the host port, which charges the same 17
// cycles a read.
TEST_F(ImageRun, PressThresholdIsTheSameOnBothEngines) {
  for (bool host : {false, true}) {
    SCOPED_TRACE(host ? "host port" : "image");
    const std::string s = script("press.scn", R"(until lcd 0 ~ "MAIN MENU" within 5000
until lcd 1 ~ "Connect" within 1000
press DOWN 52
wait 600
expect lcd 1 ~ "Connect"
press DOWN 54
until lcd 1 ~ "Battery" within 600
)");
    const CliResult r = run({"--script", s}, host);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST_F(ImageRun, NoCrystalSaysSoAndStaysUsable) {
  // Nine times slower: the debounce's 225000 reads need a press held longer
  // than the 100 ms a scenario gives by default.
  const std::string s = script("hsi.scn", R"(until console ~ "internal 8 MHz oscillator" within 2000
until lcd 0 ~ "MAIN MENU" within 5000
press DOWN 1000
until lcd 1 ~ "Battery" within 5000
press UP 1000
until lcd 1 ~ "Connect" within 5000
)");
  const CliResult r = run({"--script", s, "--no-crystal"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("board fault"), std::string::npos) << r.err;
}

// At the watchdog's shortest timeout (the LSI at its fastest, 60 kHz: 1.0 s)
// nothing the handset does for long trips it: the greeting, presses and
// their debounce, a scan of every channel, a flashing run with lost bytes.
TEST_F(ImageRun, WatchdogHoldsAtItsShortestTimeout) {
  const std::string scan = script("scan.scn", R"(until lcd 0 ~ "Hello !" within 2000
until lcd 0 ~ "MAIN MENU" within 5000
press RIGHT
until lcd 0 ~ "CONNECTION MENU" within 2000
press RIGHT
until lcd 0 ~ "RADIO MENU" within 2000
press DOWN
until lcd 1 ~ "Scan for" within 2000
press RIGHT
until lcd 0 ~ "Scanning..." within 5000
until lcd 1 ~ "Channel 254" within 60000
until lcd 0 ~ "robot found" within 15000
press LEFT
until lcd 0 ~ "RADIO MENU" within 3000
)");
  struct Case {
    const char *what;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"scan of every channel", {"--script", scan, "--no-robot"}},
      {"flashing at 1e-3 byte loss", {"--script", kScenarios + "flash_demo.scn", "--radio-loss", "0.001", "--seed", "7"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--lsi-hz", "60000"});
    const CliResult r = run(args);
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    const std::string con = console();
    EXPECT_EQ(con.rfind("reset cause: power-on\r\n", 0), 0u) << c.what << "\n" << con.substr(0, 200);
    EXPECT_EQ(con.find("reset cause:", 1), std::string::npos) << c.what << ": the handset restarted";
  }
}

TEST_F(ImageRun, RefusesWhatIsNoImageForThisBoard) {
  std::ofstream(dir / "not.elf") << "not an ELF file\n";
  CliResult r = cli({"--image", path("not.elf"), "--headless", "--until", "10"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  r = cli({"--image", image_path(), "--serve-radio", "/dev/null"});
  EXPECT_EQ(r.status, 2);
  r = cli({"--no-crystal", "--headless", "--until", "10"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--no-crystal needs --image"), std::string::npos) << r.err;
  r = cli({"--image", image_path(), "--lsi-hz", "29999", "--headless", "--until", "10"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--lsi-hz: 29999 is below the part's 30000"), std::string::npos) << r.err;
}

// The image's own output file on a full device fails the run as every log does.
TEST_F(ImageRun, AStackReportThatCannotBeWrittenFailsTheRun) {
  const CliResult r = cli({"--image", image_path(), "--headless", "--until", "10", "--stack-report", "/dev/full"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tavrel-sim: cannot write /dev/full\n");
}

// How a run ends, as a table: the engine's stop, the image's exit, the faults.
TEST(ImageRunStatus, StopsFaultsAndUnmodelledRegisters) {
  using namespace sim::image;
  const std::vector<std::string> none, board{"flash: 1 wait state at 72 MHz, needs 2"},
      unmodelled{std::string(kUnmodelledPrefix) + "TIM2 at 0x40000000 read"};
  struct Case {
    int status, stop, exit_code;
    const std::vector<std::string> &faults;
    bool fail_on_unmodelled;
    int want;
  };
  const Case cases[] = {
      {0, kRunning, 0, none, false, 0},       {1, kRunning, 0, none, false, 1},
      {0, kRunning, 0, board, false, 1},      {1, kRunning, 0, board, false, 1},
      {0, kRunning, 0, unmodelled, false, 0}, {0, kRunning, 0, unmodelled, true, 1},
      {0, kStopStack, 0, none, false, 3},     {1, kStopStack, 0, board, false, 3},
      {0, kStopLockup, 0, none, false, 1},    {0, kStopUnmodelled, 0, unmodelled, true, 1},
      {0, kStopExit, 0, none, false, 0},      {0, kStopExit, 5, none, false, 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sim::image_run_status(c.status, c.stop, c.exit_code, c.faults, c.fail_on_unmodelled), c.want)
        << c.status << " " << c.stop << " " << c.exit_code << " " << c.faults.size() << " " << c.fail_on_unmodelled;
}
