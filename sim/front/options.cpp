#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace sim {

const char *help_text() {
  return R"(usage: tavrel-sim [options]

Runs the Tavrel handset firmware in a simulated world, in virtual time.
Without options it starts the interactive terminal UI with a demo card and a
robot on channel 108.

Run:
  --headless              no UI; virtual time runs as fast as possible (needs --until)
  --script FILE           run a scenario (headless unless --tui)
  --tui                   show the terminal UI while the script runs, paced
  --until MS              stop after MS ms of virtual time
  --speed X               real-time factor of the UI (default 1)
World:
  --card IMAGE            card image file (raw FAT volume or with an MBR)
  --card-dir DIR          card built from the files below DIR
  --no-card               empty slot (default: the built-in demo card)
  --card-protected        the card's write-protect switch is on
  --card-type sdsc|sdhc   how the card addresses its blocks (default: sdhc
                          for images over 2 GB, else sdsc)
  --robot-channel N       channel the robot listens on (default 108)
  --robot-version V       version the robot reports (default 2)
  --no-robot              the robot is off
  --no-radio              no radio module fitted
  --no-lcd                no display answers on the I2C bus
  --seed N                seed of the radio faults and pin noise (default 1)
  --radio-loss P          probability that an air byte is lost (0..1)
  --radio-corrupt P       probability that an air byte is corrupted (0..1)
Output:
  --lcd-log FILE          one JSON line per LCD change: {"t":MS,"l0":"...","l1":"..."}
  --console-log FILE      everything written to the debug console
  --robot-state FILE      robot state at exit, JSON
  --flash-out FILE        robot flash at exit, raw (253952 bytes)
  --help                  this text
Serial line (hardware in the loop):
  --radio-port DEVICE     the handset's radio UART on DEVICE (57600 8N1 raw) instead
                          of the simulated radio module; paced to the wall clock
  --radio-reset dtr|rts|none
                          adapter line driven by the module's reset output A4
                          (default dtr; asserted while A4 is low). On a device
                          without modem lines (a pseudo-terminal) nothing is driven
  --serve-radio DEVICE    no handset: the simulated radio module and robot answer
                          on DEVICE in real time; --robot-state and --flash-out
                          are written when it ends (--until MS of wall time,
                          SIGINT or SIGTERM, or the line going away); --headless
                          logs each frame to --console-log
  DEVICE may be /dev/fd/N, a descriptor opened by the caller.
Image (the flashable build-target/tavrel.elf on the emulated STM32F103):
  --image FILE            run the ELF in place of the host firmware; every other
                          option keeps its meaning (not with --serve-radio)
  --no-crystal            the board's 8 MHz crystal does not start
  --stack-report FILE     deepest use of each stack at the end, JSON
  --fail-on-unmodelled    a register that nothing models fails the run

Scenario steps (one a line, # starts a comment, times in ms of virtual time):
  wait MS
  press UP|DOWN|LEFT|RIGHT|JOY1|JOY2 [MS]   down now, up after MS (default 100)
  joystick X Y                               axis values 0..4095
  card insert | card remove | card protect on | card protect off
  robot on | robot off
  expect lcd 0|1 "TEXT"                      line reads TEXT (trailing blanks ignored)
  expect lcd 0|1 ~ "TEXT"                    line contains TEXT
  until lcd 0|1 [~] "TEXT" [within MS]       run until it does (default within 60000)
  expect console ~ "TEXT"
  until console ~ "TEXT" [within MS]
  expect robot reg N VALUE                   last value written to register N
  Texts take \" and \\ as escapes.

Exit status: 0 the run ended and every expectation held; 1 an expectation
failed (with --image also: a board fault, listed at the end); 2 bad
arguments, a bad script or a file that is no image for this board; 3 the
image wrote beyond a stack.
)";
}

