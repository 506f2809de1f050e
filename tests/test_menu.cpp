// The menu from power-on: greeting, table screens, navigation, input path
// and the error screen.
#include <gtest/gtest.h>

#include <cstring>

#include "buttons.h"
#include "error.h"
#include "menu.h"
#include "support/world_fixture.h"

using sim::Button;

// Presses buttons on a simulated controller, then checks both the LCD text and the firmware's own
// menu globals, such as current_menu, previous_menu and current_menu_display. The tests on this
// fixture begin with a power-on, and all but the greeting test go on to the main menu before they
// press anything. Some then write globals directly to reach a state without the action that
// normally leads there. The error screen tests build on the same fixture, while the last test
// calls the text copy alone and needs no world.
class Menu : public WorldFixture {};

TEST_F(Menu, GreetsForOneSecondThenShowsTheMainMenu) {
  power_on();
  ASSERT_TRUE(wait_lcd(1, "   I'm Tavrel"));
  // This compares the whole 16-column line, so the trailing blanks count.
  EXPECT_EQ(world->lcd.line(0), "    Hello !     ");
  const Time greeted = world->now();
  ASSERT_TRUE(wait_lcd(0, "   MAIN MENU"));
  // The time runs from the moment the second greeting line was seen, and the upper bound leaves 10
  // ms for drawing the menu.
  EXPECT_GE(world->now() - greeted, 1000 * kMs);
  EXPECT_LT(world->now() - greeted, 1010 * kMs);
  // "Connect to a robot" is 18 characters: it slides.
  ASSERT_TRUE(wait_lcd(1, "Connect to a rob"));
  // A 16-column window over 18 characters has three positions, starting at 0, 1 and 2.
  EXPECT_TRUE(wait_lcd(1, "onnect to a robo"));
  EXPECT_TRUE(wait_lcd(1, "nnect to a robot"));
  EXPECT_EQ(current_menu, MAIN);
}

struct Step {
  Button b;
  // Labels are cut at 16 columns: "Back to main menu" has 17 characters and is expected as "Back
  // to main men".
  const char *l0;
  const char *l1;
};

