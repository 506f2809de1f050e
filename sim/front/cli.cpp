#include "cli.h"

#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>

#include "bridge_run.h"
#include "json_out.h"
#include "engine_debug.h"
#include "image_run.h"
#include "radio_bridge.h"
#include "record.h"
#include "scenario.h"
#include "serve_radio.h"
#include "tui.h"
#include "web.h"

namespace sim {

namespace {
constexpr Time kHeadlessSlice = 100 * kMs;
}  // namespace

int exit_for_signal(int sig) { return 128 + (sig > 0 ? sig : SIGTERM); }

std::string json_escape(const std::string &s) {
  const std::string quoted = json_dump(json_bytes(s));
  return quoted.substr(1, quoted.size() - 2);
}

// The time is fixed-point milliseconds (three decimals), which a JSON number
// of the library would shorten; the texts are the library's.
std::string lcd_json_line(const LcdSnapshot &s) {
  Json j = {{"l0", json_bytes(s.l0)}, {"l1", json_bytes(s.l1)}};
  return "{\"t\":" + format_ms(s.t) + "," + json_dump(j).substr(1);
}

bool RunLogs::open(const Options &o, std::string &error) {
  auto open_one = [&error](std::ofstream &f, const std::string &path) {
    if (path.empty()) return true;
    f.open(path, std::ios::binary | std::ios::trunc);
    if (!f) error = "cannot create " + path;
    return static_cast<bool>(f);
  };
  return open_one(lcd_, o.lcd_log) && open_one(console_, o.console_log) && open_one(robot_trace_, o.robot_trace);
}

void RunLogs::trace_robot(World &w) {
  if (!robot_trace_.is_open()) return;
  w.robot.on_trace = [this](const std::string &line) { robot_trace_ << line << '\n' << std::flush; };
}

void RunLogs::flush(const World &w) {
  if (lcd_.is_open()) {
    const auto &log = w.lcd_log();
    for (; lcd_done_ < log.size(); ++lcd_done_) lcd_ << lcd_json_line(log[lcd_done_]) << '\n';
    lcd_.flush();
  }
  if (console_.is_open()) {
    const std::string &text = w.console.text();
    if (console_done_ < text.size()) {
      console_.write(text.data() + console_done_, static_cast<std::streamsize>(text.size() - console_done_));
      console_done_ = text.size();
      console_.flush();
    }
  }
}

namespace {

bool write_file(const std::string &path, const void *data, std::size_t size, std::ostream &err) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  if (!f) {
    err << "tavrel-sim: cannot write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

bool write_exit_files(const Options &o, const World &w, std::ostream &err) {
  bool ok = true;
  if (!o.robot_state.empty()) {
    const std::string json = w.robot.state_json(w.now()) + "\n";
    ok = write_file(o.robot_state, json.data(), json.size(), err) && ok;
  }
  if (!o.flash_out.empty()) {
    const auto &flash = w.robot.flash();
    ok = write_file(o.flash_out, flash.data(), flash.size(), err) && ok;
  }
  return ok;
}

namespace {

// The simulated robot is not there on a real line: its steps cannot be kept.
bool check_bridged_scenario(const Scenario &s, std::string &error) {
  for (const Step &st : s.steps) {
    if (st.kind == StepKind::RobotPower || st.kind == StepKind::ExpectReg) {
      error = s.name + ":" + std::to_string(st.line) + ": '" + st.source +
              "' needs the simulated robot, which --radio-port replaces";
      return false;
    }
  }
  return true;
}

}  // namespace

int run_cli(std::span<const char *const> args, std::ostream &out, std::ostream &err) {
  std::string error;
  const auto opt = parse_options(args, error);
  if (!opt) {
    err << "tavrel-sim: " << error << "\n";
    return 2;
  }
  if (opt->help) {
    out << help_text();
    return 0;
  }
  if (!opt->serve_radio.empty()) return run_serve_radio(*opt, out, err);
  std::optional<Scenario> scenario;
  if (!opt->script.empty()) {
    scenario = load_scenario(opt->script, error);
    if (!scenario) {
      err << error << "\n";
      return 2;
    }
  }
  RunLogs logs;
  if (!logs.open(*opt, error)) {
    err << "tavrel-sim: " << error << "\n";
    return 2;
  }

  std::optional<RadioBridge> bridge;  // outlives the world that sends to it
  std::unique_ptr<VcdTrace> trace;    // and so does the trace it writes to
  World world(opt->world);
  logs.trace_robot(world);
  if (!world.card_error().empty()) {
    err << "tavrel-sim: " << world.card_error() << "\n";
    return 2;
  }
  if (!opt->radio_port.empty()) {
    if (scenario && !check_bridged_scenario(*scenario, error)) {
      err << error << "\n";
      return 2;
    }
    bridge.emplace(opt->radio_reset);
    if (!bridge->open(opt->radio_port, error)) {
      err << "tavrel-sim: " << error << "\n";
      return 2;
    }
    world.radio_link = &*bridge;
  }
  if (!opt->vcd.path.empty()) {
    trace = VcdTrace::open(opt->vcd, error);
    if (!trace) {
      err << "tavrel-sim: " << error << "\n";
      return 2;
    }
    world.attach_trace(trace.get());
  }
  std::unique_ptr<ImageRun> image;
  if (!opt->image.empty()) {
    image = ImageRun::load(*opt, world, error);
    if (!image) {
      err << "tavrel-sim: " << error << "\n";
      return 2;
    }
  }
  // The debugger's server: a debugger may attach at any time of the run.
  std::unique_ptr<image::EngineDebug> debug;
  if (image && opt->gdb_port) {
    image::GdbServerOptions go;
    if (!opt->gdb_address.empty()) go.address = opt->gdb_address;
    go.port = opt->gdb_port;
    debug = image::EngineDebug::start(image->engine(), go, opt->gdb_wait, error);
    if (!debug) {
      err << "tavrel-sim: " << error << "\n";
      return 2;
    }
    err << "tavrel-sim: GDB server on " << go.address << ":" << debug->port()
        << (opt->gdb_wait ? ", the image held at reset until a debugger lets it run" : "") << "\n";
  }
  std::unique_ptr<ScenarioRunner> runner;
  if (scenario) runner = std::make_unique<ScenarioRunner>(*scenario, world);
  if (image)
    image->power_on(world);
  else
    world.power_on();

  std::unique_ptr<Recorder> record;
  if (!opt->record.empty()) {
    record = Recorder::open(opt->record, replay_options(args), opt->web ? "page" : "terminal UI", error);
    if (!record) {
      err << "tavrel-sim: --record: " << error << "\n";
      world.power_off();
      return 2;
    }
    record->attach(world);
  }

  int status = 0;
  if (opt->mode == RunMode::Interactive) {
    UiLine *line = bridge ? &*bridge : nullptr;
    status = opt->web ? run_web(world, *opt, runner.get(), logs, out, err, line, record.get())
                      : run_tui(world, *opt, runner.get(), logs, err, line, record.get());
    if (record && !record->close(world.now())) {
      err << "tavrel-sim: cannot write " << opt->record << "\n";
      if (status == 0) status = 2;
    }
  } else {
    const Time end = opt->until.value_or(std::numeric_limits<Time>::max());
    bool interrupted = false;
    StopSignals stop;
    const auto flush_logs = [&] { logs.flush(world); };
    // On a real line the run keeps to the wall clock. Headless, it runs in
    // slices of virtual time: the logs grow as it goes and a signal ends it.
    auto advance = [&](ScenarioRunner *r, Time t) {
      if (bridge) return run_bridged(*bridge, world, r, t, opt->speed, err, &interrupted, flush_logs);
      for (;;) {
        const Time slice = std::min(t, world.now() + kHeadlessSlice);
        const auto st = r ? r->advance(slice) : (world.run_until(slice), ScenarioRunner::State::Passed);
        flush_logs();
        if (r && st != ScenarioRunner::State::Running) return st;
        if (world.now() >= t) return r ? r->state() : ScenarioRunner::State::Passed;
        if (StopSignals::requested()) {
          interrupted = true;
          return r ? r->state() : ScenarioRunner::State::Passed;
        }
      }
    };
    if (runner) {
      const ScenarioRunner::State state = advance(runner.get(), end);
      // A run the engine stopped ends with the engine's line alone.
      switch (image && image->stopped() ? ScenarioRunner::State::Passed : state) {
        case ScenarioRunner::State::Failed:
          err << runner->failure();
          status = 1;
          break;
        case ScenarioRunner::State::Running:
          out << scenario->name << (interrupted ? ": stopped by a signal" : ": stopped by --until")
              << " at t=" << format_ms(world.now()) << " ms before line "
              << runner->current()->line << "\n";
          status = interrupted ? exit_for_signal(StopSignals::signal_number()) : kExitCutShort;
          break;
        case ScenarioRunner::State::Passed:
          if (image && image->stopped()) break;
          out << scenario->name << ": passed at t=" << format_ms(world.now()) << " ms\n";
          break;
      }
    }
    // --until fixes where the run ends, also after a script that passed early.
    if (status == 0 && opt->until && world.now() < *opt->until && !(interrupted))
      advance(nullptr, *opt->until);
    if (!runner && interrupted) {
      out << "tavrel-sim: stopped by a signal at t=" << format_ms(world.now()) << " ms\n";
      status = exit_for_signal(StopSignals::signal_number());
    }
  }
  logs.flush(world);
  if (image) status = image->finish(*opt, status, err);
  if (debug) debug->finish(status);
  if (!write_exit_files(*opt, world, err) && status == 0) status = 2;
  if (trace) {
    world.attach_trace(nullptr);
    trace->close(world.now());
    if (trace->failed()) {
      err << "tavrel-sim: cannot write " << opt->vcd.path << "\n";
      if (status == 0) status = 2;
    }
  }
  world.power_off();
  return status;
}

}  // namespace sim
