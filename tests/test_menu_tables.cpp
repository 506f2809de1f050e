// The eleven entry tables as the firmware fills them, the way through each
// "Back to main menu" and back, and when a press reaches the screen.
#include <gtest/gtest.h>

#include <cstring>

#include "buttons.h"
#include "menu.h"
#include "support/world_fixture.h"

using sim::Button;

namespace {

struct Slot {
  const char *text;
  MENU next;
};
struct Table {
  const char *name;
  const MENU_ENTRY *entries;
  Slot slots[MENU_SLOTS];
};

constexpr Slot kEmpty = {"", MAIN};

const Table kTables[] = {
    {"main", menu_main, {{"Connect to a robot", CONNECTION}, {"Battery state", BATTERY}, {"Play music", MUSIC}, kEmpty, kEmpty}},
    {"music", menu_music, {{"Play mario", IN_PROGRESS}, {"Back to main menu", MAIN}, kEmpty, kEmpty, kEmpty}},
    {"battery", menu_battery,
     {{"Battery level", IN_PROGRESS}, {"Current consumption", IN_PROGRESS}, {"Back to main menu", MAIN}, kEmpty, kEmpty}},
    {"connection", menu_connection,
     {{"Radio connection", RADIO}, {"Zigbee connection", IN_PROGRESS}, {"Back to main menu", MAIN}, kEmpty, kEmpty}},
    {"radio", menu_radio,
     {{"Select a channel", SELECT_CHANNEL}, {"Scan for robots", SCAN}, {"Select a robot", SELECT_ROBOT},
      {"Back to main menu", MAIN}, kEmpty}},
    {"scan", menu_scan,
     {{"Connect to the robot", SELECT_CHANNEL}, {"Continue the scan", SCAN}, {"Scan again", SCAN},
      {"Back to main menu", MAIN}, kEmpty}},
    {"select_robot", menu_select_robot, {{"Kelvora", SELECT_CHANNEL}, {"Back to main menu", MAIN}, kEmpty, kEmpty, kEmpty}},
    {"in_progress", menu_in_progress, {{"Back to main menu", MAIN}, kEmpty, kEmpty, kEmpty, kEmpty}},
    {"robot", menu_robot,
     {{"Start the robot", ROBOT_STARTING}, {"Flash the robot", FLASHING}, {"Back to main menu", MAIN}, kEmpty, kEmpty}},
    {"robot_started", menu_robot_started, {{"Stop the robot", ROBOT}, {"Back to main menu", MAIN}, kEmpty, kEmpty, kEmpty}},
    {"error_state", menu_error_state, {{"Back to main menu", MAIN}, kEmpty, kEmpty, kEmpty, kEmpty}},
};

}  // namespace

class MenuTables : public WorldFixture {};

// Empty slots are truly empty (a stale text would make UP and DOWN stop there).
TEST_F(MenuTables, EverySlotHoldsItsTextAndNextScreen) {
  boot_to_main_menu();
  for (const auto &t : kTables) {
    for (int i = 0; i < MENU_SLOTS; ++i) {
      SCOPED_TRACE(std::string(t.name) + " slot " + std::to_string(i));
      EXPECT_STREQ(t.entries[i].menu_buffer, t.slots[i].text);
      EXPECT_EQ(t.entries[i].next_menu, t.slots[i].next);
    }
  }
  EXPECT_EQ(robot_channel_list[0], 108);
  for (int i = 1; i < MENU_SLOTS; ++i) EXPECT_EQ(robot_channel_list[i], 0) << i;
}

