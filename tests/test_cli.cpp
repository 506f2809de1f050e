// tavrel-sim's command line: arguments, exit statuses, output files and
// determinism of whole runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "support/cli_run.h"
#include "options.h"

namespace fs = std::filesystem;
using hostport::kMs;

namespace {

const std::string kScenarios = TAVREL_SOURCE_DIR "/tests/scenarios/";

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tavrel-cli-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string &name, const std::string &content) {
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string path(const std::string &name) const { return (dir / name).string(); }
  fs::path dir;
};

}  // namespace

TEST_F(Cli, BadArgumentsExitTwoWithAMessage) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--bogus\x1b]0;x\x07"}, "unknown option '--bogus\\x1b]0;x\\x07'"},  // escaped, never a sequence
      {{"--speed", std::string(100000, '9')}, "--speed: '" + std::string(64, '9') + "...' is not a factor"},
      {{"--headless"}, "--headless without --script needs --until"},
      {{"--headless", "--until"}, "--until needs a value"},
      {{"--headless", "--until", "1s"}, "--until: '1s' is not a whole number"},
      {{"--speed", "0"}, "--speed: '0'"},
      {{"--robot-channel", "255"}, "--robot-channel: '255'"},
      {{"--radio-loss", "1.5"}, "--radio-loss: '1.5' is not a probability"},
      {{"--card", "a.img", "--no-card"}, "choose one of --card, --card-dir and --no-card"},
      {{"--headless", "--tui", "--until", "5"}, "exclude each other"},
      {{"--script", "/nonexistent/x.scn"}, "/nonexistent/x.scn: cannot read the scenario"},
      {{"--headless", "--until", "5", "--card", "/nonexistent/card.img"}, "cannot read card image /nonexistent/card.img"},
      {{"--headless", "--until", "5", "--lcd-log", "/nonexistent/dir/lcd.json"}, "cannot create /nonexistent/dir/lcd.json"},
      {{"--script", "/"}, "/: cannot read the scenario: it is a folder"},
      {{"--script", "/dev/zero"}, "/dev/zero: cannot read the scenario: it is larger than 16 MiB"},
      // Options that would do nothing together.
      {{"--no-card", "--card-protected"}, "--card-protected: --no-card leaves the slot empty"},
      {{"--headless", "--until", "5", "--speed", "2"}, "--speed: a headless run goes as fast as it can"},
      {{"--script", "s.scn", "--speed", "2"}, "--speed: a headless run"},
      {{"--no-radio", "--radio-loss", "0.1"}, "--radio-loss: --no-radio fits no radio module"},
      {{"--no-radio", "--radio-corrupt", "0.1"}, "--radio-corrupt: --no-radio"},
      {{"--serve-radio", "/dev/null", "--no-lcd"}, "--no-lcd concerns the simulated handset"},
      {{"--until", "5", "--headless", "--until", "6"}, "--until is given twice"},
      {{"--no-robot", "--no-robot"}, "--no-robot is given twice"},
      // A recording is of a person's session, replayed on the simulated far end.
      {{"--record", "r.scn", "--script", "s.scn", "--tui"}, "--record: a session with --script is the script already"},
      {{"--record", "r.scn", "--headless", "--until", "5"}, "--record records the terminal UI or the page"},
      {{"--record", "r.scn", "--radio-port", "/dev/null"}, "--record: a real line (--radio-port) cannot be replayed"},
      {{"--record", "r.scn", "--serve-radio", "/dev/null"}, "--record records a handset"},
      {{"--record", "/nonexistent/dir/r.scn"}, "--record: cannot create /nonexistent/dir/r.scn"},
      {{"--record", "r.scn", "--lcd-log", "r.scn"}, "--record r.scn is the file of --lcd-log"},
  };
  for (const auto &c : cases) {
    const CliResult r = cli(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << "stderr: " << r.err;
  }
}

