// Flashing the demo card through the menus, as tavrel-sim runs it: over a
// lossy or corrupting link, and with the robot's power cut mid-run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "support/cli_run.h"
#include "demo_card.h"
#include "remote_flash.h"

namespace fs = std::filesystem;

namespace {

const std::string kScenarios = TAVREL_SOURCE_DIR "/tests/scenarios/";

class FlashScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tavrel-flash-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs a scenario with extra options; the exit status.
  int run(const std::string &scn, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--script", kScenarios + scn, "--robot-state",
                                     (dir / "robot.json").string(), "--flash-out", (dir / "flash.bin").string(),
                                     "--console-log", (dir / "console.txt").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const CliResult r = cli(args);
    messages = r.out + r.err;
    return r.status;
  }
  std::string state() const { return slurp(dir / "robot.json"); }
  std::string console() const { return slurp(dir / "console.txt"); }
  // Whether the robot's flash holds the demo card's FW/MAIN.BIN, its checksum patched.
  bool holds_demo_program() const {
    auto file = sim::demo_arm_program(24 * 1024 + 300, 0x7A5E);
    patch_data(file.data());
    const std::string flash = slurp(dir / "flash.bin");
    return flash.size() == 253952 && std::equal(file.begin(), file.end(), flash.begin(),
                                                [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  }

  fs::path dir;
  std::string messages;
};

// One radio byte lost on a copy command once left 0x4000 to 0x5FFF erased
// behind "Successful !".
TEST_F(FlashScenario, LossyDemoRunLeavesTheWholeFile) {
  ASSERT_EQ(run("flash_demo.scn", {"--radio-loss", "0.000014", "--seed", "8468"}), 0) << messages;
  EXPECT_TRUE(holds_demo_program());
  EXPECT_NE(state().find("\"in_bootloader\":false"), std::string::npos) << state();
  EXPECT_NE(state().find("\"flash_faults\":[]"), std::string::npos) << state();
}

// The power cut after "100%" fails the run; the robot stays in its
// bootloader and the next run flashes it.
TEST_F(FlashScenario, PowerCutFailsTheRunAndTheNextOneSucceeds) {
  ASSERT_EQ(run("flash_power_cut.scn"), 0) << messages;
  const std::string c = console();
  const auto failed = c.find("Unable to write data to remote RAM.");
  ASSERT_NE(failed, std::string::npos);
  EXPECT_EQ(c.rfind("Remote flashing successful", failed), std::string::npos);
  EXPECT_TRUE(holds_demo_program());
  EXPECT_NE(state().find("\"valid_program\":true"), std::string::npos) << state();
  EXPECT_NE(state().find("\"flash_faults\":[]"), std::string::npos) << state();
}

// --robot-trace: one JSON line per bootloader command, in time order; the
// sectors erased from 0 up, each erase 400 ms, each copy its lines, and the
// vector line copied last, just before the exit.
TEST_F(FlashScenario, RobotTraceListsEveryCommand) {
  const auto trace_file = dir / "trace.jsonl";
  ASSERT_EQ(run("flash_demo.scn", {"--robot-trace", trace_file.string()}), 0) << messages;
  std::istringstream lines(slurp(trace_file));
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
}

// Where no simulated robot runs with the handset, or the file cannot be
// made, --robot-trace is refused with one line and exit 2.
TEST_F(FlashScenario, RobotTraceRefusedWhereItCannotBeWritten) {
  const std::string t = (dir / "t.jsonl").string();
  const struct {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--radio-port", "/dev/null", "--robot-trace", t}, "--robot-trace concerns the simulated radio module"},
      {{"--serve-radio", "/dev/null", "--robot-trace", t}, "not by --serve-radio"},
      {{"--headless", "--until", "10", "--robot-trace", (dir / "no" / "t.jsonl").string()}, "cannot create"},
  };
  for (const auto &c : cases) {
    const CliResult r = cli(c.args);
    EXPECT_EQ(r.status, 2) << c.says;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// Corrupted bytes go undetected by the register protocol: such a run may end
// either way, but it ends, and the simulator takes every byte (this seed once
// gave the robot model a write frame without its data byte).
TEST_F(FlashScenario, CorruptedLinkEndsWithoutAbort) {
  const int status = run("flash_demo.scn", {"--radio-corrupt", "0.2", "--seed", "8"});
  EXPECT_TRUE(status == 0 || status == 1) << messages;
}

}  // namespace
