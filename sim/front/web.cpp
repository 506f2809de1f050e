#include "web.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "keys.h"
#include "pacer.h"
#include "tui.h"  // engine_text
#include "radio_bridge.h"  // StopSignals
#include "web_assets.h"
#include "web_server.h"
#include "web_state.h"
#include "menu.h"  // offset: the drive setting is the firmware's own global

namespace sim {
namespace {

using hostport::kMs;
using hostport::Time;
using nlohmann::json;
using WallClock = std::chrono::steady_clock;

// One run step every 20 ms of wall time: state reaches the pages up to 50
// times a second while it changes.
constexpr int kStepMs = 20;
// With nothing new, the state still goes out once a second (the clock).
constexpr auto kQuietPush = std::chrono::seconds(1);
// A page renews a held button every second; one it stopped renewing (a tab
// closed mid-press) is released.
constexpr auto kHoldLease = std::chrono::seconds(3);
constexpr int kMaxWatchers = 16;  // event streams at once; the rest of the pool serves requests
constexpr auto kApplyWait = std::chrono::seconds(2);

std::string dump(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// An input on its way to the world, and its outcome.
struct Pending {
  WebInput input;
  bool done = false;
  std::string error;  // empty: applied
  double t = 0;
};

// Meeting point of the HTTP threads and the world's thread.
class Hub {
 public:
  Hub() {
    if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Hub() {
    for (int fd : wake_)
      if (fd >= 0) close(fd);
  }
  Hub(const Hub &) = delete;
  Hub &operator=(const Hub &) = delete;
  int wake_fd() const { return wake_[0]; }

  // HTTP side: queues an input and waits until the world has taken it.
  std::optional<std::string> submit(WebInput in, double &t) {
    auto p = std::make_shared<Pending>();
    p->input = std::move(in);
    std::unique_lock lk(m_);
    if (stopping_) return std::string("the simulator is stopping");
    inputs_.push_back(p);
    wake();
    if (!applied_.wait_for(lk, kApplyWait, [&] { return p->done || stopping_; }))
      return std::string("the simulator did not take the input in time");
    if (!p->done) return std::string("the simulator is stopping");
    t = p->t;
    if (!p->error.empty()) return p->error;
    return std::nullopt;
  }

  // World side.
  std::vector<std::shared_ptr<Pending>> take_inputs() {
    char buf[64];
    while (wake_[0] >= 0 && read(wake_[0], buf, sizeof buf) > 0) {
    }
    std::lock_guard lk(m_);
    std::vector<std::shared_ptr<Pending>> v(inputs_.begin(), inputs_.end());
    inputs_.clear();
    return v;
  }
  void finish(const std::vector<std::shared_ptr<Pending>> &done) {
    if (done.empty()) return;
    {
      std::lock_guard lk(m_);
      for (auto &p : done) p->done = true;
    }
    applied_.notify_all();
  }
  // A new state (without its time) after a step; it goes to the pages.
  void publish(std::string state, double t, const std::string &console_text) {
    {
      std::lock_guard lk(m_);
      const std::uint64_t before = console_.next();
      const std::size_t partial = console_.partial().size();
      console_.update(console_text);
      if (console_.next() != before || console_.partial().size() != partial) ++console_version_;
      body_ = std::move(state);
      t_ = t;
      pushed_ = with_time();
      ++version_;
    }
    changed_.notify_all();
  }
  // Only the clock moved.
  void set_time(double t) {
    std::lock_guard lk(m_);
    t_ = t;
  }
  void stop() {
    {
      std::lock_guard lk(m_);
      stopping_ = true;
    }
    changed_.notify_all();
    applied_.notify_all();
  }

  std::string latest() {
    std::lock_guard lk(m_);
    return with_time();
  }
  // The recording as written so far (set by the world's thread).
  void set_recording(const std::string &text) {
    std::lock_guard lk(m_);
    recording_ = text;
  }
  std::string recording() {
    std::lock_guard lk(m_);
    return recording_;
  }
  std::string console(std::uint64_t from) {
    std::lock_guard lk(m_);
    return dump(console_.since(from));
  }

  // One page's event stream: what it has been sent so far.
  struct Watcher {
    std::uint64_t version = 0, console_version = 0, console_next = 0;
  };
  bool add_watcher() {
    std::lock_guard lk(m_);
    if (stopping_ || watchers_ >= kMaxWatchers) return false;
    ++watchers_;
    return true;
  }
  void remove_watcher() {
    std::lock_guard lk(m_);
    --watchers_;
  }
  // The next events for a watcher, waiting for them; empty when stopping.
  std::string next_events(Watcher &wt) {
    std::unique_lock lk(m_);
    changed_.wait_for(lk, std::chrono::seconds(15), [&] { return stopping_ || version_ != wt.version; });
    if (stopping_) return {};
    if (version_ == wt.version) return ": still here\n\n";  // finds streams whose page has gone
    std::string out = "event: state\ndata: " + pushed_ + "\n\n";
    wt.version = version_;
    if (console_version_ != wt.console_version) {
      const json delta = console_.since(wt.console_next);
      out += "event: console\ndata: " + dump(delta) + "\n\n";
      wt.console_next = console_.next();
      wt.console_version = console_version_;
    }
    return out;
  }

 private:
  void wake() {
    const char c = 1;
    if (wake_[1] >= 0) (void)!write(wake_[1], &c, 1);
  }

  std::mutex m_;
  std::condition_variable applied_, changed_;
  std::deque<std::shared_ptr<Pending>> inputs_;
  // The state's JSON object with "t" put first.
  std::string with_time() const {
    char t[32];
    std::snprintf(t, sizeof t, "{\"t\":%.6f", t_);
    return body_.size() > 2 ? t + ("," + body_.substr(1)) : std::string(t) + "}";
  }

  std::string body_ = "{}", pushed_ = "{}", recording_;
  double t_ = 0;
  std::uint64_t version_ = 0, console_version_ = 0;
  ConsoleTail console_;
  int watchers_ = 0;
  bool stopping_ = false;
  int wake_[2] = {-1, -1};
};

void reply_error(httplib::Response &res, int status, const std::string &reason) {
  res.status = status;
  res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

// Host, Origin and the shape of each request are checked by the front
// (web_server.h) before any of these handlers runs.
void set_routes(httplib::Server &svr, Hub &hub, const Recorder *record) {
  for (const WebAsset &a : web_assets()) {
    const std::string path = a.path;
    auto serve = [&a](const httplib::Request &, httplib::Response &res) {
      res.set_content(reinterpret_cast<const char *>(a.data), a.size, a.content_type);
      res.set_header("Cache-Control", "no-cache");
    };
    svr.Get(path, serve);
    if (path == "/index.html") svr.Get("/", serve);
  }
  svr.Get("/api/state", [&hub](const httplib::Request &, httplib::Response &res) {
    res.set_content(hub.latest(), "application/json");
  });
  // The recording, to be saved by the page (complete once stopped).
  if (record) {
    std::string name = record->path();
    if (const auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
    std::erase_if(name, [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; });
    svr.Get("/api/recording", [&hub, name](const httplib::Request &, httplib::Response &res) {
      res.set_content(hub.recording(), "text/plain; charset=utf-8");
      res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    });
  }
  svr.Get("/api/console", [&hub](const httplib::Request &, httplib::Response &res) {
    res.set_content(hub.console(0), "application/json");
  });
  svr.Get("/api/events", [&hub](const httplib::Request &, httplib::Response &res) {
    if (!hub.add_watcher()) return reply_error(res, 503, "too many pages watching");
    res.set_header("Cache-Control", "no-cache");
    auto watcher = std::make_shared<Hub::Watcher>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [&hub, watcher](std::size_t, httplib::DataSink &sink) {
          const std::string events = hub.next_events(*watcher);
          if (events.empty()) {
            sink.done();
            return true;
          }
          return sink.write(events.data(), events.size());
        },
        [&hub](bool) { hub.remove_watcher(); });
  });
  for (const char *name : {"button", "joystick", "card", "robot", "sim", "record"}) {
    const std::string endpoint = name;
    svr.Post("/api/" + endpoint, [&hub, endpoint](const httplib::Request &req, httplib::Response &res) {
      // Pages of other sites cannot send this type without asking first,
      // and they are never given leave.
      if (!is_json_content_type(req.get_header_value("Content-Type")))
        return reply_error(res, 400, "Content-Type must be application/json");
      std::string error;
      auto in = parse_input(endpoint, req.body, error);
      if (!in) return reply_error(res, 400, error);
      double t = 0;
      if (auto refused = hub.submit(std::move(*in), t)) return reply_error(res, 400, *refused);
      res.set_content(dump({{"ok", true}, {"t", t}}), "application/json");
    });
  }
  svr.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (!res.body.empty()) return;
    switch (res.status) {
      case 404: return reply_error(res, 404, "not found");
      case 413: return reply_error(res, 400, "body over " + std::to_string(kMaxBodyBytes) + " bytes");
      default: return reply_error(res, res.status, "bad request");
    }
  });
  svr.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
    reply_error(res, 500, "internal error");
  });
}

// The terminal's keys without Enter and echo, while this lives (q quits;
// Ctrl-C still sends SIGINT).
class RawKeys {
 public:
  RawKeys() {
    // Only in the terminal's foreground: a run started with & must not be
    // stopped for touching the terminal.
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp() || tcgetattr(STDIN_FILENO, &old_) != 0) return;
    termios t = old_;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
  }
  ~RawKeys() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &old_);
  }
  RawKeys(const RawKeys &) = delete;
  RawKeys &operator=(const RawKeys &) = delete;
  bool active() const { return active_; }
  bool quit_typed() {
    if (!active_) return false;
    char buf[32];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] == 'q' || buf[i] == 'Q') return true;
    return false;
  }

 private:
  termios old_{};
  bool active_ = false;
};

