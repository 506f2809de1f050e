/*
 * Reads scenario text into a list of steps and plays them against a World in virtual time.
 * load_scenario() reads a file up to a size limit and hands it to parse_scenario(), which splits
 * each line into tokens and has a LineParser fill one Step from them, ending at the first error.
 * ScenarioRunner::advance() then carries out immediate steps at once and runs the World's clock
 * for timed ones. Its place is kept in next_, in_step_ and step_deadline_, so a step may span
 * several calls. The runner holds references, so the Scenario and the World must outlive it.
 */
#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "keys.h"
#include "options.h"

namespace sim {

using hostport::kMs;
using hostport::Time;

std::string format_ms(Time t) {
  char buf[32];
  // The part below a millisecond is padded to three digits, so 2 ms and 50 kUs print as 2.050 and
  // not 2.50; anything finer is cut off.
  std::snprintf(buf, sizeof buf, "%llu.%03llu", static_cast<unsigned long long>(t / kMs),
                static_cast<unsigned long long>(t % kMs / hostport::kUs));
  return buf;
}

namespace {

// The hold of a press that names none: press UP means press UP 100.
constexpr Time kDefaultHold = 100 * kMs;
// The limit of an until step with no within: 60 s of virtual time.
constexpr Time kDefaultWithin = 60000 * kMs;
constexpr std::size_t kLcdColumns = 16;
// No scenario comes near this; a larger file (or an endless one) is refused.
constexpr std::size_t kMaxScenarioBytes = 16u << 20;
// A step's line as failure messages show it.
constexpr std::size_t kShownLine = 200;

// The quoted flag keeps a text such as "~" or "on" from being read as a keyword, and lets an empty
// text "" count as a token.
struct Token {
  std::string text;
  bool quoted = false;
};

// Splits a line into words and quoted texts; '#' outside quotes ends it.
bool tokenize(const std::string &line, std::vector<Token> &out, std::string &error) {
  std::size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // A carriage return counts as a blank, so files with CRLF line ends parse too.
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (c == '"') {
      Token t{"", true};
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        // The character after the backslash is taken as it is, so an escaped quote does not end
        // the text: "a\"b" yields a"b.
        if (d == '\\') {
          if (i >= line.size() || (line[i] != '"' && line[i] != '\\')) {
            error = "bad escape in text (only \\\" and \\\\ are allowed)";
            return false;
          }
          d = line[i++];
        }
        t.text.push_back(d);
      }
      if (!closed) {
        error = "missing closing quote";
        return false;
      }
      // Refuses "ab"cd, which would otherwise split silently into a text and a word.
      if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#') {
        error = "text must be followed by a blank";
        return false;
      }
      out.push_back(std::move(t));
    } else {
      Token t;
      // A word also ends at a quote, so ~"Ready" gives the word ~ and the text Ready with no blank
      // between them.
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '"' &&
             line[i] != '#')
        t.text.push_back(line[i++]);
      out.push_back(std::move(t));
    }
  }
  return true;
}

// Consumes one line's tokens from left to right. The first failure clears ok_ and keeps its
// message; from then on the readers take no more tokens and return placeholders, so parse() need
// not check after each call. A Step from a failed parse is only partly filled and must be dropped.
class LineParser {
 public:
  // The error string is held by reference and must outlive the parser; it is written only on
  // failure.
  LineParser(std::vector<Token> toks, std::string &error) : t_(std::move(toks)), error_(error) {}

