// The robot's bootloader as the flashing sees it through register exchanges:
// commands, statuses, the programming rules, and the boot check on leaving.
#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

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
  std::function<uint8_t()> step;
  sim::BootStatus status;  // the error it gets
};

TEST_F(Bootloader, BrokenProgrammingRulesGetAnErrorStatus) {
  using S = sim::BootStatus;
  auto ram_write_at = [](uint32_t addr) {
    return [addr] {
      set_reg_dw(992, addr);
      set_reg_dw(993, 8);
      return command(4);
    };
  };
  const std::vector<RuleCase> cases = {
      {"erase without prepare", [] { return erase(1); }, S::NotPrepared},
      {"erase of another sector than prepared", [] { prepare(1); return erase(2); }, S::NotPrepared},
      {"copy without prepare", [] { return copy(8192, 512); }, S::NotPrepared},
      {"copy after the erase used the prepare", [] { prepare(1); erase(1); return copy(8192, 512); }, S::NotPrepared},
      {"destination off a 512-byte boundary", [] { prepare(1); return copy(8192 + 256, 512); }, S::BadAddress},
      {"count not a copy size", [] { prepare(1); return copy(8192, 300); }, S::BadCount},
      {"count of whole lines but not a copy size", [] { prepare(1); return copy(8192, 2048); }, S::BadCount},
      {"destination outside the prepared sector", [] { prepare(1); return copy(16384, 512); }, S::BadAddress},
      {"copy running past the sector end", [] { prepare(1); return copy(16384 - 512, 1024); }, S::BadAddress},
      {"sector 17", [] { return prepare(17); }, S::InvalidSector},
      {"RAM write at an address 2 past a word boundary", ram_write_at(kStaging + 2), S::BadAddress},
      {"RAM write at an address 1 past a word boundary", ram_write_at(kStaging + 1), S::BadAddress},
      {"RAM write below the RAM", ram_write_at(0x3FFFFFFC), S::BadAddress},
      {"data beyond the announced count", [] {
         set_reg_dw(992, kStaging);
         set_reg_dw(993, 8);
         command(4);
         uint8_t d[29] = {};
         set_reg_mb(994, d, 29);
         uint8_t s = 0;
         get_reg_b(994, &s);
         return s;
       }, S::BadCount},
      {"data without a RAM write", [] {
         command(1);  // clears the last error, which would stay visible
         uint8_t d[1] = {1};
         set_reg_mb(994, d, 1);
         uint8_t s = 0;
         get_reg_b(994, &s);
         return s;
       }, S::NoDataExpected},
  };
  static std::vector<uint8_t> got;
  got.clear();
  with_robot([&] {
    command(1);
    for (const auto &c : cases) got.push_back(c.step());
  });
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], static_cast<uint8_t>(cases[i].status)) << cases[i].what;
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

