/*
 * Turns the command line into an Options value, or refuses it with one sentence saying why.
 * Arguments are first read left to right by a small cursor that checks each value and keeps a list
 * of the options seen; after that come the rules between options, which need the complete set. The
 * run mode is settled late, and the last checks depend on it, so the order of the steps in the
 * parser matters. Refusals travel the same way throughout: the helper fills the caller's error
 * string and returns false, and the parser returns nullopt.
 */
#include "options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "web_state.h"

namespace sim {

// The text is one raw string literal, so the pointer stays valid for the whole program and the
// caller frees nothing. A closing parenthesis followed directly by a double quote would end the
// literal early and must not appear in the text. The limits quoted here (speed 1000, LSI 30000 to
// 60000) are written by hand and have to follow the checks in parse_options.
const char *help_text() {
  return R"(usage: tavrel-sim [options]

Runs the Tavrel handset firmware in a simulated world, in virtual time.
Without options it starts the interactive terminal UI with a demo card and a
robot on channel 108.

Run:
  --headless              no UI; virtual time runs as fast as possible (needs --until)
  --script FILE           run a scenario (headless unless --tui)
  --tui                   show the terminal UI while the script runs, paced
  --web [ADDR:]PORT       the handset in a web browser instead of the terminal UI:
                          serves the page on ADDR (default 127.0.0.1), PORT 0
                          picks a free one; the address to open is printed
  --until MS              stop after MS ms of virtual time
  --speed X               real-time factor of a paced run (default 1, at most 1000)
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
  --record FILE           the session in the terminal UI or on the page, as a
                          scenario: replay it with --script FILE and the
                          options its first lines name
  --lcd-log FILE          one JSON line per LCD change: {"t":MS,"l0":"...","l1":"..."}
  --console-log FILE      everything written to the debug console
  --robot-state FILE      robot state at exit, JSON
  --flash-out FILE        robot flash at exit, raw (253952 bytes)
  --vcd FILE              the handset's wires as a logic analyzer records them,
                          bit by bit in virtual time (Value Change Dump, 1 ns)
  --vcd-signals LIST      only these signals, comma-separated: uart2_tx, uart2_rx,
                          radio_reset, uart1_tx, i2c1_scl, i2c1_sda, spi2_sck,
                          spi2_mosi, spi2_miso, card_cs, btn_left, btn_right, btn_up,
                          btn_down, btn_joy1, btn_joy2, card_detect, card_wp,
                          robot_power, or groups uart2, uart1, i2c, spi, buttons,
                          card, all (default all)
  --vcd-from MS  --vcd-to MS
                          only this window of virtual time
  --gdb [ADDR:]PORT       GDB remote server on the image (needs --image);
                          loopback unless ADDR is given; PORT 0: a free one
  --gdb-wait              hold the image at reset until GDB attaches
  --robot-trace FILE      one JSON line per bootloader command the robot takes, as it
                          takes it: {"t":MS,"cmd":N,"name":"...","params":{...},
                          "status":N,"lines":N} (an erase or copy: once done or cut)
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
  --lsi-hz HZ             the chip's internal 40 kHz oscillator at HZ (30000 to
                          60000, as parts vary): the watchdog's clock
  --stack-report FILE     deepest use of each stack at the end, JSON
  --fail-on-unmodelled    a register that nothing models fails the run
  --handset-flash FILE    the chip's 64 KB of flash from FILE at power-on (erased
                          if there is none), written back at exit; --image flashes
                          the ELF into it first, and without --image the image
                          engine runs what the flash holds
  --boot0                 BOOT0 high: the chip starts its serial bootloader on
                          USART1 (8E1, autobaud) instead of the flash
  --uart1 DEVICE          the chip's USART1 on a serial device in real time: the
                          console (115200 8N1), or the bootloader under --boot0

