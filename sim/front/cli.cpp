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

int ending_status(const ScenarioRunner *runner, int signal) {
  if (runner && runner->state() == ScenarioRunner::State::Failed) return 1;
  if (signal) return exit_for_signal(signal);
  if (runner && runner->state() == ScenarioRunner::State::Running) return kExitCutShort;
  return 0;
}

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
  auto open_one = [&error](std::ofstream &f, std::string &kept, const std::string &path) {
    if (path.empty()) return true;
    kept = path;
    f.open(path, std::ios::binary | std::ios::trunc);
    if (!f) error = "cannot create " + path;
    return static_cast<bool>(f);
  };
  return open_one(lcd_, lcd_path_, o.lcd_log) && open_one(console_, console_path_, o.console_log) &&
         open_one(robot_trace_, robot_trace_path_, o.robot_trace);
}

bool close_checked(std::ofstream &f, const std::string &path, std::ostream &err) {
  if (!f.is_open()) return true;
  f.close();  // the last of it leaves the buffer here: a full disk shows only now
  if (f) return true;
  err << "tavrel-sim: cannot write " << path << "\n";
  return false;
}

bool RunLogs::close(std::ostream &err) {
  bool ok = close_checked(lcd_, lcd_path_, err);
  ok = close_checked(console_, console_path_, err) && ok;
  return close_checked(robot_trace_, robot_trace_path_, err) && ok;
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

bool write_whole_file(const std::string &path, const void *data, std::size_t size, std::ostream &err) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f.is_open()) {
    err << "tavrel-sim: cannot write " << path << "\n";
    return false;
  }
  f.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
  return close_checked(f, path, err);
}

bool write_exit_files(const Options &o, const World &w, std::ostream &err) {
  bool ok = true;
  if (!o.robot_state.empty()) {
    const std::string json = w.robot.state_json(w.now()) + "\n";
    ok = write_whole_file(o.robot_state, json.data(), json.size(), err) && ok;
  }
  if (!o.flash_out.empty()) {
    const auto &flash = w.robot.flash();
    ok = write_whole_file(o.flash_out, flash.data(), flash.size(), err) && ok;
  }
  return ok;
}

namespace {

// The radio's line (if any) and USART1's together, for a front end that
// carries one UiLine. The far end is the radio bridge's, or the simulation's.
class UiLines final : public UiLine {
 public:
  UiLines(RadioBridge *radio, LineCarrier *uart1, std::function<void()> after)
      : radio_(radio), uart1_(uart1), after_(std::move(after)) {}
  void wait(int max_ms, int key_fd) override {
    if (radio_) return radio_->wait(max_ms, key_fd);  // USART1 is looked at when it wakes
    uart1_->wait(max_ms, key_fd);
  }
  void take_input() override {
    if (radio_) radio_->take_input();
    uart1_->take_input();
  }
  void after_run() override {
    if (radio_) radio_->after_run();
    uart1_->flush_output();
    after_();
  }
  std::vector<std::string> pane() const override { return radio_ ? radio_->pane() : std::vector<std::string>{}; }
  std::vector<std::string> traffic(std::size_t rows) const override {
    return radio_ ? radio_->traffic(rows) : std::vector<std::string>{};
  }
  bool far_end() const override { return radio_ != nullptr; }