// A status read waiting for a copy when the robot loses its power is never
// answered, not even once the robot is back: the module reports it silent
// at its air time-out.
TEST_F(Bootloader, HeldFrameOfARobotThatLostPowerIsNotAnswered) {
  static Time read_took;
  static uint8_t read_ok;
  with_robot([this] {
    command(1);
    prepare(2);
    erase(2);
    ram_write(Bytes(8192, 0x00));
    prepare(2);
    set_reg_dw(992, kStaging);
    set_reg_dw(993, 16384);
    set_reg_dw(994, 8192);
    set_reg_b(994, 5);  // 16 ms of programming from now
    sim::RobotModel &r = robot();
    hostport::post(hostport::now() + 5 * kMs, [&r] { r.set_on(false); });
    hostport::post(hostport::now() + 25 * kMs, [&r] { r.set_on(true); });
    const Time t0 = hostport::now();
    uint8_t s = 0xEE;
    read_ok = get_reg_b(994, &s);
    read_took = hostport::now() - t0;
  });
  EXPECT_EQ(read_ok, 0);
  EXPECT_GE(read_took, 450 * kMs);
  EXPECT_LT(read_took, 460 * kMs);
  EXPECT_TRUE(robot().on());
  ASSERT_EQ(robot().power_cuts().size(), 1u);
  EXPECT_NE(robot().power_cuts()[0].find("of the copy to 0x04000"), std::string::npos) << robot().power_cuts()[0];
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

// The bootloader's work in time, frame by frame against the model alone.
class TimedBootloader : public ::testing::Test {
 protected:
  static Bytes write_b(uint16_t reg, uint8_t v) { return {uint8_t(4 << 2 | reg >> 8), uint8_t(reg), v}; }
  static Bytes write_dw(uint16_t reg, uint32_t v) {
    return {uint8_t(6 << 2 | reg >> 8), uint8_t(reg), uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  static Bytes read_b(uint16_t reg) { return {uint8_t(reg >> 8), uint8_t(reg)}; }
  // Sends a frame at the current time; the robot must answer at once with an acknowledgement.
  void take(const Bytes &frame) {
    auto r = robot.hear(frame, now);
    ASSERT_TRUE(r && !r->held && !r->bytes.empty() && r->bytes[0] == 0x06);
  }
  void prepare(uint32_t sector) {
    take(write_dw(992, sector));
    take(write_b(994, 2));
  }
  // Fills RAM at the staging area with `data`, in counted blocks of 29.
  void ram(const Bytes &data) {
    take(write_dw(992, kStaging));
    take(write_dw(993, static_cast<uint32_t>(data.size())));
    take(write_b(994, 4));
    for (std::size_t at = 0; at < data.size(); at += 29) {
      const std::size_t n = std::min<std::size_t>(29, data.size() - at);
      Bytes f = {uint8_t(7 << 2 | 994 >> 8), uint8_t(994 & 0xFF), uint8_t(n)};
      f.insert(f.end(), data.begin() + at, data.begin() + at + n);
      take(f);
    }
  }
  void start_copy(uint32_t dest, uint32_t count) {
    take(write_dw(992, kStaging));
    take(write_dw(993, dest));
    take(write_dw(994, count));
    take(write_b(994, 5));
  }
  // Prepares and erases `sector`, the erase done.
  void erase(uint32_t sector) {
    prepare(sector);
    take(write_dw(992, sector));
    take(write_b(994, 3));
    now += 400 * kMs;
    robot.advance(now);
  }
  std::size_t count_in(std::size_t from, std::size_t n, uint8_t v) const {
    return static_cast<std::size_t>(std::count(robot.flash().begin() + from, robot.flash().begin() + from + n, v));
  }

  void SetUp() override {
    robot.on_trace = [this](const std::string &line) { trace.push_back(line); };
    robot.load_flash(Bytes(sim::RobotModel::kFlashSize, 0x5A));
    take(write_b(994, 1));  // the program enters its bootloader
  }

  sim::RobotModel robot;
  Time now = 1000 * kMs;
  std::vector<std::string> trace;
};

// An erase clears its sector when its 400 ms are over, and only then; a
// status read meanwhile is answered at the end, and not at all when the
// power went first.
TEST_F(TimedBootloader, EraseClearsItsSectorAtTheEnd) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "power cut at 399 ms, back at 419 ms" : "no cut");
    robot.load_flash(Bytes(sim::RobotModel::kFlashSize, 0x5A));
    prepare(1);
    take(write_dw(992, 1));
    take(write_b(994, 3));
    const Time t0 = now;
    auto held = robot.hear(read_b(994), t0 + kMs);
    ASSERT_TRUE(held && held->held);
    EXPECT_EQ(held->delay, 399 * kMs);
    robot.advance(t0 + 399 * kMs);
    EXPECT_EQ(count_in(8192, 8192, 0x5A), 8192u);
    if (cut) robot.set_on(false, t0 + 399 * kMs);
    robot.advance(t0 + 400 * kMs);
    if (cut) robot.set_on(true, t0 + 419 * kMs);
    auto answer = robot.answer_held(*held->held, t0 + 420 * kMs);
    if (cut) {
      EXPECT_FALSE(answer) << "a robot without power answers nothing";
      EXPECT_EQ(count_in(8192, 8192, 0x5A), 8192u) << "the unfinished erase left the sector as it was";
      ASSERT_EQ(robot.power_cuts().size(), 1u);
      EXPECT_NE(robot.power_cuts()[0].find("erase of sector 1"), std::string::npos) << robot.power_cuts()[0];
    } else {
      ASSERT_TRUE(answer && !answer->held);
      EXPECT_EQ(answer->bytes, (Bytes{0x06, 1}));
      EXPECT_EQ(count_in(8192, 8192, 0xFF), 8192u);
      EXPECT_EQ(count_in(0, 8192, 0x5A), 8192u) << "only the erased sector";
    }
    now = t0 + 420 * kMs;
    if (cut) take(write_b(994, 1));
  }
}