Scenario steps (one a line, # starts a comment, times in ms of virtual time):
  wait MS
  press UP|DOWN|LEFT|RIGHT|JOY1|JOY2 [MS]   down now, up after MS (default 100); a button
                                             still down is let up first, and pressed again
                                             once the firmware can take it
  joystick X Y                               axis values 0..4095
  card insert | card remove | card protect on | card protect off
  robot on | robot off
  expect lcd 0|1 "TEXT"                      line reads TEXT (trailing blanks ignored)
  expect lcd 0|1 ~ "TEXT"                    line contains TEXT
  until lcd 0|1 [~] "TEXT" [within MS]       run until it does (default within 60000)
  expect console ~ "TEXT"
  until console ~ "TEXT" [within MS]
  expect robot reg N VALUE                   last value written to register N
  Times go up to 86400000 (a day). Texts take \" and \\ as escapes; LCD texts
  have at most 16 characters.

Options that would do nothing (given twice, or in a mode that ignores them)
and outputs naming an input or another output are refused.

Exit status, in every mode: 0 the run ended and every expectation held; 1 an
expectation failed (with --image also: a board fault, listed at the end); 2
bad arguments, a bad script, a file that is no image for this board, or a
log or exit file that could not be written; 3 the image wrote beyond a
stack; 4 the scenario was cut short by --until (or by quitting the UI);
128 + N ended by signal N (130 SIGINT, 143 SIGTERM). Logs and exit files are
written first.
)";
}

namespace {

// The first of `names` among the arguments, or empty.
std::string first_of(std::span<const char *const> args, std::initializer_list<std::string_view> names) {
  // The outer loop runs over the arguments, so the command line decides which name is reported,
  // not the order of the list: "--seed 3 --no-robot" gives "--seed" although the list in
  // check_line_options has --no-robot first.
  for (const char *a : args)
    for (auto n : names)
      if (n == a) return std::string(n);
  // Callers read the empty string as "none of them given" and otherwise put the name straight into
  // their message.
  return {};
}

// Which options make sense with the serial-line modes.
bool check_line_options(const Options &o, std::span<const char *const> args, bool radio_reset_given,
                        std::string &error) {
  // Options of the far end of the radio link. With --radio-port a real device stands there, so
  // they would have nothing to act on.
  const std::string far_end = first_of(args, {"--robot-channel", "--robot-version", "--no-robot", "--no-radio", "--seed",
                                              "--radio-loss", "--radio-corrupt", "--robot-state", "--flash-out",
                                              "--robot-trace"});
  // Options of the handset side, which does not run under --serve-radio. --headless is left out on
  // purpose, because the parser gives it a meaning in that mode.
  const std::string handset =
      first_of(args, {"--card", "--card-dir", "--no-card", "--card-protected", "--card-type", "--script", "--tui",
                      "--lcd-log", "--no-lcd", "--vcd"});
  // Comes first so that the checks below can assume at most one of the two modes; with both given,
  // their messages would each tell half of the story.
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
  // Needs its own check: --robot-trace belongs to the far-end list, which is tested against
  // --radio-port alone, yet the serving mode does not write it either.
  if (!o.serve_radio.empty() && !o.robot_trace.empty()) {
    error = "--robot-trace is written by a run with the handset, not by --serve-radio";
    return false;
  }
  if (!o.serve_radio.empty() && o.world.radio.present == false) {
    error = "--no-radio: --serve-radio serves the simulated radio module";
    return false;
  }
  // A flag is needed here because o.radio_reset cannot tell: "--radio-reset dtr" names the value
  // that is the default anyway.
  if (radio_reset_given && o.radio_port.empty()) {
    error = "--radio-reset needs --radio-port";
    return false;
  }
  return true;
}

// An option as given, with its value (empty for a switch).
struct Given {
  std::string name, value;
};

// A cursor over the arguments. Each next() opens an entry in given_, and a following value() fills
// that entry in, so the two have to be called in this order. The reader borrows both the arguments
// and the error string, which must outlive it.
class ArgReader {
 public:
  ArgReader(std::span<const char *const> args, std::string &error) : args_(args), error_(error) {}
  bool more() const { return i_ < args_.size(); }
  // Call it only after more() said yes, as there is no bounds check. The view returned points at
  // the caller's argument and not into given_, so it stays good when given_ grows.
  std::string_view next() {
    const std::string_view a = args_[i_++];
    given_.push_back({std::string(a), {}});
    return a;
  }
  // The value after option `opt`.
  bool value(std::string_view opt, std::string &out) {
    if (!more()) {
      error_ = std::string(opt) + " needs a value";
      return false;
    }
    // The next argument is taken as it stands, even one that begins with a dash; judging it is
    // left to the caller, as in "--until -5", where the text -5 goes on to the number check.
    out = args_[i_++];
    // Recorded for check_files, which later works from name and value pairs and not from the
    // fields of Options.
    given_.back().value = out;
    // An empty value is no file, address or number: refused rather than
    // taken as "not given", which would run something else without a word.
    if (out.empty()) {
      error_ = std::string(opt) + " needs a value, not an empty one";
      return false;
    }
    return true;
  }
  // Every option read so far, in order.
  const std::vector<Given> &given() const { return given_; }
  // The maximum is inclusive and set by each caller to what its field can hold or the option
  // allows, so the narrowing casts after the call lose nothing. A missing value and a bad one both
  // end in false with the error already set.
  bool uint(std::string_view opt, unsigned long long max, unsigned long long &out) {
    std::string v;
    if (!value(opt, v)) return false;
    if (!parse_uint(v, max, out)) {
      error_ = std::string(opt) + ": '" + shown(v) + "' is not a whole number from 0 to " + std::to_string(max);
      return false;
    }
    return true;
  }
  bool probability(std::string_view opt, double &out) {
    std::string v;
    if (!value(opt, v)) return false;
    // Both ends are allowed: 0 loses nothing and 1 loses or corrupts each byte. By the time the
    // range is tested the number is already in `out`, which does no harm because the parser then
    // drops its whole Options.
    if (!parse_real(v, out) || out < 0.0 || out > 1.0) {
      error_ = std::string(opt) + ": '" + shown(v) + "' is not a probability from 0 to 1";
      return false;
    }
    return true;
  }

