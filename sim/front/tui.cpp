#include "tui.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <clocale>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "keys.h"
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
constexpr int kDecidingTimeoutMs = 5;  // an arrival is held back: look again soon
constexpr int kProbeWaitMs = 500;      // for a terminal that answers no query at all
constexpr int kJoystickStep = 256;
constexpr double kMinSpeed = 1.0 / 1024;

volatile std::sig_atomic_t quit_signal = 0;
void on_quit_signal(int sig) { quit_signal = sig; }

void write_all(const char *s) {
  for (std::size_t n = std::strlen(s); n > 0;) {
    const ssize_t w = ::write(STDOUT_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Owns the terminal while the UI runs: curses mode, key events where the
// terminal reports them, and SIGINT/SIGTERM turned into a quit request, all
// undone on every way out. Keys are read as bytes and decoded here, so the
// kitty protocol's sequences are understood.
class Terminal {
 public:
  Terminal() {
    std::setlocale(LC_ALL, "");
    screen_ = newterm(nullptr, stdout, stdin);
    if (!screen_) return;
    set_term(screen_);
    cbreak();
    noecho();
    keypad(stdscr, FALSE);
    curs_set(0);
    timeout(kKeyTimeoutMs);
    quit_signal = 0;
    old_int_ = std::signal(SIGINT, on_quit_signal);
    old_term_ = std::signal(SIGTERM, on_quit_signal);
    probe_key_events();
  }
  ~Terminal() {
    if (!screen_) return;
    if (key_events_) write_all(kReportEventTypesPop);
    endwin();
    delscreen(screen_);
    std::signal(SIGINT, old_int_);
    std::signal(SIGTERM, old_term_);
  }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;
  bool ok() const { return screen_ != nullptr; }
  // The terminal reports key press, repeat and release.
  bool key_events() const { return key_events_; }
  // What the user typed while the terminal was asked.
  std::vector<KeyEvent> early_keys() { return std::move(early_); }

 private:
  // Asks for the keyboard flags, then the device attributes: a terminal that
  // knows the protocol answers the first before the second.
  void probe_key_events() {
    write_all(kKeyboardQuery);
    KeyDecoder d;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeWaitMs);
    bool flags = false, done = false;
    while (!done) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      unsigned char buf[256];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) d.feed(buf[i]);
      for (const KeyEvent &e : d.take()) {
        if (e.kind == KeyEvent::Kind::KeyboardFlags)
          flags = true;
        else if (e.kind == KeyEvent::Kind::DeviceAttributes)
          done = true;
        else
          early_.push_back(e);
      }
    }
    key_events_ = flags;
    if (key_events_) write_all(kReportEventTypesPush);
  }

  SCREEN *screen_ = nullptr;
  void (*old_int_)(int) = SIG_DFL;
  void (*old_term_)(int) = SIG_DFL;
  bool key_events_ = false;
  std::vector<KeyEvent> early_;
};

std::string fmt(const char *f, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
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

}  // namespace

void FlashProgress::observe(const World &w) {
  constexpr hostport::Time kSettled = hostport::kMs;
  // The firmware's own figure: "Flashing..." with the percentage at cell 12.
  const std::string l0 = w.lcd.line(0);
  if (l0.rfind("Flashing...", 0) == 0) {
    const std::size_t pct = l0.find('%');
    std::size_t from = pct;
    while (from != std::string::npos && from > 0 && l0[from - 1] >= '0' && l0[from - 1] <= '9') --from;
    // The figure is written a character at a time: "19%" becomes "10%" on
    // its way to "100%". Only a line that has stood still is believed.
    const bool settled = w.now() - w.lcd.last_change() >= kSettled;
    if (pct != std::string::npos && from < pct && settled)
      percent = static_cast<unsigned>(std::stoul(l0.substr(from, pct - from)));
    else if (!flashing_) {
      percent = 0;  // a new run, before its first figure
      sector.reset();
    }
    flashing_ = true;
  } else {
    flashing_ = false;
  }
  // The sector: the firmware's last "Programming flash sector N..." line, or
  // sector 0 once it writes block 0, the last, under its own line.
  const std::string &console = w.console.text();
  if (console.size() != console_seen_) {
    const std::size_t from = console.size() > 4096 ? console.size() - 4096 : 0;
    static constexpr std::string_view kSector = "Programming flash sector ";
    static constexpr std::string_view kVectorBlock = "Writing the vector block last...";
    const std::size_t at = console.rfind(kSector);
    const std::size_t last_block = console.rfind(kVectorBlock);
    if (last_block != std::string::npos && last_block >= from && (at == std::string::npos || last_block > at)) {
      sector = 0;
    } else if (at != std::string::npos && at >= from) {
      std::size_t i = at + kSector.size(), n = 0;
      unsigned v = 0;
      for (; i < console.size() && console[i] >= '0' && console[i] <= '9'; ++i, ++n) v = v * 10 + unsigned(console[i] - '0');
      if (n) sector = v;
    }
    console_seen_ = console.size();
  }
}

