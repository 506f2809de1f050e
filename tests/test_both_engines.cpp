// Every scenario that drives the firmware, on the host port and on the
// flashable image (tavrel-sim --image), as one table: the same verdict on
// both, the same checks of what the run left, and on the image the screens
// in the host port's order at times within the tolerance below.
// The image runs need build-target/tavrel.elf; make test-target runs them
// (TAVREL_IMAGE names the image), make test only the host port's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_card.h"
#include "remote_flash.h"
#include "support/cli_run.h"
#include "support/walks.h"

namespace fs = std::filesystem;

namespace {

const std::string kScenarios = TAVREL_SOURCE_DIR "/tests/scenarios/";

// How far the image's screens may stand from the host port's, and why. The
// one place to retune when either engine's timing changes.
struct EngineTolerance {
  // Screens are compared once they stood this long (a line being written
  // passes through a character at a time).
  double settle_ms;
  // Whole screens (both lines) in the same order, or line 0 alone (the
  // menus' titles, the greeting, the flashing progress and its outcome).
  bool whole_screens;
  // The largest difference of a screen's time between the engines.
  double screen_ms;
};
// The image charges the debounce loop's pin read 10 cycles (139 ns at
// 72 MHz) where the host port charges 250 ns, so a held press is taken
// after about 35 ms instead of 62.5 ms. It then meets the input thread's
// 100 ms poll and line 1's redraw at another phase: a title comes up to
// 300 ms apart, and
// line 1 shows an entry on one engine that the other skipped, so only
// line 0 is held to the same order.
// A cleared line stands a millisecond or two on the image before its text
// comes (its drivers' own cycles between the I2C bytes): a screen is one that
// stood 5 ms.
constexpr EngineTolerance kImageVsHost{5.0, false, 300.0};
// Runs held to another figure, measured, with the reason.
struct RunAllowance {
  const char *run;
  double screen_ms;
  const char *why;
};
constexpr RunAllowance kPerRun[] = {
    // Line 0 changes only at boot, before any press: the greeting's screens
    // come within 4 ms of each other (3.1 ms measured).
    {"boot_menu", 10.0, "no press before the screens line 0 shows"},
    // The difference grows with the progress, about 10 ms a percent: the
    // handset's own work per block (card reads over SPI, the copy to the
    // radio's buffer) costs the image its cycles from the cycle table and
    // the host port nothing but its wires; 956 ms measured at the end.
    {"flash_first_240kb", 1100.0, "per-block work costs each engine its own time"},
    // Connecting to nothing: the attempts' reads time out from a press taken
    // at another phase; 490 ms measured.
    {"dead_far_end", 550.0, "the failed attempts start from the press"},
    {"robot_drive_without_robot", 550.0, "the same failed attempts as dead_far_end"},
};

double screen_allowance(const std::string &run) {
  for (const auto &w : kPerRun)
    if (run == w.run) return w.screen_ms;
  return kImageVsHost.screen_ms;
}

enum class Engine { Host, Image };

std::string image_path() {
  const char *p = std::getenv("TAVREL_IMAGE");
  return p ? p : "";
}

// What a run left behind.
struct Outputs {
  int status = -1;
  std::string messages, lcd, console, state, flash, trace;
};

struct RunCase {
  const char *name;
  const char *scenario;  // a file of tests/scenarios, or ...
  std::string text;      // ... a scenario written here
  std::vector<std::string> args;  // "@" starts a path in the run's folder
  int status = 0;                 // the verdict
  std::function<void(const fs::path &)> prepare;
  std::function<void(const Outputs &)> check;
  bool compare_screens = true;  // off where the run's course is chance (a corrupted link)
  bool twice = false;           // run again: the same LCD and console logs, byte for byte
};

bool holds_demo_program(const std::string &flash) {
  auto file = sim::demo_arm_program(24 * 1024 + 300, 0x7A5E);
  patch_data(file.data());
  return flash.size() == 253952 &&
         std::equal(file.begin(), file.end(), flash.begin(),
                    [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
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

// The robot's register values and mode, the part of its state both engines
// must agree on (write counts follow each engine's timing).
std::string registers_of(const std::string &state) {
  const auto a = state.find("\"mode\"");
  const auto b = state.find(",\"in_bootloader\"");
  return a == std::string::npos || b == std::string::npos ? state : state.substr(a, b - a);
}

bool has(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

std::vector<RunCase> make_cases() {
  std::vector<RunCase> k = {
      {"boot_menu", "boot_menu.scn", "", {}, 0, nullptr,
       [](const Outputs &o) {
         const auto hello = o.lcd.find("Hello !"), menu = o.lcd.find("MAIN MENU");
         ASSERT_NE(hello, std::string::npos);
         EXPECT_LT(hello, menu);
         EXPECT_TRUE(has(o.lcd, "I'm Tavrel"));
         EXPECT_FALSE(has(o.messages, "board fault")) << o.messages;
       }},
      {"robot_drive", "robot_drive.scn", "", {}, 0, nullptr,
       [](const Outputs &o) { EXPECT_TRUE(has(o.state, "\"mode\":0,")) << o.state; }, true, true},
      // Without the robot the scenario fails at its first robot screen; line 0
      // scrolls "ERROR: Robot not found...", and every window shows "not".
      {"robot_drive_without_robot", "robot_drive.scn", "", {"--no-robot"}, 1, nullptr,
       [](const Outputs &o) {
         EXPECT_TRUE(has(o.messages, "robot_drive.scn:19: expectation failed")) << o.messages;
         const auto l0 = o.messages.find("lcd 0: \"");
         ASSERT_NE(l0, std::string::npos) << o.messages;
         EXPECT_NE(o.messages.substr(l0, o.messages.find('\n', l0) - l0).find("not"), std::string::npos) << o.messages;
       }},
      {"flash_demo", "flash_demo.scn", "", {}, 0, nullptr,
       [](const Outputs &o) {
         EXPECT_TRUE(holds_demo_program(o.flash));
         EXPECT_TRUE(has(o.state, "\"valid_program\":true")) << o.state;
         EXPECT_TRUE(has(o.state, "\"flash_faults\":[]")) << o.state;
       }},
      {"flash_first_240kb", "flash_first.scn", "", {"--card-dir", "@card"}, 0,
       [](const fs::path &dir) {
         fs::create_directories(dir / "card");
         std::ofstream(dir / "card" / "BIG.BIN", std::ios::binary) << valid_program(240 * 1024);
       },
       [](const Outputs &o) {
         ASSERT_EQ(o.flash.size(), 253952u);
         EXPECT_EQ(o.flash.compare(0, 240 * 1024, valid_program(240 * 1024)), 0) << "the flash differs from the file";
         EXPECT_TRUE(has(o.state, "\"valid_program\":true")) << o.state;
       }},
      // A program of more than one 8192-byte block, its last one short.
      {"flash_first_9000", "flash_first.scn", "", {"--card-dir", "@card"}, 0,
       [](const fs::path &dir) {
         fs::create_directories(dir / "card");
         std::ofstream(dir / "card" / "APP.BIN", std::ios::binary) << valid_program(9000);
       },
       [](const Outputs &o) {
         ASSERT_EQ(o.flash.size(), 253952u);
         EXPECT_EQ(o.flash.compare(0, 9000, valid_program(9000)), 0) << "the flash does not start with the program";
         EXPECT_TRUE(has(o.state, "\"valid_program\":true")) << o.state;
         EXPECT_TRUE(has(o.state, "\"in_bootloader\":false")) << o.state;
       }},
      // The power cut after "100%" fails the run; the robot stays in its
      // bootloader and the next run flashes it.
      {"flash_power_cut", "flash_power_cut.scn", "", {}, 0, nullptr,
       [](const Outputs &o) {
         const auto failed = o.console.find("Unable to write data to remote RAM.");
         ASSERT_NE(failed, std::string::npos);
         EXPECT_EQ(o.console.rfind("Remote flashing successful", failed), std::string::npos);
         EXPECT_TRUE(holds_demo_program(o.flash));
         EXPECT_TRUE(has(o.state, "\"valid_program\":true")) << o.state;
       }},
      // One radio byte lost on a copy command once left 0x4000 to 0x5FFF
      // erased behind "Successful !".
      {"flash_demo_lossy", "flash_demo.scn", "", {"--radio-loss", "0.000014", "--seed", "8468"}, 0, nullptr,
       [](const Outputs &o) {
         EXPECT_TRUE(holds_demo_program(o.flash));
         EXPECT_TRUE(has(o.state, "\"in_bootloader\":false")) << o.state;
         EXPECT_TRUE(has(o.state, "\"flash_faults\":[]")) << o.state;
       }},
      // --robot-trace: one JSON line per bootloader command, in time order;
      // the sectors erased from 0 up, each erase 400 ms, each copy its
      // lines, and the vector line copied last, just before the exit.
      {"flash_demo_robot_trace", "flash_demo.scn", "", {"--robot-trace", "@trace.jsonl"}, 0, nullptr,
       [](const Outputs &o) {
         std::istringstream lines(o.trace);
         std::vector<nlohmann::json> cmds;
         for (std::string line; std::getline(lines, line);) cmds.push_back(nlohmann::json::parse(line));
         ASSERT_GE(cmds.size(), 4u);
         EXPECT_EQ(cmds.front()["name"], "enter");
         EXPECT_EQ(cmds.back()["name"], "exit");
         const auto &last_copy = cmds[cmds.size() - 2];
         EXPECT_EQ(last_copy["name"], "copy");
         EXPECT_EQ(last_copy["params"], (nlohmann::json{{"src", 0x40000200}, {"dest", 0}, {"count", 512}}));
         std::vector<int> erased;
         double t = 0;
         for (const auto &c : cmds) {
           EXPECT_GE(c["t"].get<double>(), t);
           t = c["t"];
           EXPECT_EQ(c["status"], c["name"] == "ram_write" ? 3 : 1) << c;
           if (c["name"] == "erase") {
             erased.push_back(c["params"]["sector"]);
             EXPECT_NEAR(c["end"].get<double>() - t, 400.0, 1e-6);
           }
           if (c["name"] == "copy") {
             EXPECT_EQ(c["lines"], c["params"]["count"].get<int>() / 512);
             EXPECT_EQ(c["cut"], false);
           }
         }
         EXPECT_EQ(erased, (std::vector<int>{0, 1, 2, 3}));
       }},
      // Corrupted bytes go undetected by the register protocol: such a run
      // may end either way, but it ends (this seed once gave the robot model
      // a write frame without its data byte).
      {"flash_demo_corrupted_link", "flash_demo.scn", "", {"--radio-corrupt", "0.2", "--seed", "8"}, -1, nullptr,
       nullptr, false},
      {"dead_far_end", nullptr, walks::kConnectOn108 + R"(until lcd 0 ~ "ERROR" within 15000
press LEFT
until lcd 0 ~ "SELECT CHANNEL" within 3000
)",
       {"--no-robot"}, 0, nullptr, nullptr},
      {"card_pulled_mid_flash", nullptr, walks::kConnectOn108 + R"(until lcd 0 ~ "ROBOT MENU" within 15000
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
)",
       {}, 0, nullptr,
       [](const Outputs &o) {
         EXPECT_FALSE(has(o.console, "Successful")) << o.console;
         EXPECT_TRUE(has(o.state, "\"valid_program\":false")) << o.state;
       }},
      // Blind, the handset still walks to the channel screen and brings the
      // radio up.
      {"no_lcd", nullptr, R"(wait 3000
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
)",
       {"--no-lcd"}, 0, nullptr, [](const Outputs &o) { EXPECT_TRUE(o.lcd.empty()); }},
  };
  // A corrupting link: every run ends by itself with a verdict (0 or 1), and
  // the damage shows as malformed frames in the robot's state, not as a crash.
  struct Corrupt {
    const char *name, *scenario, *corrupt, *loss, *seed;
    bool damages_frames;  // known to garble a frame the robot cannot parse
  };
  static const Corrupt corrupt[] = {
      {"corrupt_drive_seed33", "robot_drive.scn", "0.05", "0", "33", true},
      {"corrupt_drive_seed1", "robot_drive.scn", "0.05", "0", "1", false},
      {"corrupt_drive_seed2", "robot_drive.scn", "0.2", "0", "2", false},
      {"corrupt_drive_lossy_seed3", "robot_drive.scn", "0.2", "0.05", "3", false},
      {"corrupt_drive_seed4", "robot_drive.scn", "0.5", "0", "4", false},
      {"corrupt_flash_seed6", "flash_demo.scn", "0.2", "0", "6", false},
      {"corrupt_flash_lossy_seed7", "flash_demo.scn", "0.05", "0.01", "7", false},
      {"corrupt_flash_seed8", "flash_demo.scn", "0.01", "0", "8", false},
  };
  for (const Corrupt &c : corrupt)
    k.push_back({c.name, c.scenario, "", {"--radio-corrupt", c.corrupt, "--radio-loss", c.loss, "--seed", c.seed}, -1,
                 nullptr,
                 [damages = c.damages_frames](const Outputs &o) {
                   const auto at = o.state.find("\"malformed_frames\":");
                   ASSERT_NE(at, std::string::npos) << o.state;
                   if (damages) {
                     EXPECT_GT(std::stoul(o.state.substr(at + 19)), 0u) << o.state;
                   }
                 },
                 false});
  return k;
}

const std::vector<RunCase> &cases() {
  static const std::vector<RunCase> k = make_cases();
  return k;
}

// The screens of an LCD log: each state that stood `settle_ms`, line 0 alone
// unless `whole`, repeats dropped.
struct Screen {
  double t;
  std::string text;
};
std::vector<Screen> screens_of(const std::string &log, double settle_ms, bool whole) {
  std::vector<nlohmann::json> rows;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) rows.push_back(nlohmann::json::parse(line));
  const auto text_of = [whole](const nlohmann::json &r) {
    std::string text = r["l0"];
    if (whole) text += "|" + r["l1"].get<std::string>();
    return text;
  };
  std::vector<Screen> out;
  // A state stands from its first row to the next row that shows another
  // (line 1 may change under an unchanged line 0).
  for (std::size_t i = 0, j = 0; i < rows.size(); i = j) {
    const std::string text = text_of(rows[i]);
    for (j = i + 1; j < rows.size() && text_of(rows[j]) == text;) ++j;
    const double t = rows[i]["t"], next = j < rows.size() ? rows[j]["t"].get<double>() : INFINITY;
    if (next - t < settle_ms) continue;
    if (out.empty() || out.back().text != text) out.push_back({t, text});
  }
  return out;
}

class BothEngines : public ::testing::TestWithParam<std::tuple<std::size_t, Engine>> {
 protected:
  void TearDown() override {
    for (const auto &d : dirs_) fs::remove_all(d);
  }

