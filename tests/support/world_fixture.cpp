/*
 * Builds a new simulated world for a test, starts it, then advances it until a flag or the LCD
 * text meets a condition. A power-on call must come first, since the waits use the world
 * unchecked. Limits are durations, added to the world's current time to form deadlines.
 */
#include "support/world_fixture.h"

#include "ch.h"
#include "hal.h"

void WorldFixture::TearDown() {
  // Null when the test never powered on.
  if (world) world->power_off();
}

sim::World &WorldFixture::power_on(sim::WorldOptions opt, const Prepare &prepare) {
  world = std::make_unique<sim::World>(std::move(opt));
  if (prepare) prepare(*world);
  world->power_on();
  return *world;
}

sim::World &WorldFixture::power_on_with(std::function<void()> body, sim::WorldOptions opt) {
  world = std::make_unique<sim::World>(std::move(opt));
  // Cleared before power-on, or a second run in one test would see the previous body's flag.
  done = false;
  world->power_on([this, body = std::move(body)] {
    halInit();
    chSysInit();
    body();
    done = true;
    hostport::poke_world();
    for (;;) chThdSleep(1000);
  });
  return *world;
}

sim::World &WorldFixture::boot_to_main_menu(sim::WorldOptions opt, const Prepare &prepare) {
  power_on(std::move(opt), prepare);
  // Leading blanks must match; a failure is recorded but the test goes on.
  EXPECT_TRUE(wait_lcd(0, "   MAIN MENU")) << "line 0: " << lcd(0);
  return *world;
}

bool WorldFixture::run_body(Time limit) {
  return world->run_until([this] { return done; }, world->now() + limit);
}

void WorldFixture::tap(sim::Button b, Time settle) {
  press(b);
  run_for(settle);
}

namespace {
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
}  // namespace

bool WorldFixture::step(sim::Button b, const std::string &l0, const std::string &l1, Time within) {
  press(b);
  const std::string w0 = trimmed(l0), w1 = trimmed(l1);
  return world->run_until([&] { return lcd(0) == w0 && lcd(1) == w1; }, world->now() + within);
}

bool WorldFixture::wait_lcd(int n, const std::string &text, Time within) {
  const std::string want = trimmed(text);
  return world->run_until([&] { return lcd(n) == want; }, world->now() + within);
}

bool WorldFixture::wait_lcd_contains(int n, const std::string &text, Time within) {
  // Unlike wait_lcd, `text` is not trimmed: "MENU " cannot match a line ending in "MENU".
  return world->run_until([&] { return lcd(n).find(text) != std::string::npos; }, world->now() + within);
}
