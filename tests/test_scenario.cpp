// Scenario language: parsing and the step runner, against a world whose
// main thread is a small console ticker (no firmware screens needed).
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ch.h"
#include "chprintf.h"
#include "hal.h"
#include "lcd.h"
#include "scenario.h"
#include "world.h"

using hostport::kMs;
using hostport::Time;
using sim::ScenarioRunner;
using sim::StepKind;

namespace {

// As the target of advance(), this leaves a passed or failed scenario as the reason to return, not
// the clock.
constexpr Time kForever = std::numeric_limits<Time>::max();

// Prints "tick N\r\n" on the console at N * 100 ms.
void ticker() {
  halInit();
  chSysInit();
  static const SerialConfig cfg = {115200, 0, 0, 0};
  sdStart(&SD1, &cfg);
  for (int i = 1;; ++i) {
    chThdSleep(100);
    // A line of 8 or 9 bytes fits the 16-byte output queue, so the call does not wait for the wire
    // and the ticks stay on their 100 ms grid.
    chprintf(&SD1, "tick %d\r\n", i);
  }
}

sim::Scenario parse(const std::string &text) {
  std::string error;
  auto sc = sim::parse_scenario(text, "t.scn", error);
  // This records a failure without stopping the test. The empty scenario returned below lets the
  // caller go on, so tests that index steps check their number first with ASSERT_EQ.
  EXPECT_TRUE(sc) << error;
  return sc ? *sc : sim::Scenario{};
}

class Runner : public ::testing::Test {
 protected:
  // Power comes on at virtual time 0 and only the runner moves the clock afterwards, which is why
  // the tests can compare world.now() with exact sums.
  void SetUp() override { world.power_on(ticker); }
  sim::World world;
};

}  // namespace

TEST(ScenarioParse, ErrorsNameTheLineAndTheFault) {
  const struct {
    const char *text;
    const char *error;
  } cases[] = {
      {"wait 10\nfly away\n", "t.scn:2: unknown step 'fly'"},
      {"wait ten", "t.scn:1: wait time: 'ten' is not a whole number"},
      {"wait -5", "t.scn:1: wait time: '-5'"},
      {"wait", "t.scn:1: expected wait time"},
      {"wait 10 20", "t.scn:1: unexpected '20' at the end"},
      {"# fine\n\npress SIDEWAYS", "t.scn:3: unknown button 'SIDEWAYS'"},
      {"press UP 1.5", "t.scn:1: hold time: '1.5'"},
      {"press UP 0", "t.scn:1: hold time: a press lasts at least 1 ms"},
      {"expect lcd 0 \"12345678901234567\"", "t.scn:1: text of 17 characters: an LCD line has 16"},
      {"until lcd 1 ~ \"   MAIN MENU      \" within 5", "t.scn:1: text of 18 characters"},
      {"joystick 5000 10", "t.scn:1: joystick x: '5000'"},
      {"joystick 10", "t.scn:1: expected joystick y"},
      {"card eject", "t.scn:1: card takes insert, remove or protect"},
      {"card protect maybe", "t.scn:1: expected on or off, not 'maybe'"},
      {"robot sleep", "t.scn:1: expected on or off"},
      {"expect lcd 2 \"X\"", "t.scn:1: lcd line must be 0 or 1, not '2'"},
      {"expect lcd 0 \"open", "t.scn:1: missing closing quote"},
      {"expect lcd 0 ~ MAIN", "t.scn:1: expected a text in double quotes"},
      {"expect lcd 0 \"a\\qb\"", "t.scn:1: bad escape"},
      {"expect console \"x\"", "t.scn:1: expected '~' before the text"},
      {"expect radio ~ \"x\"", "t.scn:1: expect takes lcd, console or robot"},
      {"until robot reg 1 2", "t.scn:1: until takes lcd or console"},
      {"until lcd 0 ~ \"x\" within", "t.scn:1: expected within time"},
      {"until lcd 0 ~ \"x\" for 10", "t.scn:1: expected 'within MS'"},
      {"expect robot reg 27 1", "t.scn:1: register: '27'"},
      {"expect robot reg 3 256", "t.scn:1: register value: '256'"},
      {"joystick 4096 0", "t.scn:1: joystick x: '4096' is not a whole number from 0 to 4095"},
      {"joystick 0 4096", "t.scn:1: joystick y: '4096'"},
      // Times beyond a day of virtual time: a typo, and a run that would not end.
      {"wait 86400001", "t.scn:1: wait time: '86400001' is not a whole number from 0 to 86400000"},
      {"press UP 86400001", "t.scn:1: hold time: '86400001'"},
      {"until lcd 0 ~ \"x\" within 1000000000000", "t.scn:1: within time: '1000000000000'"},
      // What the line holds is shown escaped and cut, never raw.
      {"fly\x1b[2J\x07 away", "t.scn:1: unknown step 'fly\\x1b[2J\\x07'"},
      {"press \xc3\xa9", "t.scn:1: unknown button '\\xc3\\xa9'"},
      {"wait 10 \x01", "t.scn:1: unexpected '\\x01' at the end"},
      {"wait 10\n\xEF\xBB\xBFwait 10", "t.scn:2: unknown step '\\xef\\xbb\\xbfwait'"},  // a mark only at the start
  };
  for (const auto &c : cases) {
    std::string error;
    EXPECT_FALSE(sim::parse_scenario(c.text, "t.scn", error)) << c.text;
    // rfind with position 0 can match only at the very start, so this is a prefix test. "t.scn:1:
    // wait time: '-5'" thus accepts whatever explanation follows the quoted word.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << "\n  gave: " << error;
  }
}

