// The robot trace's refusals. The flashing runs themselves (over a lossy
// or corrupting link, the robot's power cut, the trace) run on both
// engines in test_both_engines.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli.h"
#include "support/cli_run.h"

namespace fs = std::filesystem;

namespace {

class FlashScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tavrel-flash-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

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

}  // namespace
