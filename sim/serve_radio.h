// Serving the simulated radio module and robot on a serial device, in real
// time, for a real handset or another program.
#pragma once

#include <memory>
#include <ostream>

#include "options.h"
#include "radio_bridge.h"
#include "world.h"

namespace sim {

// The world of the served far end: the simulated radio module and robot, no
// handset, with the module's UART leading to `line`. The module's reset line
// is not wired: it is taken as reset and ready at once (a synchronisation is
// still needed before it serves frames).
std::unique_ptr<World> start_served_world(const Options &o, LineCarrier &line);

// Runs --serve-radio DEVICE; returns the exit status.
int run_serve_radio(const Options &o, std::ostream &out, std::ostream &err);

}  // namespace sim
