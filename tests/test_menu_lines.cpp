// The two line threads: windows of long texts, their pauses in virtual time,
// reloading, and silence while a screen has its lines switched off.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "menu.h"
#include "support/world_fixture.h"

using sim::Button;

namespace {

struct Window {
  Time t;  // when the window was complete on the display
  int pos;
};

std::string window_of(const std::string &text, std::size_t pos) {
  std::string w = text.substr(pos, 16);
  w.resize(16, ' ');
  return w;
}

}  // namespace

class Lines : public WorldFixture {
 protected:
  // Windows of `text` that line n came to show complete, from LCD log entry
  // `from` on (changes of the other line are not counted).
  std::vector<Window> windows(int n, const std::string &text, std::size_t from) const {
    std::vector<Window> out;
    const std::size_t count = text.size() > 16 ? text.size() - 15 : 1;
    std::string before;
    for (std::size_t i = from; i < world->lcd_log().size(); ++i) {
      const auto &e = world->lcd_log()[i];
      const std::string &l = n == 0 ? e.l0 : e.l1;
      if (l == before) continue;
      before = l;
      for (std::size_t p = 0; p < count; ++p)
        if (l == window_of(text, p)) out.push_back({e.t, static_cast<int>(p)});
    }
    return out;
  }
  std::size_t log_size() const { return world->lcd_log().size(); }

  void go_to_music_back_entry() {
    boot_to_main_menu();
    ASSERT_TRUE(step(Button::Up, "   MAIN MENU", "Play music"));
    run_for(300 * kMs);
    ASSERT_TRUE(step(Button::Right, "   MUSIC MENU", "Play mario"));
    run_for(300 * kMs);
    ASSERT_TRUE(step(Button::Down, "   MUSIC MENU", "Back to main men"));
  }
  void error_screen_with(const char *text) {
    boot_to_main_menu();
    run_for(300 * kMs);
    std::strcpy(error_msg, text);
    current_menu = ERROR_STATE;
    previous_menu = MAIN;
    press(Button::Up);
  }
};

// A window is redrawn on the tick after the pause, and the pause starts on the
// tick the redraw ended in: each window therefore stands its pause plus 1 ms.
TEST_F(Lines, SeventeenCharactersAlternateTwoWindowsWithTheirPauses) {
  go_to_music_back_entry();
  const std::size_t from = log_size();
  run_for(5'000 * kMs);
  const auto w = windows(1, "Back to main menu", from);
  ASSERT_GE(w.size(), 6u);
  for (std::size_t i = 1; i < w.size(); ++i) {
    EXPECT_NE(w[i].pos, w[i - 1].pos);
    const Time shown = w[i].t - w[i - 1].t;
    EXPECT_EQ(shown, w[i - 1].pos == 0 ? 1001 * kMs : 501 * kMs) << "window " << i;
  }
  EXPECT_EQ(lcd_line1_length, 17);
}

TEST_F(Lines, SixteenCharactersStayInPlaceAndAreRedrawnEvery500Ms) {
  boot_to_main_menu();
  run_for(300 * kMs);
  ASSERT_TRUE(step(Button::Right, "CONNECTION MENU", "Radio connection"));
  const std::size_t from = log_size();
  run_for(3'000 * kMs);
  const auto w = windows(1, "Radio connection", from);
  ASSERT_GE(w.size(), 5u);
  for (std::size_t i = 1; i < w.size(); ++i) EXPECT_EQ(w[i].t - w[i - 1].t, 501 * kMs);
  EXPECT_EQ(lcd_position1, 0);
}

TEST_F(Lines, ErrorTextOf63CharactersShows48WindowsAndStaysOnItsLine) {
  const std::string text = "ERROR: Program is too long to fit into the available ARM memory";
  error_screen_with(text.c_str() + 7);
  ASSERT_TRUE(wait_lcd(0, window_of(text, 0)));
  const std::size_t from = log_size() - 1;
  run_for(50'000 * kMs);
  const auto w = windows(0, text, from);
  ASSERT_GE(w.size(), 49u);
  for (int p = 0; p < 48; ++p) EXPECT_EQ(w[p].pos, p);
  EXPECT_EQ(w[48].pos, 0);
  EXPECT_EQ(w[48].t - w[47].t, 501 * kMs);
  // Line 1 shows its own entry being redrawn, never a piece of the error
  // text running on from line 0.
  const std::string w0 = "Back to main men", w1 = "ack to main menu";
  std::size_t first = from;
  while (first < log_size() && world->lcd_log()[first].l1 != w0) ++first;
  ASSERT_LT(first, log_size());
  for (std::size_t i = first; i < log_size(); ++i) {
    std::string l1 = world->lcd_log()[i].l1;
    while (!l1.empty() && l1.back() == ' ') l1.pop_back();
    EXPECT_TRUE(w0.rfind(l1, 0) == 0 || w1.rfind(l1, 0) == 0) << "line 1: " << l1;
  }
}

TEST_F(Lines, ReloadingRestartsAtTheFirstWindow) {
  const std::string text = "ERROR: Unable to prepare sector of flash memory for erasing";
  error_screen_with(text.c_str() + 7);
  ASSERT_TRUE(wait_lcd(0, window_of(text, 5), 10'000 * kMs));
  press(Button::Up);  // the error screen is drawn again: line 0 is reloaded
  run_for(300 * kMs);
  const std::size_t from = log_size();
  run_for(1'500 * kMs);
  const auto w = windows(0, text, from);
  ASSERT_GE(w.size(), 1u);
  // The pending pause of window 5 ends first, then the text starts over.
  EXPECT_EQ(w[0].pos, 0);
}

TEST_F(Lines, ScreenWithoutLinesLeavesTheDisplayAlone) {
  boot_to_main_menu();
  run_for(300 * kMs);
  ASSERT_TRUE(step(Button::Right, "CONNECTION MENU", "Radio connection"));
  run_for(300 * kMs);
  ASSERT_TRUE(step(Button::Right, "   RADIO MENU", "Select a channel"));
  run_for(300 * kMs);
  ASSERT_TRUE(step(Button::Right, " SELECT CHANNEL", "0"));
  run_for(50 * kMs);
  const std::size_t from = log_size();
  run_for(3'000 * kMs);
  EXPECT_EQ(log_size(), from);
  EXPECT_EQ(lcd_line0_display, 0);
  EXPECT_EQ(lcd_line1_display, 0);
}

TEST_F(Lines, CopyCountsTheTextAndTerminatesIt) {
  char row[64];
  std::memset(row, 'x', sizeof row);
  std::uint8_t length = 99;
  lcd_copy_str_in_buffer("", row, &length);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(row[0], '\0');
  lcd_copy_str_in_buffer("Kelvora", row, &length);
  EXPECT_EQ(length, 7);
  EXPECT_STREQ(row, "Kelvora");
  EXPECT_EQ(row[8], 'x');
}

TEST_F(Lines, SameRunTwiceGivesTheSameDisplayLog) {
  std::vector<sim::LcdSnapshot> first;
  for (int run = 0; run < 2; ++run) {
    go_to_music_back_entry();
    run_for(300 * kMs);
    ASSERT_TRUE(step(Button::Right, "   MAIN MENU", "Connect to a rob"));
    run_for(2'000 * kMs);
    if (run == 0) {
      first = world->lcd_log();
      world->power_off();
    }
  }
  const auto &second = world->lcd_log();
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].t, second[i].t);
    EXPECT_EQ(first[i].l0, second[i].l0);
    EXPECT_EQ(first[i].l1, second[i].l1);
  }
}
