// The LCD driver's byte sequences as the display receives them, what the
// display then shows, the controller model itself, and the LCD lock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "ch.h"
#include "lcd.h"
#include "menu.h"
#include "options.h"
#include "support/world_fixture.h"

using Bytes = std::vector<std::uint8_t>;
using Transfers = std::vector<Bytes>;

namespace {

Bytes data(const char *s) {
  Bytes b;
  for (; *s; ++s) b.push_back(static_cast<std::uint8_t>(*s + 128));
  return b;
}
// One transfer per character, as lcd_putc sends them.
Transfers chars(const char *s) {
  Transfers t;
  for (std::uint8_t c : data(s)) t.push_back({0x40, c});
  return t;
}
Bytes blank16() {
  Bytes b(17, 0x91);
  b[0] = 0x40;
  return b;
}
Transfers operator+(Transfers a, const Transfers &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::size_t mark;

}  // namespace

class Lcd : public WorldFixture {
 protected:
  // Runs `op` after lcd_init and returns the transfers it caused.
  Transfers transfers_of(std::function<void()> op) {
    power_on_with([this, op] {
      lcd_init();
      mark = world->lcd.transfers().size();
      op();
    });
    EXPECT_TRUE(run_body());
    const auto &all = world->lcd.transfers();
    return Transfers(all.begin() + static_cast<long>(mark), all.end());
  }
};

TEST_F(Lcd, InitSendsTheSequenceThenGreets) {
  power_on_with([] { lcd_init(); });
  ASSERT_TRUE(run_body());
  const Transfers expected = Transfers{{0x00, 0x34, 0x0F, 0x06, 0x35, 0x07, 0x43, 0xE8, 0xA8, 0x08, 0x34, 0x80, 0x01},
                                       {0x00, 0x80},
                                       blank16(),
                                       {0x00, 0xC0},
                                       blank16(),
                                       {0x00, 0x80}} +
                             chars("Hello World !");
  EXPECT_EQ(world->lcd.transfers(), expected);
  EXPECT_EQ(world->lcd.line(0), "Hello World !   ");
  EXPECT_EQ(world->lcd.line(1), std::string(16, ' '));
  EXPECT_TRUE(world->lcd.display_on());
  EXPECT_FALSE(world->lcd.extended_set());
  EXPECT_EQ(world->lcd.extended_commands(), (Bytes{0x07, 0x43, 0xE8, 0xA8, 0x08}));
  // 100 ms for the controller's reset, then the 14 bytes on the wire turn the
  // display on; nothing more until 20 ms later.
  ASSERT_GE(world->lcd_log().size(), 2u);
  EXPECT_EQ(world->lcd_log()[0].t, 100 * kMs + 14 * 9 * 2500 + 2 * 2500);
  EXPECT_GE(world->lcd_log()[1].t, world->lcd_log()[0].t + 20 * kMs);
}

struct OpCase {
  const char *name;
  std::function<void()> op;
  Transfers sent;
};

TEST_F(Lcd, OperationsSendTheirBytes) {
  const std::vector<OpCase> cases = {
      {"position 1,5", [] { lcd_set_position(1, 5); }, {{0x00, 0xC5}}},
      {"position 0,12", [] { lcd_set_position(0, 12); }, {{0x00, 0x8C}}},
      {"position 3,2 is line 1", [] { lcd_set_position(3, 2); }, {{0x00, 0xC2}}},
      {"putc A", [] { lcd_putc('A'); }, {{0x40, 0xC1}}},
      {"putc 0", [] { lcd_putc('0'); }, {{0x40, 0xB0}}},
      {"puts empty", [] { lcd_puts(""); }, {}},
      {"puts", [] { lcd_puts("Hi"); }, chars("Hi")},
      {"clear 0", [] { lcd_clear_display(0); }, {{0x00, 0x80}, blank16()}},
      {"clear 1", [] { lcd_clear_display(1); }, {{0x00, 0xC0}, blank16()}},
      {"clear 2", [] { lcd_clear_display(2); }, {{0x00, 0x80}, blank16(), {0x00, 0xC0}, blank16()}},
      {"uint 0", [] { lcd_write_uint(0); }, chars("0")},
      {"uint 7", [] { lcd_write_uint(7); }, chars("7")},
      {"uint 100", [] { lcd_write_uint(100); }, chars("100")},
      {"uint 120", [] { lcd_write_uint(120); }, chars("120")},
      {"uint 999999999", [] { lcd_write_uint(999999999); }, chars("999999999")},
      // Past the 32-bit sentinel's range the number is still written exactly.
      {"uint 1000000000", [] { lcd_write_uint(1000000000u); }, chars("1000000000")},
      {"uint max", [] { lcd_write_uint(4294967295u); }, chars("4294967295")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transfers_of(c.op), c.sent);
    world->power_off();
  }
}

TEST_F(Lcd, DisplayShowsWhatWasWrittenWhereItWasPlaced) {
  transfers_of([] {
    lcd_set_position(1, 2);
    lcd_puts("ch ");
    lcd_write_uint(108);
    lcd_set_position(0, 12);
    lcd_write_uint(42);
    lcd_putc('%');
  });
  EXPECT_EQ(world->lcd.line(0), "Hello World 42% ");
  EXPECT_EQ(world->lcd.line(1), "  ch 108        ");
}

TEST_F(Lcd, LockKeepsEachThreadsSequenceWhole) {
  static WORKING_AREA(waWriter, 256);
  power_on_with([] {
    lcd_init();
    // Both writers block on every transfer, so without the lock the other
    // thread's cursor moves would land between these characters.
    chThdCreateStatic(waWriter, sizeof waWriter, NORMALPRIO + 1, [](void *) -> msg_t {
      lcd_lock();
      lcd_set_position(1, 0);
      lcd_lock();  // nested, as a caller around a driver operation
      lcd_puts("BBBBBBBBBBBBBBBB");
      lcd_unlock();
      lcd_unlock();
      return 0;
    }, nullptr);
    lcd_lock();
    lcd_set_position(0, 0);
    lcd_puts("AAAAAAAAAAAAAAAA");
    lcd_unlock();
  });
  ASSERT_TRUE(run_body());
  run_for(100 * kMs);
  EXPECT_EQ(world->lcd.line(0), "AAAAAAAAAAAAAAAA");
  EXPECT_EQ(world->lcd.line(1), "BBBBBBBBBBBBBBBB");
}

// ---- The controller model on its own ----------------------------------------

class LcdModel : public ::testing::Test {
 protected:
  void send(Bytes b) { lcd.write(b, 0); }
  void init() { send({0x00, 0x34, 0x0F, 0x06, 0x80}); }
  sim::LcdModel lcd;
};

TEST_F(LcdModel, ClearFillsWithACodeThatIsNoBlankInSetR) {
  init();
  send({0x40, 0xC1, 0x91, 0x20});
  EXPECT_EQ(lcd.line(0).substr(0, 3), std::string("A ") + sim::LcdModel::kPlaceholder);
  send({0x00, 0x01});
  EXPECT_EQ(lcd.address_counter(), 0);
  EXPECT_EQ(lcd.line(0), std::string(16, sim::LcdModel::kPlaceholder));
  EXPECT_NE(sim::LcdModel::kPlaceholder, ' ');
  EXPECT_TRUE(sim::LcdModel::kPlaceholder < 0x20 || sim::LcdModel::kPlaceholder > 0x7E);
}

TEST_F(LcdModel, AddressCounterRunsFromLineZeroIntoLineOneAndBack) {
  init();
  send({0x00, 0xA7});  // line 0, cell 0x27: the last of its 40
  send({0x40, 0xC1, 0xC2});
  EXPECT_EQ(lcd.ddram(0x27), 0xC1);
  EXPECT_EQ(lcd.line(1)[0], 'B');
  send({0x00, 0xE7});  // line 1, cell 0x67
  send({0x40, 0xC3, 0xC4});
  EXPECT_EQ(lcd.line(0)[0], 'D');
}

TEST_F(LcdModel, ControlByteWithCoSwitchesBetweenCommandAndData) {
  init();
  // Co set: one command, then another control byte announcing data.
  send({0x80, 0xC3, 0x40, 0xC1, 0xC2});
  EXPECT_EQ(lcd.line(1).substr(3, 2), "AB");
}

TEST_F(LcdModel, ReportsOnlyTransfersThatChangeTheLines) {
  int changes = 0;
  lcd.on_change = [&](hostport::Time, const std::string &, const std::string &) { ++changes; };
  init();
  EXPECT_EQ(changes, 1);  // display on: the cells become visible
  send({0x00, 0xC0});
  send({0x40, 0xC1});
  send({0x00, 0xC0});
  send({0x40, 0xC1});  // same glyph again
  send({0x00, 0x90});  // line 0 cell 0x10: off screen
  send({0x40, 0xC1});
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(lcd.transfers().size(), 7u);
}

// Display control 0x08 | D << 2 | C << 1 | B: the cursor and the blinking
// cell sit at the address counter, and only on a visible cell.
TEST_F(LcdModel, DisplayControlSetsCursorAndBlink) {
  const struct {
    std::uint8_t command;
    bool display, cursor, blink;
  } cases[] = {
      {0x08, false, false, false}, {0x0C, true, false, false}, {0x0E, true, true, false},
      {0x0D, true, false, true},   {0x0F, true, true, true},   {0x0B, false, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.command));
    send({0x00, 0x34, c.command, 0xC5});  // line 1, column 5
    EXPECT_EQ(lcd.display_on(), c.display);
    EXPECT_EQ(lcd.cursor_on(), c.cursor);
    EXPECT_EQ(lcd.blink_on(), c.blink);
    const auto cur = lcd.cursor();
    ASSERT_EQ(cur.has_value(), c.display && (c.cursor || c.blink));
    if (cur) {
      EXPECT_EQ(cur->line, 1);
      EXPECT_EQ(cur->column, 5);
      EXPECT_EQ(cur->underline, c.cursor);
      EXPECT_EQ(cur->blink, c.blink);
    }
  }
  send({0x00, 0x0F, 0x8F});  // line 0, column 15: the last visible cell
  ASSERT_TRUE(lcd.cursor());
  EXPECT_EQ(lcd.cursor()->column, 15);
  send({0x40, 0xC1});  // the counter moves on to cell 0x10, off screen
  EXPECT_FALSE(lcd.cursor());
}

