// Keys of the terminal UI: the bytes a terminal sends, decoded, and the
// arrivals of a key turned into presses of a handset button.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostport.h"
#include "world.h"

namespace sim {

// The firmware takes a second press of a button 300 ms after the first went
// down; a released contact stays open this long before it closes again.
constexpr hostport::Time kPressSpacing = 300 * hostport::kMs;
constexpr hostport::Time kReleaseGap = 50 * hostport::kMs;

struct KeyEvent {
  enum class Kind { Text, Left, Right, Up, Down, KeyboardFlags, DeviceAttributes };
  // Untyped: a legacy key or text, which says nothing of press or release.
  enum class Type { Untyped, Press, Repeat, Release };
  Kind kind = Kind::Text;
  Type type = Type::Untyped;
  char32_t text = 0;  // Text: the character
};

// Turns the bytes read from the terminal into key events: text, the arrow
// keys in their legacy forms (CSI A, SS3 A) and with the kitty keyboard
// protocol's event types (CSI 1;mods:event A, CSI code;mods:event u), and the
// answers to the queries the UI sends (CSI ? flags u, CSI ? ... c). Other
// sequences are skipped whole.
class KeyDecoder {
 public:
  void feed(std::uint8_t byte);
  // Events decoded so far, taken.
  std::vector<KeyEvent> take();
  // A sequence has begun and is not complete.
  bool partial() const { return !seq_.empty(); }
  // Drops a sequence that never completed (an ESC key alone).
  void drop_partial() { seq_.clear(); }

 private:
  void finish_csi(char final_byte);
  std::string seq_;  // an escape sequence under way, from its ESC
  std::vector<KeyEvent> out_;
};

// The query sent to learn whether the terminal reports key events: the kitty
// keyboard flags, then the device attributes every terminal answers, so the
// answer (or its absence before the second one) settles it at once.
inline constexpr const char *kKeyboardQuery = "\x1b[?u\x1b[c";
inline constexpr const char *kReportEventTypesPush = "\x1b[>2u";
inline constexpr const char *kReportEventTypesPop = "\x1b[<u";

// A front end's presses of the handset's buttons. A press goes down at a
// whole millisecond of virtual time (so a recording replays it exactly), no
// sooner than the firmware can take another press of that button, and stays
// down until the firmware has taken it (at most kTakenMax) and for as long
// as the user holds it.
class FrontButtons {
 public:
  static constexpr hostport::Time kTakenMax = 2000 * hostport::kMs;
  // A held contact is kept closed this far past each step, so another
  // button's debounce, which runs over a step's end, never sees it open.
  static constexpr hostport::Time kHoldMargin = 100 * hostport::kMs;

  // The user pressed b: it goes down now or, when an earlier press of it is
  // still down or too recent, as soon as the firmware can take a new one.
  void press(Button b);
  // The user let b go (its last press).
  void release(Button b);
  bool held(Button b) const { return at(b).held; }
  // Presses not yet down.
  int queued(Button b) const { return at(b).queued; }
  // Before the world runs to `target` (a whole millisecond): queued presses
  // whose time has come go down, held ones are kept down past `target`.
  void step(World &w, hostport::Time target);

 private:
  struct State {
    int queued = 0;
    bool held = false;     // the user holds the latest press
    bool down = false;     // a press of ours went down and has not been seen up
    bool pressed_once = false;
    hostport::Time down_at = 0;
  };
  State &at(Button b) { return s_[static_cast<std::size_t>(b)]; }
  const State &at(Button b) const { return s_[static_cast<std::size_t>(b)]; }
  std::array<State, 7> s_{};  // by raw button code
};

// The first whole millisecond at or after t.
constexpr hostport::Time ceil_ms(hostport::Time t) { return (t + hostport::kMs - 1) / hostport::kMs * hostport::kMs; }

// Runs the world to its next whole millisecond (a debounce handler may
// have carried it past a step's end), where an input a recording holds
// meets the firmware at the same time in the replay.
void align_to_ms(World &w);

// Key arrivals made into button presses, with the times the caller gives:
// the terminal's arrivals in wall time, the world's in virtual time. With
// event types a press holds the button until the release. Untyped arrivals
// are told apart by cadence: a first arrival goes down at once and is held
// while repeats may still come (kRepeatDelayWall, the longest first repeat
// delay of a terminal) and then across the repeats until kRepeatGoneWall
// after the last; a later arrival is held back kDecideWall: another within
// kRepeatWall means auto-repeat (the key is held), none means a new tap,
// which ends the hold of the one before.
class KeyModel {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kDecideWall = std::chrono::milliseconds(80);
  static constexpr auto kRepeatWall = std::chrono::milliseconds(60);
  static constexpr auto kRepeatDelayWall = std::chrono::milliseconds(700);
  // Repeats that stop this long mean the key was let go.
  static constexpr auto kRepeatGoneWall = std::chrono::milliseconds(150);

  void arrival(Button b, KeyEvent::Type type, Clock::time_point wall);
  // Before the world runs to `target`: decides held-back arrivals whose time
  // has come and steps the presses.
  void step(World &w, hostport::Time target, Clock::time_point wall);
  // An arrival is held back: poll the keyboard often.
  bool deciding() const;
  FrontButtons &buttons() { return buttons_; }

 private:
  enum class Phase { Idle, Tapped, Deciding, Repeating, Held };
  struct Key {
    Phase phase = Phase::Idle;
    Clock::time_point last_arrival{}, pending_since{};
  };
  std::array<Key, 7> keys_{};  // by raw button code
  FrontButtons buttons_;
};

}  // namespace sim
