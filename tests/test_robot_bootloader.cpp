// The robot's bootloader as the flashing sees it through register exchanges:
// commands, statuses, the programming rules, and the boot check on leaving.
#include <algorithm>

#include "radio_reg_op.h"
#include "test_radio_fixture.h"

namespace {

constexpr uint32_t kStaging = 0x40000200;

using Bytes = std::vector<std::uint8_t>;

// Status after a command; 0xEE when the status read itself failed.
uint8_t command(uint8_t c) {
  set_reg_b(994, c);
  uint8_t s = 0;
  return get_reg_b(994, &s) ? s : 0xEE;
}
uint8_t prepare(uint32_t sector) {
  set_reg_dw(992, sector);
  return command(2);
}
uint8_t erase(uint32_t sector) {
  set_reg_dw(992, sector);
  return command(3);
}
uint8_t copy(uint32_t dest, uint32_t count) {
  set_reg_dw(992, kStaging);
  set_reg_dw(993, dest);
  set_reg_dw(994, count);
  return command(5);
}
// RAM write of `data`; the statuses seen at the start, at each poll every 20
// chunks, and at the end.
Bytes ram_write(const Bytes &data) {
  Bytes statuses;
  set_reg_dw(992, kStaging);
  set_reg_dw(993, static_cast<uint32_t>(data.size()));
  statuses.push_back(command(4));
  std::size_t pos = 0;
  int ctr = 0;
  while (pos < data.size()) {
    uint8_t n = static_cast<uint8_t>(std::min<std::size_t>(29, data.size() - pos));
    if (!set_reg_mb(994, const_cast<uint8_t *>(data.data() + pos), n)) statuses.push_back(0xEF);
    pos += n;
    if (++ctr == 20 && pos < data.size()) {
      uint8_t s = 0;
      statuses.push_back(get_reg_b(994, &s) ? s : 0xEE);
      ctr = 0;
    }
  }
  uint8_t s = 0;
  statuses.push_back(get_reg_b(994, &s) ? s : 0xEE);
  return statuses;
}

// A vector table whose eight words sum to zero, then a counting pattern.
Bytes program(std::size_t n) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  uint32_t sum = 0;
  for (int i = 0; i < 8; ++i)
    if (i != 5) sum += p[4 * i] | p[4 * i + 1] << 8 | p[4 * i + 2] << 16 | uint32_t(p[4 * i + 3]) << 24;
  uint32_t c = 0u - sum;
  for (int j = 0; j < 4; ++j) p[20 + j] = static_cast<uint8_t>(c >> (8 * j));
  return p;
}

