// Serving the simulated radio module and robot on a serial device, in real
// time, for a real handset or another program.
#pragma once

#include <ostream>

#include "options.h"
#include "radio_bridge.h"
#include "world.h"

namespace sim {

// Runs --serve-radio DEVICE; returns the exit status.
int run_serve_radio(const Options &o, std::ostream &out, std::ostream &err);

}  // namespace sim
