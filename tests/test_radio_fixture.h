// Boots a firmware thread of the test's own inside a simulated world, for the
// radio, robot and drive tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ch.h"
#include "hal.h"
#include "hostport.h"
#include "rf_comm.h"
#include "world.h"

using hostport::kMs;
using hostport::Time;

class FirmwareTest : public ::testing::Test {
 public:
  void TearDown() override {
    if (world) world->power_off();
  }

  // Powers the handset on with `body` as the main thread (after the HAL, the
  // kernel and the console are up). The body's end is noted in `done`.
  void boot(std::function<void()> body, sim::WorldOptions opt = {}) {
    world = std::make_unique<sim::World>(std::move(opt));
    done = false;
    world->power_on([this, body] {
      halInit();
      chSysInit();
      sdStart(&SD1, nullptr);
      body();
      chThdSleep(5);  // the console's last line leaves its queue
      done = true;
      hostport::poke_world();
      for (;;) chThdSleep(1000);
    });
  }
  // Runs until the body has ended; false when `limit` of virtual time passed first.
  bool run(Time limit = 60'000 * kMs) {
    return world->run_until([this] { return done; }, world->now() + limit);
  }
  std::string console() const { return world->console.text(); }
  std::size_t count(const std::string &s) const {
    std::size_t n = 0;
    for (auto p = console().find(s); p != std::string::npos; p = console().find(s, p + 1)) ++n;
    return n;
  }
  sim::RadioModel &radio() { return world->radio; }
  sim::RobotModel &robot() { return world->robot; }

  std::unique_ptr<sim::World> world;
  bool done = false;
};

// Bytes the MCU sent to the module after trace position `from`.
inline std::vector<std::uint8_t> sent_since(const sim::RadioModel &r, std::size_t from) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = from; i < r.trace().size(); ++i)
    if (!r.trace()[i].to_mcu) out.push_back(r.trace()[i].byte);
  return out;
}

// The least a module serves frames after: one reset pulse on the control line,
// its second of start-up, SD2 opened as the firmware opens it, one
// synchronisation.
inline void open_radio_link() {
  palClearPad(GPIOA, 4);
  chThdSleep(100);
  palSetPad(GPIOA, 4);
  chThdSleep(1000);
  sdStart(&SD2, &serial_rf_cfg);
  (void)rf_comm_synchronize();
}
