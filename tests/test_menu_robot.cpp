// The radio and robot screens: channel chooser, scan, robot list, start and
// stop, with the radio module and robot models at the far end.
#include <gtest/gtest.h>

#include "menu.h"
#include "support/world_fixture.h"

using sim::Button;

class RobotScreens : public WorldFixture {
 protected:
  void to_radio_menu(sim::WorldOptions opt = {}) {
    boot_to_main_menu(opt);
    settle();
    ASSERT_TRUE(go(Button::Right, "CONNECTION MENU", "Radio connection"));
    ASSERT_TRUE(go(Button::Right, "   RADIO MENU", "Select a channel"));
  }
  void to_channel_chooser(sim::WorldOptions opt = {}) {
    to_radio_menu(opt);
    ASSERT_TRUE(go(Button::Right, " SELECT CHANNEL", "0"));
  }
  void to_robot_menu(sim::WorldOptions opt = {}) {
    to_radio_menu(opt);
    ASSERT_TRUE(go(Button::Up, "   RADIO MENU", "Back to main men"));
    ASSERT_TRUE(go(Button::Up, "   RADIO MENU", "Select a robot"));
    ASSERT_TRUE(go(Button::Right, "  SELECT ROBOT", "Kelvora"));
    ASSERT_TRUE(go(Button::Right, " SELECT CHANNEL", "108"));
    ASSERT_TRUE(go(Button::Right, "   ROBOT MENU", "Start the robot", 15'000 * kMs));
    EXPECT_EQ(selected_channel, 108);
  }
  bool log_shows(int line, const std::string &text, std::size_t from) const {
    for (std::size_t i = from; i < world->lcd_log().size(); ++i) {
      const auto &e = world->lcd_log()[i];
      if ((line == 0 ? e.l0 : e.l1).find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(RobotScreens, ChannelChooserWrapsAndLeftResetsTheChannel) {
  to_channel_chooser();
  ASSERT_TRUE(go(Button::Up, " SELECT CHANNEL", "254"));
  ASSERT_TRUE(go(Button::Down, " SELECT CHANNEL", "0"));
  ASSERT_TRUE(go(Button::Down, " SELECT CHANNEL", "1"));
  ASSERT_TRUE(go(Button::Left, "   RADIO MENU", "Select a channel"));
  EXPECT_EQ(selected_channel, 0);
  EXPECT_EQ(previous_menu, CONNECTION);
}

TEST_F(RobotScreens, ConnectingWhereNoRobotAnswersEndsOnTheErrorScreen) {
  to_channel_chooser();
  const Time t0 = world->now();
  press(Button::Right);  // RIGHT at 0 tries channel 0
  ASSERT_TRUE(wait_lcd(0, "Channel 0"));
  ASSERT_TRUE(wait_lcd(1, "Connection..."));
  ASSERT_TRUE(wait_lcd(0, "ERROR: Robot not", 15'000 * kMs));
  EXPECT_LT(world->now() - t0, 15'000 * kMs);
  settle();
  EXPECT_EQ(previous_menu, SELECT_CHANNEL);
  ASSERT_TRUE(go(Button::Left, " SELECT CHANNEL", "0"));
}

TEST_F(RobotScreens, ScanFindsTheRobotAndOffersToConnect) {
  to_radio_menu();
  ASSERT_TRUE(go(Button::Down, "   RADIO MENU", "Scan for robots"));
  press(Button::Right);
  ASSERT_TRUE(wait_lcd_contains(0, "Scanning..."));
  ASSERT_TRUE(wait_lcd(0, "Robot on ch 108", 15'000 * kMs));
  ASSERT_TRUE(wait_lcd(1, "Connect to the r"));
  settle();
  EXPECT_EQ(selected_channel, 108);

  // Back and in again: the channel found is shown without a new search.
  ASSERT_TRUE(go(Button::Left, "   RADIO MENU", "Select a channel"));
  ASSERT_TRUE(go(Button::Down, "   RADIO MENU", "Scan for robots"));
  const std::size_t from = world->lcd_log().size();
  ASSERT_TRUE(go(Button::Right, "Robot on ch 108", "Connect to the r"));
  EXPECT_FALSE(log_shows(0, "Scanning", from));

  // "Continue the scan" starts at the channel found, so finds it again.
  ASSERT_TRUE(go(Button::Down, "Robot on ch 108", "Continue the sca"));
  press(Button::Right);
  ASSERT_TRUE(wait_lcd_contains(0, "Scanning..."));
  ASSERT_TRUE(wait_lcd(0, "Robot on ch 108", 15'000 * kMs));
  ASSERT_TRUE(wait_lcd(1, "Connect to the r"));
  settle();

  ASSERT_TRUE(go(Button::Right, " SELECT CHANNEL", "108"));
  EXPECT_EQ(previous_menu, SCAN);
}

TEST_F(RobotScreens, ScanWithoutRobotShowsNoRobotFoundAndLeftReturnsToRadio) {
  sim::WorldOptions opt;
  opt.robot.on = false;
  to_radio_menu(opt);
  ASSERT_TRUE(go(Button::Down, "   RADIO MENU", "Scan for robots"));
  ASSERT_TRUE(go(Button::Right, "ERROR: No robot", "Back to main men", 60'000 * kMs));
  EXPECT_STREQ(error_msg, "ERROR: No robot found...");
  ASSERT_TRUE(go(Button::Left, "   RADIO MENU", "Select a channel"));
}

TEST_F(RobotScreens, ScanAgainSearchesFromChannelZero) {
  to_radio_menu();
  ASSERT_TRUE(go(Button::Down, "   RADIO MENU", "Scan for robots"));
  ASSERT_TRUE(go(Button::Right, "Robot on ch 108", "Connect to the r", 15'000 * kMs));
  ASSERT_TRUE(go(Button::Up, "Robot on ch 108", "Back to main men"));
  ASSERT_TRUE(go(Button::Up, "Robot on ch 108", "Scan again"));
  press(Button::Right);
  ASSERT_TRUE(wait_lcd_contains(1, "Channel 0", 15'000 * kMs));  // after a new bring-up of about 5 s
  ASSERT_TRUE(wait_lcd(0, "Robot on ch 108", 15'000 * kMs));
}

TEST_F(RobotScreens, StartDrivesTheRobotAndStopReturnsToTheRobotMenu) {
  to_robot_menu();
  ASSERT_TRUE(go(Button::Right, " ROBOT STARTED", "Stop the robot", 15'000 * kMs));
  EXPECT_EQ(previous_menu, ROBOT_STARTED);
  // LEFT shows the started screen again; a second LEFT leaves it running,
  // still driven by the stick.
  ASSERT_TRUE(go(Button::Left, " ROBOT STARTED", "Stop the robot"));
  ASSERT_TRUE(go(Button::Left, "   MAIN MENU", "Connect to a rob"));
  EXPECT_EQ(world->robot.mode(world->now()), 5);
  const unsigned writes = world->robot.write_count(2);
  world->joystick.x = 0;
  run_for(500 * kMs);
  EXPECT_GT(world->robot.write_count(2), writes + 5);
  EXPECT_EQ(world->robot.last_write(2), 248);
}

// Once the robot is stopped (it answered throughout), LEFT from the screen
// the stop led to goes where it would had no robot been started, never back
// to the started screen, whose title would then tell a lost link.
TEST_F(RobotScreens, AfterAStopLeftNeverShowsTheStartedScreenAgain) {
  const struct {
    const char *entry;  // on the started screen
    const char *to;     // line 0 after the stop
    const char *left_to[2];  // lines 0 and 1 after LEFT there
  } cases[] = {
      {"Stop the robot", "   ROBOT MENU", {" SELECT CHANNEL", "108"}},
      {"Back to main men", "   MAIN MENU", {"   ROBOT MENU", "Start the robot"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    to_robot_menu();
    ASSERT_TRUE(go(Button::Right, " ROBOT STARTED", "Stop the robot", 15'000 * kMs));
    if (std::string(c.entry) != "Stop the robot") {
      ASSERT_TRUE(go(Button::Down, " ROBOT STARTED", c.entry));
    }
    press(Button::Right);
    ASSERT_TRUE(wait_lcd(0, c.to, 15'000 * kMs));
    settle();
    EXPECT_EQ(world->robot.mode(world->now()), 0);
    const std::size_t from = world->lcd_log().size();
    ASSERT_TRUE(go(Button::Left, c.left_to[0], c.left_to[1]));
    run_for(3'000 * kMs);
    EXPECT_FALSE(log_shows(0, "ROBOT STARTED", from));
    EXPECT_FALSE(log_shows(0, "NO ROBOT ANSWER", from));
    EXPECT_EQ(lcd(0), c.left_to[0]);
    world->power_off();
  }
}

TEST_F(RobotScreens, BackToMainOnTheStartedScreenStopsTheRobotFirst) {
  to_robot_menu();
  ASSERT_TRUE(go(Button::Right, " ROBOT STARTED", "Stop the robot", 15'000 * kMs));
  ASSERT_TRUE(go(Button::Down, " ROBOT STARTED", "Back to main men"));
  ASSERT_TRUE(go(Button::Right, "   MAIN MENU", "Connect to a rob", 15'000 * kMs));
  EXPECT_EQ(world->robot.mode(world->now()), 0);
  EXPECT_EQ(previous_menu, ROBOT);
}

TEST_F(RobotScreens, StopThatNeverCompletesIsReportedAsAnError) {
  to_robot_menu();
  ASSERT_TRUE(go(Button::Right, " ROBOT STARTED", "Stop the robot", 15'000 * kMs));
  world->robot.set_on(false);
  ASSERT_TRUE(go(Button::Right, "ERROR: Communica", "Back to main men", 15'000 * kMs));
  EXPECT_STREQ(error_msg, "ERROR: Communication error");
  ASSERT_TRUE(go(Button::Left, "   ROBOT MENU", "Start the robot"));
}

TEST_F(RobotScreens, FailedStartShowsTheTextAndLeftReturnsToTheRobotMenu) {
  to_robot_menu();
  world->robot.set_version(3);
  ASSERT_TRUE(go(Button::Right, "ERROR: Incorrect", "Back to main men", 15'000 * kMs));
  EXPECT_EQ(previous_menu, ROBOT);
  ASSERT_TRUE(go(Button::Left, "   ROBOT MENU", "Start the robot"));
}

// The drive loop goes on sending while nothing answers; the started screen
// says so after a second without an acknowledged write, and says it again
// when the robot is back, with its entries working throughout.
TEST_F(RobotScreens, StartedScreenTellsALostLinkAndItsReturn) {
  to_robot_menu();
  ASSERT_TRUE(go(Button::Right, " ROBOT STARTED", "Stop the robot", 15'000 * kMs));
  const Time off = world->now();
  world->robot.set_on(false);
  ASSERT_TRUE(wait_lcd(0, " NO ROBOT ANSWER", 5'000 * kMs));
  const Time lost = world->now() - off;
  EXPECT_GE(lost, 950 * kMs);  // the last write acknowledged before it was off
  EXPECT_LE(lost, 1'200 * kMs);
  EXPECT_EQ(lcd(1), "Stop the robot");
  run_for(3'000 * kMs);  // stays so while nothing answers
  EXPECT_EQ(lcd(0), " NO ROBOT ANSWER");
  ASSERT_TRUE(go(Button::Down, " NO ROBOT ANSWER", "Back to main men"));
  ASSERT_TRUE(go(Button::Up, " NO ROBOT ANSWER", "Stop the robot"));

  const Time on = world->now();
  const unsigned writes = world->robot.write_count(1);
  world->robot.set_on(true);
  ASSERT_TRUE(wait_lcd(0, " ROBOT STARTED", 5'000 * kMs));
  EXPECT_LE(world->now() - on, 1'000 * kMs);
  settle();
  EXPECT_GT(world->robot.write_count(1), writes);  // driven again
  ASSERT_TRUE(go(Button::Right, "   ROBOT MENU", "Start the robot", 15'000 * kMs));
}