 private:
  RadioBridge *radio_;
  LineCarrier *uart1_;
  std::function<void()> after_;
};

// The simulated robot is not there on a real line: its steps cannot be kept.
bool check_bridged_scenario(const Scenario &s, std::string &error) {
  for (const Step &st : s.steps) {
    if (st.kind == StepKind::RobotPower || st.kind == StepKind::ExpectReg) {
      error = s.name + ":" + std::to_string(st.line) + ": '" + shown(st.source, 200) +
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
  image::Chip *chip = nullptr;
  std::optional<LineCarrier> uart1;   // USART1 on a line (--uart1)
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
  if (!opt->uart1.empty()) {
    uart1.emplace([&chip, &uart1](std::uint8_t b, bool marked) {
      if (chip)
        chip->uart1_line_rx(b, marked, uart1->port().settings().baud);
      else if (!marked)
        hostport::uart_rx(1, b);
    });
    // The console's framing until the chip says otherwise, the bootloader's under BOOT0.
    const LineSettings ls{115200, opt->boot0 ? 'E' : 'N', 1};
    if (!uart1->open(opt->uart1, error, ls)) {
      err << "tavrel-sim: " << error << "\n";
      return 2;
    }
    world.uart1_out = [&uart1](std::uint8_t b) { uart1->send(b); };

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
  if (opt->runs_image()) {
    image = ImageRun::load(*opt, world, error);
    if (!image) {
      err << "tavrel-sim: " << error << "\n";
      return 2;
    }
    chip = &image->chip();
  }
  // The debugger's server: a debugger may attach at any time of the run.
  std::unique_ptr<image::EngineDebug> debug;
  if (image && opt->gdb) {
    image::GdbServerOptions go;
    if (!opt->gdb_address.empty()) go.address = opt->gdb_address;
    go.port = opt->gdb_port;
    debug = image::EngineDebug::start(image->engine(), go, opt->gdb_wait, error);
    if (!debug) {
      err << "tavrel-sim: " << error << "\n";
      return 2;
    }
    const bool v6 = go.address.find(':') != std::string::npos;
    err << "tavrel-sim: GDB server on " << (v6 ? "[" : "") << go.address << (v6 ? "]" : "") << ":" << debug->port()
        << (opt->gdb_wait ? ", the image held at reset until a debugger lets it run" : "") << "\n";
  }
  std::unique_ptr<ScenarioRunner> runner;
  if (scenario) runner = std::make_unique<ScenarioRunner>(*scenario, world);
  if (image)
    image->power_on(world);
  else
    world.power_on();
  // Said once the chip runs, so a host that waits for this line is answered.
  if (uart1)
    err << "tavrel-sim: USART1 on " << opt->uart1 << ", " << uart1->port().settings().name()
        << (opt->boot0 ? " (the bootloader; autobaud at the host's rate on a real line)" : "")
        << (uart1->port().carries_parity() ? "" : "; a pseudo-terminal carries no parity") << "\n";

  // USART1's line follows the framing the chip's USART1 has now.
  std::optional<LineSettings> refused;
  const auto follow_uart1 = [&] {
    if (!uart1) return;
    const hostport::UartFraming f = chip ? chip->uart1_framing() : world.framing_of(1);
    const LineSettings want{f.baud, f.parity, f.stop_half_bits >= 3 ? 2 : 1};
    if (!f.baud || want == uart1->port().settings() || want == refused || uart1->port().gone()) return;
    if (!uart1->set_settings(want)) {
      refused = want;  // said once: the line keeps what it had
      err << "tavrel-sim: " << opt->uart1 << " cannot take " << want.name() << "\n";
    }
  };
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
  std::string outcome;  // the run's last line, printed once its files are written
  if (opt->mode == RunMode::Interactive) {
    std::optional<UiLines> lines;
    if (uart1) lines.emplace(bridge ? &*bridge : nullptr, &*uart1, follow_uart1);
    UiLine *line = lines ? static_cast<UiLine *>(&*lines) : bridge ? &*bridge : nullptr;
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
    const auto flush_logs = [&] {
      logs.flush(world);
      follow_uart1();
    };
    // On a real line the run keeps to the wall clock. Headless, it runs in
    // slices of virtual time: the logs grow as it goes and a signal ends it.
    auto advance = [&](ScenarioRunner *r, Time t) {
      if (bridge || uart1) {
        std::vector<LineCarrier *> lines;
        if (bridge) lines.push_back(&bridge->line());
        if (uart1) lines.push_back(&*uart1);
        return run_lines(lines, world, r, t, opt->speed, err, &interrupted, flush_logs);
      }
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
    using State = ScenarioRunner::State;
    if (runner && advance(runner.get(), end) == State::Passed)
      outcome = scenario->name + ": passed at t=" + format_ms(world.now()) + " ms\n";
    // --until fixes where the run ends, also after a script that passed early.
    if ((!runner || runner->state() == State::Passed) && !interrupted && opt->until && world.now() < *opt->until)
      advance(nullptr, *opt->until);
    const int sig = interrupted ? StopSignals::signal_number() : 0;
    // A run the engine stopped ends with the engine's line alone, and the
    // engine's status.
    const bool engine_stopped = image && image->stopped();
    status = engine_stopped && !sig ? 0 : ending_status(runner.get(), sig);
    if (engine_stopped) {
      outcome.clear();
    } else if (runner && runner->state() == State::Failed) {
      err << runner->failure();
    } else if (runner && runner->state() == State::Running) {
      outcome = scenario->name + (sig ? ": stopped by a signal" : ": stopped by --until") + " at t=" +
                format_ms(world.now()) + " ms before line " + std::to_string(runner->current()->line) + "\n";
    } else if (sig) {
      outcome += "tavrel-sim: stopped by a signal at t=" + format_ms(world.now()) + " ms\n";
    }
  }
  // Whatever ended the run, every file it writes is written and checked
  // before its status is told: a file that did not reach the disk whole
  // makes a run that would pass exit 2, and it is not reported as passed.
  logs.flush(world);
  bool files_ok = logs.close(err);
  if (image) {
    status = image->finish(*opt, status, err, files_ok);
  } else {
    // The host port's board faults fail a run as the image's do.
    for (const std::string &f : hostport::board_faults()) err << "tavrel-sim: board fault: " << f << "\n";
    if (status == 0 && !hostport::board_faults().empty()) status = 1;
  }
  if (debug) debug->finish(status);
  files_ok = write_exit_files(*opt, world, err) && files_ok;
  if (trace) {
    world.attach_trace(nullptr);
    trace->close(world.now());
    if (trace->failed()) {
      err << "tavrel-sim: cannot write " << opt->vcd.path << "\n";
      files_ok = false;
    }
  }
  if (!files_ok && status == 0) status = 2;
  if (files_ok || outcome.find(": passed at") == std::string::npos) out << outcome;
  world.power_off();
  return status;
}

}  // namespace sim