 private:
  std::span<const char *const> args_;
  std::size_t i_ = 0;
  std::string &error_;
  std::vector<Given> given_;
};

// Files a run reads and files it writes. An output naming an input or another
// output would destroy what the run needs or the other's result. Rows for
// options this build does not parse are harmless.
enum class FileUse { Input, Output };
// Maps option names to how the run uses their file; an option that takes a file but has no row is
// not compared with the others. --handset-flash is read at power-on too, but counts as an output
// because it is written back at exit: as an input it could name the same file as --image without
// being refused.
constexpr struct {
  std::string_view option;
  FileUse use;
} kFiles[] = {
    {"--card", FileUse::Input},           {"--script", FileUse::Input},
    {"--image", FileUse::Input},          {"--flash-out", FileUse::Output},
    {"--lcd-log", FileUse::Output},       {"--console-log", FileUse::Output},
    {"--robot-state", FileUse::Output},   {"--robot-trace", FileUse::Output},
    {"--stack-report", FileUse::Output},  {"--vcd", FileUse::Output},
    {"--handset-flash", FileUse::Output},
    {"--record", FileUse::Output},
};

// Where a file that need not exist yet would be: its folder resolved, then
// its name, following a link that points nowhere yet to where it points.
std::filesystem::path resolved_path(const std::string &given) {
  namespace fs = std::filesystem;
  // Passing an error code keeps the filesystem calls from throwing, so a path that cannot be
  // resolved still yields something to compare.
  std::error_code ec;
  fs::path p = fs::absolute(given, ec).lexically_normal();
  // Each round follows one link of the last path component. The limit makes a circle of links (a
  // to b, b to a) end after 40 rounds instead of never.
  for (int links = 0; links < 40 && !ec; ++links) {
    // Only the folder is made canonical, because canonical() fails on a path that does not exist
    // and the file itself may still have to be created.
    const fs::path folder = fs::canonical(p.parent_path(), ec);
    if (ec) break;  // no such folder: the file cannot be made there; compare as written
    const fs::path full = folder / p.filename();
    // symlink_status looks at the link itself, not at what it points to. A missing file is no link
    // either, so the usual case of an output not yet written returns here in the first round.
    if (!fs::is_symlink(fs::symlink_status(full, ec))) return full;
    const fs::path target = fs::read_symlink(full, ec);
    // A relative target counts from the folder holding the link, not from the working directory:
    // /out/log pointing to run1.txt becomes /out/run1.txt.
    p = (target.is_absolute() ? target : folder / target).lexically_normal();
  }
  return p;
}

// Same file: same device and inode when both exist, else the same place
// once resolved (an output not written yet).
bool same_file(const std::string &a, const std::string &b) {
  struct stat sa {}, sb {};
  // stat follows links, so a link and its target, or two hard links, compare equal here. If either
  // file is missing there is no inode to compare, and the resolved paths decide.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return resolved_path(a) == resolved_path(b);
}

// Compares the file options pair by pair and refuses the first pair that shares a file, unless
// both are inputs. The message starts with an output, since that is the side that would overwrite
// something.
bool check_files(const std::vector<Given> &given, std::string &error) {
  struct Named {
    // Points into `given`, which stays unchanged for the length of this function.
    const Given *g;
    FileUse use;
  };
  std::vector<Named> files;
  for (const Given &g : given)
    for (const auto &row : kFiles)
      if (g.name == row.option && !g.value.empty()) files.push_back({&g, row.use});
  for (std::size_t i = 0; i < files.size(); ++i)
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      // Two readers of one file do not disturb each other.
      if (files[i].use == FileUse::Input && files[j].use == FileUse::Input) continue;
      if (!same_file(files[i].g->value, files[j].g->value)) continue;
      // At least one of the two is an output here. When both are, the one given earlier is named
      // first: "--lcd-log x --vcd x" yields "--lcd-log x is the file of --vcd, which the run also
      // writes".
      const Named &out = files[i].use == FileUse::Output ? files[i] : files[j];
      // Comparing addresses works because `out` is a reference to the element itself; a copy would
      // never match.
      const Named &other = &out == &files[i] ? files[j] : files[i];
      error = out.g->name + " " + out.g->value + " is the file of " + other.g->name +
              (other.use == FileUse::Input ? ", which the run reads" : ", which the run also writes");
      return false;
    }
  return true;
}

