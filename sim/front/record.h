// --record FILE: what the user does in the terminal UI or on the page,
// written as a scenario that replays the session exactly with --script.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "hostport.h"
#include "world.h"

namespace sim {

// The options of a run that shape its world (engine, card, far end, seed),
// in the order given: a recording's replay needs them, and nothing else.
std::vector<std::string> replay_options(std::span<const char *const> args);

class Recorder {
 public:
  // Creates FILE and writes its head: the options to replay it with, as
  // comment lines. nullptr with the reason in `error`.
  static std::unique_ptr<Recorder> open(const std::string &path, const std::vector<std::string> &options,
                                        const std::string &front_end, std::string &error);
  ~Recorder();
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  // Presses come from the buttons' contacts: each one as long as it closed.
  void attach(World &w);
  void joystick(hostport::Time t, unsigned x, unsigned y);
  void card_inserted(hostport::Time t, bool inserted);
  void card_protected(hostport::Time t, bool on);
  void robot(hostport::Time t, bool on);
  // Writes the steps that are final (all before the first press still down).
  void flush();
  // Ends the recording at `end`: a press still down lasts until then, and a
  // last wait takes the replay to `end`. False when the file could not be
  // written. Later calls do nothing.
  bool close(hostport::Time end);
  bool closed() const { return closed_; }
  const std::string &path() const { return path_; }
  // The file's text so far.
  const std::string &text() const { return text_; }

 private:
  Recorder() = default;
  struct Entry {
    hostport::Time t;
    std::string step;
    bool open = false;  // a press whose contact has not opened yet
    Button b = Button::Left;
  };
  void add(hostport::Time t, std::string step);
  void contact(Button b, bool closed, hostport::Time at);
  void write(const std::string &s);

  std::string path_;
  std::FILE *f_ = nullptr;
  bool failed_ = false, closed_ = false;
  World *w_ = nullptr;
  std::deque<Entry> entries_;
  hostport::Time written_to_ = 0;  // virtual time the steps written so far reach
  std::string text_;
};

}  // namespace sim
