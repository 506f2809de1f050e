// Remote flashing of the robot's controller from a file on the card, against
// the card, FAT, radio module, robot and bootloader models.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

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

// A raw image as a compiler leaves it: its vector checksum word not yet valid.
std::vector<std::uint8_t> raw_image(std::size_t size, std::uint32_t seed) {
  auto p = program(size, seed);
  if (p.size() >= 24) p[21] ^= 0x5A;
  return p;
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

// The flash a run of `file` must leave over `old`, compared byte for byte:
// every sector that holds part of the file erased, and no other, then the
// patched file, and nothing of the robot's RAM past the file's end.
::testing::AssertionResult holds_reference(const sim::RobotModel &robot, const std::vector<std::uint8_t> &old,
                                           const std::vector<std::uint8_t> &file) {
  std::vector<std::uint8_t> want = old;
  want.resize(sim::RobotModel::kFlashSize, 0xFF);
  std::uint32_t start = 0;
  for (std::uint32_t size : SectorTable_212x) {
    if (start < file.size()) std::fill_n(want.begin() + start, size, 0xFF);
    start += size;
  }
  auto p = patched(file);
  std::copy(p.begin(), p.end(), want.begin());
  const auto &got = robot.flash();
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (got[i] != want[i])
      return ::testing::AssertionFailure() << "flash byte 0x" << std::hex << i << " is 0x" << int(got[i])
                                           << ", want 0x" << int(want[i]);
  }
  if (!robot.flash_faults().empty()) return ::testing::AssertionFailure() << robot.flash_faults().front();
  return ::testing::AssertionSuccess();
}

class Flash : public WorldFixture {
 protected:
  // Boots a thread that brings the link up, mounts the card and flashes `path`.
  void flash(const sim::CardNode &root, const char *path, std::function<void()> before = {},
             sim::WorldOptions opt = {}) {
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
            ended = hostport::now();
          }
          chThdSleep(5);
        },
        opt);
    world->card.load_bytes(std::move(*img), "test card");
    world->card.insert();
    if (!old.empty()) world->robot.load_flash(old);
    trace.clear();
    world->robot.on_trace = [this](const std::string &line) { trace.push_back(nlohmann::json::parse(line)); };
  }
  // The copies of the run as (destination, count), and the RAM write counts, in order.
  std::vector<std::pair<uint32_t, uint32_t>> copies() const {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto &c : trace)
      if (c["name"] == "copy") out.emplace_back(c["params"]["dest"], c["params"]["count"]);
    return out;
  }
  std::vector<uint32_t> ram_writes() const {
    std::vector<uint32_t> out;
    for (const auto &c : trace)
      if (c["name"] == "ram_write") out.push_back(c["params"]["count"]);
    return out;
  }
  bool finish(Time limit = 900'000 * kMs) { return run_body(limit); }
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
  Time ended = 0;
  std::vector<std::uint8_t> old;  // the robot's program before the run
  std::vector<nlohmann::json> trace;  // the robot's bootloader commands
};

sim::CardNode card_with(std::string name, std::vector<std::uint8_t> data) {
  sim::CardNode root;
  root.folder = true;
  sim::CardNode fw{"FW", true, {}, {}};
  fw.children.push_back({std::move(name), false, std::move(data), {}});
  root.children.push_back(std::move(fw));
  return root;
}

// Sector 0 is erased first and written last, after every other block.
TEST_F(Flash, WholeRunFromBootloaderToBoot) {
  auto file = program(20000);
  flash(card_with("MAIN.BIN", file), "0:/FW/MAIN.BIN");
  ASSERT_TRUE(finish());
  ASSERT_EQ(result, 1) << error_msg;
  EXPECT_EQ(from_start(),
            "Entering bootloader: result = 1.\r\n"
            "Part ID:  201FF13\r\n"
            "Programming flash sector 0...\r\n"
            "Programming flash sector 1...\r\n#\r\n"
            "Programming flash sector 2...\r\n#\r\n"
            "Writing the vector block last...\r\n#\r\n"
            "Exiting bootloader: result = 1\r\n"
            "Remote flashing successful !\r\n");
  EXPECT_TRUE(world->robot.flash_matches(file));
  EXPECT_TRUE(world->robot.flash_faults().empty());
  EXPECT_TRUE(world->robot.valid_program());
  EXPECT_FALSE(world->robot.in_bootloader());
  EXPECT_EQ(lcd(0), "Flashing... 100%");
  EXPECT_EQ(lcd(1), "Successful !");
}