std::vector<std::string> robot_rows(const World &w, const FlashProgress &fp) {
  std::vector<std::string> rows;
  const Time now = w.now();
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
  rows.push_back("Radio   " + radio);
  rows.push_back(fmt("        selected channel %u", w.radio.channel()));
  rows.push_back(fmt("Robot   %s, channel %u, version %u", r.on() ? "on" : "off", r.channel(), r.version()));
  rows.push_back(fmt("        mode %u (%s)", r.mode(now), robot_mode_name(r.mode(now))));
  rows.push_back("Drive " + drive_setting() + fmt("  stick x %u y %u", w.joystick.x, w.joystick.y));
  static constexpr const char *kRegs[] = {"body frequency", "steering",       "body amplitude",
                                          "fixed 127",      "legs frequency", "legs amplitude"};
  for (int reg = 1; reg <= 6; ++reg) {
    const auto last = r.last_write(reg);
    rows.push_back(fmt("R%d %-14s %3s  %u writes", reg, kRegs[reg - 1], last ? std::to_string(*last).c_str() : "-",
                       r.write_count(reg)));
  }
  rows.push_back(fmt("Bootloader %s, program %s", r.in_bootloader() ? "yes" : "no",
                     r.valid_program() ? "valid" : "not valid"));
  {
    // The whole file, as far as the handset has sent it; the robot knows
    // only the RAM block it is being sent.
    constexpr int kBar = 16;
    const unsigned pct = std::min(fp.percent.value_or(0u), 100u);
    const int fill = static_cast<int>(pct * kBar / 100);
    rows.push_back("Flashing [" + std::string(static_cast<std::size_t>(fill), '#') +
                   std::string(static_cast<std::size_t>(kBar - fill), '.') + "] " +
                   (fp.percent ? fmt("%3u%%", pct) : std::string("   -")));
    rows.push_back("        sector " + (fp.sector ? std::to_string(*fp.sector) : std::string("-")) +
                   fmt(", RAM block %u/%u", r.flashing_done(), r.flashing_total()));
  }
  return rows;
}

// Rows cut to `width` at a blank where one is near, the rest carried on
// indented rows, so nothing that matters is lost off the edge.
std::vector<std::string> wrap_rows(const std::vector<std::string> &rows, std::size_t width) {
  static const std::string kIndent(8, ' ');
  std::vector<std::string> out;
  for (std::string row : rows) {
    bool first = true;
    while (row.size() > width && width > kIndent.size() + 8) {
      std::size_t cut = row.rfind(' ', width);
      const std::size_t floor = first ? 0 : kIndent.size();
      if (cut == std::string::npos || cut <= floor + 4) cut = width;
      out.push_back(row.substr(0, cut));
      std::size_t rest = cut;
      while (rest < row.size() && row[rest] == ' ') ++rest;
      row = kIndent + row.substr(rest);
      first = false;
    }
    out.push_back(row.substr(0, width));
  }
  return out;
}

