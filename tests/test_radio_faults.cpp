// The far end under damage: frames garbled on the air are recorded faults of
// the robot, never an abort. Whole scenarios over a corrupting link run on
// both engines in test_both_engines.cpp.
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

}  // namespace
