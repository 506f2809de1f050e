// The terminal UI's keys through a pseudo-terminal, as a person types them:
// taps at an ordinary pace are each a press, a held key is one press,
// whether the terminal reports key events (the kitty keyboard protocol) or
// only sends a key again while it is held.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ch.h"
#include "hal.h"
#include "keys.h"
#include "test_hil_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// tavrel-sim in its UI on a pseudo-terminal of 80x24. The test is the
// terminal: it answers the UI's queries, as a terminal with or without the
// keyboard protocol would, and types.
class TerminalRun {
 public:
  TerminalRun(bool kitty, const std::filesystem::path &lcd_log, std::vector<std::string> more = {}) : kitty_(kitty) {
    std::vector<std::string> args = {"--lcd-log", lcd_log.string()};
    args.insert(args.end(), more.begin(), more.end());
    pid_ = hil::spawn_on_terminal(term_.slave, std::move(args), 24, 80);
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

struct Keystroke {
  std::chrono::milliseconds at;
  std::string bytes;
};

constexpr const char *kDown = "\x1b[B";
constexpr const char *kDownRepeat = "\x1b[1;1:2B";
constexpr const char *kDownRelease = "\x1b[1;1:3B";

// What a terminal sends for DOWN: tapped twice 300 ms apart, or held for 2 s
// (a first repeat after 400 ms, then one every 30 ms).
std::vector<Keystroke> taps(bool kitty) {
  if (!kitty) return {{0ms, kDown}, {300ms, kDown}};
  return {{0ms, kDown}, {90ms, kDownRelease}, {300ms, kDown}, {390ms, kDownRelease}};
}
std::vector<Keystroke> hold(bool kitty) {
  std::vector<Keystroke> k = {{0ms, kDown}};
  for (auto t = 400ms; t < 2000ms; t += 30ms) k.push_back({t, kitty ? kDownRepeat : kDown});
  if (kitty) k.push_back({2000ms, kDownRelease});
  return k;
}

TEST(TuiKeys, TapsArePressesAndAHeldKeyIsOne) {
  const struct {
    bool kitty;
    bool held;
    const char *ends_on;      // line 1 at the end
    const char *never;        // line 1 never shows this
  } cases[] = {
      {false, false, "Play music", nullptr},
      {false, true, "Battery state", "Play music"},
      {true, false, "Play music", nullptr},
      {true, true, "Battery state", "Play music"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.kitty ? "key events" : "cadence") + (c.held ? ", held" : ", taps"));
    hil::TempDir dir;
    const auto log = dir.path / "lcd.jsonl";
    TerminalRun run(c.kitty, log);
    ASSERT_TRUE(hil::wait_for_text(log, "MAIN MENU", 10s));
    ASSERT_TRUE(hil::wait_for_text(log, "Connect to a rob", 5s));
    std::this_thread::sleep_for(300ms);
    const auto t0 = Clock::now();
    for (const Keystroke &k : c.held ? hold(c.kitty) : taps(c.kitty)) {
      std::this_thread::sleep_until(t0 + k.at);
      run.type(k.bytes);
    }
    ASSERT_TRUE(hil::wait_for_text(log, std::string("\"l1\":\"") + c.ends_on, 3s)) << hil::read_file(log);
    std::this_thread::sleep_for(800ms);  // nothing more comes of it
    const std::string lines = hil::read_file(log);
    const std::string last = lines.substr(lines.rfind("\"l1\":"));
    EXPECT_NE(last.find(c.ends_on), std::string::npos) << lines;
    if (c.never) {
      EXPECT_EQ(lines.find(c.never), std::string::npos) << lines;
    }
    EXPECT_NE(run.screen().find(c.kitty ? "keys: press and release" : "keys: taps told by timing"),
              std::string::npos) << testing::PrintToString(run.screen().substr(run.screen().find("q: quit")).substr(0, 200));
    EXPECT_EQ(run.quit(), 0);
    // Key events were asked for, and the terminal was given back as it was.
    EXPECT_EQ(run.screen().find(sim::kReportEventTypesPush) != std::string::npos, c.kitty);
    EXPECT_EQ(run.screen().find(sim::kReportEventTypesPop) != std::string::npos, c.kitty);
  }
}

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

// The cadence rule in virtual time, with the wall clock given: a second tap
// goes down no sooner than the firmware takes it, and a key repeating from
// the start holds its first press down until the repeats stop.
TEST(KeyModel, TapsArePacedAndRepeatsHoldTheFirstPress) {
  sim::World w;
  w.power_on([] {
    halInit();
    chSysInit();
    for (;;) chThdSleep(1000);
  });
  sim::KeyModel keys;
  const auto wall0 = Clock::now();
  const auto wall = [&] { return wall0 + std::chrono::nanoseconds(w.now()); };  // the UI at x1
  auto run_to = [&](hostport::Time t) {
    while (w.now() < t) {
      const hostport::Time next = std::min(t, w.now() + 10 * hostport::kMs);
      keys.step(w, next, wall());
      w.run_until(next);
    }
  };
  using hostport::kMs;
  using sim::Button;
  using Type = sim::KeyEvent::Type;

  keys.arrival(w, Button::Down, Type::Untyped, wall());
  run_to(50 * kMs);
  EXPECT_TRUE(w.buttons.is_pressed(Button::Down));
  run_to(150 * kMs);
  EXPECT_FALSE(w.buttons.is_pressed(Button::Down));  // a tap: 100 ms
  keys.arrival(w, Button::Down, Type::Untyped, wall());
  EXPECT_TRUE(keys.deciding());
  run_to(299 * kMs);
  EXPECT_FALSE(keys.deciding());  // no repeat followed: a new tap, queued
  EXPECT_FALSE(w.buttons.is_pressed(Button::Down));
  run_to(301 * kMs);
  EXPECT_TRUE(w.buttons.is_pressed(Button::Down));  // 300 ms after the first went down

  const hostport::Time t0 = 1000 * kMs;
  run_to(t0);
  for (hostport::Time t = t0; t < t0 + 2000 * kMs; t += 30 * kMs) {
    run_to(t);
    keys.arrival(w, Button::Up, Type::Untyped, wall());
    run_to(t + 15 * kMs);
    ASSERT_TRUE(w.buttons.is_pressed(Button::Up)) << "at " << (t - t0) / kMs << " ms";
  }
  run_to(t0 + 2300 * kMs);
  EXPECT_FALSE(w.buttons.is_pressed(Button::Up));  // let go when the repeats stopped

  // With event types a press holds the button until its release, repeats
  // or not, and a press soon after waits for the firmware's pace.
  const hostport::Time t1 = 4000 * kMs;
  run_to(t1);
  keys.arrival(w, Button::Left, Type::Press, wall());
  run_to(t1 + 1500 * kMs);
  EXPECT_TRUE(w.buttons.is_pressed(Button::Left));
  keys.arrival(w, Button::Left, Type::Release, wall());
  run_to(t1 + 1520 * kMs);
  EXPECT_FALSE(w.buttons.is_pressed(Button::Left));
  keys.arrival(w, Button::Left, Type::Press, wall());
  run_to(t1 + 1545 * kMs);
  EXPECT_FALSE(w.buttons.is_pressed(Button::Left));  // up 50 ms first
  run_to(t1 + 1560 * kMs);
  EXPECT_TRUE(w.buttons.is_pressed(Button::Left));
  keys.arrival(w, Button::Left, Type::Release, wall());
  w.power_off();
}

}  // namespace