// A copy programs its 512-byte lines in order, one a millisecond. A power
// cut keeps the lines done; the line under way is left erased and recorded,
// and only an erase makes it programmable again.
TEST_F(TimedBootloader, CopyProgramsALineAMillisecond) {
  struct Case {
    double cut_ms;  // after the copy command
    unsigned lines; // done by then
  };
  for (const Case c : {Case{0.5, 0}, Case{1.0, 1}, Case{7.5, 7}, Case{15.9, 15}, Case{16.0, 16}}) {
    SCOPED_TRACE(c.cut_ms);
    robot.set_on(true, now);
    take(write_b(994, 1));
    erase(1);
    ram(Bytes(8192, 0x00));
    prepare(1);
    trace.clear();
    start_copy(8192, 8192);
    const Time t0 = now;
    const Time cut = t0 + static_cast<Time>(c.cut_ms * kMs);
    robot.set_on(false, cut);
    for (unsigned line = 0; line < 16; ++line)
      EXPECT_EQ(count_in(8192 + line * 512, 512, line < c.lines ? 0x00 : 0xFF), 512u) << "line " << line;
    ASSERT_EQ(trace.size(), 1u);
    const auto j = nlohmann::json::parse(trace[0]);
    EXPECT_EQ(j["name"], "copy");
    EXPECT_EQ(j["lines"], c.lines);
    EXPECT_EQ(j["cut"], c.lines < 16);
    EXPECT_EQ(robot.power_cuts().size(), c.lines < 16 ? 1u : 0u);
    if (c.lines < 16) {
      char at[16];
      std::snprintf(at, sizeof at, "0x%05X", 8192 + c.lines * 512);
      EXPECT_NE(robot.power_cuts()[0].find(std::string("programming line ") + at), std::string::npos)
          << robot.power_cuts()[0];
      // Programmed again without an erase: a fault, as the real part would take it.
      robot.set_on(true, cut + 20 * kMs);
      now = cut + 20 * kMs;
      take(write_b(994, 1));
      ram(Bytes(512, 0x00));
      prepare(1);
      start_copy(8192 + c.lines * 512, 512);
      robot.advance(now + kMs);
      EXPECT_EQ(robot.flash_faults().size(), 1u);
      robot = sim::RobotModel();
      robot.on_trace = [this](const std::string &line) { trace.push_back(line); };
      robot.load_flash(Bytes(sim::RobotModel::kFlashSize, 0x5A));
      robot.set_on(false, now);
    }
    now = cut + 20 * kMs;
  }
}

// While it works, the robot's UART keeps 16 bytes: frames up to that wait
// and are served in order afterwards; what comes beyond is lost.
TEST_F(TimedBootloader, SixteenBytesWaitWhileItWorks) {
  erase(1);
  ram(Bytes(8192, 0x00));
  prepare(1);
  start_copy(8192, 8192);
  const Time t0 = now;
  auto a = robot.hear(write_dw(993, 1), t0 + kMs);  // 6 bytes
  auto b = robot.hear(write_dw(993, 2), t0 + 2 * kMs);  // 12
  auto c = robot.hear(write_dw(993, 3), t0 + 3 * kMs);  // 18: lost
  Bytes chunk = {uint8_t(7 << 2 | 994 >> 8), uint8_t(994 & 0xFF), 1, 0};
  auto d = robot.hear(chunk, t0 + 4 * kMs);
  ASSERT_TRUE(a && a->held && b && b->held);
  EXPECT_FALSE(c);
  EXPECT_FALSE(d) << "the buffer stays full until the work is done";
  EXPECT_EQ(b->delay, 14 * kMs);
  ASSERT_FALSE(robot.frame_faults().empty());
  EXPECT_NE(robot.frame_faults()[0].find("lost beyond the 16-byte UART buffer"), std::string::npos);
  auto ra = robot.answer_held(*a->held, t0 + 16 * kMs);
  auto rb = robot.answer_held(*b->held, t0 + 16 * kMs);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->bytes, Bytes{0x06});
  EXPECT_EQ(rb->bytes, Bytes{0x06});
  now = t0 + 17 * kMs;
  take(read_b(994));  // free again: answered at once
  // A 32-byte data frame alone does not fit either.
  ram(Bytes(8192, 0x00));
  prepare(2);
  erase(2);
  prepare(2);
  start_copy(16384, 512);
  Bytes full = {uint8_t(7 << 2 | 994 >> 8), uint8_t(994 & 0xFF), 29};
  full.resize(32, 0x11);
  EXPECT_FALSE(robot.hear(full, now));
  now += kMs;
  take(read_b(994));  // the broken frame is dropped with the work done
  // The next work finds the buffer empty; a frame that comes as the work
  // ends still waits behind the one held before it.
  prepare(2);
  start_copy(16384 + 512, 512);
  auto e = robot.hear(write_dw(993, 5), now + kMs / 2);
  auto f = robot.hear(write_dw(993, 6), now + kMs);
  ASSERT_TRUE(e && e->held && f && f->held);
  EXPECT_EQ(f->delay, 0u);
  ASSERT_TRUE(robot.answer_held(*e->held, now + kMs));
  ASSERT_TRUE(robot.answer_held(*f->held, now + kMs));
  auto p2 = robot.hear(Bytes{uint8_t(2 << 2 | 993 >> 8), uint8_t(993 & 0xFF)}, now + 2 * kMs);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->bytes, (Bytes{0x06, 6, 0, 0, 0})) << "served in the order heard";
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