  bool parse(Step &st) {
    const std::string verb = word("a step");
    if (!ok_) return false;
    if (verb == "wait") {
      st.kind = StepKind::Wait;
      st.time = ms("wait time");
    } else if (verb == "press") {
      st.kind = StepKind::Press;
      st.button = button();
      st.time = more() ? ms("hold time") : kDefaultHold;
      // A default hold cannot trip this; only an explicit 0 does.
      if (ok_ && st.time == 0) bad("hold time: a press lasts at least 1 ms");
    } else if (verb == "joystick") {
      st.kind = StepKind::Joystick;
      st.a = static_cast<int>(number("joystick x", 4095));
      st.b = static_cast<int>(number("joystick y", 4095));
    } else if (verb == "card") {
      const std::string what = word("insert, remove or protect");
      if (what == "insert") {
        st.kind = StepKind::CardInsert;
      } else if (what == "remove") {
        st.kind = StepKind::CardRemove;
      } else if (what == "protect") {
        st.kind = StepKind::CardProtect;
        st.flag = on_off();
      } else if (ok_) {
        bad("card takes insert, remove or protect, not '" + shown(what) + "'");
      }
    } else if (verb == "robot") {
      st.kind = StepKind::RobotPower;
      st.flag = on_off();
    } else if (verb == "expect" || verb == "until") {
      const bool until = verb == "until";
      const std::string what = word("lcd, console or robot");
      if (what == "lcd") {
        st.kind = until ? StepKind::UntilLcd : StepKind::ExpectLcd;
        st.a = lcd_line();
        st.contains = tilde(false);
        st.text = text();
        // Never true of a 16-cell line: a typo, not a test. (An equal text
        // is compared without its trailing blanks.)
        const std::size_t cells = st.contains ? st.text.size() : st.text.find_last_not_of(' ') + 1;
        // For an all-blank text find_last_not_of() returns npos, and adding 1 wraps to 0, so it
        // passes as a test for an empty line. With ~ every character counts, trailing blanks
        // included.
        if (ok_ && cells > kLcdColumns)
          bad("text of " + std::to_string(cells) + " characters: an LCD line has " + std::to_string(kLcdColumns));
      } else if (what == "console") {
        st.kind = until ? StepKind::UntilConsole : StepKind::ExpectConsole;
        // Console checks can only search, never compare for equality, so the ~ is mandatory here.
        st.contains = tilde(true);
        st.text = text();
      } else if (what == "robot" && !until) {
        st.kind = StepKind::ExpectReg;
        if (word("reg") != "reg" && ok_) bad("expect robot takes 'reg N VALUE'");
        st.a = static_cast<int>(number("register", 26));
        st.b = static_cast<int>(number("register value", 255));
      } else if (ok_) {
        bad(verb + " takes " + (until ? "lcd or console" : "lcd, console or robot") + ", not '" + shown(what) + "'");
      }
      if (until) {
        // Set first and overwritten by a within clause. With within 0 the condition is tested
        // once, at the current time.
        st.time = kDefaultWithin;
        if (ok_ && more()) {
          if (word("within") != "within" && ok_) bad("expected 'within MS'");
          st.time = ms("within time");
        }
      }
    } else {
      bad("unknown step '" + shown(verb) + "'");
    }
    // Leftover tokens are an error: wait 10 20 is refused because of the 20.
    if (ok_ && more()) bad("unexpected '" + shown(t_[i_].text) + "' at the end");
    return ok_;
  }

 private:
  bool more() const { return i_ < t_.size(); }
  void bad(const std::string &why) {
    // Only the first message is kept, since later ones would merely follow from it.
    if (ok_) error_ = why;
    ok_ = false;
  }
  std::string word(const char *expected) {
    if (!ok_) return {};
    // A quoted token is never accepted as a keyword or number, so wait "10" fails.
    if (!more() || t_[i_].quoted) {
      bad(std::string("expected ") + expected);
      return {};
    }
    return t_[i_++].text;
  }
  unsigned long long number(const char *what, unsigned long long max) {
    const std::string w = word(what);
    unsigned long long v = 0;
    if (ok_ && !parse_uint(w, max, v)) bad(std::string(what) + ": '" + shown(w) + "' is not a whole number from 0 to " + std::to_string(max));
    return v;
  }
  // The limit applies before the multiplication, so an accepted time is at most one day in Time
  // units.
  Time ms(const char *what) { return number(what, kMaxScenarioMs) * kMs; }
  Button button() {
    static constexpr struct {
      const char *name;
      Button b;
    } kNames[] = {{"UP", Button::Up},     {"DOWN", Button::Down}, {"LEFT", Button::Left},
                  {"RIGHT", Button::Right}, {"JOY1", Button::Joy1}, {"JOY2", Button::Joy2}};
    const std::string w = word("a button");
    for (const auto &n : kNames)
      if (w == n.name) return n.b;
    if (ok_) bad("unknown button '" + shown(w) + "' (UP, DOWN, LEFT, RIGHT, JOY1 or JOY2)");
    // A placeholder: ok_ is already false, and the caller discards the step.
    return Button::Left;
  }
  bool on_off() {
    const std::string w = word("on or off");
    if (w == "on") return true;
    if (w != "off" && ok_) bad("expected on or off, not '" + shown(w) + "'");
    return false;
  }
  int lcd_line() {
    const std::string w = word("an lcd line");
    if (w == "0" || w == "1") return w[0] - '0';
    if (ok_) bad("lcd line must be 0 or 1, not '" + shown(w) + "'");
    return 0;
  }
  bool tilde(bool required) {
    // A quoted "~" is left in place for text() to read as the text itself.
    if (ok_ && more() && !t_[i_].quoted && t_[i_].text == "~") {
      ++i_;
      return true;
    }
    if (required) bad("expected '~' before the text");
    return false;
  }
  std::string text() {
    if (!ok_) return {};
    if (!more() || !t_[i_].quoted) {
      bad("expected a text in double quotes");
      return {};
    }
    return t_[i_++].text;
  }

