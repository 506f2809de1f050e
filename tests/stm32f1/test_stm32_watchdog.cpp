// The independent watchdog against its model: how long a handset that is
// not fed lives, when the tick feeds it, and the reset cause read at boot.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hal.h"
#include "model.h"
#include "watchdog.h"

using regmodel::Bus;
using regmodel::Chip;

// Fed once and never again: the reset comes 1.0 to 2.0 s later, whatever
// the LSI of this part (30 to 60 kHz) runs at.
TEST(Stm32Watchdog, UnfedHandsetResetsWithinTwoSecondsAtAnyLsi) {
  for (double lsi : {30000.0, 40000.0, 60000.0}) {
    Chip chip;
    chip.iwdg.set_lsi_hz(static_cast<std::uint32_t>(lsi));
    wdg_start();
    EXPECT_TRUE(chip.iwdg.running());
    EXPECT_EQ(chip.iwdg.prescaler(), 64u);
    // Not fed again: the chip is reset when the counter runs out.
    int life_ms = 0;
    while (Bus::get().system_resets == 0 && life_ms < 3000) chip.run_for(hostport::kMs), ++life_ms;
    EXPECT_LE(life_ms, 2000) << "LSI " << lsi;
    EXPECT_GE(life_ms, 999) << "LSI " << lsi;
  }
}

namespace {

// Threads as the kernel would show them to the tick, over ms of time.
struct ThreadsRun {
  std::vector<WdgThread> threads;
  // Called before each tick with the tick number: sets work and progress.
  std::function<void(int ms, std::vector<WdgThread> &)> step;
};

// Runs `ms` ticks; the time of the reset, or -1.
int run_ticks(Chip &chip, ThreadsRun &run, int ms) {
  for (int t = 0; t < ms; ++t) {
    chip.run_for(hostport::kMs);
    if (Bus::get().system_resets > 0) return t;
    run.step(t, run.threads);
    wdg_tick(run.threads.data(), run.threads.size());
  }
  return -1;
}

enum { MAIN, MENU, BUTTONS, LINE0, LINE1 };

// The handset at rest: main sleeping its seconds away, the menu and the
// button thread on their semaphores, the line threads sleeping between
// scroll steps. A wedged thread (from 3 s on) neither waits nor blocks
// again; its progress mark is left to the watchdog.
void at_rest(int ms, std::vector<WdgThread> &th, int wedged = -1) {
  auto blocks = [&](int i) {
    if (i == wedged && ms >= 3000) return;
    th[i].progressed = 1;
  };
  th[MAIN].work = ms % 1000 == 0 ? WDG_RUNS : WDG_WAITS;
  if (ms % 1000 == 0) blocks(MAIN);  // runs, sleeps again
  th[MENU].work = th[BUTTONS].work = WDG_WAITS;
  th[LINE0].work = th[LINE1].work = ms % 500 < 2 ? WDG_RUNS : WDG_WAITS;
  if (ms % 500 == 1) blocks(LINE0), blocks(LINE1);
  if (wedged >= 0 && ms >= 3000) th[wedged].work = WDG_RUNS;
}

}  // namespace

TEST(Stm32Watchdog, FedWhileEveryThreadMakesProgressResetWhenOneWedges) {
  struct Row {
    const char *what;
    std::function<void(int, std::vector<WdgThread> &)> step;
    bool resets;
  } rows[] = {
      {"at rest", [](int ms, std::vector<WdgThread> &th) { at_rest(ms, th); }, false},
      {"the greeting: the menu sleeps its second", [](int ms, std::vector<WdgThread> &th) {
         at_rest(ms, th);
         th[MENU].work = ms < 1000 ? WDG_WAITS : WDG_RUNS;
         if (ms >= 1000 && ms % 50 == 0) th[MENU].progressed = 1;
       }, false},
      {"a button's debounce: 56.25 ms in the handler every 300 ms", [](int ms, std::vector<WdgThread> &th) {
         at_rest(ms, th);
         if (ms % 300 < 57) th[MENU].work = WDG_RUNS;  // interrupted, no progress
         else if (ms % 300 == 57) th[MENU].progressed = 1;
       }, false},
      {"a scan or a flashing run: the menu blocks on the radio every few ms", [](int ms, std::vector<WdgThread> &th) {
         at_rest(ms, th);
         th[MENU].work = ms % 7 ? WDG_RUNS : WDG_WAITS;
         if (ms % 7 == 0) th[MENU].progressed = 1;
       }, false},
      {"a driver spinning on a flag that never comes", [](int ms, std::vector<WdgThread> &th) {
         at_rest(ms, th, LINE0);
       }, true},
      {"a thread that never yields starves main", [](int ms, std::vector<WdgThread> &th) {
         at_rest(ms, th, MAIN);
       }, true},
      {"a thread stuck on a lock never released", [](int ms, std::vector<WdgThread> &th) {
         at_rest(ms, th, LINE1);
         if (ms >= 3000) th[LINE1].work = WDG_LOCKED;
       }, true},
      {"an ended thread is not watched", [](int ms, std::vector<WdgThread> &th) {
         at_rest(ms, th);
         if (ms >= 3000) th[LINE1].work = WDG_DONE, th[LINE1].progressed = 0;
       }, false},
  };
  for (auto &r : rows) {
    for (double lsi : {30000.0, 60000.0}) {
      Chip chip;
      chip.iwdg.set_lsi_hz(static_cast<std::uint32_t>(lsi));
      wdg_start();
      ThreadsRun run{std::vector<WdgThread>(5, WdgThread{WDG_WAITS, 0}), r.step};
      int reset = run_ticks(chip, run, 10000);
      if (r.resets) {
        EXPECT_GT(reset, 3000) << r.what;
        EXPECT_LE(reset, 3000 + 2000) << r.what << ", LSI " << lsi;
      } else {
        EXPECT_EQ(reset, -1) << r.what << ", LSI " << lsi;
      }
    }
  }
}

TEST(Stm32Watchdog, ResetCauseFromTheFlagsThenTheFlagsCleared) {
  constexpr uint32_t PIN = 1u << 26, POR = 1u << 27, SFT = 1u << 28, IWDG_F = 1u << 29, WWDG_F = 1u << 30,
                     LPWR = 1u << 31;
  struct Row {
    uint32_t flags;
    std::string want;
  } rows[] = {{POR | PIN, "power-on"}, {IWDG_F | PIN, "watchdog"}, {WWDG_F | PIN, "watchdog"},
              {SFT | PIN, "software"}, {LPWR | PIN, "low power"}, {PIN, "pin"}, {0, "unknown"}};
  for (auto &r : rows) {
    Chip chip;
    constexpr uint32_t kCsr = 0x40021024u, kRmvf = 1u << 24, kFlags = 0xFCu << 24;
    chip.rcc.write32(kCsr - 0x40021000u, kRmvf);  // the power-on's flags gone
    if (r.flags) chip.rcc.reset_by(r.flags);
    ASSERT_EQ(chip.peek(kCsr) & kFlags, r.flags);
    stm32_clock_init();  // sets LSION in the same register: the flags survive it
    EXPECT_EQ(wdg_reset_cause(), r.want);
    EXPECT_EQ(chip.peek(kCsr) & kFlags, 0u) << r.want;
    EXPECT_EQ(wdg_reset_cause(), std::string("unknown"));
  }
}
