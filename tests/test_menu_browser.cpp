// The firmware browser: mounting, listing one entry at a time, walking into
// folders and back, flashing a .BIN file, and its limits.
#include <gtest/gtest.h>

#include <string>

#include "demo_card.h"
#include "menu.h"
#include "support/world_fixture.h"

using sim::Button;
using sim::CardNode;

namespace {

CardNode file(const std::string &name, std::size_t size = 16) {
  return {name, false, std::vector<std::uint8_t>(size, 0x5A), {}};
}
CardNode folder(const std::string &name, std::vector<CardNode> children = {}) {
  return {name, true, {}, std::move(children)};
}
// Loads a card holding `root`'s children instead of the demo card.
WorldFixture::Prepare card_of(CardNode root) {
  return [root = std::move(root)](sim::World &w) {
    std::string error;
    auto image = sim::fat16_image(root, error);
    ASSERT_TRUE(image) << error;
    w.card.load_bytes(std::move(*image), "test card");
    w.card.insert();
  };
}

}  // namespace

class MenuBrowser : public WorldFixture {
 protected:
  // Connects to the robot from the channel chooser, taken straight to it.
  void to_robot_menu(sim::WorldOptions opt = {}, const Prepare &card = {}) {
    boot_to_main_menu(opt, card);
    settle();
    current_menu = SELECT_CHANNEL;
    previous_menu = RADIO;
    selected_channel = 108;
    ASSERT_TRUE(go(Button::Right, "   ROBOT MENU", "Start the robot", 15'000 * kMs));
  }
  // Into the browser from the robot menu.
  void open(const Prepare &card = {}) {
    sim::WorldOptions opt;
    if (card) opt.card_source = sim::CardSource::None;
    to_robot_menu(opt, card);
    ASSERT_TRUE(go(Button::Down, "   ROBOT MENU", "Flash the robot"));
    press(Button::Right);
    ASSERT_TRUE(wait_lcd(0, "CHOOSE FIRMWARE", 5'000 * kMs)) << lcd(0) << " / " << lcd(1);
    settle();
  }
  std::size_t mounts() const {
    std::size_t n = 0;
    std::string before;
    for (const auto &e : world->lcd_log()) {
      if (e.l0 == "SDCard connected" && before != e.l0) ++n;
      before = e.l0;
    }
    return n;
  }
};

TEST_F(MenuBrowser, ListsTheRootOneEntryAtATimeAndWalksIntoFolders) {
  open();
  EXPECT_EQ(lcd(1), "FW/");
  ASSERT_TRUE(go(Button::Up, "CHOOSE FIRMWARE", "FW/"));  // the list does not wrap
  EXPECT_EQ(file_number, 0);
  ASSERT_TRUE(go(Button::Down, "CHOOSE FIRMWARE", "DEMO.BIN"));
  ASSERT_TRUE(go(Button::Down, "CHOOSE FIRMWARE", "DEMO.BIN"));  // past the end: back to the last
  EXPECT_EQ(file_number, 1);
  ASSERT_TRUE(go(Button::Up, "CHOOSE FIRMWARE", "FW/"));
  ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "MAIN.BIN"));
  EXPECT_STREQ(current_path, "0:/FW");
  ASSERT_TRUE(go(Button::Down, "CHOOSE FIRMWARE", "README.TXT"));
  ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "README.TXT"));  // not a firmware file
  EXPECT_STREQ(current_path, "0:/FW");
  ASSERT_TRUE(go(Button::Left, "CHOOSE FIRMWARE", "FW/"));
  EXPECT_STREQ(current_path, "0:");
  EXPECT_EQ(path_length, 2);
  ASSERT_TRUE(go(Button::Left, "   ROBOT MENU", "Start the robot"));
  ASSERT_TRUE(go(Button::Left, "CONNECTION MENU", "Radio connection"));
}

