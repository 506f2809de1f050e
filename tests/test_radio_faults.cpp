// The far end under damage: frames garbled on the air are recorded faults of
// the robot, never an abort, and whole scenarios over a corrupting link end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "robot_model.h"

namespace fs = std::filesystem;
using hostport::kMs;

namespace {

using Bytes = std::vector<std::uint8_t>;

struct HeardCase {
  const char *what;
  Bytes frame;
  bool answered;
};

TEST(RobotFrames, DamagedFramesAreRecordedAndLeftUnanswered) {
  const std::vector<HeardCase> cases = {
      {"byte write", {0x10, 0x03, 0x00}, true},
      {"block write of two", {0x1F, 0xE2, 0x02, 0xAA, 0xBB}, true},
      {"byte read", {0x00, 0x1A}, true},
      {"header only", {0x10}, false},
      {"nothing", {}, false},
      {"operation byte with high bits", {0x90, 0x03, 0x00}, false},
      {"byte write without its byte", {0x10, 0x03}, false},
      {"read that became a block write", {0x1C, 0x1A}, false},
      {"write that became a block write", {0x1C, 0x03, 0x05}, false},
      {"write that became an empty block write", {0x1C, 0x03, 0x00}, true},
      {"block length longer than the frame", {0x1F, 0xE2, 0x05, 0xAA, 0xBB}, false},
      {"block length shorter than the frame", {0x1F, 0xE2, 0x01, 0xAA, 0xBB}, false},
      {"block of 30", Bytes(33, 0x1E), false},
      {"read with data", {0x00, 0x1A, 0x55}, false},
      {"double-word write with one byte", {0x18, 0x03, 0x01}, false},
  };
  for (const auto &c : cases) {
    sim::RobotModel robot;
    auto r = robot.hear(c.frame, 0);
    EXPECT_EQ(r.has_value(), c.answered) << c.what;
    EXPECT_EQ(robot.frame_faults().size(), c.answered ? 0u : 1u) << c.what;
  }
  // A frame built by hand that disagrees with its operation is refused the same way.
  sim::RobotModel robot;
  EXPECT_FALSE(robot.handle({4, 3, {}}, 0));
  EXPECT_FALSE(robot.handle({9, 3, {1}}, 0));
  EXPECT_EQ(robot.frame_faults().size(), 2u);
}

struct CorruptRun {
  const char *scenario;
  const char *corrupt;
  const char *loss;
  unsigned seed;
  bool damages_frames = false;  // known to garble a frame the robot cannot parse
};

void PrintTo(const CorruptRun &c, std::ostream *os) {
  *os << c.scenario << " corrupt " << c.corrupt << " loss " << c.loss << " seed " << c.seed;
}

class CorruptLink : public ::testing::TestWithParam<CorruptRun> {};

// Every run ends by itself with a verdict (0 or 1); the damage shows as
// malformed frames in the robot's state, not as a crash.
TEST_P(CorruptLink, ScenarioEndsWithAVerdict) {
  const auto &c = GetParam();
  const fs::path state =
      fs::temp_directory_path() / ("tavrel-corrupt-" + std::to_string(getpid()) + "-" + std::to_string(c.seed) + ".json");
  const std::string script = std::string(TAVREL_SOURCE_DIR "/tests/scenarios/") + c.scenario;
  const std::string seed = std::to_string(c.seed);
  std::vector<const char *> argv = {"--script", script.c_str(), "--radio-corrupt", c.corrupt, "--radio-loss", c.loss,
                                    "--seed",   seed.c_str(),   "--robot-state",   state.c_str()};
  std::ostringstream out, err;
  const int status = sim::run_cli(argv, out, err);
  EXPECT_TRUE(status == 0 || status == 1) << status << ": " << err.str();
  std::ifstream f(state);
  std::stringstream json;
  json << f.rdbuf();
  fs::remove(state);
  const std::string text = json.str();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\"malformed_frames\":([0-9]+)"))) << text;
  if (c.damages_frames) {
    EXPECT_GT(std::stoul(m[1]), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, CorruptLink,
                         ::testing::Values(CorruptRun{"robot_drive.scn", "0.05", "0", 33, true},
                                           CorruptRun{"robot_drive.scn", "0.05", "0", 1},
                                           CorruptRun{"robot_drive.scn", "0.2", "0", 2},
                                           CorruptRun{"robot_drive.scn", "0.2", "0.05", 3},
                                           CorruptRun{"robot_drive.scn", "0.5", "0", 4},
                                           CorruptRun{"flash_demo.scn", "0.2", "0", 6},
                                           CorruptRun{"flash_demo.scn", "0.05", "0.01", 7},
                                           CorruptRun{"flash_demo.scn", "0.01", "0", 8}),
                         [](const ::testing::TestParamInfo<CorruptRun> &i) {
                           std::string s = i.param.scenario;
                           return s.substr(0, s.find('.')) + "_seed" + std::to_string(i.param.seed);
                         });

}  // namespace