// The copies of a run, as the robot took them: every block in one copy of
// its size, padded with 0xFF, but block 0, which goes last, in the fewest
// copies of the rest of it to 512-byte boundaries, then its first 512 bytes
// (the vectors and the checksum word) alone, as the run's very last copy.
TEST_F(Flash, VectorLineIsTheLastCopyAlone) {
  using Copies = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    std::size_t size;
    Copies copies;
    std::vector<uint32_t> ram_writes;
  };
  const Case cases[] = {
      {32, {{0, 512}}, {512}},
      {600, {{512, 512}, {0, 512}}, {512, 512}},
      {8192 + 600,  // a 600-byte last block is copied as 1024 bytes
       {{8192, 1024}, {512, 4096}, {4608, 1024}, {5632, 1024}, {6656, 1024}, {7680, 512}, {0, 512}},
       {1024, 4096, 1024, 1024, 1024, 512, 512}},
      {5000, {{512, 4096}, {4608, 512}, {0, 512}}, {4096, 512, 512}},
      {8192 + 4096,  // a last block of exactly 4096 bytes is copied as 4096
       {{8192, 4096}, {512, 4096}, {4608, 1024}, {5632, 1024}, {6656, 1024}, {7680, 512}, {0, 512}},
       {4096, 4096, 1024, 1024, 1024, 512, 512}},
  };
  old = program(sim::RobotModel::kFlashSize, 99);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    auto f = raw_image(c.size, 21);
    flash(card_with("MAIN.BIN", f), "0:/FW/MAIN.BIN");
    ASSERT_TRUE(finish());
    ASSERT_EQ(result, 1) << error_msg;
    EXPECT_EQ(copies(), c.copies);
    EXPECT_EQ(ram_writes(), c.ram_writes);
    EXPECT_TRUE(holds_reference(world->robot, old, f));
    world->power_off();
  }
}

// A 20 ms power cut at every millisecond of each copy into block 0, the last
// ones of the run, and in the middle of each of their lines; every 7 ms
// between them and every 23 ms before: the robot never holds a valid program
// other than the file, or the old one untouched (a cut before the first
// erase ended).
TEST_F(Flash, PowerCutAtAnyMomentOfTheEndLeavesNoBrokenProgram) {
  const auto f = raw_image(8192 + 1000, 22);
  old = program(sim::RobotModel::kFlashSize, 99);
  flash(card_with("MAIN.BIN", f), "0:/FW/MAIN.BIN");
  ASSERT_TRUE(finish());
  ASSERT_EQ(result, 1) << error_msg;
  std::vector<Time> cuts;
  Time from = 0, to = 0;  // the first copy into block 0, the end of the last
  for (const auto &c : trace)
    if (c["name"] == "copy" && c["params"]["dest"] < 8192) {
      const Time t = static_cast<Time>(c["t"].get<double>() * kMs);
      const Time end = static_cast<Time>(c["end"].get<double>() * kMs);
      if (!from) from = t;
      for (Time at = t - 2 * kMs; at <= end + 3 * kMs; at += kMs) cuts.push_back(at);
      for (Time at = t - kMs / 2; at < end + kMs; at += kMs) cuts.push_back(at);
      to = end;
    }
  ASSERT_GT(to, from);
  for (Time t = started; t < from; t += 23 * kMs) cuts.push_back(t);
  for (Time t = from; t < to; t += 7 * kMs) cuts.push_back(t);
  world->power_off();
  int mid_line = 0, succeeded = 0;
  for (Time cut : cuts) {
    SCOPED_TRACE(testing::Message() << "cut at " << static_cast<double>(cut) / kMs << " ms");
    flash(card_with("MAIN.BIN", f), "0:/FW/MAIN.BIN");
    sim::RobotModel &robot = world->robot;
    hostport::post(cut, [&robot] { robot.set_on(false); });
    hostport::post(cut + 20 * kMs, [&robot] { robot.set_on(true); });
    ASSERT_TRUE(finish());
    mid_line += !robot.power_cuts().empty() && robot.power_cuts()[0].find("programming line") != std::string::npos;
    succeeded += result == 1;
    if (result == 1) {
      EXPECT_FALSE(robot.in_bootloader());
    }
    if (result == 1) {
      EXPECT_TRUE(holds_reference(robot, old, f));
    } else if (robot.valid_program() && robot.flash() != old) {
      EXPECT_TRUE(holds_reference(robot, old, f));
    }
    EXPECT_TRUE(robot.flash_faults().empty()) << robot.flash_faults().front();
    world->power_off();
  }
  EXPECT_GE(mid_line, 16) << "cuts in the middle of a line";
  EXPECT_LT(succeeded, static_cast<int>(cuts.size()));
}