namespace {

// The first of `names` among the arguments, or empty.
std::string first_of(std::span<const char *const> args, std::initializer_list<std::string_view> names) {
  for (const char *a : args)
    for (auto n : names)
      if (n == a) return std::string(n);
  return {};
}

// Which options make sense with the serial-line modes.
bool check_line_options(const Options &o, std::span<const char *const> args, bool radio_reset_given,
                        std::string &error) {
  const std::string far_end = first_of(args, {"--robot-channel", "--robot-version", "--no-robot", "--no-radio", "--seed",
                                              "--radio-loss", "--radio-corrupt", "--robot-state", "--flash-out"});
  const std::string handset =
      first_of(args, {"--card", "--card-dir", "--no-card", "--card-protected", "--script", "--tui", "--lcd-log"});
  if (!o.radio_port.empty() && !o.serve_radio.empty()) {
    error = "--radio-port and --serve-radio exclude each other";
    return false;
  }
  if (!o.radio_port.empty() && !far_end.empty()) {
    error = far_end + " concerns the simulated radio module and robot, which --radio-port replaces";
    return false;
  }
  if (!o.serve_radio.empty() && !handset.empty()) {
    error = handset + " concerns the simulated handset, which --serve-radio does not run";
    return false;
  }
  if (!o.serve_radio.empty() && o.world.radio.present == false) {
    error = "--no-radio: --serve-radio serves the simulated radio module";
    return false;
  }
  if (radio_reset_given && o.radio_port.empty()) {
    error = "--radio-reset needs --radio-port";
    return false;
  }
  return true;
}

class ArgReader {
 public:
  ArgReader(std::span<const char *const> args, std::string &error) : args_(args), error_(error) {}
  bool more() const { return i_ < args_.size(); }
  std::string_view next() { return args_[i_++]; }
  // The value after option `opt`.
  bool value(std::string_view opt, std::string &out) {
    if (!more()) {
      error_ = std::string(opt) + " needs a value";
      return false;
    }
    out = args_[i_++];
    return true;
  }
  bool uint(std::string_view opt, unsigned long long max, unsigned long long &out) {
    std::string v;
    if (!value(opt, v)) return false;
    if (!parse_uint(v, max, out)) {
      error_ = std::string(opt) + ": '" + v + "' is not a whole number from 0 to " + std::to_string(max);
      return false;
    }
    return true;
  }
  bool probability(std::string_view opt, double &out) {
    std::string v;
    if (!value(opt, v)) return false;
    if (!parse_real(v, out) || out < 0.0 || out > 1.0) {
      error_ = std::string(opt) + ": '" + v + "' is not a probability from 0 to 1";
      return false;
    }
    return true;
  }

 private:
  std::span<const char *const> args_;
  std::size_t i_ = 0;
  std::string &error_;
};

}  // namespace

