// The drive loop: register values from the joystick and the drive setting,
// the order and pace of the writes, one thread at most, and a robot that
// stops answering.
#include <algorithm>
#include <span>

#include "joystick.h"
#include "menu.h"
#include "radio_reg_op.h"
#include "test_radio_fixture.h"

namespace {

class Drive : public FirmwareTest {
 protected:
  // Opens the link to the robot on 108, then runs `body` (which starts the loop).
  void drive(std::function<void()> body, sim::WorldOptions opt = {}) {
    boot(
        [body] {
          open_radio_link();
          set_reg_b(961, 108);
          body();
        },
        opt);
    ASSERT_TRUE(run());
  }
  // The parameter writes of the first cycle that begins after `from`, in time
  // order, as (register, value); register 4 opens each cycle.
  std::vector<std::pair<int, std::uint8_t>> cycle_after(Time from) const {
    std::vector<std::tuple<Time, int, std::uint8_t>> all;
    for (int r = 1; r <= 6; ++r)
      for (const auto &w : world->robot.writes(r))
        if (w.t > from) all.emplace_back(w.t, r, w.value);
    std::sort(all.begin(), all.end());
    auto start = std::find_if(all.begin(), all.end(), [](const auto &w) { return std::get<1>(w) == 4; });
    std::vector<std::pair<int, std::uint8_t>> out;
    for (auto it = start; it != all.end() && out.size() < 6; ++it) out.emplace_back(std::get<1>(*it), std::get<2>(*it));
    return out;
  }
};

struct DriveCase {
  std::uint16_t x, y;
  std::uint8_t offset;
  std::uint8_t r2, r6, r3, r5, r1;
};

TEST_F(Drive, RegisterValuesFromJoystickAndOffset) {
  const std::vector<DriveCase> cases = {
      {2048, 2048, 1, 136, 140, 140, 29, 74},  // centred
      {2048, 2049, 1, 136, 196, 168, 59, 103},
      {2048, 0, 3, 136, 0, 196, 0, 133},
      {2048, 4095, 3, 136, 0, 224, 0, 163},
      {0, 2048, 1, 248, 140, 140, 29, 74},
      {273, 2048, 1, 248, 140, 140, 29, 74},
      {274, 2048, 1, 232, 140, 140, 29, 74},
      {4095, 2048, 1, 24, 140, 140, 29, 74},
      {1913, 2048, 1, 136, 140, 140, 29, 74},
      {2185, 2048, 1, 136, 140, 140, 29, 74},
  };
  static std::vector<Time> marks;
  marks.clear();
  drive([this, &cases] {
    joystick_init();
    for (const auto &c : cases) {
      world->joystick.x = c.x;
      world->joystick.y = c.y;
      offset = c.offset;
      chThdSleep(60);  // the new samples are read from the next cycle on
      marks.push_back(hostport::now());
      chThdSleep(30);
    }
    joystick_stop_and_wait();
  });
  ASSERT_EQ(marks.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto &c = cases[i];
    EXPECT_EQ(cycle_after(marks[i]),
              (std::vector<std::pair<int, std::uint8_t>>{{4, 127}, {2, c.r2}, {6, c.r6}, {3, c.r3}, {5, c.r5}, {1, c.r1}}))
        << "x " << c.x << " y " << c.y << " offset " << int(c.offset);
  }
}

// From the first cycle after power-up on, the steer written is the stick's:
// no cycle reads a buffer that no conversion has filled.
TEST_F(Drive, TheRobotNeverSeesASteerOtherThanTheSticks) {
  const struct {
    std::uint16_t x;
    std::uint8_t r2;
  } cases[] = {{2048, 136}, {4095, 24}, {0, 248}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.x);
    drive([this, &c] {
      world->joystick.x = c.x;
      joystick_init();
      chThdSleep(300);
      joystick_stop_and_wait();
    });
    const auto &w2 = robot().writes(2);
    ASSERT_GE(w2.size(), 5u);
    for (const auto &w : w2) EXPECT_EQ(w.value, c.r2) << "at " << static_cast<double>(w.t) / kMs << " ms";
    EXPECT_EQ(robot().write_count(2), robot().write_count(4)) << "every cycle writes its steer";
    world->power_off();
  }
}

TEST_F(Drive, CyclesRunEvery20msPlusTheirExchanges) {
  static Time started;
  drive([] {
    joystick_init();
    started = hostport::now();
    chThdSleep(1000);
    joystick_stop_and_wait();
  });
  const auto &w1 = robot().writes(1);
  ASSERT_GE(w1.size(), 20u);
  // Six write exchanges of about 2.7 ms each after the 20 ms wait.
  const Time period = (w1.back().t - w1.front().t) / (w1.size() - 1);
  EXPECT_GE(period, 36 * kMs);
  EXPECT_LE(period, 38 * kMs);
  EXPECT_GE(w1.front().t - started, 20 * kMs);
}

