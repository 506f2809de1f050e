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

 private:
  std::ofstream lcd_, console_, robot_trace_;
  std::size_t lcd_done_ = 0;
  std::size_t console_done_ = 0;
};

// One LCD log line (without the newline): {"t":MS,"l0":"...","l1":"..."}.
std::string lcd_json_line(const LcdSnapshot &s);
std::string json_escape(const std::string &s);

// Writes --robot-state and --flash-out once a run has ended; false (with a
// message on err) when one cannot be written.
bool write_exit_files(const Options &o, const World &w, std::ostream &err);

// Exit statuses besides 0 (passed), 1 (an expectation failed) and 2 (bad
// arguments or script): a scenario cut short by --until (or by quitting the
// UI) gives 4; a run ended by a signal gives 128 + the signal's number, as a
// shell reports a process the signal killed (130 SIGINT, 143 SIGTERM).
constexpr int kExitCutShort = 4;
int exit_for_signal(int sig);

// Runs tavrel-sim with the arguments after the program name; returns the exit status.
int run_cli(std::span<const char *const> args, std::ostream &out, std::ostream &err);

}  // namespace sim
