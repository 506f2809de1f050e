// The firmware browser: mounting, listing one entry at a time, walking into
// folders and back, flashing a .BIN file, and its limits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "demo_card.h"
#include "menu.h"
#include "mmc.h"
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
std::string test_card(const std::string &name) { return std::string(TAVREL_TEST_CARDS) + "/" + name; }

std::vector<std::uint8_t> host_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Loads a card image made by the test-card tool, patched by `patch`.
WorldFixture::Prepare image_card(const std::string &name, void (*patch)(std::vector<std::uint8_t> &) = nullptr) {
  return [name, patch](sim::World &w) {
    auto img = host_file(test_card(name));
    ASSERT_FALSE(img.empty()) << name;
    if (patch) patch(img);
    w.card.load_bytes(std::move(img), name);
    w.card.insert();
  };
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

TEST_F(MenuBrowser, PathThatWouldNotFitIsRefusedAndOneOf127IsFlashed) {
  // Thirteen levels of eight-character names make a 119-character path; a
  // fourteenth would make 128, while "/ABC.BIN" makes exactly 127.
  const auto program = sim::demo_arm_program(600, 5);
  CardNode level = folder("DDDDDDDD", {folder("DDDDDDDD", {file("MAIN.BIN")}), {"ABC.BIN", false, program, {}}});
  for (int i = 0; i < 12; ++i) level = folder("DDDDDDDD", {std::move(level)});
  open(card_of(folder("", {std::move(level)})));
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "DDDDDDDD/"));
  EXPECT_EQ(path_length, 2 + 13 * 9);
  ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "Path too long"));
  EXPECT_EQ(path_length, 2 + 13 * 9);
  EXPECT_EQ(current_path[path_length], '\0');
  EXPECT_EQ(current_menu, FLASHING);
  // Nothing else changed: the next cycle shows the same entry again.
  ASSERT_TRUE(go(Button::Up, "CHOOSE FIRMWARE", "DDDDDDDD/"));
  ASSERT_TRUE(go(Button::Left, "CHOOSE FIRMWARE", "DDDDDDDD/"));
  EXPECT_EQ(path_length, 2 + 12 * 9);
  ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "DDDDDDDD/"));
  ASSERT_TRUE(go(Button::Down, "CHOOSE FIRMWARE", "ABC.BIN"));
  press(Button::Right);
  ASSERT_TRUE(wait_lcd_contains(0, "Flashing...", 5'000 * kMs));
  EXPECT_EQ(std::strlen(current_path), 127u);
  ASSERT_TRUE(wait_lcd(0, "   ROBOT MENU", 60'000 * kMs)) << lcd(0) << " / " << lcd(1);
  EXPECT_TRUE(world->robot.flash_matches(program));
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

// ---- Cards as people have them -----------------------------------------

namespace {

// A folder entry of fat16.img's root, by its stored name.
std::size_t root_entry(std::vector<std::uint8_t> &img, const char *name11) {
  std::size_t rsv = img[14] | img[15] << 8, fat = img[22] | img[23] << 8, root = (rsv + img[16] * fat) * 512;
  for (std::size_t e = root; e < root + 512 * 32; e += 32)
    if (std::memcmp(&img[e], name11, 11) == 0) return e;
  ADD_FAILURE() << name11;
  return root;
}

}  // namespace

// macOS's ._MAIN.BIN (short name _MAIN~1.BIN) sits between MAIN.BIN and FW.
TEST_F(MenuBrowser, MacMetadataFilesAreNotListed) {
  open(image_card("fat16.img"));
  EXPECT_EQ(lcd(1), "MAIN.BIN");
  ASSERT_TRUE(go(Button::Down, "CHOOSE FIRMWARE", "FW/"));
}

// Cards the module cannot read, and a folder that cannot be opened, show
// the error screen with the reason instead of "Empty folder".
TEST_F(MenuBrowser, UnreadableCardsAndFoldersShowWhy) {
  struct Case {
    const char *image;
    void (*patch)(std::vector<std::uint8_t> &);
    int rights;  // presses of RIGHT before the failing folder is opened
    const char *text;
  };
  const Case cases[] = {
      {"exfat-mbr.img", nullptr, 0, "exFAT SD card: format it as FAT32"},
      {"gpt.img", nullptr, 0, "GPT SD card: use an MBR partition table"},
      {"sector4k.img", nullptr, 0, "SD card sectors are not 512 bytes"},
      {"empty.img", [](auto &img) { std::memset(img.data(), 0, 512); }, 0, "No FAT volume on the SD card"},
      // FW's entry lost its first cluster: damage, not a copy of the root.
      {"fat16.img",
       [](auto &img) {
         std::size_t e = root_entry(img, "FW         ");
         img[e + 26] = img[e + 27] = 0;
       },
       1, "SD card file system is damaged"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.image);
    sim::WorldOptions opt;
    opt.card_source = sim::CardSource::None;
    to_robot_menu(opt, image_card(c.image, c.patch));
    ASSERT_TRUE(go(Button::Down, "   ROBOT MENU", "Flash the robot"));
    press(Button::Right);
    if (c.rights) {
      ASSERT_TRUE(wait_lcd(1, "MAIN.BIN", 5'000 * kMs)) << lcd(0) << " / " << lcd(1);
      ASSERT_TRUE(go(Button::Down, "CHOOSE FIRMWARE", "FW/"));
      press(Button::Right);
    }
    ASSERT_TRUE(wait_lcd_contains(0, "ERROR: ", 5'000 * kMs)) << lcd(0) << " / " << lcd(1);
    EXPECT_EQ(std::string(error_msg), std::string("ERROR: ") + c.text);
    EXPECT_LE(std::strlen(c.text), 56u);
    EXPECT_EQ(previous_menu, FLASHING);
    settle();
    // LEFT tries the root again.
    press(Button::Left);
    if (c.rights) {
      ASSERT_TRUE(wait_lcd(1, "MAIN.BIN", 5'000 * kMs)) << lcd(0) << " / " << lcd(1);
    } else {
      ASSERT_TRUE(wait_lcd_contains(0, "ERROR: ", 5'000 * kMs));
      run_for(1'000 * kMs);
      EXPECT_EQ(std::string(error_msg), std::string("ERROR: ") + c.text);
    }
    world->power_off();
  }
}

// A sparse card of several gigabytes as mkfs.fat formats it by default, in
// a partition: an SDHC card (block addresses), browsed and flashed from, and
// the image file never written.
TEST_F(MenuBrowser, SdhcCardOfSeveralGigabytesIsBrowsedAndFlashed) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tavrel-sdhc-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{dir};
  const auto program = sim::demo_arm_program(20'000, 9);
  {
    std::ofstream f(dir / "MAIN.BIN", std::ios::binary);
    f.write(reinterpret_cast<const char *>(program.data()), static_cast<std::streamsize>(program.size()));
  }
  const std::string img = (dir / "sdhc.img").string();
  const std::string cmd = std::string(TAVREL_SOURCE_DIR) + "/tools/make-test-cards --card " + img + " 6G " +
                          (dir / "MAIN.BIN").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  struct stat before {};
  ASSERT_EQ(::stat(img.c_str(), &before), 0);
  EXPECT_LT(before.st_blocks * 512, 64ll << 20) << "the image is no longer sparse";

  sim::WorldOptions opt;
  opt.card_source = sim::CardSource::File;
  opt.card_path = img;
  to_robot_menu(opt);
  ASSERT_TRUE(world->card_error().empty()) << world->card_error();
  EXPECT_EQ(world->card.kind(), sim::CardKind::Sdhc);
  ASSERT_TRUE(go(Button::Down, "   ROBOT MENU", "Flash the robot"));
  ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "MAIN.BIN", 5'000 * kMs)) << lcd(0) << " / " << lcd(1);
  EXPECT_TRUE(MMCD1.block_addresses);
  press(Button::Right);
  ASSERT_TRUE(wait_lcd_contains(0, "Flashing...", 5'000 * kMs));
  ASSERT_TRUE(wait_lcd(0, "   ROBOT MENU", 60'000 * kMs)) << lcd(0) << " / " << lcd(1);
  EXPECT_TRUE(world->robot.flash_matches(program));
  world->power_off();
  world.reset();

  struct stat after {};
  ASSERT_EQ(::stat(img.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_blocks, before.st_blocks);
}

namespace {

// FAT16 layout of a test image, enough to aim a patch at root MAIN.BIN's chain.
struct Fat16 {
  std::vector<std::uint8_t> &img;
  std::size_t fat() const { return (img[14] | img[15] << 8) * 512ull; }
  std::uint32_t get(std::uint32_t c) const { return img[fat() + 2 * c] | img[fat() + 2 * c + 1] << 8; }
  void set(std::uint32_t c, std::uint32_t v) {
    const std::size_t per = (img[22] | img[23] << 8) * 512ull;
    for (int copy = 0; copy < img[16]; ++copy) {
      img[fat() + copy * per + 2 * c] = v & 0xFF;
      img[fat() + copy * per + 2 * c + 1] = (v >> 8) & 0xFF;
    }
  }
  std::vector<std::uint32_t> main_chain() const {
    std::size_t e = root_entry(img, "MAIN    BIN");
    std::vector<std::uint32_t> out;
    for (std::uint32_t c = img[e + 26] | img[e + 27] << 8; c >= 2 && c < 0xFFF8; c = get(c)) out.push_back(c);
    return out;
  }
};

}  // namespace

// A file that cannot be opened for flashing says why: a name that is not
// there is "File not found !"; damage is the card's own text.
TEST_F(MenuBrowser, DamagedFileToFlashSaysItIsDamaged) {
  struct Case {
    const char *name;
    void (*patch)(std::vector<std::uint8_t> &);
  };
  const Case cases[] = {
      {"BadClusterMark", [](auto &img) { Fat16 f{img}; f.set(f.main_chain()[1], 0xFFF7); }},
      {"FreeLink", [](auto &img) { Fat16 f{img}; f.set(f.main_chain()[1], 0); }},
      {"SizeBeyondTheChain",
       [](auto &img) {
         std::size_t e = root_entry(img, "MAIN    BIN");
         img[e + 29] = 0x80;  // 32 KB more than its clusters hold
       }},
      {"ClusterPastTheVolume", [](auto &img) { Fat16 f{img}; f.set(f.main_chain()[1], 0xFFF0); }},
      {"Loop", [](auto &img) { Fat16 f{img}; f.set(f.main_chain().back(), f.main_chain()[0]); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sim::WorldOptions opt;
    opt.card_source = sim::CardSource::None;
    to_robot_menu(opt, image_card("fat16.img", c.patch));
    ASSERT_TRUE(go(Button::Down, "   ROBOT MENU", "Flash the robot"));
    press(Button::Right);
    ASSERT_TRUE(wait_lcd(1, "MAIN.BIN", 5'000 * kMs)) << lcd(0) << " / " << lcd(1);
    settle();
    press(Button::Right);
    ASSERT_TRUE(wait_lcd_contains(0, "ERROR: ", 5'000 * kMs)) << lcd(0) << " / " << lcd(1);
    EXPECT_STREQ(error_msg, "ERROR: SD card file system is damaged");
    EXPECT_NE(world->console.text().find("SD card file system is damaged\r\n"), std::string::npos);
    EXPECT_FALSE(world->robot.in_bootloader());
    world->power_off();
  }
}

// A root entry stored as "FW/MAIN BIN" is damage, not the path FW/MAIN.BIN:
// the browser neither shows nor flashes it, and lists the rest.
TEST_F(MenuBrowser, EntryNamedLikeAPathIsNotListed) {
  open(image_card("fat16.img", [](auto &img) { std::memcpy(&img[root_entry(img, "MAIN    BIN")], "FW/MAIN BIN", 11); }));
  EXPECT_EQ(lcd(1), "FW/");
  ASSERT_TRUE(go(Button::Down, "CHOOSE FIRMWARE", "EMPTY.TXT"));
}

// A bounce shorter than the insertion poll resets the card without the
// driver seeing it go: the read that fails says so, and the next entry to
// the browser connects and mounts the card again.
TEST_F(MenuBrowser, CardBounceShorterThanThePollIsMountedAgainAfterTheReadError) {
  open();
  ASSERT_EQ(lcd(1), "FW/");
  const std::size_t before = mounts();
  // Out and back between two polls.
  for (int tries = 0; tries < 10; ++tries) {
    world->card.remove();
    run_for(2 * kMs);
    world->card.insert();
    if (mmcGetDriverState(&MMCD1) == MMC_READY) break;
    run_for(200 * kMs);  // the poll saw it: accepted again, try once more
  }
  ASSERT_EQ(mmcGetDriverState(&MMCD1), MMC_READY);
  press(Button::Right);  // FW's entries are not in the window: the card is read
  ASSERT_TRUE(wait_lcd_contains(0, "ERROR: ", 5'000 * kMs)) << lcd(0) << " / " << lcd(1);
  EXPECT_STREQ(error_msg, "ERROR: SD card read error");
  settle();
  ASSERT_TRUE(go(Button::Left, "CHOOSE FIRMWARE", "FW/", 5'000 * kMs)) << lcd(0) << " / " << lcd(1);
  EXPECT_EQ(mounts(), before + 1);
  ASSERT_TRUE(go(Button::Right, "CHOOSE FIRMWARE", "MAIN.BIN"));
}