TEST_F(Drive, StopLetsTheCycleFinishThenEndsTheThreadAndTheAdc) {
  static std::uint32_t writes_at_stop;
  drive([this] {
    joystick_init();
    // Wait until a cycle is under way (register 4 written), then stop.
    while (robot().write_count(4) < 3) chThdSleep(1);
    writes_at_stop = robot().write_count(1);
    joystick_stop();
    chThdSleep(200);
  });
  EXPECT_EQ(robot().write_count(1), writes_at_stop + 1) << "the cycle in progress completes, no further one";
  EXPECT_EQ(robot().write_count(4), 3u);
  EXPECT_EQ(ADCD1.state, ADC_STOP);
}

TEST_F(Drive, OnlyOneDriveThreadWhateverTheCallsToInit) {
  drive([] {
    joystick_init();
    chThdSleep(200);
    joystick_init();  // still running: left in place
    chThdSleep(200);
    joystick_stop();
    joystick_init();  // told to end: waited for, then a new one
    chThdSleep(400);
    joystick_stop_and_wait();
    joystick_stop_and_wait();  // nothing runs: no-op
  });
  // With two threads, cycles would overlap: never two register-4 writes within one cycle time.
  const auto &w4 = robot().writes(4);
  ASSERT_GT(w4.size(), 10u);
  for (std::size_t i = 1; i < w4.size(); ++i) EXPECT_GE(w4[i].t - w4[i - 1].t, 20 * kMs) << i;
  EXPECT_TRUE(radio().faults().empty());
}

TEST_F(Drive, SurvivesARobotThatStopsAnsweringAndCarriesOn) {
  static std::uint32_t before, during;
  static Time back_on;
  drive([this] {
    joystick_init();
    chThdSleep(500);
    robot().set_on(false);
    before = robot().write_count(1);
    chThdSleep(3000);
    during = robot().write_count(1);
    robot().set_on(true);
    back_on = hostport::now();
    chThdSleep(2000);
    joystick_stop_and_wait();
  });
  EXPECT_EQ(during, before);
  EXPECT_GT(robot().write_count(1), before + 10);
  // Back within the failed exchange in progress (450 ms and 5 ms of quiet)
  // and the rest of that cycle's writes.
  const auto &w1 = robot().writes(1);
  auto first_after = std::find_if(w1.begin(), w1.end(), [](const sim::RegWrite &w) { return w.t > back_on; });
  ASSERT_NE(first_after, w1.end());
  EXPECT_LT(first_after->t - back_on, 500 * kMs);
  EXPECT_TRUE(radio().faults().empty());
}

// One write lost on the air: the rest of its cycle still goes out, and the
// loop loses no more time than that exchange.
TEST_F(Drive, ALostWriteCostsOnlyItsOwnExchange) {
  drive([this] {
    joystick_init();
    chThdSleep(300);
    radio().lose_requests([](std::span<const std::uint8_t> f) { return f.size() == 3 && f[0] == 0x10 && f[1] == 0x02; });
    chThdSleep(1000);
    joystick_stop_and_wait();
  });
  EXPECT_EQ(robot().write_count(2) + 1, robot().write_count(4));
  for (int r : {1, 3, 5, 6}) EXPECT_EQ(robot().write_count(r), robot().write_count(4)) << "register " << r;
  const auto &w1 = robot().writes(1);
  Time longest = 0;
  for (std::size_t i = 1; i < w1.size(); ++i) longest = std::max(longest, w1[i].t - w1[i - 1].t);
  // A normal cycle of about 37 ms, plus the lost exchange's 450 ms and 5 ms of quiet.
  EXPECT_GT(longest, 450 * kMs);
  EXPECT_LT(longest, 500 * kMs);
}

// With a silent robot every drive write takes its full time-out; the menu's
// exchanges still get the link between two of them.
TEST_F(Drive, MenuExchangesGetTheLinkBetweenDriveExchanges) {
  static std::vector<Time> took;
  static std::vector<uint8_t> ok;
  took.clear();
  ok.clear();
  drive([this] {
    joystick_init();
    chThdSleep(100);
    robot().set_on(false);
    chThdSleep(1000);
    for (int i = 0; i < 8; ++i) {
      Time t0 = hostport::now();
      ok.push_back(set_reg_b(961, 108));  // answered by the module itself
      took.push_back(hostport::now() - t0);
      chThdSleep(300);
    }
    joystick_stop_and_wait();
  });
  ASSERT_EQ(took.size(), 8u);
  for (std::size_t i = 0; i < took.size(); ++i) {
    EXPECT_EQ(ok[i], 1) << i;
    EXPECT_LT(took[i], 465 * kMs) << i << ": waited for more than one drive exchange";
  }
}

}  // namespace
