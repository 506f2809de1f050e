// The serial-line options of tavrel-sim: refused combinations, devices that
// cannot be used, and how a served far end ends.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <sstream>

#include "cli.h"
#include "support/cli_run.h"
#include "test_hil_support.h"

namespace {

using namespace std::chrono_literals;

TEST(HilCli, UnusableDevicesAndMismatchedOptionsExitTwoWithTheReason) {
  hil::TempDir dir;
  const std::string script = (dir.path / "reg.scn").string();
  std::ofstream(script) << "wait 10\nexpect robot reg 4 127\n";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--radio-port", "/nonexistent/ttyUSB9", "--headless", "--until", "10"},
       "cannot open /nonexistent/ttyUSB9: No such file or directory"},
      {{"--radio-port", "/dev/null", "--headless", "--until", "10"}, "/dev/null: not a serial device"},
      {{"--serve-radio", "/dev/null", "--headless"}, "/dev/null: not a serial device"},
      {{"--serve-radio", "/dev/fd/987", "--headless"}, "cannot open /dev/fd/987"},
      {{"--radio-port", "/dev/null", "--serve-radio", "/dev/null"}, "exclude each other"},
      {{"--radio-port", "/dev/null", "--flash-out", "f"}, "--flash-out concerns the simulated radio module and robot"},
      {{"--serve-radio", "/dev/null", "--card-dir", "d"}, "--card-dir concerns the simulated handset"},
      {{"--serve-radio", "/dev/null", "--no-radio"}, "--no-radio"},
      {{"--radio-port", "/dev/null", "--radio-reset", "cts"}, "'cts' is not one of dtr, rts, none"},
      {{"--radio-reset", "rts", "--headless", "--until", "10"}, "--radio-reset needs --radio-port"},
      // The simulated robot's steps cannot be kept against a real one.
      {{"--radio-port", "/dev/null", "--script", script}, "reg.scn:2: 'expect robot reg 4 127' needs the simulated robot"},
  };
  for (const auto &c : cases) {
    const CliResult r = cli(c.args);
    EXPECT_EQ(r.status, 2) << c.args.front() << " " << c.args[1];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(HilCli, ServedFarEndEndsAtUntilOfWallTimeAndWritesItsFiles) {
  hil::TempDir dir;
  hil::Pty pty;
  ASSERT_TRUE(pty.ok());
  const auto t0 = std::chrono::steady_clock::now();
  const CliResult r = cli({"--serve-radio", pty.slave_path, "--headless", "--until", "300", "--robot-state",
                        (dir.path / "state.json").string(), "--flash-out", (dir.path / "flash.bin").string()});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_NE(hil::read_file(dir.path / "state.json").find("\"mode\":0,"), std::string::npos);
  EXPECT_EQ(hil::read_file(dir.path / "flash.bin").size(), 253952u);
}

// The served far end's frame log on a full device: one line, exit 2.
TEST(HilCli, ServedFarEndsLogThatCannotBeWrittenFailsTheRun) {
  hil::Pty pty;
  ASSERT_TRUE(pty.ok());
  // Synchronisations, frames for the log, for as long as the run lasts
  // (the first may come before the far end has opened the line).
  ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  std::atomic<bool> done{false};
  std::thread handset([&] {
    const std::string sync = std::string(24, '\xFF') + '\xAA';
    while (!done) {
      (void)!::write(pty.master, sync.data(), sync.size());
      char buf[256];
      while (::read(pty.master, buf, sizeof buf) > 0) {
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  const CliResult r = cli({"--serve-radio", pty.slave_path, "--headless", "--until", "1000", "--console-log", "/dev/full"});
  done = true;
  handset.join();
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "tavrel-sim: cannot write /dev/full\n");
}

TEST(HilCli, ServedFarEndEndsWhenItsLineGoesAwayAndSaysSoOnce) {
  hil::TempDir dir;
  hil::Pty pty;
  ASSERT_TRUE(pty.ok());
  pty.close_slave();
  std::thread unplug([&] {
    std::this_thread::sleep_for(200ms);
    pty.close_master();
  });
  const CliResult r = cli({"--serve-radio", pty.slave_path, "--headless", "--until", "20000", "--robot-state",
                        (dir.path / "state.json").string()});
  unplug.join();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.err.find("went away"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("went away"), r.err.rfind("went away")) << r.err;
  EXPECT_NE(hil::read_file(dir.path / "state.json").find("\"mode\":0,"), std::string::npos);
}

// tavrel-sim under its terminal UI on a pseudo-terminal of 100x30, with a
// second pseudo-terminal as its serial line.
class UiRun {
 public:
  explicit UiRun(std::vector<std::string> args) {
    if (!line.ok() || !terminal.ok()) return;
    for (auto &a : args)
      if (a == "LINE") a = line.slave_path;
    pid_ = hil::spawn_on_terminal(terminal.slave, std::move(args), 30, 100);
    line.close_slave();
    terminal.close_slave();
    ::fcntl(terminal.master, F_SETFL, ::fcntl(terminal.master, F_GETFL) | O_NONBLOCK);
    ::fcntl(line.master, F_SETFL, ::fcntl(line.master, F_GETFL) | O_NONBLOCK);
  }
  ~UiRun() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  // Reads the screen and the line until the screen shows `want` (or `line_want`
  // has crossed the line, when given).
  bool pump(const std::string &want, std::chrono::milliseconds limit, const std::string &line_want = "") {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto seen = [&] {
      return line_want.empty() ? screen.find(want) != std::string::npos : from_line.find(line_want) != std::string::npos;
    };
    while (!seen() && std::chrono::steady_clock::now() < end) {
      char buf[4096];
      ssize_t n = ::read(terminal.master, buf, sizeof buf);
      if (n > 0) screen.append(buf, static_cast<std::size_t>(n));
      n = ::read(line.master, buf, sizeof buf);
      if (n > 0) from_line.append(buf, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(2ms);
    }
    return seen();
  }
  // Sends q; true when the run then ends with `status`.
  bool quit(int status = 0) {
    if (::write(terminal.master, "q", 1) != 1) return false;
    int st = 0;
    pid_t r = 0;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while ((r = ::waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) pump("\x01", 10ms);
    ended_ = r == pid_;
    return ended_ && WIFEXITED(st) && WEXITSTATUS(st) == status;
  }

  hil::Pty line, terminal;
  std::string screen, from_line;

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The served far end under its terminal UI: a synchronisation crosses the
// line and shows in the traffic pane; q ends the run and writes the files.
TEST(HilCli, ServedFarEndUnderTheUiAnswersShowsTheTrafficAndQWritesItsFiles) {
  hil::TempDir dir;
  UiRun ui({"--serve-radio", "LINE", "--robot-state", (dir.path / "state.json").string()});
  ASSERT_TRUE(ui.started());
  EXPECT_TRUE(ui.pump("Serving the radio module on", 10s)) << ui.screen;
  std::string sync(24, '\xFF');
  sync += '\xAA';
  ASSERT_EQ(::write(ui.line.master, sync.data(), sync.size()), 25);
  EXPECT_TRUE(ui.pump("out  AA", 10s)) << ui.screen;
  EXPECT_EQ(ui.from_line, "\xAA");
  EXPECT_TRUE(ui.quit());
  EXPECT_NE(hil::read_file(dir.path / "state.json").find("\"mode\":0,"), std::string::npos);
}

// The handset under its terminal UI on a line: its bring-up reaches the line
// and the far-end pane tells what the line is.
TEST(HilCli, HandsetUnderTheUiSendsItsBringUpOnTheLine) {
  hil::TempDir dir;
  const std::string script = (dir.path / "connect.scn").string();
  std::ofstream(script) << hil::kConnectOn108 + R"(wait 60000
)";
  UiRun ui({"--radio-port", "LINE", "--speed", "4", "--tui", "--script", script});
  ASSERT_TRUE(ui.started());
  EXPECT_TRUE(ui.pump("real module on a serial line", 10s)) << ui.screen;
  const std::string preamble = std::string(24, '\xFF') + '\xAA';
  ui.pump("", 5s, preamble);
  EXPECT_EQ(ui.from_line.substr(0, 25), preamble);
  // It left as soon as it was sent, not held back for later ones (100 ms
  // of virtual time apart).
  EXPECT_LE(ui.from_line.size(), 2 * preamble.size());
  EXPECT_TRUE(ui.quit(sim::kExitCutShort));  // the script had not ended
}

}  // namespace

// Logs grow while a run goes on, in every mode, and a signal ends a scenario
// with 128 + its number after writing them.
TEST(HilCli, LogsAreWrittenAsTheyHappenAndASignalCutsTheScriptNonZero) {
  hil::TempDir dir;
  const std::string script = (dir.path / "long.scn").string();
  // A still screen (no sliding line), then a wait no run reaches.
  std::ofstream(script) << "until lcd 0 ~ \"MAIN MENU\" within 5000\npress DOWN\n"
                           "until lcd 1 ~ \"Battery state\" within 2000\nwait 86400000\n";
  hil::Pty pty;
  ASSERT_TRUE(pty.ok());
  const struct {
    std::vector<std::string> mode;
    int sig;
  } cases[] = {
      {{"--radio-port", pty.slave_path, "--radio-reset", "none"}, SIGINT},  // paced to the wall clock
      {{}, SIGTERM},                                                        // headless, fast
  };
  for (const auto &c : cases) {
    const auto lcd = dir.path / ("lcd" + std::to_string(c.sig) + ".jsonl");
    const auto console = dir.path / ("console" + std::to_string(c.sig) + ".txt");
    std::vector<std::string> args = c.mode;
    args.insert(args.end(), {"--script", script, "--lcd-log", lcd.string(), "--console-log", console.string()});
    hil::Child run(args, dir.path / "run.out");
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(hil::wait_for_text(lcd, "Battery state", 10s)) << hil::read_file(dir.path / "run.out");
    run.signal(c.sig);
    EXPECT_EQ(run.wait(10s), 128 + c.sig);
    EXPECT_NE(hil::read_file(dir.path / "run.out").find("long.scn: stopped by a signal"), std::string::npos)
        << hil::read_file(dir.path / "run.out");
  }
}
