// Browser front end: the handset drawn in a web page, served over HTTP, with
// virtual time paced to the wall clock.
#pragma once

#include <ostream>

#include "cli.h"
#include "options.h"
#include "record.h"
#include "scenario.h"
#include "ui_line.h"
#include "world.h"

namespace sim {

// Serves the page and the JSON interface on --web's address and runs the
// powered world paced until q or Ctrl-C on the terminal, SIGINT, SIGTERM or
// --until. With a runner the scenario runs paced (time stops at a failed
// expectation); with a line, SD2 leads to it and its pane replaces the
// simulated far end's. With a recorder, what the pages do is recorded until
// a page stops it. Returns the exit status.
int run_web(World &w, const Options &o, ScenarioRunner *runner, RunLogs &logs, std::ostream &out, std::ostream &err,
            UiLine *line = nullptr, Recorder *record = nullptr);

}  // namespace sim