TEST_F(MenuBrowser, FlashesTheChosenFileThenShowsTheRobotMenu) {
  open();
  ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "MAIN.BIN"));
  press(Button::Right);
  ASSERT_TRUE(wait_lcd_contains(0, "Flashing...", 5'000 * kMs));
  ASSERT_TRUE(wait_lcd(0, "   ROBOT MENU", 120'000 * kMs)) << lcd(0) << " / " << lcd(1);
  EXPECT_TRUE(world->robot.flash_matches(sim::demo_arm_program(24 * 1024 + 300, 0x7A5E)));
  EXPECT_STREQ(current_path, "0:");
  EXPECT_EQ(file_number, 0);
  settle();
  ASSERT_TRUE(go(Button::Left, "CONNECTION MENU", "Radio connection"));
}

// A file at the root goes to the flashing as 0:/NAME.
TEST_F(MenuBrowser, RootFileIsFlashedFromTheRoot) {
  open();
  ASSERT_TRUE(go(Button::Down, "CHOOSE FIRMWARE", "DEMO.BIN"));
  press(Button::Right);
  ASSERT_TRUE(wait_lcd(0, "   ROBOT MENU", 120'000 * kMs)) << lcd(0) << " / " << lcd(1);
  EXPECT_TRUE(world->robot.flash_matches(sim::demo_arm_program(9000, 0xD3E0)));
}

TEST_F(MenuBrowser, FailedFlashingShowsItsTextAndLeftReturnsToTheRoot) {
  open();
  world->robot.set_on(false);
  ASSERT_TRUE(go(Button::Down, "CHOOSE FIRMWARE", "DEMO.BIN"));
  press(Button::Right);
  ASSERT_TRUE(wait_lcd_contains(0, "ERROR: ", 60'000 * kMs)) << lcd(0);
  settle();
  EXPECT_EQ(previous_menu, FLASHING);
  ASSERT_TRUE(go(Button::Left, "CHOOSE FIRMWARE", "FW/"));
  EXPECT_EQ(mounts(), 1u);  // still mounted
}

TEST_F(MenuBrowser, LeavingAndComingBackShowsTheRootWithoutMountingAgain) {
  open();
  ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "MAIN.BIN"));
  ASSERT_TRUE(go(Button::Left, "CHOOSE FIRMWARE", "FW/"));
  ASSERT_TRUE(go(Button::Left, "   ROBOT MENU", "Start the robot"));
  ASSERT_TRUE(go(Button::Down, "   ROBOT MENU", "Flash the robot"));
  ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "FW/"));
  EXPECT_EQ(mounts(), 1u);
}

TEST_F(MenuBrowser, CardTakenOutAndPutBackIsMountedAgain) {
  open();
  ASSERT_TRUE(go(Button::Left, "   ROBOT MENU", "Start the robot"));
  world->card.remove();
  run_for(1'000 * kMs);
  world->card.insert();
  run_for(1'000 * kMs);
  ASSERT_TRUE(go(Button::Down, "   ROBOT MENU", "Flash the robot"));
  ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "FW/", 10'000 * kMs)) << lcd(0) << " / " << lcd(1);
  EXPECT_EQ(mounts(), 2u);
}

TEST_F(MenuBrowser, NoCardShowsTheErrorAndLeftTriesAgain) {
  sim::WorldOptions opt;
  opt.card_source = sim::CardSource::None;
  to_robot_menu(opt);
  ASSERT_TRUE(go(Button::Down, "   ROBOT MENU", "Flash the robot"));
  ASSERT_TRUE(go(Button::Right, "ERROR: SD Card n", "Back to main men", 10'000 * kMs));
  EXPECT_EQ(previous_menu, FLASHING);
  ASSERT_TRUE(go(Button::Left, "ERROR: SD Card n", "Back to main men", 10'000 * kMs));
  EXPECT_EQ(mmc_connected, 0);
}

TEST_F(MenuBrowser, EmptyRootSaysSoAndOnlyLeftLeaves) {
  open(card_of(folder("")));
  EXPECT_EQ(lcd(1), "Empty folder");
  for (Button b : {Button::Up, Button::Down, Button::Right}) {
    ASSERT_TRUE(go(b, "CHOOSE FIRMWARE", "Empty folder"));
    EXPECT_EQ(current_menu, FLASHING);
  }
  ASSERT_TRUE(go(Button::Left, "   ROBOT MENU", "Start the robot"));
}

TEST_F(MenuBrowser, ShortAndOtherNamesAreNotFlashed) {
  open(card_of(folder("", {file("A.B"), file("MAIN.HEX"), file("X.BIN")})));
  for (const char *name : {"A.B", "MAIN.HEX"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(lcd(1), name);
    ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", name));
    EXPECT_EQ(current_menu, FLASHING);
    ASSERT_TRUE(go(Button::Down, "CHOOSE FIRMWARE", name == std::string("A.B") ? "MAIN.HEX" : "X.BIN"));
  }
}

TEST_F(MenuBrowser, PathThatWouldNotFitIsRefused) {
  // Thirteen levels of eight-character names make a 119-character path; the
  // fourteenth would make 128.
  CardNode deepest = folder("DDDDDDDD", {file("MAIN.BIN")});
  for (int level = 0; level < 13; ++level) deepest = folder("DDDDDDDD", {std::move(deepest)});
  open(card_of(folder("", {std::move(deepest)})));
  for (int level = 0; level < 13; ++level) ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "DDDDDDDD/"));
  EXPECT_EQ(path_length, 2 + 13 * 9);
  ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "Path too long"));
  EXPECT_EQ(path_length, 2 + 13 * 9);
  EXPECT_EQ(current_path[path_length], '\0');
  EXPECT_EQ(current_menu, FLASHING);
  // Nothing else changed: the next cycle shows the same entry again.
  ASSERT_TRUE(go(Button::Up, "CHOOSE FIRMWARE", "DDDDDDDD/"));
  ASSERT_TRUE(go(Button::Left, "CHOOSE FIRMWARE", "DDDDDDDD/"));
  EXPECT_EQ(path_length, 2 + 12 * 9);
}

TEST_F(MenuBrowser, PositionStopsAtTheLastReachableEntry) {
  CardNode many = folder("MANY");
  for (int i = 0; i < 300; ++i) many.children.push_back(file("F" + std::to_string(i) + ".BIN", 1));
  open(card_of(folder("", {std::move(many)})));
  ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "F0.BIN"));
  file_number = 253;  // walked down by hand it would take 253 presses
  ASSERT_TRUE(go(Button::Up, "CHOOSE FIRMWARE", "F252.BIN"));
  ASSERT_TRUE(go(Button::Down, "CHOOSE FIRMWARE", "F253.BIN"));
  ASSERT_TRUE(go(Button::Down, "CHOOSE FIRMWARE", "F254.BIN"));
  EXPECT_EQ(file_number, MENU_LAST_FILE);
  ASSERT_TRUE(go(Button::Down, "CHOOSE FIRMWARE", "F254.BIN"));
  EXPECT_EQ(file_number, MENU_LAST_FILE);
}
