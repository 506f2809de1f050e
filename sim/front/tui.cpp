#include "tui.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <optional>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "pacer.h"
#include "menu.h"  // offset: the drive setting is the firmware's own global

#define NCURSES_NOMACROS
#include <curses.h>

namespace sim {
namespace {

using hostport::kMs;
using hostport::kSec;
using hostport::Time;

constexpr int kMinWidth = 80;
constexpr int kMinHeight = 24;
constexpr int kKeyTimeoutMs = 40;
constexpr double kRepeatHoldMs = 700;  // wall time; past a terminal's first repeat delay
constexpr int kJoystickStep = 256;
constexpr double kMinSpeed = 1.0 / 64;
constexpr double kMaxSpeed = 64.0;

volatile std::sig_atomic_t quit_signal = 0;
void on_quit_signal(int sig) { quit_signal = sig; }

// Owns the terminal while the UI runs: curses mode, and SIGINT/SIGTERM turned
// into a quit request, both undone on every way out.
class Terminal {
 public:
  Terminal() {
    std::setlocale(LC_ALL, "");
    screen_ = newterm(nullptr, stdout, stdin);
    if (!screen_) return;
    set_term(screen_);
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    timeout(kKeyTimeoutMs);
    quit_signal = 0;
    old_int_ = std::signal(SIGINT, on_quit_signal);
    old_term_ = std::signal(SIGTERM, on_quit_signal);
  }
  ~Terminal() {
    if (!screen_) return;
    endwin();
    delscreen(screen_);
    std::signal(SIGINT, old_int_);
    std::signal(SIGTERM, old_term_);
  }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;
  bool ok() const { return screen_ != nullptr; }

