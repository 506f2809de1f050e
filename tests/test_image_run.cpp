// The flashable image run whole on the image engine, against the same World
// and scenarios as the host port (needs build-target/tavrel.elf: `make target`).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo_card.h"
#include "image_run.h"
#include "periph_unmodelled.h"
#include "remote_flash.h"
#include "support/cli_run.h"
#include "support/walks.h"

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
  // tavrel-sim --image with the run's files in `dir`; the host port when
  // `host`.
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
  std::string state() const { return slurp(dir / "robot.json"); }

  fs::path dir;
};

// The robot's register values and mode, the part of its state both engines
// must agree on (write counts follow each engine's timing).
std::string registers_of(const std::string &state) {
  const auto a = state.find("\"mode\"");
  const auto b = state.find(",\"in_bootloader\"");
  return a == std::string::npos || b == std::string::npos ? state : state.substr(a, b - a);
}

// A program whose eight vector words sum to zero, so the robot boots it.
std::string valid_program(std::size_t size) {
  std::string img(size, '\0');
  for (std::size_t i = 0; i < size; ++i) img[i] = static_cast<char>(i * 13 + 5);
  std::uint32_t sum = 0;
  for (std::size_t k = 0; k < 8; ++k) {
    std::uint32_t w;
    std::memcpy(&w, img.data() + 4 * k, 4);
    if (k != 5) sum += w;
  }
  const std::uint32_t fix = 0u - sum;
  std::memcpy(img.data() + 20, &fix, 4);
  return img;
}


}  // namespace

TEST_F(ImageRun, BootsGreetsAndWalksTheMenu) {
  const CliResult r = run({"--script", kScenarios + "boot_menu.scn", "--stack-report", path("stacks.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("board fault"), std::string::npos) << r.err;
  const std::string lcd = slurp(dir / "lcd.json");
  const auto hello = lcd.find("Hello !"), menu = lcd.find("MAIN MENU");
  ASSERT_NE(hello, std::string::npos) << lcd;
  ASSERT_NE(menu, std::string::npos);
  EXPECT_LT(hello, menu);
  EXPECT_NE(lcd.find("I'm Tavrel"), std::string::npos);
  // Every thread's stack and the main stack, each used and none overrun.
  const std::string stacks = slurp(dir / "stacks.json");
  for (const char *t : {"\"main\"", "\"menuThread\"", "\"inputButtonThread\"", "\"lcdLine0Thread\"", "\"lcdLine1Thread\""})
    EXPECT_NE(stacks.find(t), std::string::npos) << t << " in " << stacks;
}

TEST_F(ImageRun, ConnectsDrivesAndStopsWithTheHostsRegisterValues) {
  const CliResult host = run({"--script", kScenarios + "robot_drive.scn"}, true);
  ASSERT_EQ(host.status, 0) << host.err;
  const std::string host_state = state();
  const CliResult r = run({"--script", kScenarios + "robot_drive.scn"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(registers_of(state()), registers_of(host_state));
  EXPECT_NE(state().find("\"mode\":0,"), std::string::npos) << state();
}

TEST_F(ImageRun, FlashesTheDemoCard) {
  const CliResult r = run({"--script", kScenarios + "flash_demo.scn"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto file = sim::demo_arm_program(24 * 1024 + 300, 0x7A5E);
  patch_data(file.data());
  const std::string flash = slurp(dir / "flash.bin");
  ASSERT_EQ(flash.size(), 253952u);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), flash.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
  EXPECT_NE(state().find("\"valid_program\":true"), std::string::npos) << state();
}

TEST_F(ImageRun, FlashesA240KbFileWhole) {
  fs::create_directories(dir / "card");
  const std::string program = valid_program(240 * 1024);
  std::ofstream(dir / "card" / "BIG.BIN", std::ios::binary) << program;
  const CliResult r = run({"--script", kScenarios + "flash_first.scn", "--card-dir", path("card")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string flash = slurp(dir / "flash.bin");
  ASSERT_EQ(flash.size(), 253952u);
  EXPECT_EQ(flash.compare(0, program.size(), program), 0) << "the flash differs from the file";
  EXPECT_NE(state().find("\"valid_program\":true"), std::string::npos) << state();
}

TEST_F(ImageRun, DeadFarEndEndsOnTheErrorScreenAndTheMenuWorks) {
  const std::string s = script("dead.scn", walks::kConnectOn108 + R"(until lcd 0 ~ "ERROR" within 15000
press LEFT
until lcd 0 ~ "SELECT CHANNEL" within 3000
)");
  const CliResult r = run({"--script", s, "--no-robot"});
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ImageRun, CardPulledMidFlashIsAFailure) {
  const std::string s = script("pull.scn", walks::kConnectOn108 + R"(until lcd 0 ~ "ROBOT MENU" within 15000
until lcd 1 ~ "Start the robot" within 1000
press DOWN
until lcd 1 ~ "Flash the robot" within 1000
press RIGHT
until lcd 0 ~ "CHOOSE FIRMWARE" within 5000
until lcd 1 "FW/" within 2000
press RIGHT
until lcd 1 "MAIN.BIN" within 2000
press RIGHT
until lcd 0 ~ "Flashing..." within 2000
wait 1500
card remove
until lcd 0 ~ "ERROR" within 30000
)");
  const CliResult r = run({"--script", s});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(console().find("Successful"), std::string::npos) << console();
  EXPECT_NE(state().find("\"valid_program\":false"), std::string::npos) << state();
}

// Blind, the handset still walks to the channel screen and brings the radio up.
TEST_F(ImageRun, NoLcdRunsOn) {
  const std::string s = script("nolcd.scn", R"(wait 3000
press RIGHT
wait 2000
press RIGHT
wait 2000
press DOWN
wait 2000
press DOWN
wait 2000
press RIGHT
wait 2000
press RIGHT
wait 2000
press RIGHT
until console ~ "Valeur renvoyee par synchronize : 0xAA" within 20000
)");
  const CliResult r = run({"--script", s, "--no-lcd"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(slurp(dir / "lcd.json").empty());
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
