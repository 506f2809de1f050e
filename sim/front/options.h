// Command line of tavrel-sim.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "hostport.h"
#include "parse_number.h"
#include "serial_port.h"
#include "vcd_trace.h"
#include "world.h"

namespace sim {

// The fastest real-time factor of a paced run.
constexpr double kMaxSpeed = 1000.0;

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
  std::string robot_trace;
  bool help = false;
  // Hardware in the loop: the handset's SD2 on a serial device, or the
  // simulated radio module and robot served on one.
  std::string radio_port;
  ResetLine radio_reset = ResetLine::Dtr;
  std::string serve_radio;
  // Logic-analyzer trace of the handset's wires (--vcd); path empty: none.
  VcdOptions vcd;
  // GDB remote server on the image (--gdb [ADDR:]PORT, --gdb-wait).
  bool gdb = false;
  std::string gdb_address;
  std::uint16_t gdb_port = 0;  // 0: any free port, printed
  bool gdb_wait = false;
  // Browser front end (--web [ADDR:]PORT) in place of the terminal UI.
  bool web = false;
  std::string web_host;
  unsigned web_port = 0;
  // The image engine: the flashable ELF in place of the host firmware.
  std::string image;
  bool no_crystal = false;          // the board's crystal does not start
  std::uint32_t lsi_hz = 40'000;    // the chip's LSI, the watchdog's clock
  std::string stack_report;         // deepest use of each stack, JSON, at the end
  bool fail_on_unmodelled = false;  // a register nothing models fails the run
  // The chip's flash kept in a file across runs; BOOT0 high (the system
  // bootloader on USART1); USART1 on a serial device.
  std::string handset_flash;
  bool boot0 = false;
  std::string uart1;
  // The image engine runs: an ELF, or what the handset's flash holds.
  bool runs_image() const { return !image.empty() || !handset_flash.empty(); }
  // --record FILE: the session in the terminal UI or on the page, as a scenario.
  std::string record;
};

// Parses the arguments after the program name. On a bad argument returns
// nullopt with the message in `error`.
std::optional<Options> parse_options(std::span<const char *const> args, std::string &error);

const char *help_text();

}  // namespace sim