  std::vector<Token> t_;
  std::size_t i_ = 0;
  bool ok_ = true;
  std::string &error_;
};

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// An LCD line as a C-like literal, so placeholders and odd codes show.
std::string quote(const std::string &s) {
  std::string out = "\"";
  // Going through unsigned char keeps bytes from 0x80 up positive, so they reach the hex branch
  // and print as two digits: byte 0xDF becomes \xdf.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::optional<Scenario> parse_scenario(const std::string &text, const std::string &name, std::string &error) {
  Scenario sc;
  sc.name = name;
  // An editor's byte-order mark is no step.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::istringstream in(text.starts_with(kBom) ? text.substr(kBom.size()) : text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count as well, so the number in a message matches the one an editor
    // shows.
    ++n;
    std::vector<Token> toks;
    std::string why;
    if (!tokenize(line, toks, why)) {
      error = name + ":" + std::to_string(n) + ": " + why;
      return std::nullopt;
    }
    if (toks.empty()) continue;
    Step st;
    st.line = n;
    st.source = rtrim(line);
    // getline() leaves the carriage return of a CRLF line in place; it would garble the failure
    // message that quotes this source.
    if (!st.source.empty() && st.source.back() == '\r') st.source.pop_back();
    if (!LineParser(std::move(toks), why).parse(st)) {
      error = name + ":" + std::to_string(n) + ": " + why;
      return std::nullopt;
    }
    sc.steps.push_back(std::move(st));
  }
  return sc;
}

std::optional<Scenario> load_scenario(const std::string &path, std::string &error) {
  // A folder opens as a stream on Linux and reads as nothing: say what it is.
  std::error_code ec;
  // The error_code overload does not throw; if the check itself fails it returns false and opening
  // the file reports the problem.
  if (std::filesystem::is_directory(path, ec)) {
    error = path + ": cannot read the scenario: it is a folder";
    return std::nullopt;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = path + ": cannot read the scenario: " + std::strerror(errno);
    return std::nullopt;
  }
  // Read up to a bound, so /dev/zero or an endless pipe ends in an error.
  std::string text;
  char buf[65536];
  // The last, short read sets the fail state but still delivers bytes, hence the gcount() test. A
  // file of 70000 bytes arrives as 65536 and then 4464; the next read yields 0 and ends the loop.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(f.gcount()));
    if (text.size() > kMaxScenarioBytes) {
      error = path + ": cannot read the scenario: it is larger than " + std::to_string(kMaxScenarioBytes >> 20) + " MiB";
      return std::nullopt;
    }
  }
  // The loop ends alike at end of file and on a read error; only bad() tells them apart, so a
  // truncated scenario is not run.
  if (f.bad()) {
    error = path + ": cannot read the scenario: read error";
    return std::nullopt;
  }
  return parse_scenario(text, path, error);
}

// Changes nothing, so it serves both for the single check of an expect step and as the repeated
// test of an until step.
bool ScenarioRunner::condition(const Step &st) const {
  switch (st.kind) {
    case StepKind::ExpectLcd:
    case StepKind::UntilLcd: {
      // A needle may end in blanks, so it is looked for in all 16 cells.
      if (st.contains) return w_.lcd.line(st.a).find(st.text) != std::string::npos;
      // The wanted text loses its trailing blanks, so "Ready  " matches a line that reads Ready.
      return w_.lcd_text(st.a) == rtrim(st.text);
    }
    case StepKind::ExpectConsole:
    case StepKind::UntilConsole:
      return w_.console.contains(st.text);
    default:
      return true;
  }
}

void ScenarioRunner::fail(const Step &st, const std::string &why) {
  // Leaving Running ends the loop in advance(). next_ is not moved, so current() still names the
  // failed step.
  state_ = State::Failed;
  failure_ = s_.name + ":" + std::to_string(st.line) + ": expectation failed: " + shown(st.source, kShownLine) + "\n  " + why +
             "\n  at t=" + format_ms(w_.now()) + " ms\n  lcd 0: " + quote(w_.lcd.line(0)) +
             "\n  lcd 1: " + quote(w_.lcd.line(1)) + "\n";
}

Time ScenarioRunner::press_time(const Step &st) const {
  const auto i = static_cast<std::size_t>(st.button);
  if (w_.now() >= up_at_[i]) return w_.now();
  // Both limits hold at once: after a press at 0 held for 100 ms, the next goes down at 100 ms
  // plus kReleaseGap or at kPressSpacing, whichever is later. Other buttons are not delayed, as
  // the times are kept per button.
  return std::max(up_at_[i] + kReleaseGap, last_down_[i] + kPressSpacing);
}

