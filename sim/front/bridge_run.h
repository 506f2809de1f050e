// The handset's world run against a serial line, paced to the wall clock.
#pragma once

#include <functional>
#include <ostream>
#include <span>

#include "radio_bridge.h"
#include "scenario.h"
#include "world.h"

namespace sim {

// Runs the world paced to the wall clock until virtual time `end`, carrying
// the line; with a runner, runs its steps and returns once it has ended.
// Reports the line going away once on `err`. Stops early on SIGINT/SIGTERM,
// and then sets `*interrupted`. `each_step` runs after every step (the logs
// are written as they happen).
ScenarioRunner::State run_bridged(RadioBridge &bridge, World &w, ScenarioRunner *runner, Time end, double speed,
                                  std::ostream &err, bool *interrupted = nullptr,
                                  const std::function<void()> &each_step = {});
// The same with any number of lines (at least one): the radio's, USART1's.
ScenarioRunner::State run_lines(std::span<LineCarrier *const> lines, World &w, ScenarioRunner *runner, Time end,
                                double speed, std::ostream &err, bool *interrupted = nullptr,
                                const std::function<void()> &each_step = {});

}  // namespace sim
