// Two tavrel-sim processes joined by a pseudo-terminal pair: the simulated
// radio module and robot served on one side, the handset bridged to the other.
#include <gtest/gtest.h>

#include "test_hil_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both sides keep to the wall clock at this factor, to keep the test short.
constexpr const char *kSpeed = "4";

std::string firmware_file(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto &c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

TEST(HilProcesses, DriveStopAndFlashAcrossTwoSimulators) {
  hil::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  fs::create_directory(dir.path / "card");
  const std::string image = firmware_file(3000);
  std::ofstream(dir.path / "card" / "ROBOT.BIN", std::ios::binary) << image;

  hil::Pty pty;
  ASSERT_TRUE(pty.ok());
  hil::Child far_end({"--serve-radio", pty.slave_path, "--headless", "--speed", kSpeed, "--robot-state",
                      (dir.path / "state.json").string(), "--flash-out", (dir.path / "flash.bin").string(),
                      "--console-log", (dir.path / "frames.log").string()},
                     dir.path / "serve.out");
  ASSERT_TRUE(far_end.started());
  ASSERT_TRUE(hil::wait_for_text(dir.path / "serve.out", "serving the radio module", 10s))
      << hil::read_file(dir.path / "serve.out");
  pty.close_slave();

  hil::Child handset({"--radio-port", "/dev/fd/3", "--script", TAVREL_SOURCE_DIR "/tests/scenarios/hil_drive_flash.scn",
                      "--card-dir", (dir.path / "card").string(), "--speed", kSpeed},
                     dir.path / "handset.out", pty.master);
  ASSERT_TRUE(handset.started());
  const auto handset_status = handset.wait(90s);
  const std::string handset_out = hil::read_file(dir.path / "handset.out");
  ASSERT_EQ(handset_status, 0) << handset_out;
  EXPECT_NE(handset_out.find("passed"), std::string::npos) << handset_out;

  far_end.signal(SIGTERM);
  ASSERT_EQ(far_end.wait(10s), 128 + SIGTERM) << hil::read_file(dir.path / "serve.out");

  // The robot was driven with the stick held full left and forward (offset 1,
  // upper level), then stopped, and boots the flashed program.
  const std::string state = hil::read_file(dir.path / "state.json");
  EXPECT_NE(state.find("\"mode\":0,"), std::string::npos) << state;
  EXPECT_NE(state.find("\"registers\":{\"1\":103,\"2\":248,\"3\":168,\"4\":127,\"5\":59,\"6\":196"), std::string::npos)
      << state;
  EXPECT_NE(state.find("\"in_bootloader\":false"), std::string::npos) << state;
  EXPECT_NE(state.find("\"valid_program\":true"), std::string::npos) << state;

  // The flash holds the file from address 0, but for the vector checksum
  // word that flashing fills in.
  const std::string flash = hil::read_file(dir.path / "flash.bin");
  ASSERT_EQ(flash.size(), 253952u);
  for (std::size_t i = 0; i < image.size(); ++i) {
    if (i >= 20 && i < 24) continue;
    ASSERT_EQ(flash[i], image[i]) << "flash byte " << i;
  }

  // The far end logged each frame: the channel select and its acknowledgement.
  const std::string frames = hil::read_file(dir.path / "frames.log");
  EXPECT_NE(frames.find("in   13 C1 6C\n"), std::string::npos);
  EXPECT_NE(frames.find("out  06\n"), std::string::npos);
}

}  // namespace