  Outputs run(const RunCase &c, Engine engine, const std::string &suffix = "") {
    const fs::path dir = fs::temp_directory_path() /
                         ("tavrel-both-" + std::to_string(getpid()) + "-" + c.name +
                          (engine == Engine::Image ? "-image" : "-host") + suffix);
    fs::remove_all(dir);
    fs::create_directories(dir);
    dirs_.push_back(dir);
    if (c.prepare) c.prepare(dir);
    std::vector<std::string> args;
    if (engine == Engine::Image) {
      args = {"--image", image_path()};
      // make test-target checks the stack depths of these runs against the budget.
      if (const char *stacks = std::getenv("TAVREL_STACK_DIR"))
        args.insert(args.end(), {"--stack-report", (fs::path(stacks) / (std::string(c.name) + ".json")).string()});
    }
    std::string script = c.scenario ? kScenarios + c.scenario : (dir / "run.scn").string();
    if (!c.scenario) std::ofstream(dir / "run.scn") << c.text;
    args.insert(args.end(), {"--script", script, "--lcd-log", (dir / "lcd.json").string(), "--console-log",
                             (dir / "console.txt").string(), "--robot-state", (dir / "robot.json").string(),
                             "--flash-out", (dir / "flash.bin").string()});
    for (const auto &a : c.args) args.push_back(a[0] == '@' ? (dir / a.substr(1)).string() : a);
    const CliResult r = cli(args);
    Outputs o;
    o.status = r.status;
    o.messages = r.out + r.err;
    o.lcd = slurp(dir / "lcd.json");
    o.console = slurp(dir / "console.txt");
    o.state = slurp(dir / "robot.json");
    o.flash = slurp(dir / "flash.bin");
    o.trace = slurp(dir / "trace.jsonl");
    return o;
  }