 private:
  SCREEN *screen_ = nullptr;
  void (*old_int_)(int) = SIG_DFL;
  void (*old_term_)(int) = SIG_DFL;
};

std::string fmt(const char *f, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

const char *mode_name(std::uint8_t m) {
  switch (m) {
    case 0: return "stopped";
    case 1: return "initialising";
    case 2: return "initialised";
    case 3: return "stopping";
    case 5: return "CPG on";
    default: return "?";
  }
}

std::string drive_setting() { return std::to_string(offset); }

// Everything the screen shows, as text; compared to skip needless redraws.
struct View {
  std::string lcd[2];
  std::optional<LcdModel::Cursor> cursor;
  bool blink_dots = false;  // the blinking cell shows all dots now
  bool lcd_present = true;
  std::vector<std::string> robot, card;
  std::string status;
  std::size_t console_size = 0;
  bool operator==(const View &) const = default;
};

View make_view(const World &w, const Pacer &p, const ScenarioRunner *runner, const std::string &note) {
  View v;
  const Time now = w.now();
  v.lcd[0] = w.lcd.line(0);
  v.lcd[1] = w.lcd.line(1);
  v.cursor = w.lcd.cursor();
  v.blink_dots = v.cursor && v.cursor->blink && LcdModel::blink_phase(now);
  v.lcd_present = w.options().lcd_present;

  std::string radio;
  if (!w.radio.present())
    radio = "absent";
  else
    radio = std::string(w.radio.in_reset()     ? "in reset"
                        : w.radio.ready()      ? "ready"
                        : w.radio.reset_seen() ? "starting"
                                               : "not reset yet") +
            (w.radio.synchronised() ? ", synchronised" : ", not synchronised");
  const RobotModel &r = w.robot;
  v.robot.push_back("Radio   " + radio);
  v.robot.push_back(fmt("        selected channel %u", w.radio.channel()));
  v.robot.push_back(fmt("Robot   %s, channel %u, version %u", r.on() ? "on" : "off", r.channel(), r.version()));
  v.robot.push_back(fmt("        mode %u (%s)", r.mode(now), mode_name(r.mode(now))));
  v.robot.push_back("Drive setting (offset) " + drive_setting() +
                    fmt("   joystick x %u y %u", w.joystick.x, w.joystick.y));
  static constexpr const char *kRegs[] = {"body frequency", "steering",        "body amplitude",
                                          "fixed 127",      "legs frequency", "legs amplitude"};
  for (int reg = 1; reg <= 6; ++reg) {
    const auto last = r.last_write(reg);
    v.robot.push_back(fmt("R%d %-16s %5s  (%u writes)", reg, kRegs[reg - 1],
                          last ? std::to_string(*last).c_str() : "-", r.write_count(reg)));
  }
  v.robot.push_back(fmt("Bootloader %-4s  program %s", r.in_bootloader() ? "yes" : "no",
                        r.valid_program() ? "valid" : "not valid"));
  {
    const std::uint32_t done = r.flashing_done(), total = r.flashing_total();
    constexpr int kBar = 16;
    const int fill = total ? static_cast<int>(static_cast<std::uint64_t>(std::min(done, total)) * kBar / total) : 0;
    v.robot.push_back("Flashing [" + std::string(fill, '#') + std::string(kBar - fill, '.') + "] " +
                      fmt("%u/%u", done, total));
  }

  v.card.push_back(std::string("Card    ") + (w.card.inserted() ? "inserted" : "removed") +
                   (w.card.is_protected() ? ", protected" : ", not protected"));
  v.card.push_back("        " + (w.card.has_image() ? w.card.name() : std::string("(no image)")));

  std::string scen;
  if (runner) {
    switch (runner->state()) {
      case ScenarioRunner::State::Running:
        scen = runner->current() ? fmt("  script line %d", runner->current()->line) : "";
        break;
      case ScenarioRunner::State::Passed: scen = "  script passed"; break;
      case ScenarioRunner::State::Failed: scen = fmt("  script FAILED at line %d", runner->current()->line); break;
    }
  }
  v.status = fmt(" t %.1f s   speed x%g   drive setting %s", static_cast<double>(now) / kSec, p.speed(),
                 drive_setting().c_str()) +
             scen + (note.empty() ? "" : "   " + note);
  v.console_size = w.console.text().size();
  return v;
}

void put(int y, int x, const std::string &s, int width) {
  mvaddnstr(y, x, s.c_str(), std::max(0, width));
}

void draw_lcd(int y, int x, const View &v) {
  mvaddch(y, x, ACS_ULCORNER);
  for (int i = 0; i < 16; ++i) mvaddch(y, x + 1 + i, ACS_HLINE);
  mvaddch(y, x + 17, ACS_URCORNER);
  if (v.lcd_present)
    put(y, x + 2, " LCD ", 5);
  else
    put(y, x + 2, " LCD (absent) ", 14);
  for (int l = 0; l < 2; ++l) {
    mvaddch(y + 1 + l, x, ACS_VLINE);
    for (int i = 0; i < 16; ++i) {
      const char c = i < static_cast<int>(v.lcd[l].size()) ? v.lcd[l][static_cast<std::size_t>(i)] : ' ';
      const bool placeholder = c == LcdModel::kPlaceholder || c == '\x7f';
      chtype ch = placeholder ? ACS_BLOCK : static_cast<chtype>(static_cast<unsigned char>(c));
      // The cursor as the device shows it: an underline, and a cell that
      // blinks to all dots (drawn in reverse, so the character stays legible).
      if (v.cursor && v.cursor->line == l && v.cursor->column == i) {
        if (v.cursor->underline) ch |= A_UNDERLINE;
        if (v.blink_dots) ch |= A_REVERSE;
      }
      mvaddch(y + 1 + l, x + 1 + i, ch);
    }
    mvaddch(y + 1 + l, x + 17, ACS_VLINE);
  }
  mvaddch(y + 3, x, ACS_LLCORNER);
  for (int i = 0; i < 16; ++i) mvaddch(y + 3, x + 1 + i, ACS_HLINE);
  mvaddch(y + 3, x + 17, ACS_LRCORNER);
}

// The last console lines that fit `rows` rows of `width` columns. Only the
// end of the text is split: the console grows for as long as the UI runs.
std::vector<std::string> console_tail(const std::string &all, int rows, int width) {
  const std::size_t window = static_cast<std::size_t>(std::max(rows, 0)) * static_cast<std::size_t>(width + 2);
  std::string_view text(all);
  if (text.size() > window) {
    text.remove_prefix(text.size() - window);
    if (const auto nl = text.find('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
  }
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == '\n') {
      lines.push_back(std::move(cur));
      cur = std::string();
      continue;
    }
    cur.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    if (static_cast<int>(cur.size()) >= width) {
      lines.push_back(std::move(cur));
      cur = std::string();
    }
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  const std::size_t keep = static_cast<std::size_t>(std::max(rows, 0));
  if (lines.size() > keep) lines = std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(keep), lines.end());
  return lines;
}

constexpr const char *kHelp[] = {
    " keys  arrows: LEFT RIGHT UP DOWN  1/2: joystick buttons  wasd: stick  c: centre",
    "       r: robot on/off   i: card in/out   p: protect   +/-: speed   q: quit"};
// On a line the far end is real: there is no simulated robot to switch.
constexpr const char *kLineHelp[] = {
    kHelp[0], "       i: card in/out   p: protect   +/-: speed   q: quit"};

void draw(const World &w, const View &v, bool on_line = false) {
  erase();
  const int width = getmaxx(stdscr), height = getmaxy(stdscr);
  if (width < kMinWidth || height < kMinHeight) {
    const std::string msg = fmt("Terminal too small: need at least %dx%d, have %dx%d", kMinWidth, kMinHeight, width, height);
    put(0, 0, msg, width);
    refresh();
    return;
  }
  attron(A_REVERSE);
  put(0, 0, v.status + std::string(static_cast<std::size_t>(width), ' '), width);
  attroff(A_REVERSE);
  draw_lcd(2, 2, v);
  for (std::size_t i = 0; i < v.card.size(); ++i) put(7 + static_cast<int>(i), 2, v.card[i], 36);
  const int rx = 40;
  for (std::size_t i = 0; i < v.robot.size(); ++i) put(2 + static_cast<int>(i), rx, v.robot[i], width - rx);

  const int top = 16;
  mvhline(top, 0, ACS_HLINE, width);
  put(top, 2, " Debug console ", 15);
  const int rows = height - 2 - (top + 1);
  const auto tail = console_tail(w.console.text(), rows, width);
  for (std::size_t i = 0; i < tail.size(); ++i) put(top + 1 + static_cast<int>(i), 0, tail[i], width);
  attron(A_REVERSE);
  for (int i = 0; i < 2; ++i) put(height - 2 + i, 0, (on_line ? kLineHelp : kHelp)[i] + std::string(static_cast<std::size_t>(width), ' '), width);
  attroff(A_REVERSE);
  refresh();
}

class Ui {
 public:
  Ui(World &w, const Options &o, ScenarioRunner *runner, RunLogs &logs, UiLine *line = nullptr)
      : w_(w), o_(o), runner_(runner), logs_(logs), pacer_(o.speed, w.now(), line ? Pacer::Behind::FollowOn : Pacer::Behind::Reanchor), line_(line) {}

  void run() {
    auto last_draw = std::chrono::steady_clock::now();
    bool force = true;
    // A line is polled often so its bytes are not held back by the keyboard wait.
    if (line_) timeout(0);
    while (!quit_ && !quit_signal) {
      if (line_) line_->wait(kKeyTimeoutMs, STDIN_FILENO);
      const int key = getch();
      if (key == KEY_RESIZE) force = true;
      if (key != ERR) {
        handle_key(key);
        force = true;
      }
      step();
      View v = make_view(w_, pacer_, runner_, note_);
      if (line_) v.robot = line_->pane();
      const auto now = std::chrono::steady_clock::now();
      if (force || !(v == shown_) || now - last_draw >= std::chrono::seconds(1)) {
        draw(w_, v, line_ != nullptr);
        shown_ = std::move(v);
        last_draw = now;
        force = false;
      }
    }
  }

 private:
  // Runs the world up to the paced time (or the script, or --until).
  void step() {
    if (halted_) return;
    if (line_) line_->take_input();
    Time target = pacer_.target(w_.now());
    if (o_.until && target >= *o_.until) {
      target = *o_.until;
    }
    if (runner_ && runner_->state() == ScenarioRunner::State::Running) {
      if (runner_->advance(target) == ScenarioRunner::State::Failed) {
        halted_ = true;  // the run stops at the first failed expectation
        note_ = "(time stopped; q quits)";
      }
    }
    if (!halted_ && w_.now() < target) w_.run_until(target);
    if (line_) line_->after_run();
    logs_.flush(w_);
    if (o_.until && w_.now() >= *o_.until) {
      halted_ = true;
      note_ = "--until reached; q quits";
    }
  }

  // A terminal sends no key release, only the key again while it is held
  // (after a first delay of up to about 660 ms, then some 30 a second). Each
  // press is held past the next repeat, so the repeats keep one press down
  // instead of making new ones; the same key tapped again within that time
  // is part of the same press.
  void press(Button b) {
    const Time hold = std::max<Time>(100 * kMs, static_cast<Time>(kRepeatHoldMs * pacer_.speed()) * kMs);
    w_.press(b, hold);
  }
  void nudge(std::uint16_t &axis, int delta) {
    axis = static_cast<std::uint16_t>(std::clamp(static_cast<int>(axis) + delta, 0, 4095));
  }

  void handle_key(int key) {
    switch (key) {
      case KEY_LEFT: press(Button::Left); break;
      case KEY_RIGHT: press(Button::Right); break;
      case KEY_UP: press(Button::Up); break;
      case KEY_DOWN: press(Button::Down); break;
      case '1': press(Button::Joy1); break;
      case '2': press(Button::Joy2); break;
      case 'w': nudge(w_.joystick.y, kJoystickStep); break;
      case 's': nudge(w_.joystick.y, -kJoystickStep); break;
      case 'd': nudge(w_.joystick.x, kJoystickStep); break;
      case 'a': nudge(w_.joystick.x, -kJoystickStep); break;
      case 'c': w_.joystick = Joystick{}; break;
      case 'r':
        if (!line_) w_.robot.set_on(!w_.robot.on());
        break;
      case 'i':
        if (w_.card.inserted())
          w_.card.remove();
        else if (w_.card.has_image())
          w_.card.insert();
        break;
      case 'p': w_.card.set_protected(!w_.card.is_protected()); break;
      case '+': pacer_.set_speed(std::clamp(pacer_.speed() * 2, kMinSpeed, kMaxSpeed), w_.now()); break;
      case '-': pacer_.set_speed(std::clamp(pacer_.speed() / 2, kMinSpeed, kMaxSpeed), w_.now()); break;
      case 'q': case 'Q': quit_ = true; break;
      default: break;
    }
  }

  World &w_;
  const Options &o_;
  ScenarioRunner *runner_;
  RunLogs &logs_;
  Pacer pacer_;
  View shown_;
  std::string note_;
  bool quit_ = false;
  bool halted_ = false;
  UiLine *line_ = nullptr;
};

}  // namespace

int run_tui(World &w, const Options &o, ScenarioRunner *runner, RunLogs &logs, std::ostream &err, UiLine *line) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    err << "tavrel-sim: the interactive UI needs a terminal (use --headless --until MS, or --script FILE)\n";
    return 2;
  }
  {
    Terminal term;
    if (!term.ok()) {
      err << "tavrel-sim: cannot start the terminal UI (is TERM set?)\n";
      return 2;
    }
    Ui(w, o, runner, logs, line).run();
  }
  if (!runner) return 0;
  switch (runner->state()) {
    case ScenarioRunner::State::Failed:
      err << runner->failure();
      return 1;
    case ScenarioRunner::State::Passed:
      return 0;
    case ScenarioRunner::State::Running:
      err << "tavrel-sim: " << (quit_signal ? "stopped by a signal" : "quit") << " before the script ended (at line "
          << runner->current()->line << ")\n";
      return quit_signal ? exit_for_signal(quit_signal) : kExitCutShort;
  }
  return 0;
}

