// Robot start and stop: the version check, element initialisation, CPG
// enabling, their bounds, and the stop's timing in virtual time.
#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "joystick.h"
#include "kelvora.h"
#include "lcd.h"
#include "rf_comm.h"
#include "test_radio_fixture.h"

namespace {

using Reads = std::vector<std::optional<std::uint8_t>>;
// An empty optional in a scripted read list stands for a read that gets no answer. A plain number
// is the value the read returns.
const std::optional<std::uint8_t> kSilent;

// Every test here runs the firmware's start inside the simulated main thread, through start(). The
// result, the message and both times are left in members, so the checks can be made after the run
// has ended.
class Robot : public FirmwareTest {
 public:
  // Brings the link up, applies `setup` to the world, then starts the robot.
  void start(std::function<void()> setup = {}, sim::WorldOptions opt = {}, std::function<void()> after = {}) {
    // The marker makes a failed start that leaves the message alone visible: the text would then
    // differ from the one the test expects.
    std::strcpy(error_msg, "untouched");
    boot(
        [this, setup, after] {
          lcd_init();
          rf_comm_init();
          if (setup) setup();
          // Clearing comes after the link bring-up and the setup, so writes() and write_count()
          // hold only what follows from kelvora_init() on.
          robot().clear_writes();
          start_at = hostport::now();
          result = kelvora_init(error_msg);
          // Taken before `after` runs, so the time a test spends driving or stopping is not
          // counted as part of the start.
          end_at = hostport::now();
          if (after) after();
        },
        opt);
    // A fatal assertion in a helper leaves only the helper. The calling test goes on to its own
    // checks even when the run failed.
    ASSERT_TRUE(run());
  }
  std::vector<std::uint8_t> values(int reg) const {
    std::vector<std::uint8_t> v;
    // The drive loop writes some of the same registers once the robot is started. Cutting at
    // end_at keeps those writes out of the lists, which would otherwise grow with every cycle a
    // test sleeps through.
    for (const auto &w : world->robot.writes(reg))
      if (w.t <= end_at) v.push_back(w.value);
    return v;
  }
  std::uint8_t result = 0;
  char error_msg[64] = {};
  Time start_at = 0, end_at = 0;
};

TEST_F(Robot, StartInitialisesEnablesAndStartsDriving) {
  start({}, {}, [] { chThdSleep(200); });
  EXPECT_EQ(result, 1);
  const char *lines[] = {"Robot connected on channel 108\r\n", "Robot version : 2.\r\n",
                         "Detected element, count: 9.\r\n",   "Initializing el.\r\n",
                         "OK\r\n",                             "Enabling CPG...\r\n",
                         "OK\r\n",                             "Kelvora initialization successful\r\n"};
  // Each search begins where the previous line was found, so the lines must come in this order.
  // That also tells the two "OK" lines apart: the second is looked for from "Enabling CPG..." on.
  std::size_t at = 0;
  for (const char *l : lines) {
    at = console().find(l, at);
    ASSERT_NE(at, std::string::npos) << l;
  }
  // The 1 starts the element initialisation and the 5 asks for the CPG; both go to register 0.
  EXPECT_EQ(values(0), (std::vector<std::uint8_t>{1, 5}));
  EXPECT_EQ(values(2), (std::vector<std::uint8_t>{152}));
  EXPECT_EQ(values(4), (std::vector<std::uint8_t>{127}));
  for (int r : {1, 3, 5, 6}) EXPECT_EQ(values(r), (std::vector<std::uint8_t>{0})) << r;
  // Element initialisation takes the robot's 300 ms.
  EXPECT_GE(end_at - start_at, 300 * kMs);
  EXPECT_EQ(robot().mode(world->now()), 5);
  EXPECT_GT(robot().write_count(1), 1u) << "the drive loop writes after the start";
}

TEST_F(Robot, AlreadyInitialisedRobotSkipsInitAndEnabling) {
  // Register 0 already answers 5 at its first read, so neither the 1 nor the 5 is written, and
  // register 4 is left alone too.
  start([this] { robot().set_mode(5); });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(count("Robot already initialized.\r\n"), 1u);
  EXPECT_EQ(count("Initializing el."), 0u);
  EXPECT_TRUE(values(0).empty());
  EXPECT_TRUE(values(4).empty());
}

TEST_F(Robot, VersionDecidesWhetherTheStartGoesOn) {
  for (std::uint8_t v : {2, 3, 5}) {
    sim::WorldOptions opt;
    opt.robot.version = v;
    start({}, opt);
    const bool accepted = v != 3;
    EXPECT_EQ(result, accepted ? 1 : 0) << int(v);
    if (!accepted) {
      EXPECT_EQ(count("Incorrect version : 3.\r\n"), 1u);
      EXPECT_STREQ(error_msg, "Incorrect version");
      // A refused version must end the start before anything is written, so registers 0 to 6 are
      // all checked and not just the mode.
      for (int r = 0; r <= 6; ++r) EXPECT_EQ(robot().write_count(r), 0u) << "register " << r;
    } else {
      EXPECT_EQ(count("Robot version : " + std::to_string(v) + ".\r\n"), 1u);
    }
    world->power_off();
  }
}

// Register 0 answers, from the read before the initialisation on.
struct ModeCase {
  const char *what;
  // The first entry answers the read before the initialisation. For {0, 1, 1, 1, 0, 5}: 0 leads to
  // the write of 1, three 1s mean still busy, the next 0 ends the wait, 5 is written, and the last
  // read confirms it.
  Reads reads;
  std::uint8_t result;
  std::vector<std::uint8_t> mode_writes;
};

TEST_F(Robot, InitialisationAndEnablingFollowRegisterZero) {
  // A robot slower than a few dozen tries is still started: the late loop is bounded by time.
  Reads slow = {0, 2};
  // After the 0 and the 2, each of the 100 zeros answers one write of 5. The 101st write is
  // followed by an unscripted read, which the robot model answers itself, hence 101 fives after
  // the leading 1.
  slow.insert(slow.end(), 100, 0);
  std::vector<std::uint8_t> slow_writes(101, 5);
  slow_writes.insert(slow_writes.begin(), 1);
  // A missing answer is tolerated in the first three enabling tries but ends the start after them.
  // In {0, 2, 0, 0, 0, silent} the silence follows the fourth write of 5, so four fives are
  // expected and the result is 0.
  const std::vector<ModeCase> cases = {
      {"polls 1, 1, 1 then done", {0, 1, 1, 1, 0, 5}, 1, {1, 5}},
      {"enabled at the second try", {0, 2, 0, 5}, 1, {1, 5, 5}},
      {"reads 5 before the first try", {0, 5}, 1, {1, 5}},
      {"failed read in the first tries", {0, 2, kSilent, 5}, 1, {1, 5, 5}},
      {"failed read in the late loop", {0, 2, 0, 0, 0, kSilent}, 0, {1, 5, 5, 5, 5}},
      {"enabled after 100 late tries", slow, 1, slow_writes},
      {"failed read of register 0 at start", {kSilent}, 0, {}},
  };
  for (const auto &c : cases) {
    start([this, &c] { robot().script_reads(0, c.reads); });
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(values(0), c.mode_writes) << c.what;
    if (!c.result) {
      EXPECT_STREQ(error_msg, "Communication error") << c.what;
      EXPECT_EQ(count("Communication error.\r\n"), 1u) << c.what;
      EXPECT_EQ(robot().write_count(4), 0u) << c.what << ": no drive loop";
    } else {
      // One "OK" closes the initialisation and one the enabling, so a start that skipped either
      // would show fewer.
      EXPECT_EQ(count("OK\r\n"), 2u) << c.what;
    }
    world->power_off();
  }
}

TEST_F(Robot, InitialisationPollsEvery100ms) {
  start([this] { robot().script_reads(0, {0, 1, 1, 1, 0, 5}); });
  const auto &w = robot().writes(0);
  ASSERT_EQ(w.size(), 2u);
  // Three pauses between the command and the enabling, plus the exchanges.
  EXPECT_GE(w[1].t - w[0].t, 300 * kMs);
  // Each of the three reads of 1 costs a 100 ms pause, while the 0 after them ends the wait at
  // once. The remaining 30 ms are room for the radio exchanges.
  EXPECT_LT(w[1].t - w[0].t, 330 * kMs);
}

TEST_F(Robot, SilentRobotEndsTheStartWithinItsBounds) {
  struct Case {
    const char *what;
    std::function<void(Robot &)> setup;
    Time min, max;
  };
  Reads never_enabled = {0, 2};
  // The zeros must outlast the 5 s bound, since the model would answer for itself once the script
  // ran out and the start could then succeed. The 100 ones of the initialisation case serve
  // likewise: at one poll per 100 ms they last about 10 s.
  never_enabled.insert(never_enabled.end(), 5000, 0);
  const std::vector<Case> cases = {
      {"robot off", [](Robot &t) { t.world->robot.set_on(false); }, 0, 1'000 * kMs},
      {"version never read", [](Robot &t) { t.world->robot.script_reads(26, Reads(16, kSilent)); }, 0, 8'000 * kMs},
      {"stuck in initialisation", [](Robot &t) { t.world->robot.script_reads(0, Reads(100, 1)); }, 5'000 * kMs,
       6'000 * kMs},
      {"never reports the CPG enabled", [never_enabled](Robot &t) { t.world->robot.script_reads(0, never_enabled); },
       5'000 * kMs, 5'200 * kMs},
  };
  for (const auto &c : cases) {
    start([this, &c] { c.setup(*this); });
    EXPECT_EQ(result, 0) << c.what;
    EXPECT_STREQ(error_msg, "Communication error") << c.what;
    EXPECT_GE(end_at - start_at, c.min) << c.what;
    EXPECT_LE(end_at - start_at, c.max) << c.what;
    world->power_off();
  }
}

TEST_F(Robot, StopWaitsThenCommandsThenPollsUntilStopped) {
  static uint8_t stopped;
  static Time stop_at, stop_end;
  start({}, {}, [this] {
    chThdSleep(100);
    // Two polls still find 3 and the third finds 0, which gives the three 100 ms steps checked
    // below.
    robot().script_reads(0, {3, 3, 0});
    stop_at = hostport::now();
    stopped = kelvora_stop();
    stop_end = hostport::now();
    // Leaves the drive loop time to show itself: a cycle after the stop would put a write of
    // register 1 later than the 25 ms allowed at the end.
    chThdSleep(100);
  });
  EXPECT_EQ(stopped, 1);
  // The zeros go out first, in their order; the drive loop's own writes of
  // these registers are never 0 with the joystick centred.
  std::vector<std::tuple<Time, int, std::uint8_t>> zeros;
  for (int r : {1, 3, 5, 6})
    for (const auto &w : robot().writes(r))
      if (w.t > stop_at && w.value == 0) zeros.emplace_back(w.t, r, w.value);
  // Tuples compare by time first, so sorting turns the per-register lists into the order on the
  // air: 6, 3, 5, 1.
  std::sort(zeros.begin(), zeros.end());
  ASSERT_EQ(zeros.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(std::get<1>(zeros[i]), (std::array<int, 4>{6, 3, 5, 1})[i]) << i;
  const auto &w0 = robot().writes(0);
  ASSERT_EQ(w0.back().value, 3);
  EXPECT_GE(w0.back().t - std::get<0>(zeros.back()), 500 * kMs);
  // Four zeroing writes (each possibly behind one drive exchange), 500 ms, the command.
  EXPECT_GE(w0.back().t - stop_at, 500 * kMs);
  EXPECT_LE(w0.back().t - stop_at, 540 * kMs);
  // Three 100 ms polls.
  EXPECT_GE(stop_end - w0.back().t, 300 * kMs);
  EXPECT_LE(stop_end - w0.back().t, 330 * kMs);
  EXPECT_EQ(thd_exit, 1);
  const auto &w1 = robot().writes(1);
  EXPECT_LE(w1.back().t, stop_end + 25 * kMs) << "no drive cycle after the stop";
}

// Matches a write of 3 to register 0 by its whole length, so longer frames with the same beginning
// are not dropped.
bool is_stop_command(std::span<const std::uint8_t> f) {
  return f.size() == 3 && f[0] == 0x10 && f[1] == 0x00 && f[2] == 0x03;
}

struct StopCase {
  const char *what;
  int stops_lost;
  Reads polls;
  // Counts the stops that reached the robot, not those sent. With one lost and polls {5, 5}, the
  // first is lost, the second and third arrive but the second is followed by another 5, so three
  // are sent and 2 heard.
  std::uint32_t stops_heard;
};

// However the stop is lost or not taken, it is sent again until the robot
// reports stopped.
TEST_F(Robot, StopIsSentAgainUntilTheRobotStops) {
  const std::vector<StopCase> cases = {
      {"taken at once", 0, {}, 1},
      {"lost twice", 2, {}, 1},
      {"acknowledged but the robot still runs", 0, {5}, 2},
      {"lost, then still running after the resend", 1, {5, 5}, 2},
  };
  for (const auto &c : cases) {
    static uint8_t stopped;
    start({}, {}, [this, &c] {
      chThdSleep(100);
      radio().lose_requests(is_stop_command, c.stops_lost);
      robot().script_reads(0, c.polls);
      stopped = kelvora_stop();
      joystick_stop_and_wait();
    });
    EXPECT_EQ(stopped, 1) << c.what;
    EXPECT_EQ(robot().mode(world->now()), 0) << c.what;
    std::uint32_t heard = 0;
    for (const auto &w : robot().writes(0))
      if (w.value == 3) ++heard;
    EXPECT_EQ(heard, c.stops_heard) << c.what;
    world->power_off();
  }
}

// Seeded loss while starting, driving and stopping: the start either runs the
// robot or says "Communication error"; every stop ends with the robot
// stopped, and the result says so.
TEST_F(Robot, LossyLinkNeverLeavesTheRobotWalkingNorClaimsFalsely) {
  int started = 0;
  for (std::uint32_t seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u}) {
    static uint8_t stopped;
    static std::uint8_t mode_after_start;
    static std::uint32_t driven;
    // Static variables outlive a pass of the loop. The odd value shows up if the stop did not run
    // for this seed.
    stopped = 0xEE;
    driven = 0;
    sim::WorldOptions opt;
    opt.radio.seed = seed;
    opt.radio.loss = 0.01;
    start({}, opt, [this] {
      mode_after_start = robot().mode(hostport::now());
      if (!result) return;
      const std::uint32_t before = robot().write_count(1);
      chThdSleep(2000);
      // A difference is taken because the start itself writes register 1, which would otherwise
      // count as driving.
      driven = robot().write_count(1) - before;
      stopped = kelvora_stop();
      joystick_stop_and_wait();
    });
    if (result) {
      ++started;
      EXPECT_EQ(mode_after_start, 5) << "seed " << seed;
      EXPECT_GT(driven, 5u) << "seed " << seed << ": the drive loop goes on through the losses";
      EXPECT_EQ(stopped, 1) << "seed " << seed;
      EXPECT_EQ(robot().mode(world->now()), 0) << "seed " << seed;
    } else {
      EXPECT_STREQ(error_msg, "Communication error") << "seed " << seed;
    }
    world->power_off();
  }
  // Without this floor the test could pass with every start refused and no stop tried under loss.
  EXPECT_GE(started, 4);
}

TEST_F(Robot, StopOfARobotSwitchedOffWhileDrivenFailsWithin15s) {
  static uint8_t stopped;
  static Time took, stop_took;
  start({}, {}, [this] {
    chThdSleep(1000);
    robot().set_on(false);
    // A second of silence before the stop means the drive loop is already meeting unanswered
    // writes when the stop begins.
    chThdSleep(1000);
    Time t0 = hostport::now();
    stopped = kelvora_stop();
    stop_took = hostport::now() - t0;
    joystick_stop_and_wait();
    took = hostport::now() - t0;
  });
  EXPECT_EQ(stopped, 0);
  // The stop gives up after 8 s and the exchange in progress; the drive loop
  // then ends its cycle of six silent writes.
  EXPECT_GE(stop_took, 8'000 * kMs);
  EXPECT_LT(stop_took, 10'000 * kMs);
  EXPECT_LT(took, 15'000 * kMs);
}

}  // namespace
