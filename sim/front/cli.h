// The tavrel-sim program as a function, so tests can run it in-process.
#pragma once

#include <cstddef>
#include <fstream>
#include <ostream>
#include <span>
#include <string>

#include "options.h"
#include "world.h"

namespace sim {

// The log files a run writes as it goes (LCD changes, console text).
class RunLogs {
 public:
  // Opens the files named in the options; false with a message if one cannot be created.
  bool open(const Options &o, std::string &error);
  // Appends whatever the world logged since the last call.
  void flush(const World &w);
  // Writes each bootloader command the robot takes to --robot-trace, at once.
  void trace_robot(World &w);
  // Flushes and closes every log; false, with one line per log that could
  // not be written whole (a full disk), on err.
  bool close(std::ostream &err);

 private:
  std::ofstream lcd_, console_, robot_trace_;
  std::string lcd_path_, console_path_, robot_trace_path_;
  std::size_t lcd_done_ = 0;
  std::size_t console_done_ = 0;
};

// One LCD log line (without the newline): {"t":MS,"l0":"...","l1":"..."}.
std::string lcd_json_line(const LcdSnapshot &s);
std::string json_escape(const std::string &s);

// Writes --robot-state and --flash-out once a run has ended; false (with a
// message on err) when one cannot be written.
bool write_exit_files(const Options &o, const World &w, std::ostream &err);

// Writes `size` bytes to `path` whole, closed and checked; false (with
// "cannot write PATH" on err) when any of it did not reach the file.
bool write_whole_file(const std::string &path, const void *data, std::size_t size, std::ostream &err);
// Closes a log and tells whether everything written to it reached it; one
// line naming it on err if not.
bool close_checked(std::ofstream &f, const std::string &path, std::ostream &err);

// Exit statuses besides 0 (passed), 1 (an expectation failed) and 2 (bad
// arguments or script): a scenario cut short by --until (or by quitting the
// UI) gives 4; a run ended by a signal gives 128 + the signal's number, as a
// shell reports a process the signal killed (130 SIGINT, 143 SIGTERM).
constexpr int kExitCutShort = 4;
int exit_for_signal(int sig);

class ScenarioRunner;
// The one rule of every mode (headless, terminal UI, --web, a serial line):
// 1 when an expectation failed (that verdict stands however the run was
// ended after it); else 128 + N when signal N ended the run; else 4 when the
// script had not reached its end; else 0.
int ending_status(const ScenarioRunner *runner, int signal);

// Runs tavrel-sim with the arguments after the program name; returns the exit status.
int run_cli(std::span<const char *const> args, std::ostream &out, std::ostream &err);

}  // namespace sim
