// The firmware browser from the robot menu: listing, folders, flashing a
// chosen file, the card's absence and return, and the limits of paths and
// folder sizes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo_card.h"
#include "menu.h"
#include "support/world_fixture.h"

using sim::Button;
using sim::CardNode;

namespace {

// The default three bytes are for entries whose contents no test compares; files that get flashed
// are given a real program instead.
CardNode file(std::string name, std::vector<std::uint8_t> data = {1, 2, 3}) {
  return CardNode{std::move(name), false, std::move(data), {}};
}
CardNode folder(std::string name, std::vector<CardNode> children) {
  return CardNode{std::move(name), true, {}, std::move(children)};
}

// Each test describes a card as a CardNode tree, lets open_browser walk the menus to it, then
// checks the display after single presses. The helpers return void where they use ASSERT_ macros,
// which need that.
class Browser : public WorldFixture {
 protected:
  // Powers on with `root` on the card and walks to the firmware list.
  void open_browser(const CardNode *root, const char *first_entry) {
    sim::WorldOptions opt;
    // The world starts without a card, so the card in the slot is the one insert() builds, or none
    // when root is null.
    opt.card_source = sim::CardSource::None;
    power_on(opt);
    if (root) insert(*root);
    ASSERT_TRUE(wait_lcd(0, "   MAIN MENU"));
    ASSERT_TRUE(step(Button::Right, "CONNECTION MENU", "Radio connection"));
    ASSERT_TRUE(step(Button::Right, "   RADIO MENU", "Select a channel"));
    ASSERT_TRUE(step(Button::Up, "   RADIO MENU", "Back to main men"));
    ASSERT_TRUE(step(Button::Up, "   RADIO MENU", "Select a robot"));
    ASSERT_TRUE(step(Button::Right, "  SELECT ROBOT", "Kelvora"));
    ASSERT_TRUE(step(Button::Right, " SELECT CHANNEL", "108"));
    ASSERT_TRUE(step(Button::Right, "   ROBOT MENU", "Start the robot", 15'000 * kMs));
    ASSERT_TRUE(step(Button::Down, "   ROBOT MENU", "Flash the robot"));
    // A null first_entry stops at "Flash the robot" with the browser still closed, for a test that
    // expects something other than the list.
    if (first_entry) {
      ASSERT_TRUE(step(Button::Right, "CHOOSE FIRMWARE", first_entry)) << lcd(0) << "/" << lcd(1);
    }
  }
  void insert(const CardNode &root) {
    std::string err;
    auto img = sim::fat16_image(root, err);
    ASSERT_TRUE(img) << err;
    world->card.load_bytes(std::move(*img), "test card");
    world->card.insert();
  }
  // Presses and lets the cycle finish; returns line 1.
  std::string after(Button b) {
    // A fixed wait instead of a wait for some text, so a test can also show that a press changed
    // nothing.
    tap(b, 600 * kMs);
    return lcd(1);
  }
  int mounts() const {
    int n = 0;
    std::string last;
    for (const auto &e : world->lcd_log()) {
      bool now = e.l0.rfind("SDCard connected", 0) == 0;
      if (now && last.rfind("SDCard connected", 0) != 0) ++n;
      last = e.l0;
    }
    return n;
  }
};

// The order of the children matters: tests expect it on the display and reach files by index. The
// two MAIN.BIN files hold different programs, so a flash check tells which one was sent. AB has no
// extension and is shorter than ".BIN".
CardNode sample_card() {
  CardNode root = folder("", {});
  root.children = {folder("FW", {file("MAIN.BIN", sim::demo_arm_program(3000, 1)), file("NOTES.TXT")}),
                   file("MAIN.BIN", sim::demo_arm_program(2000, 2)), file("MAIN.HEX"), file("AB")};
  return root;
}

TEST_F(Browser, ListsOneEntryAtATimeInDiskOrder) {
  CardNode root = sample_card();
  open_browser(&root, "FW/");
  EXPECT_EQ(after(Button::Up), "FW/");  // no wrap at the first entry
  EXPECT_EQ(after(Button::Down), "MAIN.BIN");
  EXPECT_EQ(after(Button::Down), "MAIN.HEX");
  EXPECT_EQ(after(Button::Down), "AB");
  EXPECT_EQ(after(Button::Down), "AB");  // past the last entry: the last again
  // Files that are not firmware images are not flashed.
  EXPECT_EQ(after(Button::Right), "AB");
  // A single Up leaves AB, so the Down past the end did not move the position on.
  EXPECT_EQ(after(Button::Up), "MAIN.HEX");
  EXPECT_EQ(after(Button::Right), "MAIN.HEX");
  EXPECT_EQ(lcd(0), "CHOOSE FIRMWARE");
  EXPECT_EQ(world->console.text().find("Flashing"), std::string::npos);
}

TEST_F(Browser, FoldersInAndOutAndLeaving) {
  CardNode root = sample_card();
  open_browser(&root, "FW/");
  EXPECT_EQ(after(Button::Right), "MAIN.BIN");
  EXPECT_EQ(after(Button::Down), "NOTES.TXT");
  EXPECT_EQ(after(Button::Left), "FW/");  // parent, at its first entry
  ASSERT_TRUE(step(Button::Left, "   ROBOT MENU", "Start the robot"));
  ASSERT_TRUE(step(Button::Left, "CONNECTION MENU", "Radio connection"));
  // Entering a folder and coming back must not mount the card again.
  EXPECT_EQ(mounts(), 1);
}

TEST_F(Browser, FlashesTheChosenFileAndReturnsToTheRobotMenu) {
  CardNode root = sample_card();
  open_browser(&root, "FW/");
  tap(Button::Right, 600 * kMs);  // into FW
  ASSERT_EQ(lcd(1), "MAIN.BIN");
  press(Button::Right);
  ASSERT_TRUE(wait_lcd(1, "Successful !", 120'000 * kMs));
  EXPECT_EQ(lcd(0), "Flashing... 100%");
  ASSERT_TRUE(wait_lcd(0, "   ROBOT MENU", 3'000 * kMs));
  // The root holds a MAIN.BIN too, so this fails if the folder is lost from the path.
  EXPECT_TRUE(world->robot.flash_matches(root.children[0].children[0].data));
  EXPECT_FALSE(world->robot.in_bootloader());
  ASSERT_TRUE(step(Button::Left, "CONNECTION MENU", "Radio connection"));
  // Back in: the root again, without a second mount.
  ASSERT_TRUE(step(Button::Right, "   RADIO MENU", "Select a channel"));
  EXPECT_EQ(mounts(), 1);
}

TEST_F(Browser, RootFileIsFlashedFromTheRoot) {
  CardNode root = sample_card();
  open_browser(&root, "FW/");
  tap(Button::Down, 600 * kMs);
  ASSERT_EQ(lcd(1), "MAIN.BIN");
  press(Button::Right);
  ASSERT_TRUE(wait_lcd(0, "   ROBOT MENU", 120'000 * kMs));
  EXPECT_TRUE(world->robot.flash_matches(root.children[1].data));
}

TEST_F(Browser, FailedFlashingShowsTheErrorAndLeftReturnsToTheList) {
  CardNode root = sample_card();
  open_browser(&root, "FW/");
  tap(Button::Down, 600 * kMs);
  // Must be set before Right, which starts the flashing.
  world->robot.refuse(sim::BootCommand::Erase, 1);
  press(Button::Right);
  ASSERT_TRUE(wait_lcd_contains(0, "ERROR: Unable t", 60'000 * kMs));
  EXPECT_TRUE(wait_lcd(1, "Back to main men"));
  // The list reopens at its first entry, not at the MAIN.BIN that was chosen.
  EXPECT_TRUE(step(Button::Left, "CHOOSE FIRMWARE", "FW/"));
}

// "Empty folder" stands in for an entry but is none: Right opens nothing, while Left still leaves.
TEST_F(Browser, EmptyRoot) {
  CardNode root = folder("", {});
  open_browser(&root, "Empty folder");
  EXPECT_EQ(after(Button::Up), "Empty folder");
  EXPECT_EQ(after(Button::Down), "Empty folder");
  EXPECT_EQ(after(Button::Right), "Empty folder");
  ASSERT_TRUE(step(Button::Left, "   ROBOT MENU", "Start the robot"));
}

TEST_F(Browser, NoCardThenACardMountsOnReturn) {
  open_browser(nullptr, nullptr);
  press(Button::Right);
  ASSERT_TRUE(wait_lcd_contains(0, "ERROR: SD Card n", 3'000 * kMs));
  CardNode root = sample_card();
  insert(root);
  run_for(200 * kMs);
  // Left from the error opens the list, and with a card now present that visit mounts it.
  ASSERT_TRUE(step(Button::Left, "CHOOSE FIRMWARE", "FW/", 3'000 * kMs));
}

// The card taken out and put back is mounted again on the next visit.
TEST_F(Browser, CardPutBackIsMountedAgain) {
  CardNode root = sample_card();
  open_browser(&root, "FW/");
  ASSERT_TRUE(step(Button::Left, "   ROBOT MENU", "Start the robot"));
  world->card.remove();
  // Simulated time has to pass here, or the card would be out for no time at all.
  run_for(100 * kMs);
  world->card.insert();
  run_for(200 * kMs);
  ASSERT_TRUE(step(Button::Down, "   ROBOT MENU", "Flash the robot"));
  ASSERT_TRUE(step(Button::Right, "CHOOSE FIRMWARE", "FW/", 3'000 * kMs));
  // One mount for each visit, against one in all when the card stays in.
  EXPECT_EQ(mounts(), 2);
}

// A path that would pass 127 characters is refused, never written.
TEST_F(Browser, PathTooLongIsRefused) {
  // "0:" and thirteen "/DIRNNNNN" levels make 119 characters.
  CardNode deepest = folder("DIR00013", {folder("TOOLONG1", {}), file("FIRMWARE.BIN")});
  // Built from the inside out: each pass wraps the tree so far in its parent, ending with DIR00001
  // at the top.
  for (int i = 12; i >= 1; --i) {
    char name[9];
    std::snprintf(name, sizeof name, "DIR%05d", i);
    deepest = folder(name, {deepest});
  }
  CardNode root = folder("", {deepest});
  open_browser(&root, "DIR00001/");
  for (int i = 2; i <= 13; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "DIR%05d/", i);
    ASSERT_EQ(after(Button::Right), name);
  }
  ASSERT_EQ(after(Button::Right), "TOOLONG1/");
  // "/TOOLONG1" adds 9 characters to 119, making 128, one over the limit; "/FIRMWARE.BIN" would
  // make 132. The refusal keeps the position, so the next Down reaches the second entry.
  EXPECT_EQ(after(Button::Right), "Path too long");
  EXPECT_EQ(after(Button::Down), "FIRMWARE.BIN");
  EXPECT_EQ(after(Button::Right), "Path too long");
  EXPECT_EQ(world->console.text().find("Flashing"), std::string::npos);
  // Left cuts off just one level, back to DIR00012, whose only entry is DIR00013/.
  EXPECT_EQ(after(Button::Left), "DIR00013/");  // the path is intact
}

// Positions stop at 254: the 255th entry is the last one that can be shown.
TEST_F(Browser, LongFolderStopsAtTheLastPosition) {
  CardNode big = folder("BIG", {});
  // 300 entries, so F255 exists and the stop at F254 comes from the position limit, not from the
  // end of the folder.
  for (int i = 0; i < 300; ++i) big.children.push_back(file("F" + std::to_string(i) + ".TXT"));
  CardNode root = folder("", {big});
  open_browser(&root, "BIG/");
  ASSERT_EQ(after(Button::Right), "F0.TXT");
  for (int i = 1; i <= 254; ++i) {
    press(Button::Down);
    run_for(300 * kMs);
  }
  // Gives the last press 600 ms in all, as after() does.
  run_for(300 * kMs);
  EXPECT_EQ(lcd(1), "F254.TXT");
  EXPECT_EQ(after(Button::Down), "F254.TXT");
  // The refused Down left the position at 254, so one Up shows 253.
  EXPECT_EQ(after(Button::Up), "F253.TXT");
}

}  // namespace
