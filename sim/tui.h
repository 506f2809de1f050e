// Interactive terminal front end: the handset's LCD, console and the far
// end's state, with virtual time paced to the wall clock.
#pragma once

#include <ostream>

#include "cli.h"
#include "options.h"
#include "scenario.h"
#include "world.h"

namespace sim {

// Runs the powered world under the UI until the user quits (or --until is
// reached). With a runner, the scenario runs paced and its result is shown;
// returns the exit status (1 when its expectation failed).
int run_tui(World &w, const Options &o, ScenarioRunner *runner, RunLogs &logs, std::ostream &err);

}  // namespace sim