TEST(ScenarioParse, LongWordsAreCutInErrors) {
  std::string error;
  EXPECT_FALSE(sim::parse_scenario("wait " + std::string(10'000'000, '7'), "t.scn", error));
  // The whole message is compared here, which pins the cut at 64 characters plus the dots, however
  // long the word is.
  EXPECT_EQ(error, "t.scn:1: wait time: '" + std::string(64, '7') + "...' is not a whole number from 0 to 86400000");
}

TEST(ScenarioParse, LimitsAndAByteOrderMark) {
  // Every number sits exactly on its upper limit, so the limits are shown to be inclusive; one
  // more is refused in the error cases above. 86400000 ms is 24 * 60 * 60 * 1000, one day. The
  // byte order mark is skipped and must not become part of the word "wait".
  const auto sc = parse("\xEF\xBB\xBFwait 86400000\njoystick 4095 4095\npress UP 86400000\n"
                        "until console ~ \"x\" within 86400000\n");
  ASSERT_EQ(sc.steps.size(), 4u);
  EXPECT_EQ(sc.steps[0].kind, StepKind::Wait);
  EXPECT_EQ(sc.steps[0].time, 86'400'000 * kMs);
  EXPECT_EQ(sc.steps[1].a, 4095);
  EXPECT_EQ(sc.steps[1].b, 4095);
  EXPECT_EQ(sc.steps[2].time, 86'400'000 * kMs);
  EXPECT_EQ(sc.steps[3].time, 86'400'000 * kMs);
}

TEST(ScenarioParse, TextsCommentsAndDefaults) {
  const auto sc = parse(
      "  # a comment line\n"
      "expect lcd 1 ~ \"say \\\"hi\\\" # \\\\ \"   # trailing comment\r\n"
      "press JOY2\n"
      "until console ~ \"x\"\n"
      "until lcd 0 \"MENU  \" within 250\n");
  ASSERT_EQ(sc.steps.size(), 4u);
  EXPECT_EQ(sc.steps[0].kind, StepKind::ExpectLcd);
  EXPECT_EQ(sc.steps[0].line, 2);
  EXPECT_TRUE(sc.steps[0].contains);
  // A # inside the quotes is text, the escapes are resolved, and the blank before the closing
  // quote is kept. The carriage return after the trailing comment does no harm.
  EXPECT_EQ(sc.steps[0].text, "say \"hi\" # \\ ");
  EXPECT_EQ(sc.steps[1].button, sim::Button::Joy2);
  // No hold time was given, so the press gets the default of 100 ms. The `until` without `within`
  // below likewise gets 60 s.
  EXPECT_EQ(sc.steps[1].time, 100 * kMs);
  EXPECT_EQ(sc.steps[2].time, 60000 * kMs);
  // Without the ~ the text is meant to match the line as a whole, not to be found somewhere in it.
  EXPECT_FALSE(sc.steps[3].contains);
  EXPECT_EQ(sc.steps[3].time, 250 * kMs);
}

