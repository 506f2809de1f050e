// The terminal UI's keys: the bytes a terminal sends decoded, and key
// arrivals made into presses of the handset's buttons. The key model is
// driven here by the times the test gives it, against the whole firmware
// in virtual time, so every case is exact; one case goes through a
// pseudo-terminal end to end, with wide margins.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <mutex>
#include <thread>

#include "cli.h"
#include "keys.h"
#include "support/world_fixture.h"
#include "test_hil_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::Button;
using Type = sim::KeyEvent::Type;

// What a terminal sends, legacy or with the keyboard protocol's event types.
TEST(KeyDecoder, LegacyAndEventFormsAndQueryAnswers) {
  using K = sim::KeyEvent::Kind;
  using T = sim::KeyEvent::Type;
  const struct {
    std::string bytes;
    std::vector<std::pair<K, T>> events;
  } cases[] = {
      {"\x1b[B\x1bOA", {{K::Down, T::Untyped}, {K::Up, T::Untyped}}},
      {"\x1b[1;2C", {{K::Right, T::Untyped}}},  // Shift+arrow, legacy: no release will come
      {"\x1b[1;1:1D\x1b[1;1:2D\x1b[1;1:3D", {{K::Left, T::Press}, {K::Left, T::Repeat}, {K::Left, T::Release}}},
      {"\x1b[49;1:3u", {{K::Text, T::Release}}},
      {"\x1b[?0u\x1b[?62;22c", {{K::KeyboardFlags, T::Untyped}, {K::DeviceAttributes, T::Untyped}}},
      {"\x1b[15~\x1b[200~q", {{K::Text, T::Untyped}}},  // F5 and a paste mark skipped whole
      {"\x1bq", {{K::Text, T::Untyped}}},                // Alt+q is q
  };
  for (const auto &c : cases) {
    sim::KeyDecoder d;
    for (unsigned char b : c.bytes) d.feed(b);
    const auto got = d.take();
    ASSERT_EQ(got.size(), c.events.size()) << testing::PrintToString(c.bytes);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.events[i].first) << testing::PrintToString(c.bytes) << " #" << i;
      EXPECT_EQ(got[i].type, c.events[i].second) << testing::PrintToString(c.bytes) << " #" << i;
    }
    EXPECT_FALSE(d.partial());
  }
}

struct Arrival {
  std::chrono::milliseconds at;
  Button b;
  Type type;
};

// Arrivals of DOWN as terminals send them.
std::vector<Arrival> taps(bool typed, std::chrono::milliseconds apart, int n) {
  std::vector<Arrival> v;
  for (int i = 0; i < n; ++i) {
    v.push_back({apart * i, Button::Down, typed ? Type::Press : Type::Untyped});
    if (typed) v.push_back({apart * i + 90ms, Button::Down, Type::Release});
  }
  return v;
}
// Held for `len`: one arrival, the terminal's repeat delay, then repeats.
std::vector<Arrival> hold(bool typed, std::chrono::milliseconds len, std::chrono::milliseconds delay,
                          std::chrono::milliseconds every) {
  std::vector<Arrival> v = {{0ms, Button::Down, typed ? Type::Press : Type::Untyped}};
  for (auto t = delay; t < len; t += every) v.push_back({t, Button::Down, typed ? Type::Repeat : Type::Untyped});
  if (typed) v.push_back({len, Button::Down, Type::Release});
  return v;
}

