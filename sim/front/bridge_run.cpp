#include "bridge_run.h"

#include <algorithm>

#include "pacer.h"

namespace sim {

ScenarioRunner::State run_bridged(RadioBridge &bridge, World &w, ScenarioRunner *runner, Time end, double speed,
                                  std::ostream &err, bool *interrupted, const std::function<void()> &each_step) {
  LineCarrier &line_ = bridge.line();
  Pacer pacer(speed, w.now(), Pacer::Behind::FollowOn);
  StopSignals stop;
  for (;;) {
    if (auto gone = line_.take_gone_report()) err << "tavrel-sim: " << *gone << "; the firmware carries on without it\n";
    line_.take_input();
    const Time target = std::min(pacer.target(w.now()), end);
    if (runner) {
      const auto st = runner->advance(target);
      if (each_step) each_step();
      if (st != ScenarioRunner::State::Running) return st;
    } else if (w.now() < target) {
      w.run_until(target);
    }
    line_.flush_output();
    if (each_step) each_step();
    if (w.now() >= end) return runner ? runner->state() : ScenarioRunner::State::Passed;
    if (StopSignals::requested()) {
      if (interrupted) *interrupted = true;
      return runner ? runner->state() : ScenarioRunner::State::Passed;
    }
    line_.wait(LineCarrier::kIdlePollMs);
  }
}

}  // namespace sim