TEST(CliOptions, MapOntoTheWorld) {
  const char *args[] = {"--script",      "s.scn",  "--tui",       "--until",         "1500",    "--no-robot",
                        "--seed", "9",           "--radio-loss",    "0.25",    "--radio-corrupt",
                        "0.5",           "--card-dir", "cards/a", "--card-protected", "--robot-channel", "7",
                        "--robot-version", "5", "--speed", "2.5"};
  std::string error;
  const auto o = sim::parse_options(args, error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->mode, sim::RunMode::Interactive);  // --tui shows the script paced
  EXPECT_EQ(o->until, 1500 * kMs);
  EXPECT_FALSE(o->world.robot.on);
  EXPECT_EQ(o->world.radio.seed, 9u);
  EXPECT_DOUBLE_EQ(o->world.radio.loss, 0.25);
  EXPECT_DOUBLE_EQ(o->world.radio.corrupt, 0.5);
  EXPECT_EQ(o->world.card_source, sim::CardSource::Dir);
  EXPECT_EQ(o->world.card_path, "cards/a");
  EXPECT_TRUE(o->world.card_protected);
  EXPECT_EQ(o->world.robot.channel, 7);
  EXPECT_EQ(o->world.robot.version, 5);
  EXPECT_DOUBLE_EQ(o->speed, 2.5);

  const char *plain[] = {"--script", "s.scn"};
  EXPECT_EQ(sim::parse_options(plain, error)->mode, sim::RunMode::Script);
  EXPECT_EQ(sim::parse_options(std::span<const char *const>{}, error)->mode, sim::RunMode::Interactive);
}

// An empty value is no file, address or number: each option that takes a
// value (as the help lists them) refuses one rather than take it as "not
// given", which would quietly run something else (the host firmware for
// --image '').
TEST(CliOptions, EmptyValuesAreRefused) {
  const std::string help = sim::help_text();
  const std::regex takes_value(R"((--[a-z0-9-]+) (\[?[A-Z]|[a-z]+\|))");
  std::vector<std::string> options;
  for (auto it = std::sregex_iterator(help.begin(), help.end(), takes_value); it != std::sregex_iterator(); ++it)
    options.push_back((*it)[1]);
  ASSERT_GE(options.size(), 25u) << help;
  for (const std::string &opt : options) {
    const char *args[] = {opt.c_str(), ""};
    std::string error;
    EXPECT_FALSE(sim::parse_options(args, error)) << opt;
    EXPECT_EQ(error, opt + " needs a value, not an empty one");
  }
  for (const char *opt : {"--image", "--script"}) {
    const CliResult r = cli({opt, ""});
    EXPECT_EQ(r.status, 2) << opt;
    EXPECT_EQ(r.err, std::string("tavrel-sim: ") + opt + " needs a value, not an empty one\n");
  }
}

// --image reads at most what an image for this board can be, and only a
// regular file: anything else is refused at once with one line.
TEST_F(Cli, ImageIsABoundedRegularFile) {
  const std::string fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = path("sparse.elf");
  {
    std::ofstream(sparse, std::ios::binary) << "\x7f" "ELF";
    fs::resize_file(sparse, 3ull << 30);  // 3 GiB, no block of it on the disk
  }
  const std::string limit = path("limit.elf");
  std::ofstream(limit, std::ios::binary) << "\x7f" "ELF";
  fs::resize_file(limit, 64ull << 20);  // at the limit: read, then judged as an ELF
  const struct {
    std::string image, error;
  } cases[] = {
      {"/dev/zero", "/dev/zero is not a regular file"},
      {fifo, fifo + " is not a regular file"},
      {sparse, sparse + " is larger than 64 MiB"},
      {dir.string(), dir.string() + " is a folder, not an ELF file"},
      {path("none.elf"), path("none.elf") + ": No such file or directory"},
      {limit, limit + " is not a 32-bit little-endian ARM executable"},
  };
  for (const auto &c : cases) {
    const CliResult r = cli({"--headless", "--until", "5", "--image", c.image});
    EXPECT_EQ(r.status, 2) << c.image;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Port 0 is any free one (the server names it), and an IPv6 address goes in
// brackets, as with --web.
TEST(CliOptions, GdbTakesPortZeroAndABracketedAddress) {
  const struct {
    const char *arg, *address;
    unsigned port;
  } cases[] = {{"0", "", 0}, {"3333", "", 3333}, {"127.0.0.1:0", "127.0.0.1", 0}, {"[::1]:1234", "::1", 1234}};
  for (const auto &c : cases) {
    const char *args[] = {"--image", "t.elf", "--gdb", c.arg};
    std::string error;
    const auto o = sim::parse_options(args, error);
    ASSERT_TRUE(o) << c.arg << ": " << error;
    EXPECT_TRUE(o->gdb) << c.arg;
    EXPECT_EQ(o->gdb_address, c.address) << c.arg;
    EXPECT_EQ(o->gdb_port, c.port) << c.arg;
  }
}

TEST_F(Cli, ScriptIsCheckedWholeBeforeItRuns) {
  // Line 1 would fail if run; the bad line 3 must be reported instead.
  const std::string s = file("bad.scn", "expect lcd 0 \"NEVER\"\nwait 10\nexpect lcd 2 \"X\"\n");
  const CliResult r = cli({"--script", s});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, s + ":3: lcd line must be 0 or 1, not '2'\n");
}

TEST_F(Cli, FailedExpectationExitsOneWithLineTimeAndBothLines) {
  const std::string s = file("fail.scn", "# nothing like this is ever shown\nwait 20\nexpect lcd 1 \"NO SUCH TEXT\"\nwait 100000\n");
  const CliResult r = cli({"--script", s});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(s + ":3: expectation failed: expect lcd 1 \"NO SUCH TEXT\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("at t=20.000 ms"), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("lcd 0: \".*\"\n  lcd 1: \".*\"\n"))) << r.err;
}