TEST_F(Runner, UntilReturnsWhenTheConsoleLineArrives) {
  const auto sc = parse("until console ~ \"tick 3\" within 1000\nexpect console ~ \"tick 2\"\n");
  ScenarioRunner r(sc, world);
  EXPECT_EQ(r.advance(kForever), ScenarioRunner::State::Passed) << r.failure();
  // Line 3 starts at 300 ms; its 8 bytes then take their time on the wire.
  EXPECT_EQ(world.now(), 300 * kMs + 8 * hostport::uart_byte_time(115200));
  EXPECT_FALSE(world.console.contains("tick 4"));
}

TEST_F(Runner, WaitsRunInSlicesUpToEachTarget) {
  const auto sc = parse("wait 250\njoystick 10 4095\nwait 100\n");
  ScenarioRunner r(sc, world);
  // The target falls inside the first wait, so the runner stops at 120 ms with that step still
  // current and resumes it on the next call.
  EXPECT_EQ(r.advance(120 * kMs), ScenarioRunner::State::Running);
  EXPECT_EQ(world.now(), 120 * kMs);
  EXPECT_EQ(r.current()->line, 1);
  EXPECT_EQ(r.advance(300 * kMs), ScenarioRunner::State::Running);
  EXPECT_EQ(world.now(), 300 * kMs);
  // The first wait ended at 250 ms and the joystick step ran at once, so by 300 ms the runner is
  // already halfway through the second wait.
  EXPECT_EQ(world.joystick.x, 10);
  EXPECT_EQ(world.joystick.y, 4095);
  EXPECT_EQ(r.advance(kForever), ScenarioRunner::State::Passed);
  // 250 + 100: cutting the waits into three calls adds no time.
  EXPECT_EQ(world.now(), 350 * kMs);
}

TEST_F(Runner, TimedOutUntilFailsWithLineTimeAndDisplay) {
  const auto sc = parse("wait 10\nuntil console ~ \"tick 9\" within 200\nwait 5000\n");
  ScenarioRunner r(sc, world);
  EXPECT_EQ(r.advance(kForever), ScenarioRunner::State::Failed);
  // The wait of 10 ms plus the 200 ms allowed by the `until`.
  EXPECT_EQ(world.now(), 210 * kMs);  // stops at the failure, never reaches the last wait
  const std::string &f = r.failure();
  EXPECT_NE(f.find("t.scn:2: expectation failed: until console ~ \"tick 9\" within 200"), std::string::npos) << f;
  EXPECT_NE(f.find("not seen within 200.000 ms"), std::string::npos) << f;
  EXPECT_NE(f.find("at t=210.000 ms"), std::string::npos) << f;
  // The ticker draws nothing, so only the opening of each display line in the report is checked,
  // not its content.
  EXPECT_NE(f.find("lcd 0: \""), std::string::npos) << f;
  EXPECT_NE(f.find("lcd 1: \""), std::string::npos) << f;
}

TEST_F(Runner, FailedChecksStopTheRun) {
  // `why` may stand anywhere in the failure text. Each scenario ends in a wait of 100 ms that a
  // failed check must keep from running.
  const struct {
    const char *text;
    const char *why;
  } cases[] = {
      {"wait 150\nexpect console ~ \"tick 2\"\nwait 100", "t.scn:2: expectation failed"},
      {"expect lcd 0 \"NOT SHOWN\"\nwait 100", "line 0 reads"},
      {"expect robot reg 2 152\nwait 100", "register 2 was never written"},
      {"expect robot reg 3 152\nwait 100", "register 3 last written 136"},
      {"expect robot reg 3 136\nexpect robot reg 4 135\nwait 100", "t.scn:2: expectation failed"},
      {"expect console ~ \"\x1b]0;x\x07\"\nwait 100", "expect console ~ \"\\x1b]0;x\\x07\""},
  };
  for (const auto &c : cases) {
    sim::World w;
    ASSERT_TRUE(w.robot.handle(sim::RegFrame{4, 3, {136}}, 0));  // register 3 written 136
    ASSERT_TRUE(w.robot.handle(sim::RegFrame{4, 4, {136}}, 0));
    w.power_on(ticker);
    const auto sc = parse(c.text);
    ScenarioRunner r(sc, w);
    EXPECT_EQ(r.advance(kForever), ScenarioRunner::State::Failed) << c.text;
    EXPECT_NE(r.failure().find(c.why), std::string::npos) << r.failure();
    // The latest failure comes at 150 ms, when only "tick 1" has been printed. Had the last wait
    // still run, the clock would stand at 250 ms, hence the strict comparison.
    EXPECT_LT(w.now(), 250 * kMs) << c.text;
  }
}

