// Remote flashing of the robot's controller from a file on the card, against
// the card, FAT, radio module, robot and bootloader models.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "ch.h"
#include "chprintf.h"
#include "demo_card.h"
#include "hal.h"
#include "joystick.h"
#include "kelvora.h"
#include "lcd.h"
#include "mmc.h"
#include "remote_flash.h"
#include "rf_comm.h"
#include "support/world_fixture.h"

namespace {

std::vector<std::uint8_t> program(std::size_t size, std::uint32_t seed = 7) {
  return sim::demo_arm_program(size, seed);
}

// What the robot's flash must hold after flashing `file`: the file with its
// vector checksum patched.
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> file) {
  if (file.empty()) return file;
  std::vector<std::uint8_t> first(32, 0);
  std::memcpy(first.data(), file.data(), std::min<std::size_t>(32, file.size()));
  patch_data(first.data());
  std::memcpy(file.data(), first.data(), std::min<std::size_t>(32, file.size()));
  return file;
}

class Flash : public WorldFixture {
 protected:
  // Boots a thread that brings the link up, mounts the card and flashes `path`.
  void flash(const sim::CardNode &root, const char *path, std::function<void()> before = {}) {
    sim::WorldOptions opt;
    opt.card_source = sim::CardSource::None;
    std::string err;
    auto img = sim::fat16_image(root, err);
    ASSERT_TRUE(img) << err;
    power_on_with(
        [this, path, before] {
          sdStart(&SD1, nullptr);
          lcd_init();
          rf_comm_init();
          kelvora_connect(108);
          if (before) before();
          mounted = mmc_init(error_msg);
          for (int i = 0; i < runs; ++i) {
            std::strcpy(file, path);
            started = hostport::now();
            result = mounted ? program_arm(file, error_msg) : 0;
          }
          chThdSleep(5);
        },
        opt);
    world->card.load_bytes(std::move(*img), "test card");
    world->card.insert();
  }
  bool finish(Time limit = 600'000 * kMs) { return run_body(limit); }
  std::string console() const { return world->console.text(); }
  std::string from_start() const {
    auto p = console().find("Entering bootloader");
    return p == std::string::npos ? std::string() : console().substr(p);
  }

  char error_msg[64] = {};
  char file[128] = {};
  uint8_t result = 0xEE;
  uint8_t mounted = 0;
  int runs = 1;
  Time started = 0;  // start of the last run
};

sim::CardNode card_with(std::string name, std::vector<std::uint8_t> data) {
  sim::CardNode root;
  root.folder = true;
  sim::CardNode fw{"FW", true, {}, {}};
  fw.children.push_back({std::move(name), false, std::move(data), {}});
  root.children.push_back(std::move(fw));
  return root;
}

TEST_F(Flash, WholeRunFromBootloaderToBoot) {
  auto file = program(20000);
  flash(card_with("MAIN.BIN", file), "0:/FW/MAIN.BIN");
  ASSERT_TRUE(finish());
  ASSERT_EQ(result, 1) << error_msg;
  EXPECT_EQ(from_start(),
            "Entering bootloader: result = 1.\r\n"
            "Part ID:  201FF13\r\n"
            "Programming flash sector 0...\r\n#\r\n"
            "Programming flash sector 1...\r\n#\r\n"
            "Programming flash sector 2...\r\n#\r\n"
            "Exiting bootloader: result = 1\r\n"
            "Remote flashing successful !\r\n");
  EXPECT_TRUE(world->robot.flash_matches(file));
  EXPECT_TRUE(world->robot.valid_program());
  EXPECT_FALSE(world->robot.in_bootloader());
  EXPECT_EQ(lcd(0), "Flashing... 100%");
  EXPECT_EQ(lcd(1), "Successful !");
}

// Sizes at the edges of blocks, sectors and copy sizes.
TEST_F(Flash, BlockAndSectorEdges) {
  struct Case {
    std::size_t size;
    const char *sectors;  // console lines from the first sector on
  };
  // An empty file leaves sector 0 erased: no valid program, so the robot
  // stays in its bootloader and the run ends without an answer.
  const Case cases[] = {
      {0, "Programming flash sector 0...\r\n\r\n"},
      {8193, "Programming flash sector 0...\r\n#\r\nProgramming flash sector 1...\r\n#\r\n"},
      {65536,
       "Programming flash sector 0...\r\n#\r\nProgramming flash sector 1...\r\n#\r\n"
       "Programming flash sector 2...\r\n#\r\nProgramming flash sector 3...\r\n#\r\n"
       "Programming flash sector 4...\r\n#\r\nProgramming flash sector 5...\r\n#\r\n"
       "Programming flash sector 6...\r\n#\r\nProgramming flash sector 7...\r\n#\r\n"
       "Programming flash sector 8...\r\n\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    auto file = program(c.size, static_cast<std::uint32_t>(c.size));
    flash(card_with("MAIN.BIN", file), "0:/FW/MAIN.BIN");
    ASSERT_TRUE(finish());
    EXPECT_EQ(result, c.size ? 1 : 0) << error_msg;
    std::string out = from_start();
    auto p = out.find("Programming");
    auto q = out.find("Exiting");
    ASSERT_NE(p, std::string::npos);
    EXPECT_EQ(out.substr(p, q - p), c.sectors);
    EXPECT_TRUE(world->robot.flash_matches(patched(file)));
    if (c.size == 0) {
      const auto &f = world->robot.flash();
      EXPECT_TRUE(std::all_of(f.begin(), f.begin() + 8192, [](auto b) { return b == 0xFF; }));
      EXPECT_STREQ(error_msg, "Communication error !");
      EXPECT_TRUE(world->robot.in_bootloader());
    }
    if (c.size == 8193) {
      EXPECT_EQ(world->robot.flash()[8192], file[8192]);
    }
    world->power_off();
  }
}

// A final block of 300 bytes is copied with length 512: the 212 bytes after
// it come from what the robot's RAM still holds from the block before.
TEST_F(Flash, ShortFinalBlockCopiesStaleRam) {
  auto file = program(8192 + 300);
  flash(card_with("MAIN.BIN", file), "0:/FW/MAIN.BIN");
  ASSERT_TRUE(finish());
  ASSERT_EQ(result, 1) << error_msg;
  auto first = patched(file);
  const auto &f = world->robot.flash();
  EXPECT_TRUE(std::equal(file.begin() + 8192, file.end(), f.begin() + 8192));
  EXPECT_TRUE(std::equal(first.begin() + 300, first.begin() + 512, f.begin() + 8192 + 300));
  EXPECT_TRUE(std::all_of(f.begin() + 8192 + 512, f.begin() + 16384, [](auto b) { return b == 0xFF; }));
}

TEST_F(Flash, PercentageRestartsOnASecondRun) {
  runs = 2;
  flash(card_with("MAIN.BIN", program(30000)), "0:/FW/MAIN.BIN");
  ASSERT_TRUE(finish());
  ASSERT_EQ(result, 1) << error_msg;
  std::vector<std::string> seen;
  for (const auto &s : world->lcd_log())
    if (s.t >= started && s.l0.rfind("Flashing...", 0) == 0) seen.push_back(s.l0);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "Flashing...     ");
  EXPECT_EQ(seen[1], "Flashing... 0   ");
  EXPECT_EQ(seen.back(), "Flashing... 100%");
}

struct FailureCase {
  const char *name;
  std::size_t size;
  std::function<void(sim::RobotModel &)> arrange;
  const char *console;  // the lines the failure prints
  const char *text;
};

class FlashFailure : public Flash, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FlashFailure, ReportsItsLinesAndText) {
  const FailureCase &c = GetParam();
  flash(card_with("MAIN.BIN", program(c.size)), "0:/FW/MAIN.BIN");
  if (c.arrange) c.arrange(world->robot);
  ASSERT_TRUE(finish());
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(error_msg, c.text);
  EXPECT_NE(console().find(c.console), std::string::npos) << console();
  EXPECT_EQ(console().find("Remote flashing successful"), std::string::npos);
  EXPECT_LE(std::strlen(error_msg), 56u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlashFailure,
    ::testing::Values(
        FailureCase{"TooLong", 253952, nullptr,
                    "Programming flash sector 16...\r\n#\r\nProgramming flash sector 17...\r\n"
                    "Program is too long to fit into the available memory of the ARM.\r\n",
                    "Program is too long to fit into the available ARM memory"},
        FailureCase{"PrepareForErase", 1000, [](sim::RobotModel &r) { r.refuse(sim::BootCommand::Prepare, 1); },
                    "Unable to prepare sector 0 of flash memory for erasing.\r\n",
                    "Unable to prepare sector of flash memory for erasing"},
        FailureCase{"Erase", 1000, [](sim::RobotModel &r) { r.refuse(sim::BootCommand::Erase, 1); },
                    "Unable to erase sector 0 of flash memory.\r\n", "Unable to erase sector of flash memory"},
        FailureCase{"StartRamWrite", 1000, [](sim::RobotModel &r) { r.refuse(sim::BootCommand::RamWrite, 1); },
                    "Error while starting write to remote RAM.\r\nUnable to write data to remote RAM.\r\n",
                    "Unable to write data to remote RAM"},
        FailureCase{"RamData", 8192, [](sim::RobotModel &r) { r.refuse_ram_data(20, 1); },
                    "Error while writing data to remote RAM.\r\nUnable to write data to remote RAM.\r\n",
                    "Unable to write data to remote RAM"},
        FailureCase{"PrepareForWrite", 1000, [](sim::RobotModel &r) { r.refuse(sim::BootCommand::Prepare, 2); },
                    "Unable to prepare sector 0 of flash memory for writing.\r\n",
                    "Unable to prepare sector of flash memory for writing"},
        FailureCase{"Copy", 1000, [](sim::RobotModel &r) { r.refuse(sim::BootCommand::Copy, 1); },
                    "Unable to write data to remote flash.\r\n", "Unable to write data to remote flash"},
        FailureCase{"BootloaderEntry", 1000, [](sim::RobotModel &r) { r.set_on(false); },
                    "Entering bootloader: result = 0.\r\nReturn code: 0\r\n", "Failure in entering bootloader"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Flash, MissingFile) {
  flash(card_with("MAIN.BIN", program(100)), "0:/FW/OTHER.BIN");
  ASSERT_TRUE(finish());
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(error_msg, "File not found !");
  EXPECT_NE(console().find("File not found !\r\n"), std::string::npos);
  EXPECT_FALSE(world->robot.in_bootloader());
}

TEST_F(Flash, RobotSilentAfterLeavingTheBootloader) {
  flash(card_with("MAIN.BIN", program(100)), "0:/FW/MAIN.BIN");
  // The robot goes quiet once the last block is in.
  ASSERT_TRUE(world->run_until([&] { return console().find("#\r\n") != std::string::npos; }, 60'000 * kMs));
  world->robot.set_on(false);
  ASSERT_TRUE(finish());
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(error_msg, "Communication error !");
  EXPECT_NE(console().find("Exiting bootloader: result = 0\r\nCommunication error !\r\n"), std::string::npos);
}

// A card that fails in the middle of the file fails the run; it never leaves
// the bootloader claiming a truncated program.
TEST_F(Flash, CardReadFailureIsAFailure) {
  auto file = program(3 * 8192);
  flash(card_with("MAIN.BIN", file), "0:/FW/MAIN.BIN");
  ASSERT_TRUE(world->run_until([&] { return console().find("#\r\n") != std::string::npos; }, 60'000 * kMs));
  world->card.remove();
  ASSERT_TRUE(finish());
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(error_msg, "Unable to read the firmware file from the SD card");
  EXPECT_EQ(console().find("Exiting bootloader"), std::string::npos);
  EXPECT_TRUE(world->robot.in_bootloader());
}

// A drive loop still running is ended before the bootloader takes the link.
TEST_F(Flash, EndsTheDriveLoopFirst) {
  flash(card_with("MAIN.BIN", program(2000)), "0:/FW/MAIN.BIN", [this] {
    ASSERT_EQ(kelvora_init(error_msg), 1);
    chThdSleep(200);
  });
  ASSERT_TRUE(finish());
  ASSERT_EQ(result, 1) << error_msg;
  Time shown = 0;  // "Flashing..." is drawn once the drive loop has ended
  for (const auto &e : world->lcd_log())
    if (!shown && e.l0.rfind("Flashing...", 0) == 0) shown = e.t;
  const auto &w = world->robot.writes(1);
  ASSERT_FALSE(w.empty());
  ASSERT_NE(shown, 0u);
  EXPECT_LT(w.back().t, shown);
  EXPECT_TRUE(world->radio.faults().empty());
}

}  // namespace

// The stand-alone sequence: connect on channel 108, read the version, mount
// the card and flash main.bin from its root.
class StandAlone : public WorldFixture {
 protected:
  void run_remote_flash(std::function<void(sim::World &)> arrange) {
    sim::WorldOptions opt;
    opt.card_source = sim::CardSource::None;
    power_on_with(
        [] {
          sdStart(&SD1, nullptr);
          lcd_init();
          rf_comm_init();
          remote_flash();
          chThdSleep(5);
        },
        opt);
    sim::CardNode root{"", true, {}, {{"MAIN.BIN", false, image, {}}}};
    std::string err;
    world->card.load_bytes(*sim::fat16_image(root, err), "card");
    world->card.insert();
    if (arrange) arrange(*world);
    ASSERT_TRUE(run_body(600'000 * kMs));
  }
  std::vector<std::uint8_t> image = program(12000, 5);
};

TEST_F(StandAlone, FlashesMainBinFromTheRoot) {
  // The first answer names another channel: reported, then tried again.
  run_remote_flash([](sim::World &w) { w.radio.script_channel_answers({42}); });
  const std::string &out = world->console.text();
  EXPECT_NE(out.find("Robot connected on channel 42\r\nRobot connected on channel 108\r\n"), std::string::npos);
  EXPECT_EQ(out.find("Version"), std::string::npos);  // the bootloader's own version byte
  EXPECT_NE(out.find("Remote flashing successful !\r\n"), std::string::npos);
  EXPECT_TRUE(world->robot.flash_matches(image));
}

TEST_F(StandAlone, GivesUpWhenNoRobotAnswers) {
  run_remote_flash([](sim::World &w) { w.robot.set_on(false); });
  const std::string &out = world->console.text();
  std::size_t n = 0;
  for (auto p = out.find("Robot not found.\r\n"); p != std::string::npos; p = out.find("Robot not found.\r\n", p + 1)) ++n;
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(out.find("Entering bootloader"), std::string::npos);
  EXPECT_LT(world->now(), 15'000 * kMs);
}
