// Button debounce in the interrupt, counted in pin reads, and the board's
// pin levels after reset.
#include <gtest/gtest.h>

#include "board.h"
#include "buttons.h"
#include "ch.h"
#include "hal.h"
#include "options.h"
#include "support/world_fixture.h"

using sim::Button;

namespace {
// Loop read k of the debounce samples the pin at press + (k + 1) reads: the
// first read before the loop counts too.
constexpr Time at_read(std::uint32_t k) { return (k + 1) * hostport::kPinReadCost; }
}  // namespace

class Buttons : public WorldFixture {
 protected:
  void SetUp() override {
    sim::WorldOptions opt;
    opt.card_source = sim::CardSource::None;
    power_on_with([] { buttons_init(); }, opt);
    ASSERT_TRUE(run_body());
  }
  // Presses b now; returns when the interrupt handler has returned.
  Time press_and_time(Button b, Time hold) {
    const Time t0 = world->now();
    world->buttons.press(b, hold);
    Time handler_end = 0;
    // At the EXTI level and due during the handler, so it runs right after
    // the handler returns.
    hostport::post(t0 + 1, [&] { handler_end = hostport::now(); }, hostport::IrqLevel::Ext);
    run_for(hold + 50 * kMs);
    return handler_end - t0;
  }
};