// Options that would do nothing together, given twice or in a mode that
// ignores them: refused, so nobody believes they acted.
bool check_combinations(const Options &o, const std::vector<Given> &given, std::string &error) {
  // Each option is compared with those before it, so the repeat that comes earliest on the command
  // line is the one reported. Switches count as well as options with values.
  for (std::size_t i = 0; i < given.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (given[i].name == given[j].name) {
        error = given[i].name + " is given twice";
        return false;
      }
  // Searches the options as they were read, so a value that happens to look like an option name is
  // not mistaken for one, as it could be in the raw arguments.
  auto has = [&given](std::string_view name) {
    return std::any_of(given.begin(), given.end(), [name](const Given &g) { return g.name == name; });
  };
  if (has("--no-card") && has("--card-protected")) {
    error = "--card-protected: --no-card leaves the slot empty, there is no card to protect";
    return false;
  }
  if (!o.world.radio.present)
    for (const char *fault : {"--radio-loss", "--radio-corrupt"})
      if (has(fault)) {
        error = std::string(fault) + ": --no-radio fits no radio module, there is no air to fault";
        return false;
      }
  // o.mode must be final before this is evaluated. A serial line forces real time even without a
  // UI: "--headless --until 500 --speed 2" is refused, while the same with --radio-port DEVICE is
  // accepted.
  const bool paced =
      o.mode == RunMode::Interactive || !o.radio_port.empty() || !o.serve_radio.empty() || !o.uart1.empty();
  if (has("--speed") && !paced) {
    error = "--speed: a headless run goes as fast as it can (--speed paces the UI or a serial line)";
    return false;
  }
  return true;
}

}  // namespace