namespace {

constexpr const char *kServeHelp = " keys  r: robot on/off   q: quit (the robot state and flash are written then)";

void draw_serve(const View &v, const std::vector<std::string> &line_pane, UiLine &line) {
  erase();
  const int width = getmaxx(stdscr), height = getmaxy(stdscr);
  if (width < kMinWidth || height < kMinHeight) {
    put(0, 0, fmt("Terminal too small: need at least %dx%d, have %dx%d", kMinWidth, kMinHeight, width, height), width);
    refresh();
    return;
  }
  attron(A_REVERSE);
  put(0, 0, v.status + std::string(static_cast<std::size_t>(width), ' '), width);
  attroff(A_REVERSE);
  for (std::size_t i = 0; i < line_pane.size(); ++i) put(2 + static_cast<int>(i), 2, line_pane[i], 36);
  const int rx = 40;
  for (std::size_t i = 0; i < v.robot.size(); ++i) put(2 + static_cast<int>(i), rx, v.robot[i], width - rx);
  const int top = 16;
  mvhline(top, 0, ACS_HLINE, width);
  put(top, 2, " Line traffic ", 14);
  const int rows = height - 1 - (top + 1);
  const auto frames = line.traffic(static_cast<std::size_t>(std::max(rows, 0)));
  for (std::size_t i = 0; i < frames.size(); ++i) put(top + 1 + static_cast<int>(i), 0, frames[i], width);
  attron(A_REVERSE);
  put(height - 1, 0, kServeHelp + std::string(static_cast<std::size_t>(width), ' '), width);
  attroff(A_REVERSE);
  refresh();
}

}  // namespace

