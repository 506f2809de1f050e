// The simulated far end served on a serial line.
#pragma once

#include <memory>

#include "radio_bridge.h"
#include "world.h"

namespace sim {

// The world of the served far end: the simulated radio module and robot, no
// handset, with the module's UART leading to `line`. The module's reset line
// is not wired: it is taken as reset and ready at once (a synchronisation is
// still needed before it serves frames).
std::unique_ptr<World> start_served_world(const WorldOptions &o, LineCarrier &line);

}  // namespace sim
