// Interactive terminal front end: the handset's LCD, console and the far
// end's state, with virtual time paced to the wall clock.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "cli.h"
#include "options.h"
#include "scenario.h"
#include "world.h"

namespace sim {

// A serial line carried next to the world (hardware in the loop).
class UiLine {
 public:
  virtual ~UiLine() = default;
  // Waits at most `max_ms` of wall time for the line or for fd `key_fd`.
  virtual void wait(int max_ms, int key_fd) = 0;
  // Carries what has arrived into the world, before it runs on.
  virtual void take_input() = 0;
  // Sends what the world has for the line, after it ran.
  virtual void after_run() {}
  // Lines describing the far end, for the pane beside the LCD.
  virtual std::vector<std::string> pane() const = 0;
  // The last frames on the line, oldest first (at most `rows`).
  virtual std::vector<std::string> traffic(std::size_t rows) const {
    (void)rows;
    return {};
  }
};

// Runs the powered world under the UI until the user quits (or --until is
// reached). With a runner, the scenario runs paced and its result is shown;
// returns the exit status (1 when its expectation failed). With a line, SD2
// leads to it and its pane replaces the simulated far end's.
int run_tui(World &w, const Options &o, ScenarioRunner *runner, RunLogs &logs, std::ostream &err,
            UiLine *line = nullptr);

// Serving the simulated radio module and robot on a line: the robot pane and
// the line's traffic, paced to the wall clock, until the user quits or --until
// (wall time) passes.
int run_serve_tui(World &w, const Options &o, UiLine &line, std::ostream &err);

}  // namespace sim