// Raw images over a flash holding another program, at the edges of copy
// sizes, blocks and sectors, up to the whole flash.
TEST_F(Flash, WholeFlashMatchesTheReference) {
  old = program(sim::RobotModel::kFlashSize, 99);
  for (std::size_t size : {32, 512, 513, 1024, 1025, 4096, 4097, 8192, 8193, 8192 + 8193, 65536, 73728, 253952}) {
    SCOPED_TRACE(size);
    auto f = raw_image(size, static_cast<std::uint32_t>(size));
    flash(card_with("MAIN.BIN", f), "0:/FW/MAIN.BIN");
    ASSERT_TRUE(finish());
    EXPECT_EQ(result, 1) << error_msg;
    EXPECT_TRUE(holds_reference(world->robot, old, f));
    EXPECT_TRUE(world->robot.valid_program());
    EXPECT_FALSE(world->robot.in_bootloader());
    const nlohmann::json *last = nullptr;  // the last erase or copy
    for (const auto &c : trace)
      if (c["name"] == "erase" || c["name"] == "copy") last = &c;
    ASSERT_TRUE(last);
    EXPECT_EQ((*last)["name"], "copy") << "the vector line is the last flash operation";
    EXPECT_EQ((*last)["params"]["dest"], 0);
    EXPECT_EQ((*last)["params"]["count"], 512);
    world->power_off();
  }
}