class WebLoop {
 public:
  WebLoop(World &w, const Options &o, ScenarioRunner *runner, RunLogs &logs, Hub &hub, UiLine *line, Recorder *record,
          std::ostream &err)
      : w_(w),
        o_(o),
        err_(err),
        runner_(runner),
        logs_(logs),
        hub_(hub),
        line_(line),
        record_(record),
        engine_(engine_text(o)),
        pacer_(o.speed, w.now(), line ? Pacer::Behind::FollowOn : Pacer::Behind::Reanchor) {}

  // The state at the start, before any page can ask for it.
  void start() { publish(true); }
  // Returns when the user or a signal stops the run, at --until, or when a
  // script fails in a run given --until (nobody is meant to be watching).
  void run(RawKeys &keys) {
    while (!StopSignals::requested()) {
      wait(keys.active());
      if (keys.quit_typed()) break;
      const auto inputs = hub_.take_inputs();
      if (!inputs.empty() && !halted_) align_to_ms(w_);  // paused too: less than a millisecond
      for (const auto &p : inputs) apply(*p);
      step(!inputs.empty());
      publish(!inputs.empty());
      hub_.finish(inputs);  // a page that reads the state after its answer sees its input
      if (until_reached_ || (halted_ && o_.until)) break;
    }
  }
  bool until_reached() const { return until_reached_; }

