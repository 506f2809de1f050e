#include "cli.h"

#include <cstdio>
#include <limits>
#include <memory>

#include "bridge_run.h"
#include "image_run.h"
#include "radio_bridge.h"
#include "scenario.h"
#include "serve_radio.h"
#include "tui.h"

namespace sim {

std::string json_escape(const std::string &s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Control codes, DEL (the placeholder glyph) and bytes above ASCII
        // are written as code points so the line stays valid JSON.
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string lcd_json_line(const LcdSnapshot &s) {
  return "{\"t\":" + format_ms(s.t) + ",\"l0\":\"" + json_escape(s.l0) + "\",\"l1\":\"" + json_escape(s.l1) + "\"}";
}

bool RunLogs::open(const Options &o, std::string &error) {
  auto open_one = [&error](std::ofstream &f, const std::string &path) {
    if (path.empty()) return true;
    f.open(path, std::ios::binary | std::ios::trunc);
    if (!f) error = "cannot create " + path;
    return static_cast<bool>(f);
  };
  return open_one(lcd_, o.lcd_log) && open_one(console_, o.console_log);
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
  World world(opt->world);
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
  std::unique_ptr<ImageRun> image;
  if (!opt->image.empty()) {
    image = ImageRun::load(*opt, world, error);
    if (!image) {
      err << "tavrel-sim: " << error << "\n";
      return 2;
    }
  }
  std::unique_ptr<ScenarioRunner> runner;
  if (scenario) runner = std::make_unique<ScenarioRunner>(*scenario, world);
  if (image)
    image->power_on(world);
  else
    world.power_on();

  int status = 0;
  if (opt->mode == RunMode::Interactive) {
    status = run_tui(world, *opt, runner.get(), logs, err, bridge ? &*bridge : nullptr);
  } else {
    const Time end = opt->until.value_or(std::numeric_limits<Time>::max());
    bool interrupted = false;
    // On a real line the run keeps to the wall clock.
    auto advance = [&](ScenarioRunner *r, Time t) {
      if (bridge) return run_bridged(*bridge, world, r, t, opt->speed, err, &interrupted);
      return r ? r->advance(t) : (world.run_until(t), ScenarioRunner::State::Passed);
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
    if (!runner && interrupted) out << "tavrel-sim: stopped by a signal at t=" << format_ms(world.now()) << " ms\n";
  }
  logs.flush(world);
  if (image) status = image->finish(*opt, status, err);
  if (!write_exit_files(*opt, world, err) && status == 0) status = 2;
  world.power_off();
  return status;
}

}  // namespace sim
