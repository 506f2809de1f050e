// A small gtest fixture around sim::World: power on (the whole firmware or a
// custom main thread), run, press, and wait for LCD text.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "hostport.h"
#include "world.h"

using hostport::kMs;
using hostport::Time;

class WorldFixture : public ::testing::Test {
 public:
  // Runs on the new world before power-on (load a card, set up the robot).
  using Prepare = std::function<void(sim::World &)>;

 protected:
  void TearDown() override;

  // Powers the handset on running the firmware from its entry.
  sim::World &power_on(sim::WorldOptions opt = {}, const Prepare &prepare = {});
  // Powers on with `body` as the main thread, after halInit() and chSysInit();
  // `done` turns true when the body returns.
  sim::World &power_on_with(std::function<void()> body, sim::WorldOptions opt = {});
  // Powers the firmware on and runs until the main menu is drawn.
  sim::World &boot_to_main_menu(sim::WorldOptions opt = {}, const Prepare &prepare = {});

  void run_for(Time d) { world->run_for(d); }
  // Runs until the custom body has returned; false when `limit` passed first.
  bool run_body(Time limit = 60'000 * kMs);

  // Presses now for `hold` and returns at once.
  void press(sim::Button b, Time hold = 100 * kMs) { world->press(b, hold); }
  // Presses for 100 ms and runs `settle` (long enough for the menu to handle it).
  void tap(sim::Button b, Time settle = 400 * kMs);

  // LCD line n, trailing blanks removed.
  std::string lcd(int n) const { return world->lcd_text(n); }
  // Presses b and runs until both lines read l0 and l1 (trailing blanks
  // ignored); false when `within` passed first.
  bool step(sim::Button b, const std::string &l0, const std::string &l1, Time within = 5'000 * kMs);
  // step(), then lets the controller finish the cycle before the next press.
  bool go(sim::Button b, const std::string &l0, const std::string &l1, Time within = 5'000 * kMs) {
    const bool ok = step(b, l0, l1, within);
    settle();
    return ok;
  }
  void settle() { run_for(300 * kMs); }
  // Run until line n reads `text` (trailing blanks ignored) / contains it.
  bool wait_lcd(int n, const std::string &text, Time within = 5'000 * kMs);
  bool wait_lcd_contains(int n, const std::string &text, Time within = 5'000 * kMs);

  std::unique_ptr<sim::World> world;
  bool done = false;
};
