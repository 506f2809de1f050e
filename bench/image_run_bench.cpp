// The image engine against the host port on the same World: the demo flashing
// scenario, a 200-press menu walk, and the instruction rate. Wall-clock
// figures depend on the machine; the virtual ones are exact.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "image_run.h"
#include "options.h"
#include "scenario.h"
#include "world.h"

using hostport::kMs;
using hostport::kSec;
using hostport::Time;
using sim::Button;
using sim::World;

namespace {

// Times the same firmware workloads on two engines, the host port and the ARM image, and prints
// virtual time, wall time and their ratio. main runs a workload on both engines before going on to
// the next. A workload builds its own World, starts it through power_on, times the run with
// wall_seconds and passes the figures to rate. The ImageRun that power_on returns has to stay
// alive until the workload ends, since it holds the engine whose instruction count rate prints.
double wall_seconds(const std::function<void()> &fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// TAVREL_IMAGE takes precedence over the default build path as soon as it is set, even to an empty
// string.
std::string image_path() {
  if (const char *p = std::getenv("TAVREL_IMAGE")) return p;
  return TAVREL_SOURCE_DIR "/build-target/tavrel.elf";
}

struct Engine {
  const char *name;
  bool image;
};
constexpr Engine kEngines[] = {{"host port", false}, {"image", true}};

// Powers the world on with the host firmware or the image; null when the
// image cannot be loaded.
std::unique_ptr<sim::ImageRun> power_on(World &w, bool image) {
  // Null is also the normal result for the host port, so callers test e.image && !run to recognise
  // a failed load.
  if (!image) {
    w.power_on();
    return nullptr;
  }
  sim::Options o;
  o.image = image_path();
  std::string error;
  auto run = sim::ImageRun::load(o, w, error);
  if (!run) {
    std::printf("  image: %s\n", error.c_str());
    return nullptr;
  }
  run->power_on(w);
  return run;
}

// run is null for the host port, which leaves the instruction rate off its row.
void rate(const char *what, const Engine &e, double virt_s, double wall, const sim::ImageRun *run) {
  std::printf("%-28s %-9s %7.1f s virtual %8.3f s wall %8.1fx real time", what, e.name, virt_s, wall, virt_s / wall);
  if (run) {
    auto &eng = const_cast<sim::ImageRun *>(run)->engine();
    std::printf("  %6.1f M instructions/s", static_cast<double>(eng.instructions()) / wall / 1e6);
  }
  std::printf("\n");
}

void flash_scenario(const Engine &e) {
  std::string err;
  auto scn = sim::load_scenario(TAVREL_SOURCE_DIR "/tests/scenarios/flash_demo.scn", err);
  if (!scn) {
    std::printf("flash_demo.scn: %s\n", err.c_str());
    return;
  }
  World w;
  sim::ScenarioRunner r(*scn, w);
  auto run = power_on(w, e.image);
  if (e.image && !run) return;
  bool passed = false;
  // The largest Time sets no practical limit: the scenario itself decides when advance stops.
  const double wall =
      wall_seconds([&] { passed = r.advance(std::numeric_limits<Time>::max()) == sim::ScenarioRunner::State::Passed; });
  rate(passed ? "demo flashing scenario" : "demo flashing (FAILED)", e, static_cast<double>(w.now()) / kSec, wall,
       run.get());
  w.power_off();
}

void menu_walk(const Engine &e) {
  World w;
  auto run = power_on(w, e.image);
  if (e.image && !run) return;
  // Two virtual seconds for start-up, kept out of both the wall and the virtual figure.
  w.run_for(2 * kSec);
  const Button walk[] = {Button::Down, Button::Down, Button::Right, Button::Down, Button::Up, Button::Left};
  const Time t0 = w.now();
  const double wall = wall_seconds([&] {
    // 200 presses are 33 rounds of the six buttons and two more Downs; the waits alone make 200 x
    // 0.4 = 80 s, and the virtual time is read from the World.
    for (int i = 0; i < 200; ++i) {
      w.press(walk[i % 6]);
      w.run_for(400 * kMs);
    }
  });
  rate("walk of 200 presses", e, static_cast<double>(w.now() - t0) / kSec, wall, run.get());
  w.power_off();
}

void idle(const Engine &e) {
  World w;
  auto run = power_on(w, e.image);
  if (e.image && !run) return;
  // Timed straight from power-on, so start-up is part of this minute.
  const double wall = wall_seconds([&] { w.run_for(60 * kSec); });
  rate("idle menu, 1 min", e, 60, wall, run.get());
  w.power_off();
}

}  // namespace

int main() {
  // A missing image skips the benchmarks with exit status 0 and does not count as a failure.
  if (!std::filesystem::exists(image_path())) {
    std::printf("image benchmarks: no image at %s (make target)\n", image_path().c_str());
    return 0;
  }
  std::printf("Image engine against the host port\n");
  for (const Engine &e : kEngines) flash_scenario(e);
  for (const Engine &e : kEngines) menu_walk(e);
  for (const Engine &e : kEngines) idle(e);
  return 0;
}