int run_serve_tui(World &w, const Options &o, UiLine &line, std::ostream &err) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    err << "tavrel-sim: the interactive UI needs a terminal (use --headless to serve without it)\n";
    return 2;
  }
  Terminal term;
  if (!term.ok()) {
    err << "tavrel-sim: cannot start the terminal UI (is TERM set?)\n";
    return 2;
  }
  timeout(0);
  Pacer pacer(o.speed, w.now(), Pacer::Behind::FollowOn);
  const auto start = std::chrono::steady_clock::now();
  auto last_draw = start;
  View shown;
  std::vector<std::string> shown_traffic;
  bool quit = false, force = true;
  while (!quit && !quit_signal) {
    line.wait(kKeyTimeoutMs, STDIN_FILENO);
    const int key = getch();
    if (key == 'q' || key == 'Q') quit = true;
    if (key == 'r') w.robot.set_on(!w.robot.on());
    if (key != ERR) force = true;
    line.take_input();
    w.run_until(pacer.target(w.now()));
    line.after_run();
    const auto now = std::chrono::steady_clock::now();
    if (o.until && static_cast<Time>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count()) >=
                       *o.until)
      quit = true;
    View v = make_view(w, pacer, nullptr, "");
    // The drive setting and the stick belong to the handset at the other end.
    std::erase_if(v.robot, [](const std::string &row) { return row.rfind("Drive setting", 0) == 0; });
    v.status = fmt(" t %.1f s   speed x%g   serving the radio module and robot", static_cast<double>(w.now()) / kSec,
                   pacer.speed());
    auto traffic = line.traffic(64);
    const bool changed = !(v == shown) || traffic != shown_traffic;
    if (force || (changed && now - last_draw >= std::chrono::milliseconds(50)) ||
        now - last_draw >= std::chrono::seconds(1)) {
      draw_serve(v, line.pane(), line);
      shown = std::move(v);
      shown_traffic = std::move(traffic);
      last_draw = now;
      force = false;
    }
  }
  return 0;
}

}  // namespace sim
