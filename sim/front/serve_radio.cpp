/*
 * Runs a serving session in which bytes from a serial line feed the simulated world's radio and
 * the traffic is kept as text for a log and a screen pane. Opening the session creates the world,
 * so it comes before all other use. Each turn takes input, runs the world to the paced time and
 * flushes output, in the loop here or in the terminal UI, which drives the same session through
 * UiLine. Both ways share the ending that collects the last frames and settles the exit status.
 */
#include "serve_radio.h"

#include <unistd.h>

#include <deque>
#include <fstream>

#include "cli.h"
#include "pacer.h"
#include "served_far_end.h"
#include "tui.h"

namespace sim {

namespace {

class ServeSession : public UiLine {
 public:
  static constexpr std::size_t kTrafficKept = 256;

  // The callback follows world_, which is null until open() has built the world, so no byte may be
  // delivered before then.
  ServeSession() : line_([this](std::uint8_t b) { world_->radio.rx(b); }) {
    line_.observer = [this](Time t, bool in, std::uint8_t b) { frames_.add(t, in, b); };
  }

  bool open(const Options &o, std::string &error) {
    if (!line_.open(o.serve_radio, error)) return false;
    if (!o.console_log.empty()) {
      log_.open(o.console_log, std::ios::binary | std::ios::trunc);
      if (!log_) {
        error = "cannot create " + o.console_log;
        return false;
      }
    }
    // After a failed open() world_ is still null, so world() must not be called.
    world_ = start_served_world(o.world, line_);
    return true;
  }

  World &world() { return *world_; }
  bool close_log(const Options &o, std::ostream &err) { return close_checked(log_, o.console_log, err); }
  LineCarrier &line() { return line_; }

  // Frames completed since the last call go to the log and the pane.
  void collect(bool finish) {
    frames_.idle(world_->now());
    if (finish) frames_.finish();
    std::vector<std::string> lines = frames_.take_lines();
    // What the module took for a malformed frame is worth a line of its own.
    const auto &faults = world_->radio.faults();
    // With 3 faults already reported and 5 present, entries 3 and 4 are added and the count
    // becomes 5.
    for (; faults_done_ < faults.size(); ++faults_done_) lines.push_back("fault: " + faults[faults_done_]);
    for (auto &l : lines) {
      // The log must take the text before the move below gives it away.
      if (log_.is_open()) log_ << l << '\n';
      traffic_.push_back(std::move(l));
      if (traffic_.size() > kTrafficKept) traffic_.pop_front();
    }
    if (log_.is_open()) log_.flush();
  }

  // UiLine
  void wait(int max_ms, int key_fd) override { line_.wait(max_ms, key_fd); }
  void take_input() override {
    line_.take_input();
    collect(false);
  }
  void after_run() override { line_.flush_output(); }
  std::vector<std::string> pane() const override {
    std::vector<std::string> p;
    p.push_back("Serving the radio module on");
    p.push_back("  " + line_.port().path());
    p.push_back(line_.port().gone() ? "  LINE GONE" : "  57600 8N1, reset not wired");
    p.push_back("  " + std::to_string(line_.bytes_in()) + " bytes in, " + std::to_string(line_.bytes_out()) + " out");
    p.push_back("  " + std::to_string(frames_.frames()) + " frames");
    if (line_.dropped()) p.push_back("  " + std::to_string(line_.dropped()) + " bytes dropped (overrun)");
    return p;
  }
  std::vector<std::string> traffic(std::size_t rows) const override {
    const std::size_t n = std::min(rows, traffic_.size());
    // With 10 lines kept and 40 rows asked for, n is 10, so the range never starts before begin().
    return {traffic_.end() - static_cast<std::ptrdiff_t>(n), traffic_.end()};
  }

 private:
  // Declared before world_, so it outlives the world that was started on it.
  LineCarrier line_;
  FrameLog frames_;
  std::unique_ptr<World> world_;
  std::ofstream log_;
  std::deque<std::string> traffic_;
  std::size_t faults_done_ = 0;
};

}  // namespace

int run_serve_radio(const Options &o, std::ostream &out, std::ostream &err) {
  std::string error;
  ServeSession s;
  if (!s.open(o, error)) {
    err << "tavrel-sim: " << error << "\n";
    return 2;
  }
  World &w = s.world();
  int status = 0;
  if (o.mode == RunMode::Interactive) {
    status = run_serve_tui(w, o, s, err);
  } else {
    out << "tavrel-sim: serving the radio module on " << o.serve_radio << " (robot "
        << (w.robot.on() ? "on channel " + std::to_string(w.robot.channel()) : std::string("off")) << ")"
        << std::endl;
    StopSignals stop;
    Pacer pacer(o.speed, w.now(), Pacer::Behind::FollowOn);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      s.take_input();
      w.run_until(pacer.target(w.now()));
      s.after_run();
      if (StopSignals::requested()) break;
      // Counted in real time from the start of the loop, so the speed setting does not change when
      // serving ends.
      if (o.until && static_cast<Time>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()) >= *o.until)
        break;
      if (s.line().port().gone()) break;
      s.wait(LineCarrier::kIdlePollMs, -1);
    }
    status = ending_status(nullptr, StopSignals::signal_number());
  }
  // Comes before close_log, or the last lines would miss the log.
  s.collect(true);
  if (auto gone = s.line().take_gone_report()) err << "tavrel-sim: " << *gone << "; serving ended\n";
  bool files_ok = s.close_log(o, err);
  // The call stands left of && so that the exit files are written even when closing the log
  // failed.
  files_ok = write_exit_files(o, w, err) && files_ok;
  if (!files_ok && status == 0) status = 2;
  w.power_off();
  return status;
}

}  // namespace sim