TEST(ScenarioRun, CardAndRobotStepsDriveTheModels) {
  sim::World w;
  // The card needs an image, since the second scenario inserts it again; without one the step
  // fails, as the next test shows.
  w.card.load_bytes(std::vector<std::uint8_t>(64 * 512, 0), "blank");
  w.power_on(ticker);
  const auto sc = parse("card protect on\ncard remove\nrobot off\nwait 1\n");
  ScenarioRunner r(sc, w);
  ASSERT_EQ(r.advance(kForever), ScenarioRunner::State::Passed) << r.failure();
  EXPECT_TRUE(w.card.is_protected());
  EXPECT_FALSE(w.card.inserted());
  EXPECT_FALSE(w.robot.on());
  const auto back = parse("card insert\nrobot on\n");
  // A second runner takes over the same world, with the card out and the robot off as the first
  // one left them.
  ScenarioRunner r2(back, w);
  ASSERT_EQ(r2.advance(kForever), ScenarioRunner::State::Passed) << r2.failure();
  EXPECT_TRUE(w.card.inserted());
  EXPECT_TRUE(w.robot.on());
}

TEST(ScenarioRun, InsertingWithoutACardImageFails) {
  sim::WorldOptions opt;
  opt.card_source = sim::CardSource::None;
  sim::World w(opt);
  w.power_on(ticker);
  const auto sc = parse("card insert\n");
  ScenarioRunner r(sc, w);
  EXPECT_EQ(r.advance(kForever), ScenarioRunner::State::Failed);
  EXPECT_NE(r.failure().find("no card image"), std::string::npos) << r.failure();
}

// A "contains" needle may end in blanks: the line's blank cells count.
TEST(ScenarioRun, ContainsNeedleMayEndInBlanks) {
  // The text drawn below fills 2 + 9 = 11 cells, leaving 5 blank ones. "MENU" with five blanks
  // therefore ends in the 16th cell and is found, while six blanks reach past the line.
  const struct {
    const char *step;
    bool holds;
  } cases[] = {
      {"expect lcd 0 ~ \"  MAIN MENU  \"", true},
      {"expect lcd 0 ~ \"MENU     \"", true},
      {"expect lcd 0 ~ \"MENU      \"", false},  // one blank past the 16th cell
      {"expect lcd 0 \"  MAIN MENU      \"", true},
      {"until lcd 0 ~ \" MENU \" within 10", true},
  };
  for (const auto &c : cases) {
    sim::World w;
    w.power_on([] {
      halInit();
      chSysInit();
      lcd_init();
      lcd_clear_display(2);
      lcd_set_position(0, 0);
      lcd_puts("  MAIN MENU");
      // The thread stays alive, so the display keeps its text while the runner looks at it.
      for (;;) chThdSleep(1000);
    });
    // An `expect` judges the display as it is at that moment, so the firmware first gets half a
    // second to draw.
    w.run_for(500 * kMs);
    const auto sc = parse(std::string(c.step) + "\n");
    ScenarioRunner r(sc, w);
    EXPECT_EQ(r.advance(kForever), c.holds ? ScenarioRunner::State::Passed : ScenarioRunner::State::Failed)
        << c.step << "\n" << r.failure();
  }
}

TEST(ScenarioTime, MillisecondsWithThreeDecimals) {
  EXPECT_EQ(sim::format_ms(0), "0.000");
  EXPECT_EQ(sim::format_ms(1000 * kMs), "1000.000");
  // The leftover 999 ns are dropped, not rounded up: 12.345999 ms prints as 12.345.
  EXPECT_EQ(sim::format_ms(12 * kMs + 345 * hostport::kUs + 999), "12.345");
}