// Returns the options or, with `error` set, nullopt; a caller should look at `error` only in the
// second case. The loop checks each option by itself, and the rules between options follow once
// all are known, so the order in which options are given does not change whether they fit
// together.
std::optional<Options> parse_options(std::span<const char *const> args, std::string &error) {
  Options o;
  ArgReader r(args, error);
  // Counts --card, --card-dir and --no-card together. They write the same card_source, so without
  // the count the last one would silently win.
  int card_choices = 0;
  // These flags remember that an option was given where its field alone may not show it, because
  // the value can equal the default.
  bool radio_reset_given = false;
  bool vcd_window_given = false, vcd_signals_given = false, gdb_given = false;
  while (r.more()) {
    const std::string_view a = r.next();
    unsigned long long n = 0;
    if (a == "--help" || a == "-h") {
      // Reading goes on, so a bad option before or after --help is still reported as an error.
      o.help = true;
    } else if (a == "--headless") {
      o.headless = true;
    } else if (a == "--tui") {
      o.tui = true;
    } else if (a == "--web") {
      std::string v;
      // The order matters: the address is parsed only once a value was read. Whichever of the two
      // fails has put its own message in `error`.
      if (!r.value(a, v) || !parse_web_address(v, o.web_host, o.web_port, error)) return std::nullopt;
      o.web = true;
    } else if (a == "--script") {
      if (!r.value(a, o.script)) return std::nullopt;
    } else if (a == "--until") {
      if (!r.uint(a, 1'000'000'000'000ULL, n)) return std::nullopt;
      o.until = n * hostport::kMs;
    } else if (a == "--speed") {
      std::string v;
      if (!r.value(a, v)) return std::nullopt;
      // Zero is refused along with negative factors. The 1000 in the message is written out, so a
      // change of kMaxSpeed has to be carried over to it and to the help text.
      if (!parse_real(v, o.speed) || o.speed <= 0.0 || o.speed > kMaxSpeed) {
        error = "--speed: '" + shown(v) + "' is not a factor above 0 and at most 1000";
        return std::nullopt;
      }
    } else if (a == "--card") {
      if (!r.value(a, o.world.card_path)) return std::nullopt;
      o.world.card_source = CardSource::File;
      ++card_choices;
    } else if (a == "--card-dir") {
      if (!r.value(a, o.world.card_path)) return std::nullopt;
      // Shares card_path with --card; card_source is what tells an image file from a folder.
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
        error = "--card-type: '" + shown(v) + "' is not sdsc or sdhc";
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
      // One number seeds both the radio's faults and the rest of the world, so a single --seed is
      // enough to repeat a run.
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
    } else if (a == "--vcd") {
      if (!r.value(a, o.vcd.path)) return std::nullopt;
    } else if (a == "--vcd-signals") {
      std::string v;
      if (!r.value(a, v) || !parse_signals(v, o.vcd.signals, error)) return std::nullopt;
      vcd_signals_given = true;
    } else if (a == "--vcd-from" || a == "--vcd-to") {
      // The end of the window is optional, and emplace() runs only for --vcd-to: giving --vcd-from
      // alone leaves the window without an end. The limit applies to the milliseconds, before they
      // are multiplied by kMs.
      if (!r.uint(a, 1'000'000'000'000ULL, n)) return std::nullopt;
      (a == "--vcd-from" ? o.vcd.from : o.vcd.to.emplace()) = n * hostport::kMs;
      vcd_window_given = true;
    } else if (a == "--gdb") {
      std::string v;
      if (!r.value(a, v)) return std::nullopt;
      // The last colon splits address from port, so an IPv6 address keeps its own: "[::1]:3333"
      // gives "[::1]" and "3333", and the brackets come off below. Without a colon the whole value
      // is the port and gdb_address keeps its default.
      const auto colon = v.rfind(':');
      const std::string port = colon == std::string::npos ? v : v.substr(colon + 1);
      if (colon != std::string::npos) o.gdb_address = v.substr(0, colon);
      // The size test leaves "[]" as it is, since there would be nothing between the brackets.
      if (o.gdb_address.size() > 2 && o.gdb_address.front() == '[' && o.gdb_address.back() == ']')
        o.gdb_address = o.gdb_address.substr(1, o.gdb_address.size() - 2);  // [::1]:PORT, as --web takes it
      // A colon with nothing before it, as in ":3333", is refused and not read as the default
      // address.
      if (!parse_uint(port, 65535, n) || (colon != std::string::npos && o.gdb_address.empty())) {
        error = "--gdb: '" + shown(v) + "' is not [ADDR:]PORT with a port from 0 (any free one) to 65535";
        return std::nullopt;
      }
      o.gdb_port = static_cast<std::uint16_t>(n);
      o.gdb = gdb_given = true;
    } else if (a == "--gdb-wait") {
      o.gdb_wait = true;
    } else if (a == "--robot-trace") {
      if (!r.value(a, o.robot_trace)) return std::nullopt;
    } else if (a == "--radio-port") {
      if (!r.value(a, o.radio_port)) return std::nullopt;
    } else if (a == "--serve-radio") {
      if (!r.value(a, o.serve_radio)) return std::nullopt;
    } else if (a == "--image") {
      if (!r.value(a, o.image)) return std::nullopt;
    } else if (a == "--handset-flash") {
      if (!r.value(a, o.handset_flash)) return std::nullopt;
    } else if (a == "--boot0") {
      o.boot0 = true;
    } else if (a == "--uart1") {
      if (!r.value(a, o.uart1)) return std::nullopt;
    } else if (a == "--no-crystal") {
      o.no_crystal = true;
    } else if (a == "--lsi-hz") {
      if (!r.uint(a, 60'000, n)) return std::nullopt;
      // uint() has already enforced the upper end, 60000; the lower end needs a check of its own,
      // with its own message.
      if (n < 30'000) {
        error = "--lsi-hz: " + std::to_string(n) + " is below the part's 30000";
        return std::nullopt;
      }
      o.lsi_hz = static_cast<std::uint32_t>(n);
    } else if (a == "--stack-report") {
      if (!r.value(a, o.stack_report)) return std::nullopt;
    } else if (a == "--fail-on-unmodelled") {
      o.fail_on_unmodelled = true;
    } else if (a == "--record") {
      if (!r.value(a, o.record)) return std::nullopt;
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
        error = "--radio-reset: '" + shown(v) + "' is not one of dtr, rts, none";
        return std::nullopt;
      }
      radio_reset_given = true;
    } else {
      // Also reached by a bare word such as a file name without its option, and by "--until=500",
      // because a value has to be a separate argument.
      error = "unknown option '" + shown(a) + "' (see --help)";
      return std::nullopt;
    }
  }
  // Leaves before the rules between options, so "--gdb-wait --help" shows the help although
  // --gdb-wait alone is refused. The mode has not been worked out at this point.
  if (o.help) return o;
  if (o.vcd.path.empty() && (vcd_window_given || vcd_signals_given)) {
    error = std::string(vcd_window_given ? "--vcd-from and --vcd-to need" : "--vcd-signals needs") + " --vcd FILE";
    return std::nullopt;
  }
  // Equal times pass; without --vcd-to there is nothing to compare.
  if (o.vcd.to && *o.vcd.to < o.vcd.from) {
    error = "--vcd-to lies before --vcd-from";
    return std::nullopt;
  }
  // The server debugs the image engine; the host port has no instructions.
  if (gdb_given && !o.runs_image()) {
    error = "--gdb needs --image";
    return std::nullopt;
  }
  if (o.gdb_wait && !gdb_given) {
    error = "--gdb-wait needs --gdb";
    return std::nullopt;
  }
  if (o.runs_image() && !o.serve_radio.empty()) {
    error = "--image runs a handset, --serve-radio runs none: they exclude each other";
    return std::nullopt;
  }
  // Options for the emulated chip have no effect on the host firmware, so the first one found is
  // refused by name.
  if (!o.runs_image()) {
    const std::string image_only =
        first_of(args, {"--no-crystal", "--lsi-hz", "--stack-report", "--fail-on-unmodelled", "--boot0"});
    if (!image_only.empty()) {
      error = image_only + " needs --image";
      return std::nullopt;
    }
  }
  if (!check_line_options(o, args, radio_reset_given, error)) return std::nullopt;
  // uart1 is known to be non-empty here, so the comparison cannot match merely because neither
  // device was given. The two names are compared as text.
  if (!o.uart1.empty() && (!o.serve_radio.empty() || o.uart1 == o.radio_port)) {
    error = !o.serve_radio.empty() ? "--uart1 concerns the simulated handset, which --serve-radio does not run"
                                   : "--uart1 and --radio-port name the same device";
    return std::nullopt;
  }
  // --script is not in this list: a script may run with the page shown. If several of the others
  // are given, the message names --headless before --tui and --tui before --serve-radio.
  if (o.web && (o.headless || o.tui || !o.serve_radio.empty())) {
    error = std::string("--web and ") + (o.headless ? "--headless" : o.tui ? "--tui" : "--serve-radio") +
            " exclude each other";
    return std::nullopt;
  }
  // Placed ahead of the early return for --serve-radio, because that mode writes files too:
  // --robot-state and --flash-out must not share one there either.
  if (!check_files(r.given(), error)) return std::nullopt;
  if (!o.serve_radio.empty() && !o.record.empty()) {
    error = "--record records a handset, --serve-radio runs none";
    return std::nullopt;
  }
  // Serving ends here with its own choice of mode. The card, script and --tui options were already
  // refused by check_line_options, and leaving early also spares --headless the need for --until,
  // as serving may go on until the line or a signal ends it.
  if (!o.serve_radio.empty()) {
    o.mode = o.headless ? RunMode::Headless : RunMode::Interactive;
    if (!check_combinations(o, r.given(), error)) return std::nullopt;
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
    // --headless beside --script changes nothing: a script without --tui or --web runs without a
    // UI in any case.
    o.mode = o.tui || o.web ? RunMode::Interactive : RunMode::Script;
  } else if (o.headless) {
    // With neither a script nor a user there is nothing else that would end the run.
    if (!o.until) {
      error = "--headless without --script needs --until MS to know when to stop";
      return std::nullopt;
    }
    o.mode = RunMode::Headless;
  } else {
    o.mode = RunMode::Interactive;
  }
  // Has to follow the choice of mode above, because the --speed rule reads o.mode.
  if (!check_combinations(o, r.given(), error)) return std::nullopt;
  // A recording is of what a person does, replayed on the simulated far end.
  if (!o.record.empty()) {
    // The first reason that applies is given. The script is tested before the mode, as a script
    // run usually is not interactive either and would otherwise get the message about --headless.
    // A null pointer means that recording is possible.
    const char *why = !o.script.empty()          ? "--record: a session with --script is the script already"
                      : o.mode != RunMode::Interactive ? "--record records the terminal UI or the page (not --headless)"
                      : !o.radio_port.empty()    ? "--record: a real line (--radio-port) cannot be replayed"
                                                 : nullptr;
    if (why) {
      error = why;
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace sim
