// tavrel-sim's exit status, one rule in every mode: the headless run, the
// terminal UI on a pseudo-terminal, the web page and the served far end, each
// ended by its script (passed, failed), by --until, by q or by a signal. The
// exit files are written before the status is told, whatever ended the run.
#include <gtest/gtest.h>

#include <poll.h>

#include "cli.h"
#include "test_hil_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Mode { Headless, Tui, Web, Serve };
enum class Act { None, Quit, Int, Term };

const char *mode_name(Mode m) {
  switch (m) {
    case Mode::Headless: return "headless";
    case Mode::Tui: return "tui";
    case Mode::Web: return "web";
    case Mode::Serve: return "serve-radio";
  }
  return "";
}

// A run under test: a child process whose output (terminal or not) is kept
// in `out` as it comes, so it never blocks on a full pipe or terminal.
class SimRun {
 public:
  SimRun(Mode mode, std::vector<std::string> args, const fs::path &log) : log_(log) {
    for (int fd : {terminal_.master, line_.master}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (auto &a : args)
      if (a == "LINE") a = line_.slave_path;
    if (mode == Mode::Tui) {
      pid_ = hil::spawn_on_terminal(terminal_.slave, std::move(args), 30, 100);
      terminal_.close_slave();
    } else {
      child_.emplace(args, log);
    }
  }
  ~SimRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0 || (child_ && child_->started()); }
  std::string out() {
    drain();
    return child_ ? hil::read_file(log_) : screen_;
  }
  bool wait_for(const fs::path &file, const std::string &text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      drain();
      if (hil::read_file(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void act(Act a) {
    if (a == Act::Quit) (void)!::write(terminal_.master, "q", 1);
    const int sig = a == Act::Int ? SIGINT : a == Act::Term ? SIGTERM : 0;
    if (!sig) return;
    if (child_)
      child_->signal(sig);
    else
      ::kill(pid_, sig);
  }
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (child_) return child_->wait(limit);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      drain();
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

 private:
  void drain() {
    char buf[4096];
    for (ssize_t n; terminal_.master >= 0 && (n = ::read(terminal_.master, buf, sizeof buf)) > 0;)
      screen_.append(buf, static_cast<std::size_t>(n));
    for (ssize_t n; line_.master >= 0 && (n = ::read(line_.master, buf, sizeof buf)) > 0;) {
    }
  }
  fs::path log_;
  hil::Pty terminal_, line_;
  std::optional<hil::Child> child_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string screen_;
};

TEST(ExitRules, OneRuleInEveryModeAndTheFilesWrittenFirst) {
  hil::TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string menu = "until lcd 0 ~ \"MAIN MENU\" within 5000\n";
  const std::string pass = (dir.path / "pass.scn").string(), fail = (dir.path / "fail.scn").string(),
                    lasting = (dir.path / "long.scn").string();
  std::ofstream(pass) << menu;
  std::ofstream(fail) << menu << "expect lcd 0 \"NOT THIS\"\nwait 1000\n";
  std::ofstream(lasting) << menu << "wait 86400000\n";
  const auto lcd = dir.path / "lcd.jsonl";
  const auto state = dir.path / "state.json";
  // What each run shows once it is under way (an LCD log line, or the
  // served far end's first line), before it is acted on.
  const std::string ready_lcd = "MAIN MENU";
  const struct Case {
    Mode mode;
    std::vector<std::string> args;
    Act act;
    int status;
    std::string says;  // in its output before the act (the failure is printed at once)
  } cases[] = {
      {Mode::Headless, {"--script", pass}, Act::None, 0, ": passed at t="},
      {Mode::Headless, {"--script", fail}, Act::None, 1, "expectation failed"},
      {Mode::Headless, {"--script", lasting, "--until", "3000"}, Act::None, sim::kExitCutShort, ""},
      {Mode::Headless, {"--script", lasting}, Act::Int, 130, ""},
      {Mode::Headless, {"--script", lasting}, Act::Term, 143, ""},
      {Mode::Headless, {"--script", pass, "--until", "86400000"}, Act::Term, 143, ""},  // after it passed
      {Mode::Headless, {"--headless", "--until", "86400000"}, Act::Int, 130, ""},
      {Mode::Tui, {"--tui", "--speed", "8", "--script", pass}, Act::Quit, 0, ""},
      {Mode::Tui, {"--tui", "--speed", "8", "--script", fail}, Act::Quit, 1, ""},
      {Mode::Tui, {"--tui", "--speed", "8", "--script", lasting}, Act::Quit, sim::kExitCutShort, ""},
      {Mode::Tui, {"--tui", "--speed", "8", "--script", lasting}, Act::Int, 130, ""},
      {Mode::Tui, {"--tui", "--speed", "8", "--script", lasting}, Act::Term, 143, ""},
      {Mode::Tui, {"--speed", "8"}, Act::Term, 143, ""},
      {Mode::Web, {"--web", "127.0.0.1:0", "--speed", "10", "--script", pass, "--until", "2500"}, Act::None, 0, ""},
      {Mode::Web, {"--web", "127.0.0.1:0", "--speed", "10", "--script", fail, "--until", "600000"}, Act::None, 1,
       "expectation failed"},
      {Mode::Web, {"--web", "127.0.0.1:0", "--speed", "10", "--script", lasting, "--until", "2500"}, Act::None,
       sim::kExitCutShort, ""},
      {Mode::Web, {"--web", "127.0.0.1:0", "--speed", "10", "--script", lasting}, Act::Int, 130, ""},
      {Mode::Web, {"--web", "127.0.0.1:0", "--speed", "10", "--script", lasting}, Act::Term, 143, ""},
      {Mode::Web, {"--web", "127.0.0.1:0", "--speed", "10"}, Act::Term, 143, ""},
      // A failure stands, and is told at once, while the page stays open.
      {Mode::Web, {"--web", "127.0.0.1:0", "--speed", "10", "--script", fail}, Act::Term, 1, "lcd 1: \""},
      {Mode::Serve, {"--serve-radio", "LINE", "--headless", "--until", "300"}, Act::None, 0, ""},
      {Mode::Serve, {"--serve-radio", "LINE", "--headless"}, Act::Int, 130, ""},
      {Mode::Serve, {"--serve-radio", "LINE", "--headless"}, Act::Term, 143, ""},
      {Mode::Tui, {"--serve-radio", "LINE"}, Act::Term, 143, ""},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string what = std::string(mode_name(c.mode)) + " row " + std::to_string(n++);
    fs::remove(lcd);
    fs::remove(state);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--robot-state", state.string()});
    if (args.front() != "--serve-radio") args.insert(args.end(), {"--lcd-log", lcd.string()});
    const fs::path log = dir.path / "run.out";
    SimRun run(c.mode, args, log);
    ASSERT_TRUE(run.started()) << what;
    if (c.act != Act::None) {
      const bool served = args.front() == "--serve-radio";
      if (served && c.mode != Mode::Tui)
        ASSERT_TRUE(run.wait_for(log, "serving the radio module", 10s)) << what << "\n" << run.out();
      else if (served)
        std::this_thread::sleep_for(300ms);  // its screen is up, and the handlers with it
      else
        ASSERT_TRUE(run.wait_for(lcd, ready_lcd, 10s)) << what << "\n" << run.out();
    }
    if (!c.says.empty()) {
      EXPECT_TRUE(run.wait_for(log, c.says, 10s)) << what << "\n" << run.out();
    }
    run.act(c.act);
    EXPECT_EQ(run.wait(20s), c.status) << what << "\n" << run.out();
    const std::string written = hil::read_file(state);
    EXPECT_TRUE(!written.empty() && written.back() == '\n') << what << ": no robot state";
  }
}

}  // namespace