std::optional<Options> parse_options(std::span<const char *const> args, std::string &error) {
  Options o;
  ArgReader r(args, error);
  int card_choices = 0;
  bool radio_reset_given = false;
  while (r.more()) {
    const std::string_view a = r.next();
    unsigned long long n = 0;
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--headless") {
      o.headless = true;
    } else if (a == "--tui") {
      o.tui = true;
    } else if (a == "--script") {
      if (!r.value(a, o.script)) return std::nullopt;
    } else if (a == "--until") {
      if (!r.uint(a, 1'000'000'000'000ULL, n)) return std::nullopt;
      o.until = n * hostport::kMs;
    } else if (a == "--speed") {
      std::string v;
      if (!r.value(a, v)) return std::nullopt;
      if (!parse_real(v, o.speed) || o.speed <= 0.0 || o.speed > 1000.0) {
        error = "--speed: '" + v + "' is not a factor above 0 and at most 1000";
        return std::nullopt;
      }
    } else if (a == "--card") {
      if (!r.value(a, o.world.card_path)) return std::nullopt;
      o.world.card_source = CardSource::File;
      ++card_choices;
    } else if (a == "--card-dir") {
      if (!r.value(a, o.world.card_path)) return std::nullopt;
      o.world.card_source = CardSource::Dir;
      ++card_choices;
    } else if (a == "--no-card") {
      o.world.card_source = CardSource::None;
      ++card_choices;
    } else if (a == "--card-protected") {
      o.world.card_protected = true;
    } else if (a == "--card-type") {
      std::string v;
      if (!r.value(a, v)) return std::nullopt;
      if (v == "sdsc") {
        o.world.card_kind = CardKind::Sdsc;
      } else if (v == "sdhc") {
        o.world.card_kind = CardKind::Sdhc;
      } else {
        error = "--card-type: '" + v + "' is not sdsc or sdhc";
        return std::nullopt;
      }
    } else if (a == "--robot-channel") {
      if (!r.uint(a, 254, n)) return std::nullopt;
      o.world.robot.channel = static_cast<std::uint8_t>(n);
    } else if (a == "--robot-version") {
      if (!r.uint(a, 255, n)) return std::nullopt;
      o.world.robot.version = static_cast<std::uint8_t>(n);
    } else if (a == "--no-robot") {
      o.world.robot.on = false;
    } else if (a == "--no-radio") {
      o.world.radio.present = false;
    } else if (a == "--no-lcd") {
      o.world.lcd_present = false;
    } else if (a == "--seed") {
      if (!r.uint(a, 0xFFFFFFFFULL, n)) return std::nullopt;
      o.world.radio.seed = static_cast<std::uint32_t>(n);
      o.world.seed = o.world.radio.seed;
    } else if (a == "--radio-loss") {
      if (!r.probability(a, o.world.radio.loss)) return std::nullopt;
    } else if (a == "--radio-corrupt") {
      if (!r.probability(a, o.world.radio.corrupt)) return std::nullopt;
    } else if (a == "--lcd-log") {
      if (!r.value(a, o.lcd_log)) return std::nullopt;
    } else if (a == "--console-log") {
      if (!r.value(a, o.console_log)) return std::nullopt;
    } else if (a == "--robot-state") {
      if (!r.value(a, o.robot_state)) return std::nullopt;
    } else if (a == "--flash-out") {
      if (!r.value(a, o.flash_out)) return std::nullopt;
    } else if (a == "--radio-port") {
      if (!r.value(a, o.radio_port)) return std::nullopt;
    } else if (a == "--serve-radio") {
      if (!r.value(a, o.serve_radio)) return std::nullopt;
    } else if (a == "--image") {
      if (!r.value(a, o.image)) return std::nullopt;
    } else if (a == "--no-crystal") {
      o.no_crystal = true;
    } else if (a == "--stack-report") {
      if (!r.value(a, o.stack_report)) return std::nullopt;
    } else if (a == "--fail-on-unmodelled") {
      o.fail_on_unmodelled = true;
    } else if (a == "--radio-reset") {
      std::string v;
      if (!r.value(a, v)) return std::nullopt;
      if (v == "dtr")
        o.radio_reset = ResetLine::Dtr;
      else if (v == "rts")
        o.radio_reset = ResetLine::Rts;
      else if (v == "none")
        o.radio_reset = ResetLine::None;
      else {
        error = "--radio-reset: '" + v + "' is not one of dtr, rts, none";
        return std::nullopt;
      }
      radio_reset_given = true;
    } else {
      error = "unknown option '" + std::string(a) + "' (see --help)";
      return std::nullopt;
    }
  }
  if (o.help) return o;
  if (!o.image.empty() && !o.serve_radio.empty()) {
    error = "--image runs a handset, --serve-radio runs none: they exclude each other";
    return std::nullopt;
  }
  if (o.image.empty()) {
    const std::string image_only = first_of(args, {"--no-crystal", "--stack-report", "--fail-on-unmodelled"});
    if (!image_only.empty()) {
      error = image_only + " needs --image";
      return std::nullopt;
    }
  }
  if (!check_line_options(o, args, radio_reset_given, error)) return std::nullopt;
  if (!o.serve_radio.empty()) {
    o.mode = o.headless ? RunMode::Headless : RunMode::Interactive;
    return o;
  }
  if (card_choices > 1) {
    error = "choose one of --card, --card-dir and --no-card";
    return std::nullopt;
  }
  if (o.headless && o.tui) {
    error = "--headless and --tui exclude each other";
    return std::nullopt;
  }
  if (!o.script.empty()) {
    o.mode = o.tui ? RunMode::Interactive : RunMode::Script;
  } else if (o.headless) {
    if (!o.until) {
      error = "--headless without --script needs --until MS to know when to stop";
      return std::nullopt;
    }
    o.mode = RunMode::Headless;
  } else {
    o.mode = RunMode::Interactive;
  }
  return o;
}

}  // namespace sim