// The console tells the run as it goes: each sector announced once, as its
// erase begins, and each block's mark as its writing begins. The robot's
// erases and copies are written into the console text where they happened,
// as "(erase N)" and "(copy DEST)".
TEST_F(Flash, ConsoleTellsTheRunInOrder) {
  struct Case {
    std::size_t size;
    const char *run;  // from the first sector on, up to the exit
  };
  const Case cases[] = {
      {8192,  // ends on a sector boundary: no other sector is touched
       "Programming flash sector 0...\r\n(erase 0)#(copy 512)(copy 4608)(copy 5632)(copy 6656)(copy 7680)(copy 0)\r\n"},
      {8193,
       "Programming flash sector 0...\r\n(erase 0)Programming flash sector 1...\r\n(erase 1)#(copy 8192)\r\n"
       "Writing the vector block last...\r\n#(copy 512)(copy 4608)(copy 5632)(copy 6656)(copy 7680)(copy 0)\r\n"},
      {65536 + 2 * 8192,
       "Programming flash sector 0...\r\n(erase 0)"
       "Programming flash sector 1...\r\n(erase 1)#(copy 8192)\r\nProgramming flash sector 2...\r\n(erase 2)#(copy 16384)\r\n"
       "Programming flash sector 3...\r\n(erase 3)#(copy 24576)\r\nProgramming flash sector 4...\r\n(erase 4)#(copy 32768)\r\n"
       "Programming flash sector 5...\r\n(erase 5)#(copy 40960)\r\nProgramming flash sector 6...\r\n(erase 6)#(copy 49152)\r\n"
       "Programming flash sector 7...\r\n(erase 7)#(copy 57344)\r\n"
       "Programming flash sector 8...\r\n(erase 8)#(copy 65536)#(copy 73728)\r\n"
       "Writing the vector block last...\r\n#(copy 512)(copy 4608)(copy 5632)(copy 6656)(copy 7680)(copy 0)\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    flash(card_with("MAIN.BIN", program(c.size, 3)), "0:/FW/MAIN.BIN");
    std::vector<std::pair<std::size_t, std::string>> marks;  // console length when the robot took each
    world->robot.on_trace = [this, &marks](const std::string &line) {
      const auto j = nlohmann::json::parse(line);
      if (j["name"] == "erase")
        marks.emplace_back(console().size(), "(erase " + std::to_string(j["params"]["sector"].get<int>()) + ")");
      if (j["name"] == "copy")
        marks.emplace_back(console().size(), "(copy " + std::to_string(j["params"]["dest"].get<int>()) + ")");
    };
    ASSERT_TRUE(finish());
    EXPECT_EQ(result, 1) << error_msg;
    const std::string out = console();
    std::string merged;
    std::size_t at = 0;
    for (const auto &[pos, mark] : marks) {
      merged += out.substr(at, pos - at) + mark;
      at = pos;
    }
    merged += out.substr(at);
    const auto p = merged.find("Programming");
    const auto q = merged.find("Exiting");
    ASSERT_NE(p, std::string::npos);
    EXPECT_EQ(merged.substr(p, q - p), c.run);
    world->power_off();
  }
  flash(card_with("MAIN.BIN", program(253952, 3)), "0:/FW/MAIN.BIN");
  ASSERT_TRUE(finish());
  EXPECT_EQ(result, 1) << error_msg;
  EXPECT_NE(console().find("Programming flash sector 16...\r\n#\r\nWriting the vector block last...\r\n#\r\nExiting"),
            std::string::npos);
  EXPECT_EQ(console().find("sector 17"), std::string::npos);
}

// A 20 ms power cut at every millisecond of the last second before the exit
// command, for files that end on a sector boundary: the run reports success
// exactly when the robot then boots the new file. The cut times are dealt
// out to four shards, so the sweep shares the cores.
constexpr int kCutShards = 4;
class FlashCutSweep : public Flash, public ::testing::WithParamInterface<std::tuple<std::size_t, int>> {};

TEST_P(FlashCutSweep, CutInTheLastSecondFailsExactlyWhenTheNewFileDoesNotBoot) {
  const auto [size, shard] = GetParam();
  old = program(sim::RobotModel::kFlashSize, 99);
  const auto f = raw_image(size, 24);
  flash(card_with("MAIN.BIN", f), "0:/FW/MAIN.BIN");
  ASSERT_TRUE(finish());
  ASSERT_EQ(result, 1) << error_msg;
  ASSERT_FALSE(trace.empty());
  ASSERT_EQ(trace.back()["name"], "exit");
  const Time exit_at = static_cast<Time>(trace.back()["t"].get<double>() * kMs);
  world->power_off();
  int failed = 0;
  for (Time cut = exit_at - 1000 * kMs + shard * kMs; cut <= exit_at + 20 * kMs; cut += kCutShards * kMs) {
    SCOPED_TRACE(testing::Message() << "cut at " << static_cast<double>(cut) / kMs << " ms");
    flash(card_with("MAIN.BIN", f), "0:/FW/MAIN.BIN");
    sim::RobotModel &robot = world->robot;
    hostport::post(cut, [&robot] { robot.set_on(false); });
    hostport::post(cut + 20 * kMs, [&robot] { robot.set_on(true); });
    ASSERT_TRUE(finish());
    const bool boots = robot.valid_program() && holds_reference(robot, old, f);
    EXPECT_EQ(result == 1, boots) << error_msg;
    EXPECT_TRUE(robot.flash_faults().empty()) << robot.flash_faults().front();
    failed += result != 1;
    world->power_off();
  }
  EXPECT_GT(failed, 0) << "some cuts must hit the run";
}

INSTANTIATE_TEST_SUITE_P(SectorBoundaryFiles, FlashCutSweep,
                         ::testing::Combine(::testing::Values(std::size_t{8192}, std::size_t{65536}),
                                            ::testing::Range(0, kCutShards)),
                         [](const auto &info) {
                           return std::to_string(std::get<0>(info.param)) + "_bytes_shard_" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Files that cannot be a program, or cannot fit, are refused before the
// bootloader is entered: the robot keeps its program.
TEST_F(Flash, UnfitFilesAreRefusedBeforeAnythingIsErased) {
  struct Case {
    std::size_t size;
    const char *console;
    const char *text;
  };
  const Case cases[] = {
      {0, "File too short to be a program.\r\n", "File too short to be a program"},
      {31, "File too short to be a program.\r\n", "File too short to be a program"},
      {253953, "Program is too long to fit into the available memory of the ARM.\r\n",
       "Program is too long to fit into the available ARM memory"},
  };
  old = program(sim::RobotModel::kFlashSize, 99);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    flash(card_with("MAIN.BIN", program(c.size, 5)), "0:/FW/MAIN.BIN");
    ASSERT_TRUE(finish());
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(error_msg, c.text);
    EXPECT_LE(std::strlen(error_msg), 56u);
    EXPECT_NE(console().find(c.console), std::string::npos) << console();
    EXPECT_EQ(console().find("Entering bootloader"), std::string::npos);
    EXPECT_FALSE(world->robot.in_bootloader());
    EXPECT_TRUE(world->robot.flash() == old);
    world->power_off();
  }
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
  EXPECT_LT(ended - started, 15'000 * kMs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlashFailure,
    ::testing::Values(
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
  EXPECT_LT(ended - started, 15'000 * kMs);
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

// Out of the bootloader, a robot that never answers register 0 is no
// running program: the run fails.
TEST_F(Flash, RegisterZeroUnansweredAfterLeavingFails) {
  flash(card_with("MAIN.BIN", program(2000)), "0:/FW/MAIN.BIN",
        [this] { world->robot.script_reads(0, std::vector<std::optional<std::uint8_t>>(64, std::nullopt)); });
  ASSERT_TRUE(finish());
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(error_msg, "Communication error !");
  EXPECT_NE(console().find("Exiting bootloader: result = 1\r\nCommunication error !\r\n"), std::string::npos)
      << console();
  EXPECT_TRUE(world->robot.valid_program()) << "the program is in, it only does not answer";
}

// Frames of one block's exchanges, picked by kind; the matcher sees every
// frame, so it knows which command came last.
using Matcher = std::function<bool(const sim::RegFrame &)>;

Matcher command(uint8_t cmd) {
  return [cmd](const sim::RegFrame &f) { return f.op == 4 && f.addr == 994 && !f.data.empty() && f.data[0] == cmd; };
}
Matcher param(uint16_t reg) {
  return [reg](const sim::RegFrame &f) { return f.op == 6 && f.addr == reg; };
}
Matcher data_chunk() {
  return [](const sim::RegFrame &f) { return f.op == 7 && f.addr == 994; };
}
// A status read that follows command `cmd`.
Matcher status_after(int cmd) {
  auto last = std::make_shared<int>(-1);
  return [cmd, last](const sim::RegFrame &f) {
    if (f.op == 4 && f.addr == 994 && !f.data.empty()) *last = f.data[0];
    if (f.op == 7) *last = -2;  // a poll during the data
    return f.op == 0 && f.addr == 994 && *last == cmd;
  };
}

struct DropCase {
  const char *name;
  std::function<Matcher()> match;
  unsigned nth;
  Time max_extra;  // over the loss-free run
};

// One exchange of sector 1's block lost, as request or as reply, in turn.
// Whether the lost frame reached the robot must not matter: every run ends
// with the file in flash, and a lost exchange costs its time-out (600 ms at
// most) and a small resend, well under the 1.4 s of sending a block again;
// an unconfirmed copy costs erasing and writing its sector again.
TEST_F(Flash, EachLostExchangeOfABlockIsRecovered) {
  const std::vector<DropCase> cases = {
      {"enter command", [] { return command(1); }, 1, 1000 * kMs},
      {"prepare command", [] { return command(2); }, 3, 1000 * kMs},
      {"erase command", [] { return command(3); }, 2, 1000 * kMs},
      {"RAM write command", [] { return command(4); }, 1, 1000 * kMs},
      {"copy command", [] { return command(5); }, 1, 4000 * kMs},
      {"exit command", [] { return command(0); }, 1, 1800 * kMs},
      {"sector number", [] { return param(992); }, 3, 1000 * kMs},
      {"RAM byte count", [] { return param(993); }, 1, 1000 * kMs},
      {"copy length", [] { return param(994); }, 1, 1000 * kMs},
      {"data after a poll", data_chunk, 21, 1000 * kMs},
      {"last data of a block", data_chunk, 283, 1000 * kMs},
      {"status after prepare", [] { return status_after(2); }, 3, 1000 * kMs},
      {"status after erase", [] { return status_after(3); }, 2, 1000 * kMs},
      {"status poll", [] { return status_after(-2); }, 1, 1000 * kMs},
      {"status after the last data", [] { return status_after(-2); }, 15, 1000 * kMs},
      {"status after copy", [] { return status_after(5); }, 1, 1000 * kMs},
  };
  const auto f = raw_image(20000, 11);
  old = program(sim::RobotModel::kFlashSize, 99);
  flash(card_with("MAIN.BIN", f), "0:/FW/MAIN.BIN");
  ASSERT_TRUE(finish());
  ASSERT_EQ(result, 1);
  const Time clean = ended - started;
  world->power_off();
  for (const auto &c : cases)
    for (auto how : {sim::RobotModel::Drop::Request, sim::RobotModel::Drop::Reply}) {
      SCOPED_TRACE(std::string(c.name) + (how == sim::RobotModel::Drop::Request ? ", request lost" : ", reply lost"));
      flash(card_with("MAIN.BIN", f), "0:/FW/MAIN.BIN");
      world->robot.drop(c.match(), c.nth, how);
      ASSERT_TRUE(finish());
      EXPECT_EQ(result, 1) << error_msg;
      EXPECT_TRUE(holds_reference(world->robot, old, f));
      EXPECT_FALSE(world->robot.in_bootloader());
      EXPECT_EQ(lcd(0), "Flashing... 100%") << "bytes sent again are not counted again";
      EXPECT_GT(ended - started, clean) << "the loss happened";
      EXPECT_LE(ended - started, clean + c.max_extra);
      world->power_off();
    }
}

// A copy whose outcome is unknown in the 64 KB sector has the sector's
// blocks written again; the percentage counts each byte once all the same.
TEST_F(Flash, UnconfirmedCopyInABigSectorCountsItsBytesOnce) {
  const auto f = raw_image(9 * 8192 + 1000, 23);
  old = program(sim::RobotModel::kFlashSize, 99);
  flash(card_with("MAIN.BIN", f), "0:/FW/MAIN.BIN");
  world->robot.drop(command(5), 9, sim::RobotModel::Drop::Reply);  // block 9, the second of sector 8
  ASSERT_TRUE(finish());
  ASSERT_EQ(result, 1) << error_msg;
  EXPECT_NE(console().find("erasing sector 8 again"), std::string::npos);
  EXPECT_TRUE(holds_reference(world->robot, old, f));
  int highest = -1;
  for (const auto &e : world->lcd_log())
    if (e.l0.rfind("Flashing... ", 0) == 0 && e.l0[12] != ' ') highest = std::max(highest, std::stoi(e.l0.substr(12)));
  EXPECT_EQ(highest, 100);
  EXPECT_EQ(lcd(0), "Flashing... 100%");
}

// The same exchange lost again and again: 8 tries in all, so 7 losses in a
// row are recovered and 8 fail the step with its own text.
TEST_F(Flash, EightTriesForOneExchange) {
  for (int lost : {7, 8}) {
    SCOPED_TRACE(lost);
    flash(card_with("MAIN.BIN", program(2000)), "0:/FW/MAIN.BIN");
    auto left = std::make_shared<int>(lost);
    auto after_erase = status_after(3);
    world->robot.drop([left, after_erase](const sim::RegFrame &fr) { return after_erase(fr) && (*left)-- > 0; }, 1,
                      sim::RobotModel::Drop::Request, true);
    ASSERT_TRUE(finish());
    EXPECT_LE(*left, 0) << "every loss happened";
    if (lost == 7) {
      EXPECT_EQ(result, 1) << error_msg;
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_STREQ(error_msg, "Unable to erase sector of flash memory");
      EXPECT_NE(console().find("Unable to erase sector 0 of flash memory.\r\n"), std::string::npos);
    }
    world->power_off();
  }
}

// The robot loses its power for 20 ms at points of a run. It either ends with
// the file in flash, or fails with the robot left in its bootloader.
TEST_F(Flash, PowerCycledRobotNeverPassesForSuccess) {
  struct Case {
    const char *name;
    std::function<Matcher()> at;  // cut when the nth frame of this kind arrives
    unsigned nth;
    bool succeeds;
  };
  const Case cases[] = {
      {"first block's data", data_chunk, 10, false},
      {"between a RAM write and its copy", [] { return param(993); }, 6, false},
      {"status read after a copy", [] { return status_after(5); }, 3, false},
      {"between a copy and the next sector", [] { return param(992); }, 8, true},
      {"mid 64 KB sector", data_chunk, 283 * 10 + 40, false},
      {"last block's data (100%)", [] { return status_after(-2); }, 14 * 13 + 13, false},
      {"exit command", [] { return command(0); }, 1, true},
  };
  const auto f = raw_image(13 * 8192 + 1000, 12);
  old = program(sim::RobotModel::kFlashSize, 99);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    flash(card_with("MAIN.BIN", f), "0:/FW/MAIN.BIN");
    auto match = c.at();
    auto left = std::make_shared<unsigned>(c.nth);
    sim::RobotModel &robot = world->robot;
    robot.on_frame = [&robot, match, left](const sim::RegFrame &fr) {
      if (!match(fr) || *left == 0 || --*left != 0) return;
      robot.set_on(false);
      hostport::post(hostport::now() + 20 * kMs, [&robot] { robot.set_on(true); });
    };
    ASSERT_TRUE(finish());
    EXPECT_EQ(*left, 0u) << "the cut happened";
    EXPECT_EQ(result, c.succeeds ? 1 : 0) << error_msg;
    if (result == 1) {
      EXPECT_TRUE(holds_reference(robot, old, f));
      EXPECT_FALSE(robot.in_bootloader());
    } else {
      EXPECT_TRUE(robot.in_bootloader());
      EXPECT_FALSE(robot.valid_program());
      EXPECT_TRUE(robot.flash_faults().empty()) << robot.flash_faults().front();
      EXPECT_EQ(console().find("Remote flashing successful"), std::string::npos);
    }
    world->power_off();
  }
}

// Seeded byte loss on the air: at 1e-4 every run ends with the file in flash;
// at 1e-3 a run may fail, but never passes for a success.
TEST_F(Flash, SeededLossIsRecovered) {
  struct Case {
    double loss;
    std::uint32_t seed;
    bool must_succeed;
  };
  const Case cases[] = {{1e-4, 1, true}, {1e-4, 2, true}, {1e-4, 3, true}, {1e-4, 8468, true},
                        {1e-3, 1, false}, {1e-3, 2, false}, {1e-3, 3, false}, {1e-2, 4, false}};
  const auto f = raw_image(40000, 13);
  old = program(sim::RobotModel::kFlashSize, 99);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss << " seed " << c.seed);
    sim::WorldOptions opt;
    opt.radio.loss = c.loss;
    opt.radio.seed = c.seed;
    flash(card_with("MAIN.BIN", f), "0:/FW/MAIN.BIN", {}, opt);
    ASSERT_TRUE(finish());
    if (c.must_succeed) {
      EXPECT_EQ(result, 1) << error_msg;
    }
    if (result == 1) {
      EXPECT_TRUE(holds_reference(world->robot, old, f));
      EXPECT_FALSE(world->robot.in_bootloader());
    }
    EXPECT_LE(ended - started, 600'000 * kMs + 10'000 * kMs) << "the run's own bound";
    world->power_off();
  }
}

// Corrupted bytes cannot be told from good ones: the run must still end, in
// its bounds, without the simulator giving up.
TEST_F(Flash, HeavyCorruptionEndsTheRun) {
  const auto f = raw_image(30000, 14);
  for (auto [corrupt, seed] : {std::pair{0.2, 6u}, {0.05, 33u}, {0.02, 7u}, {0.005, 8u}, {0.002, 9u}, {0.001, 10u}}) {
    SCOPED_TRACE(testing::Message() << "corrupt " << corrupt << " seed " << seed);
    sim::WorldOptions opt;
    opt.radio.corrupt = corrupt;
    opt.radio.seed = seed;
    flash(card_with("MAIN.BIN", f), "0:/FW/MAIN.BIN", {}, opt);
    ASSERT_TRUE(finish());
    EXPECT_LE(ended - started, 600'000 * kMs + 10'000 * kMs);
    world->power_off();
  }
}

// A link that loses every other data frame never runs one exchange out of
// tries, but the run's overall bound ends it.
TEST_F(Flash, RunEndsWithinItsOverallBound) {
  flash(card_with("MAIN.BIN", raw_image(240 * 1024, 15)), "0:/FW/MAIN.BIN");
  world->robot.drop(data_chunk(), 2, sim::RobotModel::Drop::Request, true);
  ASSERT_TRUE(finish());
  EXPECT_EQ(result, 0);
  EXPECT_STREQ(error_msg, "Unable to write data to remote RAM");
  EXPECT_GE(ended - started, 600'000 * kMs);
  EXPECT_LE(ended - started, 605'000 * kMs);
  EXPECT_TRUE(world->robot.in_bootloader());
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
