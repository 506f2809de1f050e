// The radio and robot screens end to end: buttons in, LCD out, the robot's
// registers on the far end, all in virtual time.
#include <algorithm>

#include "test_radio_fixture.h"

namespace {

using sim::Button;

class Screens : public ::testing::Test {
 protected:
  void TearDown() override {
    if (world) world->power_off();
  }
  void power(sim::WorldOptions opt = {}) {
    world = std::make_unique<sim::World>(std::move(opt));
    world->power_on();
    ASSERT_TRUE(until([this] { return shows(1, "Connect to a robot"); }, 5000 * kMs));
  }
  bool until(const std::function<bool()> &cond, Time within) {
    return world->run_until(cond, world->now() + within);
  }
  // Line n shows s, or the first 16 characters of a longer, scrolling s.
  bool shows(int n, const std::string &s) const {
    std::string head = s.substr(0, 16);
    while (!head.empty() && head.back() == ' ') head.pop_back();
    return world->lcd_text(n) == head;
  }
  bool line0_has(const std::string &s) const { return world->lcd_text(0).find(s) != std::string::npos; }
  // Presses `b` and runs until `cond` holds, at most `within` after the press.
  bool press(Button b, const std::function<bool()> &cond, Time within = 15'000 * kMs) {
    world->press(b);
    return until(cond, within);
  }
  bool press_to(Button b, int n, const std::string &s, Time within = 15'000 * kMs) {
    return press(b, [this, n, s] { return shows(n, s); }, within);
  }
  // From the main menu to the radio menu.
  void to_radio() {
    ASSERT_TRUE(press_to(Button::Right, 1, "Radio connection"));
    ASSERT_TRUE(press_to(Button::Right, 1, "Select a channel"));
  }
  // From the radio menu through the robot list to a connection on 108.
  void connect_108() {
    ASSERT_TRUE(press_to(Button::Down, 1, "Scan for robots"));
    ASSERT_TRUE(press_to(Button::Down, 1, "Select a robot"));
    ASSERT_TRUE(press_to(Button::Right, 1, "Kelvora"));
    ASSERT_TRUE(press_to(Button::Right, 1, "108"));
    EXPECT_EQ(world->lcd_text(0), " SELECT CHANNEL");
    ASSERT_TRUE(press_to(Button::Right, 1, "Connection...", 1000 * kMs));
    EXPECT_EQ(world->lcd_text(0), "Channel 108");
    ASSERT_TRUE(until([this] { return shows(1, "Start the robot"); }, 20'000 * kMs));
  }
  void start_robot() {
    ASSERT_TRUE(press_to(Button::Right, 1, "Stop the robot"));
    EXPECT_EQ(world->lcd_text(0), " ROBOT STARTED");
  }
  // Whether line 0 began to show "ERROR: " and the text, in LCD states from `from` on.
  bool error_shown(const std::string &text, std::size_t from = 0) const {
    const std::string want = "ERROR: " + text;
    return std::any_of(world->lcd_log().begin() + std::min(from, world->lcd_log().size()), world->lcd_log().end(),
                       [&](const sim::LcdSnapshot &s) { return s.l0.rfind(want.substr(0, 16), 0) == 0; });
  }
  std::unique_ptr<sim::World> world;
};

TEST_F(Screens, ConnectStartDriveAndStop) {
  power();
  to_radio();
  connect_108();
  EXPECT_TRUE(std::any_of(world->lcd_log().begin(), world->lcd_log().end(),
                          [](const sim::LcdSnapshot &s) { return s.l1.rfind("Successful", 0) == 0; }));
  start_robot();
  const auto before = world->robot.write_count(1);
  world->run_for(1000 * kMs);
  EXPECT_GE(world->robot.write_count(1), before + 20) << "registers written every cycle";
  EXPECT_EQ(world->robot.last_write(2), 136);
  ASSERT_TRUE(press_to(Button::Right, 1, "Start the robot"));
  EXPECT_EQ(world->robot.mode(world->now()), 0);
  const auto after_stop = world->robot.write_count(1);
  world->run_for(500 * kMs);
  EXPECT_EQ(world->robot.write_count(1), after_stop) << "the drive loop ended";
  EXPECT_TRUE(world->radio.faults().empty()) << world->radio.faults().front();
}

TEST_F(Screens, ScanFindsTheRobotContinuesAndStartsAgain) {
  power();
  to_radio();
  ASSERT_TRUE(press_to(Button::Down, 1, "Scan for robots"));
  ASSERT_TRUE(press(Button::Right, [this] { return line0_has("Scanning..."); }, 2000 * kMs));
  ASSERT_TRUE(until([this] { return shows(0, "Robot on ch 108"); }, 15'000 * kMs));
  EXPECT_TRUE(until([this] { return shows(1, "Connect to the robot"); }, 1000 * kMs));
  ASSERT_TRUE(press_to(Button::Down, 1, "Continue the scan"));
  ASSERT_TRUE(press(Button::Right, [this] { return line0_has("Scanning..."); }, 2000 * kMs));
  ASSERT_TRUE(until([this] { return shows(0, "Robot on ch 108"); }, 15'000 * kMs));
  ASSERT_TRUE(until([this] { return shows(1, "Connect to the robot"); }, 1000 * kMs));
  ASSERT_TRUE(press_to(Button::Down, 1, "Continue the scan"));
  ASSERT_TRUE(press_to(Button::Down, 1, "Scan again"));
  ASSERT_TRUE(press(Button::Right, [this] { return line0_has("Scanning..."); }, 2000 * kMs));
  ASSERT_TRUE(until([this] { return shows(0, "Robot on ch 108"); }, 15'000 * kMs));
}

TEST_F(Screens, WithoutARobotEachActionEndsOnItsErrorWithin15s) {
  sim::WorldOptions opt;
  opt.robot.on = false;
  power(opt);
  to_radio();
  ASSERT_TRUE(press_to(Button::Down, 1, "Scan for robots"));
  ASSERT_TRUE(press(Button::Right, [this] { return error_shown("No robot found..."); }));
  ASSERT_TRUE(press_to(Button::Left, 1, "Select a channel"));
  ASSERT_TRUE(press_to(Button::Right, 0, " SELECT CHANNEL"));
  ASSERT_TRUE(press(Button::Right, [this] { return error_shown("Robot not found..."); }));
  ASSERT_TRUE(press_to(Button::Left, 0, " SELECT CHANNEL"));
}

TEST_F(Screens, WithoutTheModuleConnectionAndScanFailWithin15s) {
  sim::WorldOptions opt;
  opt.radio.present = false;
  power(opt);
  to_radio();
  ASSERT_TRUE(press_to(Button::Right, 0, " SELECT CHANNEL"));
  ASSERT_TRUE(press(Button::Right, [this] { return error_shown("Robot not found..."); }));
  ASSERT_TRUE(press_to(Button::Left, 0, " SELECT CHANNEL"));
  ASSERT_TRUE(press_to(Button::Left, 1, "Select a channel"));
  ASSERT_TRUE(press_to(Button::Down, 1, "Scan for robots"));
  ASSERT_TRUE(press(Button::Right, [this] { return error_shown("No robot found..."); }));
  ASSERT_TRUE(press_to(Button::Left, 1, "Select a channel")) << "the menu works afterwards";
}

TEST_F(Screens, RobotSwitchedOffWhileDrivenStopAndStartFailWithin15s) {
  power();
  to_radio();
  connect_108();
  start_robot();
  world->run_for(500 * kMs);
  world->robot.set_on(false);
  ASSERT_TRUE(press(Button::Right, [this] { return error_shown("Communication error"); }));
  // Back to the robot menu, and a new start fails as well.
  ASSERT_TRUE(press_to(Button::Left, 1, "Start the robot"));
  const std::size_t mark = world->lcd_log().size();
  ASSERT_TRUE(press(Button::Right, [this, mark] { return error_shown("Communication error", mark); }));
  world->robot.set_on(true);
  ASSERT_TRUE(press_to(Button::Left, 1, "Start the robot"));
  start_robot();
}

TEST_F(Screens, DrivingLeftRunningThenScanConnectAndStartAgain) {
  power();
  to_radio();
  connect_108();
  start_robot();
  // The first LEFT shows the started screen again; the second one the main menu.
  world->press(Button::Left);
  world->run_for(600 * kMs);
  ASSERT_TRUE(shows(1, "Stop the robot"));
  ASSERT_TRUE(press_to(Button::Left, 1, "Connect to a robot"));
  const auto running = world->robot.write_count(1);
  world->run_for(500 * kMs);
  EXPECT_GT(world->robot.write_count(1), running + 5) << "still driven from the main menu";
  to_radio();
  ASSERT_TRUE(press_to(Button::Down, 1, "Scan for robots"));
  ASSERT_TRUE(press(Button::Right, [this] { return shows(0, "Robot on ch 108"); }, 20'000 * kMs));
  ASSERT_TRUE(press_to(Button::Right, 1, "108"));
  ASSERT_TRUE(press(Button::Right, [this] { return shows(1, "Start the robot"); }, 20'000 * kMs));
  start_robot();
  world->run_for(1000 * kMs);
  // One drive thread: never two cycles' register-4 writes closer than a cycle.
  const auto &w4 = world->robot.writes(4);
  for (std::size_t i = 1; i < w4.size(); ++i) EXPECT_GE(w4[i].t - w4[i - 1].t, 20 * kMs) << i;
  EXPECT_TRUE(world->radio.faults().empty()) << world->radio.faults().front();
}

}  // namespace