// RIGHT on "Back to main menu" enters MAIN remembering the screen left, and
// LEFT on MAIN returns to it; the started screen's entry stops the robot
// first, and LEFT then goes to the robot menu, as with no robot started.
TEST_F(MenuTables, BackToMainAndLeftBackOnEveryTable) {
  const struct {
    MENU screen;
    const MENU_ENTRY *table;
    uint8_t back_slot;
    MENU back;          // where LEFT on MAIN then goes
    const char *line0;  // shown after LEFT
  } cases[] = {
      {MUSIC, menu_music, 1, MUSIC, "   MUSIC MENU"},
      {BATTERY, menu_battery, 2, BATTERY, "  BATTERY MENU"},
      {CONNECTION, menu_connection, 2, CONNECTION, "CONNECTION MENU"},
      {RADIO, menu_radio, 3, RADIO, "   RADIO MENU"},
      {SCAN, menu_scan, 3, SCAN, "Robot on ch 108"},  // MAIN forgot the channel: LEFT scans again and finds it
      {SELECT_ROBOT, menu_select_robot, 1, SELECT_ROBOT, "  SELECT ROBOT"},
      {IN_PROGRESS, menu_in_progress, 0, IN_PROGRESS, " IN PROGRESS..."},
      {ROBOT, menu_robot, 2, ROBOT, "   ROBOT MENU"},
      {ROBOT_STARTED, menu_robot_started, 1, ROBOT, "   ROBOT MENU"},
      {ERROR_STATE, menu_error_state, 0, ERROR_STATE, "ERROR: Robot not"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line0);
    boot_to_main_menu();
    settle();
    if (c.screen == ROBOT_STARTED || c.screen == SCAN) {
      // These need the link up (and a running robot, whose stop must succeed).
      ASSERT_TRUE(go(Button::Right, "CONNECTION MENU", "Radio connection"));
      ASSERT_TRUE(go(Button::Right, "   RADIO MENU", "Select a channel"));
      ASSERT_TRUE(go(Button::Down, "   RADIO MENU", "Scan for robots"));
      ASSERT_TRUE(go(Button::Right, "Robot on ch 108", "Connect to the r", 15'000 * kMs));
      if (c.screen == ROBOT_STARTED) {
        ASSERT_TRUE(go(Button::Right, " SELECT CHANNEL", "108"));
        ASSERT_TRUE(go(Button::Right, "   ROBOT MENU", "Start the robot", 15'000 * kMs));
        ASSERT_TRUE(go(Button::Right, " ROBOT STARTED", "Stop the robot", 15'000 * kMs));
      }
    } else {
      std::strcpy(error_msg, "Robot not found...");
      current_menu = c.screen;
      previous_menu = MAIN;
    }
    current_menu_display = c.back_slot;
    ASSERT_STREQ(c.table[c.back_slot].menu_buffer, "Back to main menu");
    ASSERT_TRUE(go(Button::Right, "   MAIN MENU", "Connect to a rob", 15'000 * kMs))
        << lcd(0) << " / " << lcd(1);
    EXPECT_EQ(previous_menu, c.back);
    press(Button::Left);
    ASSERT_TRUE(wait_lcd(0, c.line0, 15'000 * kMs)) << lcd(0) << " / " << lcd(1);
    settle();
    EXPECT_EQ(current_menu, c.back);
    EXPECT_EQ(previous_menu, MAIN);
    world->power_off();
  }
}

// The input thread polls every 100 ms and holds each press 100 ms before it
// wakes the controller; a poll due while the debounce (56.25 ms) holds the CPU
// runs as it returns. So the redraw (its blanking of line 0) follows the press
// by 156 to 200 ms, whatever the poll's phase.
TEST_F(MenuTables, AcceptedPressRedrawsWithin100To200Ms) {
  boot_to_main_menu();
  settle();
  const std::string blank(16, ' ');
  Time lo = ~Time{0}, hi = 0;
  for (int k = 0; k < 25; ++k) {
    run_for((k * 41 % 100 + 1) * kMs);
    const Time pressed = world->now();
    const std::size_t from = world->lcd_log().size();
    press(Button::Down);
    run_for(600 * kMs);
    Time redraw = 0;
    for (std::size_t i = from; i < world->lcd_log().size() && !redraw; ++i)
      if (world->lcd_log()[i].l0 == blank) redraw = world->lcd_log()[i].t;
    ASSERT_NE(redraw, 0u) << "press " << k << " was not redrawn";
    lo = std::min(lo, redraw - pressed);
    hi = std::max(hi, redraw - pressed);
  }
  EXPECT_GE(lo, 100 * kMs);
  EXPECT_LE(hi, 201 * kMs);  // 200 ms, plus the blanking transfer on the bus
  EXPECT_GT(hi - lo, 30 * kMs) << "the presses did not sweep the poll's phase";
}