namespace {

View make_view(const World &w, const Pacer &p, const ScenarioRunner *runner, const std::string &note,
               const FlashProgress &fp, const std::string &engine = "") {
  View v;
  const Time now = w.now();
  v.lcd[0] = w.lcd.line(0);
  v.lcd[1] = w.lcd.line(1);
  v.cursor = w.lcd.cursor();
  v.blink_dots = v.cursor && v.cursor->blink && LcdModel::blink_phase(now);
  v.lcd_present = w.options().lcd_present;
  v.robot = robot_rows(w, fp);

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
  v.status = fmt(" t %.1f s  speed %s  drive setting %s  %s", static_cast<double>(now) / kSec,
                 speed_text(p.speed()).c_str(), drive_setting().c_str(), engine.c_str()) +
             scen + (note.empty() ? "" : "  " + note);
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

// Two rows of 80 columns: the keys, and how taps are told from held keys.
std::array<std::string, 2> help_rows(bool on_line, bool key_events) {
  // On a line the far end is real: there is no simulated robot to switch.
  return {std::string(" arrows: buttons  1 2: joystick buttons  wasd: stick  c: centre") +
              (on_line ? "" : "  r: robot on/off"),
          std::string(" i: card in/out  p: protect  +-: speed  q: quit  ") +
              (key_events ? "keys: press and release" : "keys: taps told by timing")};
}

bool too_small() { return getmaxx(stdscr) < kMinWidth || getmaxy(stdscr) < kMinHeight; }

void draw(const World &w, const View &v, const std::array<std::string, 2> &help) {
  erase();
  const int width = getmaxx(stdscr), height = getmaxy(stdscr);
  if (too_small()) {
    // The handset cannot be seen: keys would act unseen, so they wait.
    const std::string msg = fmt("Terminal too small: need at least %dx%d, have %dx%d.", kMinWidth, kMinHeight, width, height);
    put(0, 0, msg, width);
    put(1, 0, "Keys do nothing until it is larger; q quits.", width);
    refresh();
    return;
  }
  // The status may take the blank row under it rather than lose its end.
  const auto status = wrap_rows({v.status}, static_cast<std::size_t>(width));
  attron(A_REVERSE);
  for (std::size_t i = 0; i < status.size() && i < 2; ++i)
    put(static_cast<int>(i), 0, status[i] + std::string(static_cast<std::size_t>(width), ' '), width);
  attroff(A_REVERSE);
  draw_lcd(2, 2, v);
  const int top = 16;
  const auto card = wrap_rows(v.card, 36);
  for (std::size_t i = 0; i < card.size() && 7 + static_cast<int>(i) < top; ++i)
    put(7 + static_cast<int>(i), 2, card[i], 36);
  const int rx = 40;
  const auto robot = wrap_rows(v.robot, static_cast<std::size_t>(width - rx));
  for (std::size_t i = 0; i < robot.size() && 2 + static_cast<int>(i) < top; ++i)
    put(2 + static_cast<int>(i), rx, robot[i], width - rx);

  mvhline(top, 0, ACS_HLINE, width);
  put(top, 2, " Debug console ", 15);
  const int rows = height - 2 - (top + 1);
  const auto tail = console_tail(w.console.text(), rows, width);
  for (std::size_t i = 0; i < tail.size(); ++i) put(top + 1 + static_cast<int>(i), 0, tail[i], width);
  attron(A_REVERSE);
  for (int i = 0; i < 2; ++i)
    put(height - 2 + i, 0, help[static_cast<std::size_t>(i)] + std::string(static_cast<std::size_t>(width), ' '), width);
  attroff(A_REVERSE);
  refresh();
}

class Ui {
 public:
  Ui(World &w, const Options &o, ScenarioRunner *runner, RunLogs &logs, Terminal &term, UiLine *line,
     Recorder *record)
      : w_(w), o_(o), runner_(runner), logs_(logs), term_(term),
        pacer_(o.speed, w.now(), line ? Pacer::Behind::FollowOn : Pacer::Behind::Reanchor), line_(line),
        record_(record), engine_(engine_text(o) + (record ? "  recording" : "")) {}

  void run() {
    auto last_draw = std::chrono::steady_clock::now();
    bool force = true;
    int width = getmaxx(stdscr), height = getmaxy(stdscr);
    const auto help = help_rows(line_ && line_->far_end(), term_.key_events());
    for (const KeyEvent &e : term_.early_keys()) handle(e);
    while (!quit_ && !quit_signal) {
      // A line is polled often so its bytes are not held back by the
      // keyboard wait; so is a key arrival being held back.
      const int wait = keys_.deciding() ? kDecidingTimeoutMs : kKeyTimeoutMs;
      if (line_) {
        line_->wait(wait, STDIN_FILENO);
        timeout(0);
      } else {
        timeout(wait);
      }
      if (read_keys()) force = true;
      if (getmaxx(stdscr) != width || getmaxy(stdscr) != height) {
        width = getmaxx(stdscr);
        height = getmaxy(stdscr);
        force = true;
      }
      step();
      View v = make_view(w_, pacer_, runner_, note_, flash_, engine_);
      if (line_ && line_->far_end()) v.robot = line_->pane();
      const auto now = std::chrono::steady_clock::now();
      if (force || !(v == shown_) || now - last_draw >= std::chrono::seconds(1)) {
        draw(w_, v, help);
        shown_ = std::move(v);
        last_draw = now;
        force = false;
      }
    }
  }

 private:
  // Reads what the terminal sent (waiting the timeout for the first byte)
  // and handles the keys; true when there was any.
  bool read_keys() {
    bool any = false;
    for (int c = getch(); c != ERR; c = getch()) {
      if (c == KEY_RESIZE) {
        any = true;
      } else if (c >= 0 && c < 256) {
        decoder_.feed(static_cast<std::uint8_t>(c));
      }
      timeout(0);
    }
    if (decoder_.partial() && ++partial_polls_ > 2) decoder_.drop_partial();  // an ESC alone
    if (!decoder_.partial()) partial_polls_ = 0;
    for (const KeyEvent &e : decoder_.take()) {
      handle(e);
      any = true;
    }
    return any;
  }

  // Runs the world up to the paced time (or the script, or --until).
  void step() {
    if (halted_) return;
    if (line_) line_->take_input();
    // Whole milliseconds: inputs then meet the firmware where a recording's
    // waits put them in the replay.
    Time target = pacer_.target(w_.now()) / kMs * kMs;
    if (o_.until && target >= *o_.until) {
      target = *o_.until;
    }
    if (target >= w_.now()) {  // not when a debounce handler carried the world past it
      keys_.step(w_, target, std::chrono::steady_clock::now());
      if (runner_ && runner_->state() == ScenarioRunner::State::Running) {
        if (runner_->advance(target) == ScenarioRunner::State::Failed) {
          halted_ = true;  // the run stops at the first failed expectation
          note_ = "(time stopped; q quits)";
        }
      }
      if (!halted_) w_.run_until(target);
    }
    if (line_) line_->after_run();
    logs_.flush(w_);
    if (record_) record_->flush();
    flash_.observe(w_);
    if (o_.until && w_.now() >= *o_.until) {
      halted_ = true;
      note_ = "--until reached; q quits";
    }
  }

  void press(Button b, KeyEvent::Type type) {
    // Where the terminal reports events, an arrow's plain form is its press.
    keys_.arrival(b, type, std::chrono::steady_clock::now());
  }
  void nudge(std::uint16_t &axis, int delta) {
    axis = static_cast<std::uint16_t>(std::clamp(static_cast<int>(axis) + delta, 0, 4095));
    recorded_stick();
  }
  void recorded_stick() {
    if (record_) record_->joystick(w_.now(), w_.joystick.x, w_.joystick.y);
  }
  void set_speed(double s) { pacer_.set_speed(std::clamp(s, kMinSpeed, kMaxSpeed), w_.now()); }

  void handle(const KeyEvent &e) {
    using K = KeyEvent::Kind;
    KeyEvent::Type type = e.type;
    if (e.kind != K::Text && type == KeyEvent::Type::Untyped && term_.key_events()) type = KeyEvent::Type::Press;
    const bool quit_key = e.kind == K::Text && (e.text == 'q' || e.text == 'Q' || e.text == 3);
    // The handset is not shown: nothing acts unseen, but a release still
    // lets go of what was held.
    if (too_small() && !quit_key && type != KeyEvent::Type::Release) return;
    switch (e.kind) {
      case K::Left: press(Button::Left, type); return;
      case K::Right: press(Button::Right, type); return;
      case K::Up: press(Button::Up, type); return;
      case K::Down: press(Button::Down, type); return;
      case K::KeyboardFlags:
      case K::DeviceAttributes: return;
      case K::Text: break;
    }
    if (e.text == '1' || e.text == '2') {
      press(e.text == '1' ? Button::Joy1 : Button::Joy2, type);
      return;
    }
    if (type == KeyEvent::Type::Release) return;  // the other keys act when they go down
    if (std::strchr("wsdacrip", static_cast<int>(e.text)) && e.text) align_to_ms(w_);
    switch (e.text) {
      case 'q': case 'Q': case 3: quit_ = true; break;  // 3: Ctrl-C where the terminal does not signal it
      case 'w': nudge(w_.joystick.y, kJoystickStep); break;
      case 's': nudge(w_.joystick.y, -kJoystickStep); break;
      case 'd': nudge(w_.joystick.x, kJoystickStep); break;
      case 'a': nudge(w_.joystick.x, -kJoystickStep); break;
      case 'c':
        w_.joystick = Joystick{};
        recorded_stick();
        break;
      case 'r':
        if (!line_ || !line_->far_end()) {
          w_.robot.set_on(!w_.robot.on());
          if (record_) record_->robot(w_.now(), w_.robot.on());
        }
        break;
      case 'i':
        if (w_.card.inserted()) {
          w_.card.remove();
          if (record_) record_->card_inserted(w_.now(), false);
        } else if (w_.card.has_image()) {
          w_.card.insert();
          if (record_) record_->card_inserted(w_.now(), true);
        }
        break;
      case 'p':
        w_.card.set_protected(!w_.card.is_protected());
        if (record_) record_->card_protected(w_.now(), w_.card.is_protected());
        break;
      case '+': set_speed(pacer_.speed() * 2); break;
      case '-': set_speed(pacer_.speed() / 2); break;
      default: break;
    }
  }

  World &w_;
  const Options &o_;
  ScenarioRunner *runner_;
  RunLogs &logs_;
  Terminal &term_;
  Pacer pacer_;
  KeyDecoder decoder_;
  KeyModel keys_;
  FlashProgress flash_;
  int partial_polls_ = 0;
  View shown_;
  std::string note_;
  bool quit_ = false;
  bool halted_ = false;
  UiLine *line_ = nullptr;
  Recorder *record_ = nullptr;
  std::string engine_;
};

}  // namespace

std::string speed_text(double speed) {
  if (speed < 1.0) return fmt("x1/%.0f", 1.0 / speed);
  return fmt("x%g", speed);
}

std::string engine_text(const Options &o) {
  if (o.image.empty()) return "host port";
  const std::size_t slash = o.image.find_last_of('/');
  return "image " + (slash == std::string::npos ? o.image : o.image.substr(slash + 1)) +
         (o.no_crystal ? " (no crystal)" : "");
}

int run_tui(World &w, const Options &o, ScenarioRunner *runner, RunLogs &logs, std::ostream &err, UiLine *line,
            Recorder *record) {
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
    Ui(w, o, runner, logs, term, line, record).run();
  }
  if (runner && runner->state() == ScenarioRunner::State::Failed) err << runner->failure();
  if (runner && runner->state() == ScenarioRunner::State::Running)
    err << "tavrel-sim: " << (quit_signal ? "stopped by a signal" : "quit") << " before the script ended (at line "
        << runner->current()->line << ")\n";
  return ending_status(runner, quit_signal);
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
    // The handset is at the other end: its display's figure is not known here.
    View v = make_view(w, pacer, nullptr, "", FlashProgress{});
    // The drive setting and the stick belong to the handset at the other end.
    std::erase_if(v.robot, [](const std::string &row) { return row.rfind("Drive ", 0) == 0; });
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
  return ending_status(nullptr, quit_signal);
}

}  // namespace sim