 private:
  void wait(bool keys) {
    if (line_) {
      line_->wait(kStepMs, hub_.wake_fd());
      return;
    }
    pollfd fds[2] = {{hub_.wake_fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    poll(fds, keys ? 2 : 1, kStepMs);
  }

  // `inputs`: some came; a press goes down in this step.
  void step(bool inputs) {
    if (paused_ || halted_) return;
    if (line_) line_->take_input();
    // Whole milliseconds: inputs then meet the firmware where a recording's
    // waits put them in the replay.
    Time target = pacer_.target(w_.now()) / kMs * kMs;
    if (inputs) target = std::max(target, ceil_ms(w_.now()));
    if (o_.until && target >= *o_.until) target = *o_.until;
    if (target >= w_.now()) {  // not when a debounce handler carried the world past it
      hold_buttons(target);
      if (runner_ && runner_->state() == ScenarioRunner::State::Running &&
          runner_->advance(target) == ScenarioRunner::State::Failed) {
        halted_ = true;  // time stops at the first failed expectation, as in the terminal UI
        err_ << runner_->failure() << std::flush;  // at once: the run may stay open for long
      }
      if (!halted_ && w_.now() < target) w_.run_until(target);
    }
    if (line_) line_->after_run();
    logs_.flush(w_);
    if (record_ && !record_->closed()) {
      record_->flush();
      hub_.set_recording(record_->text());
    }
    if (o_.until && w_.now() >= *o_.until) until_reached_ = true;
  }

  // Presses go down, and held ones stay down past the step about to run.
  void hold_buttons(Time target) {
    const auto wall = WallClock::now();
    for (auto it = held_.begin(); it != held_.end();) {
      if (wall - it->second > kHoldLease) {
        buttons_.release(it->first);
        it = held_.erase(it);
        continue;
      }
      ++it;
    }
    buttons_.step(w_, target);
  }

  void apply(Pending &p) {
    p.t = static_cast<double>(w_.now()) / kMs;
    std::visit([&](const auto &in) { apply_one(in, p.error); }, p.input);
  }
  void apply_one(const ButtonInput &in, std::string &) {
    if (!in.down) {
      if (held_.erase(in.button)) buttons_.release(in.button);
      return;
    }
    // A click goes down until the firmware has taken it, a held button for
    // as long as it is held.
    if (!held_.count(in.button)) buttons_.press(in.button);
    held_[in.button] = WallClock::now();  // a repeated down renews the hold, it is no new press
  }
  void apply_one(const JoystickInput &in, std::string &) {
    w_.joystick = Joystick{in.x, in.y};
    if (record_) record_->joystick(w_.now(), in.x, in.y);
  }
  void apply_one(const RecordInput &, std::string &error) {
    if (!record_) {
      error = "nothing is recorded (start with --record FILE)";
      return;
    }
    if (!record_->close(w_.now())) error = "cannot write " + record_->path();
    hub_.set_recording(record_->text());
  }
  void apply_one(const CardInput &in, std::string &error) {
    if (in.inserted) {
      if (*in.inserted && !w_.card.has_image()) {
        error = "no card image to insert (--no-card)";
        return;
      }
      if (*in.inserted != w_.card.inserted()) {
        if (*in.inserted)
          w_.card.insert();
        else
          w_.card.remove();
        if (record_) record_->card_inserted(w_.now(), *in.inserted);
      }
    }
    if (in.protect && *in.protect != w_.card.is_protected()) {
      w_.card.set_protected(*in.protect);
      if (record_) record_->card_protected(w_.now(), *in.protect);
    }
  }
  void apply_one(const RobotInput &in, std::string &error) {
    if (line_ && line_->far_end()) {
      error = "the far end is a real line (--radio-port): there is no simulated robot";
      return;
    }
    if (in.on != w_.robot.on() && record_) record_->robot(w_.now(), in.on);
    w_.robot.set_on(in.on);
  }
  void apply_one(const SimInput &in, std::string &) {
    if (in.speed) pacer_.set_speed(*in.speed, w_.now());
    if (in.paused && *in.paused != paused_) {
      paused_ = *in.paused;
      if (!paused_) pacer_.set_speed(pacer_.speed(), w_.now());  // time goes on from here, not from the pause
    }
  }

  // What the state depends on, cheap to gather: the state is built only
  // when this changed (or for the once-a-second clock).
  std::string fingerprint() const {
    std::string f;
    auto add = [&f](auto v) { f.append(reinterpret_cast<const char *>(&v), sizeof v); };
    for (int a = 0; a < LcdModel::kColumns; ++a) {
      add(w_.lcd.ddram(static_cast<std::uint8_t>(a)));
      add(w_.lcd.ddram(static_cast<std::uint8_t>(0x40 + a)));
    }
    const auto cur = w_.lcd.cursor();
    add(w_.lcd.display_on());
    add(cur ? cur->line * 64 + cur->column + (cur->underline ? 256 : 0) + (cur->blink ? 512 : 0) : -1);
    add(w_.joystick.x);
    add(w_.joystick.y);
    add(static_cast<int>(offset));
    add(w_.radio.in_reset());
    add(w_.radio.ready());
    add(w_.radio.reset_seen());
    add(w_.radio.synchronised());
    add(w_.radio.channel());
    const RobotModel &r = w_.robot;
    add(r.on());
    add(r.mode(w_.now()));
    add(r.in_bootloader());
    add(r.valid_program());
    add(r.flashing_done());
    add(r.flashing_total());
    for (int reg = 1; reg <= 6; ++reg) add(r.write_count(reg));
    add(w_.card.inserted());
    add(w_.card.is_protected());
    add(pacer_.speed());
    add(paused_);
    add(halted_);
    add(until_reached_);
    add(record_ && !record_->closed());
    for (int b = 1; b <= 6; ++b) add(w_.buttons.is_pressed(static_cast<Button>(b)));
    add(w_.console.text().size());
    if (runner_) {
      add(runner_->state());
      add(runner_->current());
    }
    if (line_ && line_->far_end())
      for (const std::string &row : line_->pane()) f += row;
    return f;
  }

  void publish(bool force) {
    const auto wall = WallClock::now();
    std::string fp = fingerprint();
    if (!force && fp == last_fp_ && wall - last_push_ < kQuietPush) {
      hub_.set_time(static_cast<double>(w_.now()) / kMs);
      return;
    }
    last_fp_ = std::move(fp);
    last_push_ = wall;
    chart_.update(w_.robot, w_.now());
    WebStatus s;
    s.speed = pacer_.speed();
    s.paused = paused_;
    s.ended = halted_ || until_reached_;
    for (int b = 1; b <= 6; ++b)
      if (w_.buttons.is_pressed(static_cast<Button>(b))) s.held.push_back(static_cast<Button>(b));
    std::vector<std::string> pane;
    if (line_ && line_->far_end()) {
      pane = line_->pane();
      s.line = &pane;
    }
    if (runner_) s.script = script_state();
    if (runner_ && runner_->state() == ScenarioRunner::State::Failed) s.failure = runner_->failure();
    s.engine = engine_;
    if (record_) {
      s.recording = !record_->closed();
      s.record_file = record_->path();
    }
    json st = state_json(w_, s, chart_);
    const double t = st["t"].get<double>();
    st.erase("t");
    hub_.publish(dump(st), t, w_.console.text());
  }

  std::string script_state() const {
    switch (runner_->state()) {
      case ScenarioRunner::State::Running:
        return runner_->current() ? "line " + std::to_string(runner_->current()->line) : "running";
      case ScenarioRunner::State::Passed: return "passed";
      case ScenarioRunner::State::Failed: return "failed at line " + std::to_string(runner_->current()->line);
    }
    return {};
  }

  World &w_;
  const Options &o_;
  std::ostream &err_;
  ScenarioRunner *runner_;
  RunLogs &logs_;
  Hub &hub_;
  UiLine *line_;
  Recorder *record_;
  std::string engine_;
  Pacer pacer_;
  FrontButtons buttons_;
  RegisterChart chart_;
  std::map<Button, WallClock::time_point> held_;  // held from a page, with the last renewal
  bool paused_ = false, halted_ = false, until_reached_ = false;
  std::string last_fp_;
  WallClock::time_point last_push_{};
};

std::string url_host(const std::string &host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

}  // namespace

int run_web(World &w, const Options &o, ScenarioRunner *runner, RunLogs &logs, std::ostream &out, std::ostream &err,
            UiLine *line, Recorder *record) {
  Hub hub;
  if (hub.wake_fd() < 0) {
    err << "tavrel-sim: --web: cannot make a pipe\n";
    return 2;
  }
  HttpLimits limits;
  limits.max_body_bytes = kMaxBodyBytes;
  HttpServer svr(limits);
  set_routes(svr.routes(), hub, record);
  std::string why;
  const int port = svr.bind(o.web_host, o.web_port, why);
  if (port < 0) {
    err << "tavrel-sim: --web: cannot listen on " << url_host(o.web_host) << ":" << o.web_port << ": " << why << "\n";
    return 2;
  }
  // The writes to a page that has gone must not end the program.
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);

  svr.start();
  int signal = 0;
  {
    StopSignals signals;
    RawKeys keys;
    WebLoop loop(w, o, runner, logs, hub, line, record, err);
    loop.start();
    out << "tavrel-sim: the handset is at http://" << url_host(o.web_host) << ":" << port << "/"
        << (keys.active() ? "  (q or Ctrl-C stops)" : "") << std::endl;
    loop.run(keys);
    hub.stop();
    svr.stop();
    signal = StopSignals::signal_number();
    if (signal)
      out << "tavrel-sim: stopped by a signal at t=" << format_ms(w.now()) << " ms" << std::endl;
    else if (loop.until_reached())
      out << "tavrel-sim: stopped by --until at t=" << format_ms(w.now()) << " ms" << std::endl;
    else
      out << "tavrel-sim: stopped at t=" << format_ms(w.now()) << " ms" << std::endl;
  }
  sigaction(SIGPIPE, &old_pipe, nullptr);
  // The failure went out when it happened; a script cut short says where.
  if (runner && runner->state() == ScenarioRunner::State::Running)
    err << "tavrel-sim: stopped before the script ended (at line " << runner->current()->line << ")\n";
  return ending_status(runner, signal);
}

}  // namespace sim
