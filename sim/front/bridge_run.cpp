/*
 * Keeps a simulated world in step with the wall clock while bytes pass between it and serial
 * lines. Each pass takes input from every line, advances the script or the bare world to the
 * pacer's target, flushes what was sent, then sleeps on the first line. A radio bridge alone is
 * the same loop over one line.
 */
#include "bridge_run.h"

#include <algorithm>

#include "pacer.h"

namespace sim {

ScenarioRunner::State run_bridged(RadioBridge &bridge, World &w, ScenarioRunner *runner, Time end, double speed,
                                  std::ostream &err, bool *interrupted, const std::function<void()> &each_step) {
  LineCarrier *lines[] = {&bridge.line()};
  return run_lines(lines, w, runner, end, speed, err, interrupted, each_step);
}

ScenarioRunner::State run_lines(std::span<LineCarrier *const> lines, World &w, ScenarioRunner *runner, Time end,
                                double speed, std::ostream &err, bool *interrupted,
                                const std::function<void()> &each_step) {
  Pacer pacer(speed, w.now(), Pacer::Behind::FollowOn);
  StopSignals stop;
  for (;;) {
    for (LineCarrier *line : lines) {
      if (auto gone = line->take_gone_report()) err << "tavrel-sim: " << *gone << "; the firmware carries on without it\n";
      line->take_input();
    }
    // Capped at end, so a late pass cannot carry virtual time beyond it.
    const Time target = std::min(pacer.target(w.now()), end);
    if (runner) {
      const auto st = runner->advance(target);
      if (each_step) each_step();
      if (st != ScenarioRunner::State::Running) {
        // The script's last step may have sent bytes; this return skips the flush below.
        for (LineCarrier *line : lines) line->flush_output();
        return st;
      }
    } else if (w.now() < target) {
      w.run_until(target);
    }
    for (LineCarrier *line : lines) line->flush_output();
    if (each_step) each_step();
    // Tested before the signal, so a run that reached end is not marked interrupted.
    if (w.now() >= end) return runner ? runner->state() : ScenarioRunner::State::Passed;
    if (StopSignals::requested()) {
      if (interrupted) *interrupted = true;
      return runner ? runner->state() : ScenarioRunner::State::Passed;
    }
    // One line is waited on; the others are looked at when it wakes.
    lines.front()->wait(LineCarrier::kIdlePollMs, lines.size() > 1 ? lines[1]->port().fd() : -1);
  }
}

}  // namespace sim