// Every table screen, walked with the buttons; the robot screens use the
// default robot on channel 108 and the demo card.
TEST_F(Menu, WalkOfTheMenuTree) {
  boot_to_main_menu();
  // Each row starts from the screen the row before it reached, so adding or removing one changes
  // what the later rows must expect.
  const Step walk[] = {
      {Button::Down, "   MAIN MENU", "Battery state"},
      {Button::Right, "  BATTERY MENU", "Battery level"},
      {Button::Down, "  BATTERY MENU", "Current consumpt"},
      {Button::Right, " IN PROGRESS...", "Back to main men"},
      {Button::Left, "  BATTERY MENU", "Battery level"},
      {Button::Left, "   MAIN MENU", "Connect to a rob"},
      {Button::Up, "   MAIN MENU", "Play music"},
      {Button::Right, "   MUSIC MENU", "Play mario"},
      {Button::Right, " IN PROGRESS...", "Back to main men"},
      {Button::Up, " IN PROGRESS...", "Back to main men"},
      {Button::Right, "   MAIN MENU", "Connect to a rob"},
      {Button::Right, "CONNECTION MENU", "Radio connection"},
      {Button::Down, "CONNECTION MENU", "Zigbee connectio"},
      {Button::Right, " IN PROGRESS...", "Back to main men"},
      {Button::Left, "CONNECTION MENU", "Radio connection"},
      {Button::Right, "   RADIO MENU", "Select a channel"},
      {Button::Up, "   RADIO MENU", "Back to main men"},  // slot 0 up to slot 3
      {Button::Down, "   RADIO MENU", "Select a channel"},  // slot 3 down past empty 4
      {Button::Down, "   RADIO MENU", "Scan for robots"},
      {Button::Down, "   RADIO MENU", "Select a robot"},
      {Button::Right, "  SELECT ROBOT", "Kelvora"},
      {Button::Right, " SELECT CHANNEL", "108"},
      {Button::Right, "   ROBOT MENU", "Start the robot"},
      {Button::Right, " ROBOT STARTED", "Stop the robot"},
      {Button::Right, "   ROBOT MENU", "Start the robot"},
      {Button::Down, "   ROBOT MENU", "Flash the robot"},
      {Button::Right, "CHOOSE FIRMWARE", "FW/"},
      {Button::Left, "   ROBOT MENU", "Start the robot"},
      {Button::Left, "CONNECTION MENU", "Radio connection"},
  };
  for (const auto &s : walk) {
    SCOPED_TRACE(std::string(s.l0) + " / " + s.l1);
    // A failed row ends the walk, because the later rows would start from the wrong screen.
    ASSERT_TRUE(step(s.b, s.l0, s.l1, 15'000 * kMs)) << "shows " << lcd(0) << " / " << lcd(1);
    settle();
  }
  // The walk opened the firmware chooser but left it with LEFT, so no flashing may have begun.
  EXPECT_FALSE(world->robot.in_bootloader());
}

TEST_F(Menu, LeftGoesBackOneLevelThenToMain) {
  boot_to_main_menu();
  ASSERT_TRUE(step(Button::Left, "   MAIN MENU", "Connect to a rob"));
  settle();
  EXPECT_EQ(current_menu, MAIN);
  // RIGHT on "Back to main menu" remembers the screen left; LEFT returns there.
  ASSERT_TRUE(step(Button::Right, "CONNECTION MENU", "Radio connection"));
  settle();
  ASSERT_TRUE(step(Button::Up, "CONNECTION MENU", "Back to main men"));
  settle();
  ASSERT_TRUE(step(Button::Right, "   MAIN MENU", "Connect to a rob"));
  settle();
  EXPECT_EQ(previous_menu, CONNECTION);
  ASSERT_TRUE(step(Button::Left, "CONNECTION MENU", "Radio connection"));
  settle();
  // Going back uses up the remembered screen, and it opens at slot 0, not at the slot it was left
  // from.
  EXPECT_EQ(previous_menu, MAIN);
  EXPECT_EQ(current_menu_display, 0);
}

TEST_F(Menu, JoystickButtonsChangeNoScreen) {
  boot_to_main_menu();
  settle();
  const std::size_t changes = world->lcd_log().size();
  EXPECT_EQ(offset, 1);
  // Run across a whole scroll cycle so only the slide changes the display.
  const auto lines_seen = [&](std::size_t from) {
    bool other = false;
    for (std::size_t i = from; i < world->lcd_log().size(); ++i)
      if (world->lcd_log()[i].l0 != "   MAIN MENU    ") other = true;
    return other;
  };
  // Joy1 switches offset between 1 and 3, so three taps from 1 give 3, 1, 3.
  for (std::uint8_t expected : {3, 1, 3}) {
    tap(Button::Joy1);
    EXPECT_EQ(offset, expected);
    EXPECT_EQ(input_button, 0);
  }
  tap(Button::Joy2);
  EXPECT_EQ(offset, 3);
  EXPECT_EQ(current_menu, MAIN);
  EXPECT_EQ(current_menu_display, 0);
  EXPECT_FALSE(lines_seen(changes));
}

TEST_F(Menu, OnePressIsHandledOnce) {
  boot_to_main_menu();
  settle();
  tap(Button::Down, 2'000 * kMs);
  // A press handled twice would have moved on to slot 2.
  EXPECT_EQ(current_menu_display, 1);
  EXPECT_EQ(input_button, 0);
  EXPECT_EQ(pressed_button, NONE);
}

TEST_F(Menu, MainAndConnectionForgetTheChannelRadioKeepsIt) {
  boot_to_main_menu();
  settle();
  // A non-zero channel is planted so that a reset to 0 can be seen.
  selected_channel = 42;
  tap(Button::Down);
  EXPECT_EQ(selected_channel, 0);
  // Back to slot 0, the entry that RIGHT must open next.
  tap(Button::Up);
  tap(Button::Right);  // CONNECTION
  selected_channel = 42;
  tap(Button::Down);
  EXPECT_EQ(selected_channel, 0);
  tap(Button::Up);
  tap(Button::Right);  // RADIO
  // On any other screen the check below would say nothing about RADIO.
  ASSERT_EQ(current_menu, RADIO);
  selected_channel = 42;
  tap(Button::Down);
  EXPECT_EQ(selected_channel, 42);
}

class ErrorScreen : public Menu {
 protected:
  // Puts the controller on the error screen as a failing action does, then
  // presses UP (which keeps the single entry) to have it drawn.
  void fail_with(const char *text, MENU back_to) {
    boot_to_main_menu();
    settle();
    // The text goes in without "ERROR: ", as the prefix is added when the screen is drawn.
    std::strcpy(error_msg, text);
    current_menu = ERROR_STATE;
    previous_menu = back_to;
    current_menu_display = 0;
    tap(Button::Up);
  }
};

TEST_F(ErrorScreen, ShowsThePrefixOnceAcrossVisits) {
  fail_with("Robot not found...", SELECT_CHANNEL);
  ASSERT_TRUE(wait_lcd(0, "ERROR: Robot not"));
  ASSERT_TRUE(wait_lcd(1, "Back to main men"));
  ASSERT_TRUE(step(Button::Right, "   MAIN MENU", "Connect to a rob"));
  settle();
  EXPECT_EQ(previous_menu, ERROR_STATE);
  ASSERT_TRUE(step(Button::Left, "ERROR: Robot not", "Back to main men"));
  settle();
  // The prefix is stored in error_msg itself, so a second drawing must not add it again.
  EXPECT_STREQ(error_msg, "ERROR: Robot not found...");
  // The way back was spent by the visit to MAIN.
  EXPECT_TRUE(step(Button::Left, "   MAIN MENU", "Connect to a rob"));
}

TEST_F(ErrorScreen, LeftReturnsToTheScreenTheFailingActionNamed) {
  fail_with("Robot not found...", SELECT_CHANNEL);
  ASSERT_TRUE(wait_lcd(1, "Back to main men"));
  settle();
  ASSERT_TRUE(step(Button::Left, " SELECT CHANNEL", "0"));
  EXPECT_EQ(previous_menu, MAIN);
}

TEST_F(ErrorScreen, LongestTextSurvivesWholeBehindThePrefix) {
  const char *text = "Program is too long to fit into the available ARM memory";
  ASSERT_EQ(std::strlen(text), 56u);
  fail_with(text, FLASHING);
  EXPECT_EQ(std::string(error_msg), std::string("ERROR: ") + text);
  // 7 characters of prefix and 56 of text make 63, or 64 bytes with the terminator.
  EXPECT_EQ(lcd_line0_length, 63);
}

TEST(ErrorText, CopiesTheTextWithItsTerminatorAndNothingMore) {
  char buffer[64];
  // The filler makes every byte written by the copy visible.
  std::memset(buffer, 'x', sizeof buffer);
  send_error_msg("", buffer);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[1], 'x');
  const char *longest = "Program is too long to fit into the available ARM memory";
  send_error_msg(longest, buffer);
  EXPECT_STREQ(buffer, longest);
  // The text fills bytes 0 to 55 and its terminator byte 56, so 57 to 63 must still hold the
  // filler.
  for (std::size_t i = 57; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'x') << i;
}