class KeysOnFirmware : public WorldFixture {
 protected:
  struct Contact {
    Time from, to;
  };
  // Boots to the main menu, plays the arrivals with the UI's 20 ms steps
  // (the wall clock is virtual time, as at x1) and returns DOWN's contacts.
  std::vector<Contact> play(const std::vector<Arrival> &arrivals, Time after = 2000 * kMs) {
    boot_to_main_menu();
    EXPECT_TRUE(wait_lcd_contains(1, "Connect to a rob", 5000 * kMs));
    run_for(300 * kMs);
    std::vector<Contact> contacts;
    world->buttons.on_contact = [&](Button b, bool closed, Time at) {
      if (b != Button::Down) return;
      if (closed)
        contacts.push_back({at, 0});
      else if (!contacts.empty())
        contacts.back().to = at;
    };
    sim::KeyModel keys;
    t0 = (world->now() / kMs + 1) * kMs;
    world->run_until(t0);
    const auto wall0 = Clock::now();
    const auto wall = [&] { return wall0 + std::chrono::nanoseconds(world->now() - t0); };
    std::size_t next = 0;
    const Time end = t0 + (arrivals.empty() ? 0 : arrivals.back().at.count() * kMs) + after;
    while (world->now() < end) {
      const Time step_end = world->now() / kMs * kMs + 20 * kMs;  // whole ms, as the UI steps
      for (; next < arrivals.size() && t0 + arrivals[next].at.count() * kMs < step_end; ++next) {
        world->run_until(t0 + arrivals[next].at.count() * kMs);
        keys.arrival(arrivals[next].b, arrivals[next].type, wall());
      }
      keys.step(*world, step_end, wall());
      world->run_until(step_end);
    }
    world->buttons.on_contact = nullptr;
    return contacts;
  }
  Time t0 = 0;
};

