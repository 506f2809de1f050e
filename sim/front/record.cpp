/*
 * Turns what a user does in a live run into a script of waits and steps, and picks out the
 * command-line options its replay needs. Steps queue in entries_ with their virtual times; flush()
 * sorts them and writes those whose text is final, putting a wait before a step that lies beyond
 * written_to_. open() comes first, attach() hooks the World's buttons, and close() writes the rest
 * and lets go of file and World. A failed write is kept in failed_, which open() and close()
 * report.
 */
#include "record.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "web_state.h"  // button_name

namespace sim {

using hostport::kMs;
using hostport::Time;

// Matching is by exact name, and a kept option takes its value along: --seed 7 --speed 2 --no-card
// gives --seed 7 --no-card.
std::vector<std::string> replay_options(std::span<const char *const> args) {
  // The options that change what the firmware meets, and whether each takes a value.
  static constexpr struct {
    std::string_view name;
    bool value;
  } kWorld[] = {
      {"--image", true},         {"--no-crystal", false},    {"--lsi-hz", true},        {"--card", true},
      {"--card-dir", true},      {"--no-card", false},       {"--card-protected", false}, {"--card-type", true},
      {"--robot-channel", true}, {"--robot-version", true},  {"--no-robot", false},     {"--no-radio", false},
      {"--no-lcd", false},       {"--seed", true},           {"--radio-loss", true},    {"--radio-corrupt", true},
      {"--fail-on-unmodelled", false},
  };
  // Options of the others that take a value, so it is skipped with them.
  static constexpr std::string_view kValued[] = {
      "--script", "--until", "--speed", "--web", "--lcd-log", "--console-log", "--robot-state", "--flash-out",
      "--vcd", "--vcd-signals", "--vcd-from", "--vcd-to", "--gdb", "--robot-trace", "--radio-port",
      "--radio-reset", "--serve-radio", "--stack-report", "--record"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    bool kept = false;
    for (const auto &w : kWorld) {
      if (a != w.name) continue;
      out.emplace_back(a);
      if (w.value && i + 1 < args.size()) out.emplace_back(args[++i]);
      kept = true;
    }
    // Without this skip a dropped option's value could pass for an option: in --record --no-card
    // the second word is a file name.
    if (!kept && std::find(std::begin(kValued), std::end(kValued), a) != std::end(kValued)) ++i;
  }
  return out;
}

namespace {

// A word as a shell reads it back.
std::string shell_word(const std::string &s) {
  // An empty word is not plain, since unquoted it would vanish from the command line.
  const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("-_./=:,+@%", c);
  });
  if (plain) return s;
  std::string q = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // reopens them: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string ms_text(Time t) { return std::to_string(t / kMs); }

}  // namespace

std::unique_ptr<Recorder> Recorder::open(const std::string &path, const std::vector<std::string> &options,
                                         const std::string &front_end, std::string &error) {
  // Owned from here on, so the error returns below close the file through the destructor.
  std::unique_ptr<Recorder> r(new Recorder);
  r->path_ = path;
  r->f_ = std::fopen(path.c_str(), "wb");
  if (!r->f_) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::string opts;
  for (const std::string &o : options) opts += " " + shell_word(o);
  r->write("# tavrel-sim recording of a session in the " + front_end + "; times in virtual ms\n");
  r->write("# options:" + (opts.empty() ? std::string(" (none)") : opts) + "\n");
  r->write("# replay: tavrel-sim --script " + shell_word(path) + opts + "\n");
  if (r->failed_) {
    error = "cannot write " + path;
    return nullptr;
  }
  return r;
}

Recorder::~Recorder() {
  // The callback holds this pointer and must not outlive it. Unless close() has run, the attached
  // World must still exist here.
  if (w_) w_->buttons.on_contact = nullptr;
  if (f_) std::fclose(f_);
}

void Recorder::write(const std::string &s) {
  text_ += s;
  if (!f_ || failed_) return;
  // After one failure nothing more goes to the file, while text_ keeps growing.
  if (std::fwrite(s.data(), 1, s.size(), f_) != s.size() || std::fflush(f_) != 0) failed_ = true;
}

void Recorder::attach(World &w) {
  w_ = &w;
  w.buttons.on_contact = [this](Button b, bool closed, Time at) { contact(b, closed, at); };
}

void Recorder::add(Time t, std::string step) {
  if (closed_) return;
  entries_.push_back({t, std::move(step)});
}

void Recorder::contact(Button b, bool closed, Time at) {
  if (closed_) return;
  if (closed) {
    // The length is unknown until the contact opens, so the text stays empty and flush() stops at
    // this entry.
    entries_.push_back({at, "", true, b});
    return;
  }
  for (Entry &e : entries_)
    if (e.open && e.b == b) {
      e.open = false;
      // At least 1 ms, because the scenario parser refuses a press of 0.
      e.step = std::string("press ") + button_name(b) + " " + ms_text(std::max(at - e.t, kMs));
      return;
    }
}

void Recorder::joystick(Time t, unsigned x, unsigned y) {
  add(t, "joystick " + std::to_string(x) + " " + std::to_string(y));
}
void Recorder::card_inserted(Time t, bool inserted) { add(t, inserted ? "card insert" : "card remove"); }
void Recorder::card_protected(Time t, bool on) { add(t, on ? "card protect on" : "card protect off"); }
void Recorder::robot(Time t, bool on) { add(t, on ? "robot on" : "robot off"); }

void Recorder::flush() {
  // Steps keep the order they happened in; a press is written once its
  // length is known.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry &a, const Entry &b) { return a.t < b.t; });
  // A press at 1000 ms still down holds back a joystick move at 1200; once released at 1500 they
  // come out as wait 1000, press 500, wait 200, joystick.
  while (!entries_.empty() && !entries_.front().open) {
    const Entry &e = entries_.front();
    // Waits are differences of absolute times cut to whole milliseconds, so rounding does not add
    // up: steps at 10.7 and 20.2 ms give wait 10 and wait 10.
    const Time t = e.t / kMs * kMs;
    if (t > written_to_) write("wait " + ms_text(t - written_to_) + "\n");
    written_to_ = std::max(written_to_, t);
    write(e.step + "\n");
    entries_.pop_front();
  }
}

bool Recorder::close(Time end) {
  if (closed_) return !failed_;
  for (Entry &e : entries_)
    if (e.open) {
      e.open = false;
      e.step = std::string("press ") + button_name(e.b) + " " + ms_text(std::max(end - e.t, kMs));
    }
  flush();
  end = end / kMs * kMs;
  if (end > written_to_) write("wait " + ms_text(end - written_to_) + "\n");
  written_to_ = std::max(written_to_, end);
  closed_ = true;
  if (w_) w_->buttons.on_contact = nullptr;
  // Cleared so that the destructor does not touch a World that may be gone by then.
  w_ = nullptr;
  if (f_ && std::fclose(f_) != 0) failed_ = true;
  f_ = nullptr;
  return !failed_;
}

}  // namespace sim
