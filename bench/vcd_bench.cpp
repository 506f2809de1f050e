// Cost of the logic-analyzer trace: the size of the file and the slowdown
// of whole flashing runs with the trace on, against the same runs with it off.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "demo_card.h"
#include "scenario.h"
#include "vcd_trace.h"
#include "world.h"

using hostport::kMs;
using hostport::Time;
namespace fs = std::filesystem;

namespace {

// Runs the demo flashing scenario repeatedly with and without a signal trace and prints how much
// wall time and file size the trace adds. main calls report for the demo card and for a generated
// 240 KB card; report takes one untraced baseline from run, then sets a traced run for each signal
// group against it. run builds a fresh World per repetition and keeps the best wall time, while
// the other fields come from the last repetition.
struct Result {
  bool passed = false;
  double wall = 1e9;  // the best of the repetitions, seconds
  double virt = 0;    // seconds
  std::uint64_t bytes = 0;
};

// The demo flashing scenario on `card` (nullptr: the built-in demo card),
// with a trace of `signals` ("" for none).
Result run(const std::vector<std::uint8_t> *card, const std::string &signals, int reps) {
  std::string error;
  auto sc = sim::load_scenario(TAVREL_SOURCE_DIR "/tests/scenarios/flash_demo.scn", error);
  if (!sc) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return {};
  }
  Result r;
  std::string name = (fs::temp_directory_path() / "tavrel_vcd_bench-XXXXXX").string();
  // mkstemp creates the file and so reserves the name. The descriptor is closed at once because
  // the trace is opened by path.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return {};
  ::close(fd);
  const fs::path file = name;
  for (int i = 0; i < reps; ++i) {
    sim::WorldOptions opt;
    // Turns the built-in card off so that the one passed in can be inserted.
    if (card) opt.card_source = sim::CardSource::None;
    sim::World w(opt);
    if (card) {
      w.card.load_bytes(*card, "bench");
      w.card.insert();
    }
    // Declared after the World, so it is destroyed first.
    std::unique_ptr<sim::VcdTrace> trace;
    // World construction and card loading stay outside the measurement; opening, writing and
    // closing the trace are inside it.
    const auto t0 = std::chrono::steady_clock::now();
    if (!signals.empty()) {
      sim::VcdOptions o;
      o.path = file.string();
      sim::parse_signals(signals, o.signals, error);
      trace = sim::VcdTrace::open(o, error);
      w.attach_trace(trace.get());
    }
    sim::ScenarioRunner runner(*sc, w);
    w.power_on();
    // The limit is 3,600,000 ms, one hour of virtual time; anything but Passed by then counts as
    // failed.
    r.passed = runner.advance(3'600'000 * kMs) == sim::ScenarioRunner::State::Passed;
    if (trace) {
      // Detached before it is closed, so the World no longer refers to it when it goes away.
      // Closing comes before the wall time is taken and the size is read.
      w.attach_trace(nullptr);
      trace->close(w.now());
      r.bytes = trace->bytes_written();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The minimum is the repetition least disturbed by other load on the machine.
    r.wall = std::min(r.wall, wall);
    r.virt = static_cast<double>(w.now()) / 1e9;
    w.power_off();
  }
  fs::remove(file);
  return r;
}

void report(const char *name, const std::vector<std::uint8_t> *card) {
  // The baseline gets five repetitions against three for the traced runs, since each ratio below
  // divides by it.
  const Result off = run(card, "", 5);
  std::printf("%s: %.1f s virtual, %s\n", name, off.virt, off.passed ? "passed" : "FAILED");
  std::printf("  trace off                   %8.3f s wall\n", off.wall);
  for (const char *signals : {"all", "uart2", "i2c", "spi"}) {
    const Result on = run(card, signals, 3);
    std::printf("  trace on, %-8s %s %8.3f s wall (%.1fx), %8.1f MB, %.1f MB per virtual second\n", signals,
                on.passed ? "passed" : "FAILED", on.wall, on.wall / off.wall, static_cast<double>(on.bytes) / 1e6,
                static_cast<double>(on.bytes) / 1e6 / on.virt);
  }
}

}  // namespace

int main() {
  std::printf("Logic-analyzer trace (--vcd), bit level, 1 ns resolution\n");
  report("demo flashing scenario, demo card", nullptr);
  // The same walk with a 240 KB FW/MAIN.BIN.
  sim::CardNode fw{"FW", true, {}, {}};
  fw.children.push_back({"MAIN.BIN", false, sim::demo_arm_program(240 * 1024, 3), {}});
  sim::CardNode root{"", true, {}, {fw}};
  std::string err;
  auto img = sim::fat16_image(root, err);
  if (!img) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  // Points into the optional, which lives until main returns.
  report("demo flashing scenario, 240 KB FW/MAIN.BIN", &*img);
  return 0;
}