TEST_F(KeysOnFirmware, TapsArePressesAndAHeldKeyIsOneHeldAllAlong) {
  const struct {
    const char *name;
    std::vector<Arrival> keys;
    const char *ends_on;       // main menu entry at the end
    std::size_t presses;       // contacts of DOWN
    Time held_at_least;        // the longest contact lasts this long (0: unchecked)
  } cases[] = {
      {"cadence: two taps 300 ms apart", taps(false, 300ms, 2), "Play music", 2, 0},
      {"cadence: held 2.3 s, repeats after 0.5 s every 33 ms", hold(false, 2300ms, 500ms, 33ms), "Battery state", 1,
       2300 * kMs},
      {"cadence: held 2 s, repeats after 250 ms every 30 ms", hold(false, 2000ms, 250ms, 30ms), "Battery state", 1,
       2000 * kMs},
      {"key events: two taps 300 ms apart", taps(true, 300ms, 2), "Play music", 2, 0},
      {"key events: held 2 s", hold(true, 2000ms, 400ms, 30ms), "Battery state", 1, 2000 * kMs},
      // Quicker than the firmware takes them: queued, and each counts.
      {"cadence: three taps 100 ms apart", taps(false, 100ms, 3), "nnect to a rob", 3, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto contacts = play(c.keys);
    EXPECT_NE(lcd(1).find(c.ends_on), std::string::npos) << lcd(1);
    ASSERT_EQ(contacts.size(), c.presses);
    Time longest = 0;
    for (const auto &k : contacts) {
      SCOPED_TRACE(testing::Message() << "contact " << (k.from - t0) << " to " << (k.to - t0));
      EXPECT_GT(k.to, k.from);
      // Whole milliseconds, as a recording writes them, and long enough for
      // the debounce to count each one.
      EXPECT_EQ(k.from % kMs, 0u);
      EXPECT_EQ(k.to % kMs, 0u);
      EXPECT_GE(k.to - k.from, (225'000 * hostport::kPinReadCost / kMs + 1) * kMs);  // the debounce's reads
      longest = std::max(longest, k.to - k.from);
    }
    if (c.held_at_least) {
      EXPECT_GE(longest, c.held_at_least);
      EXPECT_LE(longest, c.held_at_least + 300 * kMs);  // let go soon after the last repeat
      EXPECT_EQ(contacts.front().from, t0);  // down from the first arrival
    }
    TearDown();
    world.reset();
  }
}

// A step that ends inside a debounce handler returns past its end, between
// two milliseconds; the front ends put their inputs at the next whole one,
// where a recording's waits put them in the replay.
TEST_F(KeysOnFirmware, InputsWaitForTheNextWholeMillisecond) {
  boot_to_main_menu();
  const Time t = (world->now() / kMs + 1) * kMs;
  world->run_until(t);
  world->buttons.press(Button::Down, 200 * kMs);
  world->run_until(t + 10 * kMs);
  ASSERT_NE(world->now() % kMs, 0u) << "the handler no longer carries the step past its end";
  const Time carried = world->now();
  sim::align_to_ms(*world);
  EXPECT_EQ(world->now() % kMs, 0u);
  EXPECT_EQ(world->now(), sim::ceil_ms(carried));
}

// tavrel-sim on a pseudo-terminal without the keyboard protocol: a DOWN held
// 2 s as a terminal sends it keeps the contact closed 2 s (seen in the
// wire trace) and moves one entry. Margins are wide: the key model's own
// cases are exact above.
// tavrel-sim in its UI on a pseudo-terminal of 80x24. The test is the
// terminal: it answers the UI's queries, as a terminal with or without the
// keyboard protocol would, and types.
class TerminalRun {
 public:
  TerminalRun(bool kitty, const std::filesystem::path &lcd_log, std::vector<std::string> more = {},
              unsigned short rows = 24, unsigned short cols = 80)
      : kitty_(kitty) {
    std::vector<std::string> args = {"--lcd-log", lcd_log.string()};
    args.insert(args.end(), more.begin(), more.end());
    pid_ = hil::spawn_on_terminal(term_.slave, std::move(args), rows, cols);
    term_.close_slave();
    reader_ = std::thread([this] { read_screen(); });
  }
  ~TerminalRun() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    stop_ = true;
    reader_.join();
  }
  void type(const std::string &bytes) { ASSERT_EQ(::write(term_.master, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  // Waits until the screen has shown `text` since the last call.
  bool shows(const std::string &text, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      const std::string s = screen();
      if (const auto at = s.find(text, seen_); at != std::string::npos) {
        seen_ = at + text.size();
        return true;
      }
    }
    return false;
  }
  std::string screen() {
    std::lock_guard<std::mutex> l(m_);
    return screen_;
  }
  // q, then the exit status (-1 when it does not end).
  int quit() {
    type("q");
    const auto end = Clock::now() + 10s;
    int st = 0;
    while (Clock::now() < end) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  void read_screen() {
    std::size_t answered = 0;
    while (!stop_) {
      pollfd p{term_.master, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(term_.master, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> l(m_);
        screen_.append(buf, static_cast<std::size_t>(n));
        for (std::size_t at; (at = screen_.find("\x1b[?u\x1b[c", answered)) != std::string::npos;) {
          reply += kitty_ ? "\x1b[?0u\x1b[?62;22c" : "\x1b[?62;22c";
          answered = at + 1;
        }
      }
      if (!reply.empty() && ::write(term_.master, reply.data(), reply.size()) < 0) return;
    }
  }

  bool kitty_;
  std::size_t seen_ = 0;
  hil::Pty term_;
  pid_t pid_ = -1;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string screen_;
  std::thread reader_;
};

// A terminal too small to show the handset: keys do nothing unseen, and the
// message says so; q still quits.
TEST(TuiKeys, KeysDoNothingWhileTheTerminalIsTooSmall) {
  hil::TempDir dir;
  const auto log = dir.path / "lcd.jsonl";
  TerminalRun run(false, log, {}, 20, 60);
  ASSERT_TRUE(hil::wait_for_text(log, "Connect to a rob", 10s));
  EXPECT_TRUE(run.shows("Keys do nothing until it is larger", 5s));
  std::this_thread::sleep_for(300ms);
  run.type("\x1b[B");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(hil::read_file(log).find("Battery state"), std::string::npos);
  EXPECT_EQ(run.quit(), 0);
}

// The last DOWN contact in a VCD trace: its closing and opening times in ns.
std::optional<std::pair<long long, long long>> last_down(const std::string &vcd) {
  const auto id_at = vcd.find(" btn_down ");
  if (id_at == std::string::npos) return std::nullopt;
  const std::size_t id_start = vcd.rfind(' ', id_at - 1) + 1;
  const std::string id = vcd.substr(id_start, id_at - id_start);
  long long t = 0, down = -1;
  std::optional<std::pair<long long, long long>> last;
  std::istringstream in(vcd.substr(vcd.find("$enddefinitions")));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '#') t = std::stoll(line.substr(1));
    if (line == "0" + id) down = t;
    if (line == "1" + id && down >= 0) {
      last = std::make_pair(down, t);
      down = -1;
    }
  }
  return last;
}

TEST(TuiKeys, AKeyHeldAsATerminalSendsItHoldsTheButton) {
  hil::TempDir dir;
  const auto log = dir.path / "lcd.jsonl";
  const auto vcd = dir.path / "keys.vcd";
  TerminalRun run(false, log, {"--vcd", vcd.string(), "--vcd-signals", "btn_down"});
  ASSERT_TRUE(hil::wait_for_text(log, "MAIN MENU", 10s));
  ASSERT_TRUE(hil::wait_for_text(log, "Connect to a rob", 5s));
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  run.type("\x1b[B");
  for (auto t = 500ms; t < 2000ms; t += 33ms) {
    std::this_thread::sleep_until(t0 + t);
    run.type("\x1b[B");
  }
  ASSERT_TRUE(hil::wait_for_text(log, "\"l1\":\"Battery state", 5s)) << hil::read_file(log);
  std::this_thread::sleep_for(1500ms);  // nothing more comes of it
  const std::string lines = hil::read_file(log);
  EXPECT_NE(lines.substr(lines.rfind("\"l1\":")).find("Battery state"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Play music"), std::string::npos) << lines;
  EXPECT_NE(run.screen().find("keys: taps told by timing"), std::string::npos);
  EXPECT_EQ(run.quit(), 0);
  const auto down = last_down(hil::read_file(vcd));
  ASSERT_TRUE(down);
  const double held_ms = static_cast<double>(down->second - down->first) / 1e6;
  EXPECT_GE(held_ms, 1900.0);  // the wall clock of a loaded machine may lose a little
  EXPECT_LE(held_ms, 3500.0);
}

}  // namespace

namespace {

// One key and the LCD text that shows it was done (empty: go on at once).
struct Move {
  std::string keys;
  std::string then;
};

// A session in the terminal UI (the keyboard protocol's press and release,
// as a person types): robot power and card switch, a walk to the robot, a
// connection, a drive with stick moves, and a flash of the demo card at
// x32 (speed changes are not recorded: virtual time is what counts).
std::vector<Move> session() {
  const std::string right = "\x1b[C\x1b[1;1:3C", down = "\x1b[B\x1b[1;1:3B";
  return {
      {"r", ""},   {"r", ""},   {"p", ""}, {"p", ""},
      {right, "CONNECTION MENU"}, {right, "RADIO MENU"}, {down, "Scan for"}, {down, "Select a robot"},
      {right, "SELECT ROBOT"},    {right, "SELECT CHANNEL"}, {right, "ROBOT MENU"},
      {right, "ROBOT STARTED"},   {"aaaa", ""}, {"ww", ""}, {"c", ""},
      {right, "ROBOT MENU"},      {down, "Flash the robot"}, {"+++++", ""},
      {right, "CHOOSE FIRMWARE"}, {right, "MAIN.BIN"}, {right, "Successful !"},
  };
}


// Records the session in the terminal UI with `engine` (options), replays
// the recording with --script and the same options: the LCD logs must be
// equal byte for byte.
void record_and_replay(const std::vector<std::string> &engine) {
  hil::TempDir dir;
  const auto live = dir.path / "live.jsonl", replay = dir.path / "replay.jsonl", rec = dir.path / "session.scn";
  std::vector<std::string> options = engine;
  options.insert(options.end(), {"--robot-channel", "108"});
  {
    std::vector<std::string> args = {"--record", rec.string()};
    args.insert(args.end(), options.begin(), options.end());
    TerminalRun run(true, live, args);
    ASSERT_TRUE(hil::wait_for_text(live, "Connect to a rob", 30s));
    for (const Move &m : session()) {
      const std::size_t seen = hil::read_file(live).size();
      run.type(m.keys);
      const auto end = Clock::now() + 60s;
      while (!m.then.empty() && hil::read_file(live).find(m.then, seen) == std::string::npos) {
        ASSERT_LT(Clock::now(), end) << m.then << "\n" << hil::read_file(rec);
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(run.quit(), 0);
  }
  const std::string scn = hil::read_file(rec);
  // The head names the options to replay with; the steps are ours.
  std::string head = "# options:";
  for (const auto &o : options) head += " " + o;
  EXPECT_NE(scn.find(head + "\n"), std::string::npos) << scn;
  for (const char *step : {"robot off\n", "card protect on\n", "joystick 1024 2048\n", "joystick 1024 2560\n",
                           "joystick 2048 2048\n", "press RIGHT "})
    EXPECT_NE(scn.find(step), std::string::npos) << step << "\n" << scn;
  std::ostringstream out, err;
  std::vector<std::string> args = {"--script", rec.string(), "--lcd-log", replay.string()};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<const char *> argv;
  for (const auto &a : args) argv.push_back(a.c_str());
  ASSERT_EQ(sim::run_cli(argv, out, err), 0) << err.str();
  const std::string a = hil::read_file(live), b = hil::read_file(replay);
  EXPECT_NE(a.find("Successful !"), std::string::npos);
  EXPECT_EQ(a, b) << scn;
}

// The image under test-target: TAVREL_IMAGE names it.
std::optional<std::string> image() {
  const char *p = std::getenv("TAVREL_IMAGE");
  if (!p || !*p) return std::nullopt;
  return std::string(p);
}

}  // namespace

TEST(TuiRecord, ASessionReplaysWithItsLcdLogByteForByte) { record_and_replay({}); }

TEST(TuiRecord, ASessionOnTheImageReplaysWithItsLcdLogByteForByte) {
  const auto img = image();
  if (!img) GTEST_SKIP() << "needs TAVREL_IMAGE (make test-target)";
  record_and_replay({"--image", *img});
}

// The image on the internal oscillator takes a press only after about
// 500 ms: ordinary taps, 1 s apart, still move one entry each.
TEST(TuiKeys, TapsWorkTheImageWithoutItsCrystal) {
  const auto img = image();
  if (!img) GTEST_SKIP() << "needs TAVREL_IMAGE (make test-target)";
  hil::TempDir dir;
  const auto log = dir.path / "lcd.jsonl";
  TerminalRun run(false, log, {"--image", *img, "--no-crystal"});
  ASSERT_TRUE(hil::wait_for_text(log, "Connect to a rob", 60s)) << hil::read_file(log);
  std::this_thread::sleep_for(500ms);
  const std::size_t before = hil::read_file(log).size();
  for (int i = 0; i < 3; ++i) {
    run.type("\x1b[B");
    std::this_thread::sleep_for(1000ms);
  }
  // Battery state, Play music, then round to Connect to a robot again; a
  // loaded machine may run the paced image behind the wall clock, so the
  // screens are waited for.
  std::string after;
  std::size_t battery = std::string::npos, music = std::string::npos;
  for (int i = 0; i < 200; ++i) {
    after = hil::read_file(log).substr(before);
    battery = after.find("Battery state");
    music = after.find("Play music", battery == std::string::npos ? 0 : battery);
    if (music != std::string::npos && after.find("\"l1\":\"C", music) != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(battery, std::string::npos) << after;
  ASSERT_NE(music, std::string::npos) << after;
  EXPECT_NE(after.find("\"l1\":\"C", music), std::string::npos) << after;
  EXPECT_EQ(run.quit(), 0);
}
