#include "served_far_end.h"

#include "hal.h"

namespace sim {

namespace {

// The module's side of its UART: its answers are taken as they arrive and go
// out on the line. It runs as the only thread of the served world.
void module_uart(LineCarrier &line) {
  static const SerialConfig kModuleUart = {57600, 0, 0x4000, 0};
  sdStart(&SD2, &kModuleUart);
  for (;;) line.send(static_cast<std::uint8_t>(sdGet(&SD2)));
}

}  // namespace

std::unique_ptr<World> start_served_world(const WorldOptions &o, LineCarrier &line) {
  WorldOptions wo = o;
  wo.card_source = CardSource::None;
  // Reset line not wired: the module is out of reset and ready from the start,
  // and still waits for the handset's synchronisation.
  wo.radio.reset_wired = false;
  auto w = std::make_unique<World>(wo);
  w->power_on([&line] { module_uart(line); });
  return w;
}

}  // namespace sim