class Bootloader : public FirmwareTest {
 protected:
  // Runs `steps` in the firmware once the link to the robot on 108 is open.
  void with_robot(std::function<void()> steps, sim::WorldOptions opt = {}) {
    boot(
        [steps] {
          open_radio_link();
          set_reg_b(961, 108);
          steps();
        },
        opt);
    ASSERT_TRUE(run(120'000 * kMs));
  }
};

TEST_F(Bootloader, ProgramsABlockAndBootsIt) {
  static Bytes statuses, ram;
  static uint32_t part_id;
  static uint8_t mode_read_in_bootloader, mode_read_after, s_enter, s_prep, s_erase, s_prep2, s_copy, s_leave;
  static Time erase_took;
  const Bytes image = program(600);
  with_robot([&] {
    s_enter = command(1);
    get_reg_dw(992, &part_id);
    uint8_t m;
    mode_read_in_bootloader = get_reg_b(0, &m);
    s_prep = prepare(0);
    Time t0 = hostport::now();
    s_erase = erase(0);
    erase_took = hostport::now() - t0;
    ram = ram_write(image);
    s_prep2 = prepare(0);
    s_copy = copy(0, 1024);
    s_leave = command(0);
    mode_read_after = get_reg_b(0, &m);
  });
  EXPECT_EQ(s_enter, 1);
  EXPECT_EQ(part_id, 0x0201FF13u);
  EXPECT_EQ(mode_read_in_bootloader, 0) << "the bootloader does not answer robot registers";
  EXPECT_EQ(s_prep, 1);
  EXPECT_EQ(s_erase, 1);
  EXPECT_GE(erase_took, 400 * kMs);
  EXPECT_LT(erase_took, 450 * kMs);
  // 600 bytes: 21 chunks, so one poll after chunk 20.
  EXPECT_EQ(ram, (Bytes{3, 3, 1}));
  EXPECT_EQ(s_prep2, 1);
  EXPECT_EQ(s_copy, 1);
  EXPECT_TRUE(robot().flash_matches(image));
  EXPECT_EQ(robot().flash()[600], robot().ram()[0x200 + 600]);  // the copy takes RAM beyond the data too
  EXPECT_EQ(s_leave, 1);
  EXPECT_FALSE(robot().in_bootloader());
  EXPECT_TRUE(robot().valid_program());
  EXPECT_EQ(mode_read_after, 1);
}

// Each rule of the in-application programming, broken once.
struct RuleCase {
  const char *what;
  std::function<uint8_t()> step;  // the status it must not get as 1
};

TEST_F(Bootloader, BrokenProgrammingRulesGetAnErrorStatus) {
  const std::vector<RuleCase> cases = {
      {"erase without prepare", [] { return erase(1); }},
      {"erase of another sector than prepared", [] { prepare(1); return erase(2); }},
      {"copy without prepare", [] { return copy(8192, 512); }},
      {"copy after the erase used the prepare", [] { prepare(1); erase(1); return copy(8192, 512); }},
      {"destination off a 512-byte boundary", [] { prepare(1); return copy(8192 + 256, 512); }},
      {"count not a copy size", [] { prepare(1); return copy(8192, 300); }},
      {"destination outside the prepared sector", [] { prepare(1); return copy(16384, 512); }},
      {"copy running past the sector end", [] { prepare(1); return copy(16384 - 512, 1024); }},
      {"sector 17", [] { return prepare(17); }},
      {"RAM write off a word boundary", [] {
         set_reg_dw(992, kStaging + 2);
         set_reg_dw(993, 8);
         return command(4);
       }},
      {"data without a RAM write", [] {
         uint8_t d[1] = {1};
         set_reg_mb(994, d, 1);
         uint8_t s = 0;
         get_reg_b(994, &s);
         return s;
       }},
  };
  static std::vector<uint8_t> got;
  got.clear();
  with_robot([&] {
    command(1);
    for (const auto &c : cases) got.push_back(c.step());
  });
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_NE(got[i], 1) << cases[i].what;
    EXPECT_NE(got[i], 0xEE) << cases[i].what << ": the status read must still succeed";
  }
}

TEST_F(Bootloader, ProgrammingOnlyClearsBits) {
  with_robot([] {
    command(1);
    prepare(1);
    erase(1);
    ram_write(Bytes(512, 0xF0));
    prepare(1);
    copy(8192, 512);
    ram_write(Bytes(512, 0x3C));
    prepare(1);
    copy(8192, 512);
  });
  EXPECT_EQ(robot().flash()[8192], 0x30);
  EXPECT_EQ(robot().flash()[8192 + 511], 0x30);
  // A real controller does not take that unharmed: the state says so.
  ASSERT_EQ(robot().flash_faults().size(), 1u);
  EXPECT_NE(robot().flash_faults()[0].find("copy to 0x02000 programs flash that was not erased"), std::string::npos);
  EXPECT_NE(robot().state_json(world->now()).find("\"flash_faults\":[\"" + robot().flash_faults()[0] + "\"]"),
            std::string::npos);
}

// Flash as it comes is programmed: writing it without an erase is a fault too.
TEST_F(Bootloader, CopyWithoutEraseIsAFault) {
  with_robot([] {
    command(1);
    ram_write(Bytes(512, 0xFF));
    prepare(2);
    copy(16384, 512);
  });
  EXPECT_EQ(robot().flash_faults().size(), 1u);
}

// Erasing and programming keep the bootloader busy: a frame that comes
// meanwhile is served, and answered, only when the work is done.
TEST_F(Bootloader, ErasingAndProgrammingHoldOtherFrames) {
  static Time param_write_took, copy_small, copy_block;
  static uint8_t param_ok;
  with_robot([] {
    command(1);
    prepare(1);
    set_reg_dw(992, 1);
    set_reg_b(994, 3);  // erase, without waiting for its status
    Time t0 = hostport::now();
    param_ok = set_reg_dw(993, 7);
    param_write_took = hostport::now() - t0;
    uint8_t s = 0;
    get_reg_b(994, &s);
    prepare(2);
    erase(2);
    ram_write(Bytes(8192, 0x11));
    prepare(1);
    t0 = hostport::now();
    copy(8192, 512);
    copy_small = hostport::now() - t0;
    prepare(2);
    t0 = hostport::now();
    copy(16384, 8192);
    copy_block = hostport::now() - t0;
  });
  EXPECT_TRUE(param_ok);
  EXPECT_GE(param_write_took, 395 * kMs);
  EXPECT_LT(param_write_took, 450 * kMs);
  // 1 ms per 512 bytes programmed: the status of an 8192-byte copy waits
  // 16 ms, less what its own request takes on the wire and in the air.
  EXPECT_GE(copy_block - copy_small, 13 * kMs);
  EXPECT_LE(copy_block - copy_small, 15 * kMs);
  EXPECT_TRUE(robot().flash_faults().empty());
}

// A power cycle takes the bootloader's state with it: the prepared sector,
// the RAM, the last status. Sector 0 erased, the robot comes back in its bootloader.
TEST_F(Bootloader, PowerCycleForgetsPrepareAndRam) {
  static uint8_t status_after_cycle, copy_unprepared, copy_prepared;
  with_robot([this] {
    command(1);
    prepare(0);
    erase(0);
    prepare(1);
    erase(1);
    ram_write(Bytes(512, 0x00));
    prepare(1);
    robot().set_on(false);
    robot().set_on(true);
    uint8_t s = 0xEE;
    get_reg_b(994, &s);
    status_after_cycle = s;
    copy_unprepared = copy(8192, 512);
    prepare(1);
    copy_prepared = copy(8192, 512);
  });
  EXPECT_TRUE(robot().in_bootloader());
  EXPECT_EQ(status_after_cycle, 0) << "no command since power-up";
  EXPECT_EQ(copy_unprepared, static_cast<uint8_t>(sim::BootStatus::NotPrepared));
  EXPECT_EQ(copy_prepared, 1);
  const auto &f = robot().flash();
  EXPECT_NE(std::count(f.begin() + 8192, f.begin() + 8192 + 512, 0x00), 512) << "the zeros were lost with the RAM";
}

// A running program knows one bootloader command, the one that enters the
// bootloader; it leaves the others and the status unanswered.
TEST_F(Bootloader, ProgramAnswersOnlyTheEnterCommand) {
  static std::vector<uint8_t> acked;
  static uint8_t status_read, enter, status_in_bootloader;
  acked.clear();
  with_robot([] {
    for (uint8_t c : {0, 2, 3, 4, 5}) acked.push_back(set_reg_b(994, c));
    uint8_t s = 0;
    status_read = get_reg_b(994, &s);
    enter = set_reg_b(994, 1);
    status_in_bootloader = get_reg_b(994, &s) ? s : 0xEE;
  });
  EXPECT_EQ(acked, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(status_read, 0);
  EXPECT_EQ(enter, 1);
  EXPECT_EQ(status_in_bootloader, 1);
  EXPECT_TRUE(robot().in_bootloader());
}

TEST_F(Bootloader, RefusalsHitTheChosenUseOfACommand) {
  static Bytes got, ram1, ram2;
  got.clear();
  with_robot([this] {
    robot().refuse(sim::BootCommand::Prepare, 2);
    robot().refuse(sim::BootCommand::Erase);
    robot().refuse(sim::BootCommand::Copy);
    robot().refuse(sim::BootCommand::RamWrite);
    robot().refuse_ram_data(20, 2);  // the RAM write after the refused one
    command(1);
    got.push_back(prepare(0));  // first prepare passes
    got.push_back(erase(0));    // refused
    got.push_back(prepare(0));  // second prepare refused
    got.push_back(prepare(0));
    got.push_back(erase(0));  // now passes
    ram1 = ram_write(Bytes(100, 1));
    ram2 = ram_write(Bytes(600, 1));
    got.push_back(prepare(0));
    got.push_back(copy(0, 512));  // refused
  });
  EXPECT_EQ(got, (Bytes{1, 9, 9, 1, 1, 1, 9}));
  EXPECT_EQ(ram1.front(), 9) << "the RAM write start is refused";
  EXPECT_EQ(ram2, (Bytes{3, 9, 9})) << "the poll after chunk 20 reports the refusal";
}

TEST_F(Bootloader, LeavingWithoutAValidProgramStaysInTheBootloader) {
  static uint8_t mode_ok;
  with_robot([] {
    command(1);
    prepare(0);
    erase(0);
    command(0);
    uint8_t m;
    mode_ok = get_reg_b(0, &m);
  });
  EXPECT_TRUE(robot().in_bootloader());
  EXPECT_FALSE(robot().valid_program());
  EXPECT_EQ(mode_ok, 0);
  // A power cycle does not help either; a valid image does.
  robot().set_on(false);
  robot().set_on(true);
  EXPECT_TRUE(robot().in_bootloader());
}

TEST(RobotState, DigestAndJsonDescribeTheRobot) {
  sim::RobotModel r;
  EXPECT_TRUE(r.valid_program()) << "the factory program boots";
  r.load_flash({});
  EXPECT_EQ(r.flash_sha256(), "2a10c1f77a5e5964dd9fe8f19b2cab7c4cddd6855274d3116d9567185c25f50d");
  EXPECT_FALSE(r.valid_program());
  const std::string j = r.state_json(0);
  for (const char *part : {"\"mode\":0", "\"in_bootloader\":false", "\"valid_program\":false",
                           "\"flash_sha256\":\"2a10c1f7", "\"registers\":{\"1\":null", "\"writes\":{}"})
    EXPECT_NE(j.find(part), std::string::npos) << part << " in " << j;
}

}  // namespace