// The firmware turns cursor and blink on at start-up: the cursor follows its
// writes.
TEST_F(Lcd, CursorBlinksAfterTheGreeting) {
  power_on_with([] { lcd_init(); });
  ASSERT_TRUE(run_body());
  const auto cur = world->lcd.cursor();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->line, 0);
  EXPECT_EQ(cur->column, 13);  // after "Hello World !"
  EXPECT_TRUE(cur->underline);
  EXPECT_TRUE(cur->blink);
}

// With no display on the bus every transfer fails on its address, and the
// firmware carries on: the menu still takes presses.
TEST_F(Lcd, WithoutADisplayTheFirmwareKeepsRunning) {
  std::string error;
  const char *args[] = {"--no-lcd", "--headless", "--until", "100"};
  const auto o = sim::parse_options(args, error);
  ASSERT_TRUE(o) << error;
  ASSERT_FALSE(o->world.lcd_present);
  power_on(o->world);
  run_for(2000 * kMs);
  EXPECT_EQ(current_menu, MAIN);
  press(sim::Button::Right);
  run_for(500 * kMs);
  EXPECT_EQ(current_menu, CONNECTION);
  press(sim::Button::Right);
  run_for(500 * kMs);
  EXPECT_EQ(current_menu, RADIO);
  EXPECT_TRUE(world->lcd.transfers().empty());
  EXPECT_EQ(world->lcd_text(0), "");
}
