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
#include "ui_line.h"
#include "world.h"

namespace sim {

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