// A press of a button still held is not merged into it: it waits for the
// release and for the firmware's pace, so both presses move the menu.
TEST_F(Cli, PressOfAHeldButtonWaitsAndCounts) {
  const std::string s = file("held.scn",
                             "until lcd 1 ~ \"Connect\" within 2000\n"
                             "press DOWN 1000\n"
                             "press DOWN\n"
                             "until lcd 1 ~ \"Play music\" within 3000\n");
  const CliResult r = cli({"--script", s, "--lcd-log", path("lcd.jsonl")});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // With 16 cells fixed and 17 given the expectation could never hold.
  EXPECT_EQ(cli({"--script", file("long.scn", "expect lcd 0 \"   MAIN MENU     x\"\n")}).status, 2);
}

TEST_F(Cli, UntilCutsALongerScript) {
  const std::string s = file("long.scn", "wait 100000\nexpect lcd 0 \"NEVER\"\n");
  const CliResult r = cli({"--script", s, "--until", "500"});
  EXPECT_EQ(r.status, sim::kExitCutShort) << r.err;  // the script did not run to its end
  EXPECT_NE(r.out.find("stopped by --until at t=500.000 ms before line 1"), std::string::npos) << r.out;
}

TEST_F(Cli, ExitFilesHoldTheRobotState) {
  const CliResult r = cli({"--headless", "--until", "200", "--robot-state", path("robot.json"), "--flash-out",
                        path("flash.bin"), "--console-log", path("console.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string state = slurp(path("robot.json"));
  EXPECT_EQ(state.front(), '{');
  EXPECT_EQ(state.back(), '\n');
  EXPECT_EQ(fs::file_size(path("flash.bin")), 253952u);
  EXPECT_TRUE(fs::exists(path("console.txt")));
}

// A log or exit file that does not reach the disk whole (here a full
// device) fails the run with one line naming it, and the run is never told
// as passed; an expectation that failed keeps its own status.
TEST_F(Cli, AFileThatCannotBeWrittenFailsTheRun) {
  const std::string menu = file("menu.scn", "until lcd 0 ~ \"MAIN MENU\" within 5000\n");
  const std::string fails = file("fails.scn", "until lcd 0 ~ \"MAIN MENU\" within 5000\nexpect lcd 0 \"NOT THIS\"\n");
  // Flashing: the console and the robot's bootloader have something to say.
  const std::string flash = kScenarios + "flash_demo.scn";
  const struct {
    std::string option, script;
  } cases[] = {
      {"--lcd-log", menu},      {"--console-log", flash}, {"--robot-state", menu},
      {"--flash-out", menu},    {"--vcd", menu},          {"--robot-trace", flash},
  };
  for (const auto &c : cases) {
    const CliResult r = cli({"--script", c.script, c.option, "/dev/full"});
    EXPECT_EQ(r.status, 2) << c.option << "\n" << r.err;
    EXPECT_EQ(r.err, "tavrel-sim: cannot write /dev/full\n") << c.option;
    EXPECT_EQ(r.out.find("passed"), std::string::npos) << c.option << "\n" << r.out;
  }
  const CliResult failed = cli({"--script", fails, "--lcd-log", "/dev/full"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("cannot write /dev/full"), std::string::npos) << failed.err;
  // Cut short, the run keeps the status that says so.
  EXPECT_EQ(cli({"--script", menu, "--until", "100", "--lcd-log", "/dev/full"}).status, sim::kExitCutShort);
}

// No output may overwrite an input or another output: by path, by another
// path to the same file, or by a link to it.
TEST_F(Cli, OutputsNamingAnInputOrEachOtherAreRefused) {
  const std::string scn = file("a.scn", "wait 10\n");
  const std::string card = file("card.img", std::string(512, '\0'));
  fs::create_symlink(card, path("link.img"));
  fs::create_hard_link(card, path("hard.img"));  // another name, the same file
  const std::string other_way = (dir / "." / "a.scn").string();
  const struct {
    std::vector<std::string> args;
    const char *error;
  } cases[] = {
      {{"--script", scn, "--lcd-log", scn}, "--lcd-log " },
      {{"--script", scn, "--console-log", other_way}, "is the file of --script, which the run reads"},
      {{"--script", scn, "--card", card, "--flash-out", path("link.img")}, "is the file of --card, which the run reads"},
      {{"--script", scn, "--card", path("hard.img"), "--flash-out", card}, "is the file of --card, which the run reads"},
      {{"--script", scn, "--robot-state", path("out.json"), "--flash-out", path("out.json")},
       "--robot-state " },
      {{"--script", scn, "--lcd-log", path("x"), "--console-log", path("./x")}, "is the file of --console-log, which the run also writes"},
      // Files not made yet: a relative and an absolute spelling, a name
      // through a linked folder, a link that points at a file to come.
      {{"--script", scn, "--lcd-log", "new.txt", "--console-log", path("new.txt")}, "--lcd-log new.txt is the file of --console-log"},
      {{"--script", scn, "--lcd-log", "./sub/../new.txt", "--robot-trace", "new.txt"}, "is the file of --robot-trace"},
      {{"--script", scn, "--lcd-log", path("linked/new.txt"), "--console-log", "real/new.txt"}, "is the file of --console-log"},
      {{"--script", scn, "--robot-state", path("dangling"), "--flash-out", "later.bin"}, "--robot-state "},
  };
  fs::create_directory(dir / "sub");
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "linked");
  fs::create_symlink("later.bin", dir / "dangling");
  const fs::path was = fs::current_path();
  fs::current_path(dir);  // the relative names are taken from here
  for (const auto &c : cases) {
    const CliResult r = cli(c.args);
    EXPECT_EQ(r.status, 2) << c.args[2];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << "stderr: " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  fs::current_path(was);
  EXPECT_FALSE(fs::exists(dir / "new.txt"));
  EXPECT_EQ(slurp(scn), "wait 10\n");  // untouched
  EXPECT_EQ(slurp(card).size(), 512u);
  EXPECT_EQ(cli({"--script", scn, "--lcd-log", path("l"), "--console-log", path("c")}).status, 0);
}

TEST(LcdLog, JsonLineFormat) {
  const sim::LcdSnapshot s{1000 * kMs + 250 * hostport::kUs + 7, "Say \"A\\B\"\x7f", std::string("x\x01\xa0", 3)};
  EXPECT_EQ(sim::lcd_json_line(s), R"({"t":1000.250,"l0":"Say \"A\\B\"\u007f","l1":"x\u0001\u00a0"})");
  // Any byte, as a reader of the log gets it back: each byte one code point.
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const auto j = nlohmann::json::parse(sim::lcd_json_line({0, all, ""}));
  const std::u32string back = [&] {
    std::u32string u;
    const std::string t = j["l0"].get<std::string>();
    for (std::size_t i = 0; i < t.size(); ++i) {
      const auto c = static_cast<unsigned char>(t[i]);
      u += c < 0x80 ? c : static_cast<char32_t>(((c & 0x1F) << 6) | (static_cast<unsigned char>(t[++i]) & 0x3F));
    }
    return u;
  }();
  ASSERT_EQ(back.size(), 256u);
  for (int c = 0; c < 256; ++c) EXPECT_EQ(back[static_cast<std::size_t>(c)], static_cast<char32_t>(c));
}

TEST_F(Cli, BootScenarioPassesAndLogsEveryLcdChange) {
  const CliResult r = cli({"--script", kScenarios + "boot_menu.scn", "--lcd-log", path("lcd.json")});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream log(path("lcd.json"));
  const std::regex line(R"re(\{"t":[0-9]+\.[0-9]{3},"l0":"([^"\\]|\\["\\]|\\u00[0-9a-f]{2}){16}","l1":"([^"\\]|\\["\\]|\\u00[0-9a-f]{2}){16}"\})re");
  std::string l;
  int lines = 0;
  bool menu = false;
  while (std::getline(log, l)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    menu = menu || l.find("MAIN MENU") != std::string::npos;
  }
  EXPECT_GT(lines, 3);
  EXPECT_TRUE(menu);
}

TEST(CliProgram, HelpListsOptionsAndSteps) {
  FILE *p = popen(TAVREL_BINARY_DIR "/tavrel-sim --help", "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  for (const char *s : {"--headless", "--script FILE", "--card-dir DIR", "--flash-out FILE", "until lcd 0|1",
                        "expect robot reg N VALUE", "Exit status"})
    EXPECT_NE(text.find(s), std::string::npos) << s;
}