 private:
  std::vector<fs::path> dirs_;
};

TEST_P(BothEngines, SameVerdictChecksAndScreens) {
  const RunCase &c = cases()[std::get<0>(GetParam())];
  const Engine engine = std::get<1>(GetParam());
  if (engine == Engine::Image && image_path().empty())
    GTEST_SKIP() << "the image runs are make test-target's (TAVREL_IMAGE names build-target/tavrel.elf)";
  const Outputs o = run(c, engine);
  if (c.status >= 0)
    ASSERT_EQ(o.status, c.status) << o.messages;
  else
    EXPECT_TRUE(o.status == 0 || o.status == 1) << o.messages;
  if (c.check) c.check(o);
  if (c.twice) {
    const Outputs again = run(c, engine, "-again");
    EXPECT_FALSE(o.lcd.empty());
    EXPECT_EQ(again.lcd, o.lcd) << "the LCD log differs from the first run's";
    EXPECT_EQ(again.console, o.console) << "the console log differs from the first run's";
  }
  if (engine == Engine::Host || !c.compare_screens) return;

  // The image against the host port: the same verdict, the same screens in
  // the same order, each within the tolerance.
  const Outputs host = run(c, Engine::Host);
  EXPECT_EQ(o.status, host.status) << host.messages;
  EXPECT_EQ(registers_of(o.state), registers_of(host.state));
  const auto mine = screens_of(o.lcd, kImageVsHost.settle_ms, kImageVsHost.whole_screens);
  const auto theirs = screens_of(host.lcd, kImageVsHost.settle_ms, kImageVsHost.whole_screens);
  std::size_t i = 0;
  for (; i < mine.size() && i < theirs.size(); ++i) {
    ASSERT_EQ(mine[i].text, theirs[i].text) << "screen " << i << " at " << mine[i].t << " ms on the image, "
                                            << theirs[i].t << " ms on the host port";
    EXPECT_LE(std::fabs(mine[i].t - theirs[i].t), screen_allowance(c.name))
        << "screen " << i << " \"" << mine[i].text << "\"";
  }
  // A failed run ends at its expectation's deadline, a line scrolling on.
  if (c.status == 0) {
    EXPECT_EQ(mine.size(), theirs.size()) << "screens after the last common one: "
                                          << (i < mine.size() ? "image \"" + mine[i].text + "\""
                                                              : i < theirs.size() ? "host \"" + theirs[i].text + "\""
                                                                                  : std::string());
  }
}

std::vector<std::size_t> indexes() {
  std::vector<std::size_t> v(cases().size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

INSTANTIATE_TEST_SUITE_P(Runs, BothEngines,
                         ::testing::Combine(::testing::ValuesIn(indexes()),
                                            ::testing::Values(Engine::Host, Engine::Image)),
                         [](const auto &info) {
                           return std::string(cases()[std::get<0>(info.param)].name) +
                                  (std::get<1>(info.param) == Engine::Image ? "_image" : "_host");
                         });

// Every scenario file that needs nothing but the simulated world is a row.
TEST(BothEnginesTable, HoldsEveryScenarioFile) {
  for (const auto &f : fs::directory_iterator(kScenarios)) {
    const std::string name = f.path().filename().string();
    if (f.path().extension() != ".scn" || name.rfind("hil_", 0) == 0) continue;  // hil_: a robot on a serial line
    bool found = false;
    for (const auto &c : cases()) found = found || (c.scenario && name == c.scenario);
    EXPECT_TRUE(found) << name << " has no row";
  }
}

}  // namespace
