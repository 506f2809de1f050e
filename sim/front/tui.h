// Interactive terminal front end: the handset's LCD, console and the far
// end's state, with virtual time paced to the wall clock.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli.h"
#include "options.h"
#include "record.h"
#include "scenario.h"
#include "ui_line.h"
#include "world.h"

namespace sim {

// Flashing progress as the handset shows it: the firmware's percentage of
// the whole file on its display, and the sector its console names last. The
// robot knows only the RAM block it is sent, never the file's size.
struct FlashProgress {
  std::optional<unsigned> percent;
  std::optional<unsigned> sector;
  void observe(const World &w);

 private:
  bool flashing_ = false;
  std::size_t console_seen_ = 0;
};

// The robot pane's rows (at most 40 columns each).
std::vector<std::string> robot_rows(const World &w, const FlashProgress &fp);
// Rows cut to `width`, the rest carried on indented rows.
std::vector<std::string> wrap_rows(const std::vector<std::string> &rows, std::size_t width);

// Runs the powered world under the UI until the user quits (or --until is
// reached). With a runner, the scenario runs paced and its result is shown;
// returns the exit status (1 when its expectation failed). With a line, SD2
// leads to it and its pane replaces the simulated far end's.
int run_tui(World &w, const Options &o, ScenarioRunner *runner, RunLogs &logs, std::ostream &err,
            UiLine *line = nullptr, Recorder *record = nullptr);

// A speed as the UI shows it: x1/1024 .. x1/2, x1 .. x1000.
std::string speed_text(double speed);
// The engine that runs: "host port" or "image NAME" (and its clock).
std::string engine_text(const Options &o);

// Serving the simulated radio module and robot on a line: the robot pane and
// the line's traffic, paced to the wall clock, until the user quits or --until
// (wall time) passes.
int run_serve_tui(World &w, const Options &o, UiLine &line, std::ostream &err);

}  // namespace sim
