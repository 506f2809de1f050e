// Command line of tavrel-sim.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "hostport.h"
#include "parse_number.h"
#include "serial_port.h"
#include "world.h"

namespace sim {

enum class RunMode { Interactive, Headless, Script };

struct Options {
  RunMode mode = RunMode::Interactive;
  bool headless = false;
  bool tui = false;
  std::string script;
  std::optional<hostport::Time> until;  // virtual time at which the run stops
  double speed = 1.0;
  WorldOptions world;
  std::string lcd_log;
  std::string console_log;
  std::string robot_state;
  std::string flash_out;
  bool help = false;
  // Hardware in the loop: the handset's SD2 on a serial device, or the
  // simulated radio module and robot served on one.
  std::string radio_port;
  ResetLine radio_reset = ResetLine::Dtr;
  std::string serve_radio;
  // The image engine: the flashable ELF in place of the host firmware.
  std::string image;
  bool no_crystal = false;          // the board's crystal does not start
  std::string stack_report;         // deepest use of each stack, JSON, at the end
  bool fail_on_unmodelled = false;  // a register nothing models fails the run
};

// Parses the arguments after the program name. On a bad argument returns
// nullopt with the message in `error`.
std::optional<Options> parse_options(std::span<const char *const> args, std::string &error);

const char *help_text();

}  // namespace sim