TEST_F(Buttons, AcceptsOnlyPressesThatOutlastTheThreshold) {
  struct Case {
    const char *name;
    Time hold;
    std::uint8_t stored;
  };
  const Case cases[] = {
      {"gone before the first read", 100, 0},
      {"first high read is read 225000", at_read(BUTTON_ACCEPT_READS), 0},
      {"first high read is read 225001", at_read(BUTTON_ACCEPT_READS + 1), 4},
      // The same edge in time, whatever the macros say: 225 000 reads of a
      // 17-cycle pass at 72 MHz, 53.1 ms (the image engine's figure too).
      {"held 52 ms", 52'000'000, 0},
      {"held 54 ms", 54'000'000, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    input_button = 0;
    press_and_time(Button::Down, c.hold);
    EXPECT_EQ(input_button, c.stored);
  }
}

TEST_F(Buttons, HeldPressIsTakenAtRead250000AndTheReleaseStoresNothing) {
  const Time took = press_and_time(Button::Right, 200 * kMs);
  EXPECT_EQ(took, at_read(BUTTON_HOLD_READS));  // 59.000236 ms
  EXPECT_EQ(input_button, 2);
  input_button = 0;
  run_for(300 * kMs);  // the release has passed
  EXPECT_EQ(input_button, 0);
}

TEST_F(Buttons, EachInputStoresItsCode) {
  const std::pair<Button, std::uint8_t> codes[] = {{Button::Left, 1}, {Button::Right, 2}, {Button::Up, 3},
                                                   {Button::Down, 4}, {Button::Joy1, 5},  {Button::Joy2, 6}};
  for (auto [b, code] : codes) {
    input_button = 0;
    press_and_time(b, 80 * kMs);
    EXPECT_EQ(input_button, code);
  }
}

TEST_F(Buttons, ContactBounceStillGivesOnePress) {
  input_button = 0;
  world->buttons.press(Button::Up, 100 * kMs, 3, 1 * kMs);
  run_for(150 * kMs);
  EXPECT_EQ(input_button, 3);
}

TEST_F(Buttons, LaterPressOverwritesOneNotYetTaken) {
  press_and_time(Button::Down, 80 * kMs);
  press_and_time(Button::Left, 80 * kMs);
  EXPECT_EQ(input_button, 1);
}

TEST_F(Buttons, LinesPendingTogetherAreServedInAscendingOrder) {
  input_button = 0;
  const Time t0 = world->now();
  world->buttons.press(Button::Up, 200 * kMs);   // line 15
  world->buttons.press(Button::Left, 200 * kMs); // line 13
  Time handler_end = 0;
  hostport::post(t0 + 1, [&] { handler_end = hostport::now(); }, hostport::IrqLevel::Ext);
  run_for(300 * kMs);
  // extcb1 holds the CPU for its 250000 reads, then extcb3 does: UP wins.
  EXPECT_EQ(handler_end - t0, 2 * at_read(BUTTON_HOLD_READS));
  EXPECT_EQ(input_button, 3);
}

// A press that lasts until taken opens at the first whole millisecond after
// the debounce took it, by either rule (the handler returning, or its reads
// stopping); a press nothing reads stays down its longest.
TEST_F(Buttons, APressUntilTakenOpensOnceTheDebounceHasTakenIt) {
  using Rule = sim::ButtonsModel::Taken;
  for (Rule rule : {Rule::HandlerReturns, Rule::ReadsStop}) {
    SCOPED_TRACE(rule == Rule::HandlerReturns ? "handler returns" : "reads stop");
    world->buttons.set_taken_rule(rule);
    run_for(kMs - world->now() % kMs + 5 * kMs);
    const Time t0 = world->now();
    Time opened = 0;
    world->buttons.on_contact = [&](Button, bool closed, Time at) {
      if (!closed) opened = at;
    };
    input_button = 0;
    world->buttons.press_until_taken(Button::Down, t0, 2000 * kMs);
    run_for(500 * kMs);
    EXPECT_EQ(input_button, 4);
    const Time took = t0 + at_read(BUTTON_HOLD_READS);  // 62.50025 ms
    EXPECT_GT(opened, took);
    EXPECT_LE(opened, took + (rule == Rule::HandlerReturns ? 1 : 5) * kMs);
    EXPECT_EQ(opened % kMs, 0u);
    // Held longer by another press, the contact stays closed to its end.
    opened = 0;
    const Time t1 = world->now() - world->now() % kMs + kMs;
    world->buttons.press_until_taken(Button::Up, t1, 2000 * kMs);
    world->buttons.press_at(Button::Up, t1 + 1, 300 * kMs);
    run_for(600 * kMs);
    EXPECT_EQ(opened, t1 + 1 + 300 * kMs);
    // With the button's interrupt line off nothing reads the pin: the press
    // lasts its longest.
    extChannelDisable(&EXTD1, 14);
    opened = 0;
    const Time t2 = world->now();
    input_button = 0;
    world->buttons.press_until_taken(Button::Right, t2, 700 * kMs);
    run_for(1000 * kMs);
    EXPECT_EQ(opened, t2 + 700 * kMs);
    EXPECT_EQ(input_button, 0);
    extChannelEnable(&EXTD1, 14);
    world->buttons.on_contact = nullptr;
  }
}

TEST_F(Buttons, ResetLevelsOfTheBoardPins) {
  // Outputs start high; button inputs and the card detect read high with
  // nothing pressed and no card.
  EXPECT_TRUE(hostport::pin_level(0, 4));    // radio control line
  EXPECT_TRUE(hostport::pin_level(1, 12));   // card chip select
  EXPECT_TRUE(hostport::pin_level(0, 11));   // card detect, pulled up
  for (Button b : {Button::Left, Button::Right, Button::Up, Button::Down, Button::Joy1, Button::Joy2}) {
    const auto p = sim::button_pin(b);
    EXPECT_TRUE(hostport::pin_level(p.port, p.pin)) << p.port << "/" << p.pin;
  }
  world->buttons.press(Button::Down, 10 * kMs);
  EXPECT_FALSE(hostport::pin_level(1, 5));
}

namespace {
// Highs among n reads of a pin by the MCU, as a bit pattern (read 0 lowest).
std::uint64_t read_pattern(ioportid_t port, iopadid_t pad, int n = 64) {
  std::uint64_t bits = 0;
  for (int i = 0; i < n; ++i)
    if (palReadPad(port, pad) == PAL_HIGH) bits |= std::uint64_t{1} << i;
  return bits;
}
constexpr std::uint64_t kAllHigh = ~std::uint64_t{0};
}  // namespace

// An input that nothing drives reads its pull resistor, or noise when it has
// none: a pull-up missing from the pin table shows as reads of both levels.
TEST_F(Buttons, UndrivenInputsReadTheirPullResistorOrNoise) {
  struct Pins {
    std::uint64_t card_detect, pulled_up, buttons, floating;
  };
  const auto sample = [this](const char *seed) {
    std::string error;
    const char *args[] = {"--no-card", "--seed", seed, "--headless", "--until", "1"};
    const auto o = sim::parse_options(args, error);
    EXPECT_TRUE(o) << error;
    const sim::WorldOptions opt = o ? o->world : sim::WorldOptions{};
    static Pins got;
    got = {};
    power_on_with([] {
      got.card_detect = read_pattern(GPIOA, 11);  // pulled up, no card
      got.pulled_up = read_pattern(GPIOC, 0);
      got.buttons = read_pattern(GPIOC, GPIOC_BTN_LEFT) & read_pattern(GPIOB, GPIOB_BTN_DOWN) &
                    read_pattern(GPIOB, GPIOB_JOY_BTN1);  // floating, held high outside
      got.floating = read_pattern(GPIOA, 13);  // floating, nothing on it
    }, opt);
    EXPECT_TRUE(run_body());
    return got;
  };
  const Pins a = sample("1"), again = sample("1"), other = sample("2");
  EXPECT_EQ(a.card_detect, kAllHigh);
  EXPECT_EQ(a.pulled_up, kAllHigh);
  EXPECT_EQ(a.buttons, kAllHigh);
  EXPECT_NE(a.floating, kAllHigh);
  EXPECT_NE(a.floating, 0u);
  EXPECT_EQ(again.floating, a.floating);  // seeded: the same run reads the same
  EXPECT_NE(other.floating, a.floating);
}

// A press while the button is still held closes no contact anew: no falling
// edge, so nothing is stored until a press after the release.
TEST_F(Buttons, PressOfAHeldButtonMakesNoNewEdge) {
  input_button = 0;
  world->buttons.press(Button::Down, 300 * kMs);
  run_for(100 * kMs);
  ASSERT_EQ(input_button, 4);
  input_button = 0;
  world->buttons.press(Button::Down, 100 * kMs);  // still held: ends at 300 ms
  run_for(150 * kMs);
  EXPECT_EQ(input_button, 0);
  EXPECT_TRUE(world->buttons.is_pressed(Button::Down));  // the later release counts
  run_for(100 * kMs);
  EXPECT_FALSE(world->buttons.is_pressed(Button::Down));
  world->buttons.press(Button::Down, 100 * kMs);
  run_for(100 * kMs);
  EXPECT_EQ(input_button, 4);
}