bool ScenarioRunner::start_step(const Step &st) {
  switch (st.kind) {
    case StepKind::Press: {
      const auto i = static_cast<std::size_t>(st.button);
      w_.press(st.button, st.time);
      // press_time() relies on these two entries for the next press of this button. The step
      // counts as done when the button goes down, so the following steps run during the hold.
      last_down_[i] = w_.now();
      up_at_[i] = w_.now() + st.time;
      return true;
    }
    case StepKind::Joystick:
      w_.joystick.x = static_cast<std::uint16_t>(st.a);
      w_.joystick.y = static_cast<std::uint16_t>(st.b);
      return true;
    case StepKind::CardInsert:
      if (!w_.card.has_image()) {
        fail(st, "there is no card image to insert (--no-card or an unreadable image)");
        return false;
      }
      w_.card.insert();
      return true;
    case StepKind::CardRemove:
      w_.card.remove();
      return true;
    case StepKind::CardProtect:
      w_.card.set_protected(st.flag);
      return true;
    case StepKind::RobotPower:
      w_.robot.set_on(st.flag);
      return true;
    case StepKind::ExpectLcd:
      if (!condition(st)) {
        fail(st, "line " + std::to_string(st.a) + " reads " + quote(w_.lcd_text(st.a)));
        return false;
      }
      return true;
    case StepKind::ExpectConsole:
      if (!condition(st)) {
        fail(st, "the console has not shown it");
        return false;
      }
      return true;
    case StepKind::ExpectReg: {
      // Empty when the register was never written, which fails the step even if the expected value
      // is 0.
      const auto v = w_.robot.last_write(st.a);
      if (!v) {
        fail(st, "register " + std::to_string(st.a) + " was never written");
        return false;
      }
      if (*v != st.b) {
        fail(st, "register " + std::to_string(st.a) + " last written " + std::to_string(*v));
        return false;
      }
      return true;
    }
    case StepKind::Wait:
    case StepKind::UntilLcd:
    case StepKind::UntilConsole:
      // advance() handles these kinds itself by running the clock, and they do not come through
      // here.
      break;
  }
  return true;
}

ScenarioRunner::State ScenarioRunner::advance(Time target) {
  while (state_ == State::Running) {
    // Tested before the target, so a scenario whose last step has just finished passes without
    // needing more time.
    if (next_ >= s_.steps.size()) {
      state_ = State::Passed;
      break;
    }
    const Step &st = s_.steps[next_];
    // A press of a button still down waits for its release (and the firmware).
    const bool held_press = st.kind == StepKind::Press && (in_step_ || press_time(st) > w_.now());
    const bool timed = held_press || st.kind == StepKind::Wait || st.kind == StepKind::UntilLcd ||
                       st.kind == StepKind::UntilConsole;
    if (!timed) {
      // On failure next_ stays put, and the loop ends because fail() has changed state_.
      if (start_step(st)) ++next_;
      continue;
    }
    if (!in_step_) {
      in_step_ = true;
      // Fixed once, when the step begins. Computing a held press again later would go wrong: once
      // the button is up, press_time() returns the current time and the gap would be lost.
      step_deadline_ = held_press ? press_time(st) : w_.now() + st.time;
    }
    if (held_press && w_.now() >= step_deadline_) {
      in_step_ = false;
      // The result can be ignored because a Press step does not fail.
      start_step(st);
      ++next_;
      continue;
    }
    const bool waiting = st.kind == StepKind::Wait || held_press;
    // Tested before the time limit below, so a text that appears exactly at the deadline still
    // counts as seen.
    if (waiting ? w_.now() >= step_deadline_ : condition(st)) {
      in_step_ = false;
      ++next_;
      continue;
    }
    if (w_.now() >= step_deadline_) {
      fail(st, "not seen within " + format_ms(st.time) + " ms");
      break;
    }
    // Comes after the completion tests, so a step due exactly at the target finishes in this call,
    // and immediate steps behind it run too.
    if (w_.now() >= target) break;
    // Never runs past the step's own end: a wait of 10 ms begun at 5 stops at 8 for advance(8),
    // and a later advance(20) stops at 15 first, so the next step starts on time. Results
    // therefore do not depend on how the caller slices the run.
    const Time limit = std::min(step_deadline_, target);
    if (waiting)
      w_.run_until(limit);
    else
      w_.run_until([this, &st] { return condition(st); }, limit);
  }
  return state_;
}

}  // namespace sim
