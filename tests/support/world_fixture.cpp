#include "support/world_fixture.h"

#include "ch.h"
#include "hal.h"

void WorldFixture::TearDown() {
  if (world) world->power_off();
}

sim::World &WorldFixture::power_on(sim::WorldOptions opt) {
  world = std::make_unique<sim::World>(std::move(opt));
  world->power_on();
  return *world;
}

sim::World &WorldFixture::power_on_with(std::function<void()> body, sim::WorldOptions opt) {
  world = std::make_unique<sim::World>(std::move(opt));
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

sim::World &WorldFixture::boot_to_main_menu(sim::WorldOptions opt) {
  power_on(std::move(opt));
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

bool WorldFixture::wait_lcd(int n, const std::string &text, Time within) {
  std::string want = text;
  while (!want.empty() && want.back() == ' ') want.pop_back();
  return world->run_until([&] { return lcd(n) == want; }, world->now() + within);
}

bool WorldFixture::wait_lcd_contains(int n, const std::string &text, Time within) {
  return world->run_until([&] { return lcd(n).find(text) != std::string::npos; }, world->now() + within);
}
