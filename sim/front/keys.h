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

// Key arrivals made into button presses. With event types a press holds the
// button until the release. Untyped arrivals are told apart by cadence: a
// first arrival is a press of at least kMinPress; a later one is held back
// kDecideWall of wall time: another within kRepeatWall means auto-repeat (the
// key was held, the press stays down while repeats come); none means a new
// tap, queued to go down no sooner than the firmware can take it.
class KeyModel {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr hostport::Time kMinPress = 100 * hostport::kMs;
  static constexpr auto kDecideWall = std::chrono::milliseconds(80);
  static constexpr auto kRepeatWall = std::chrono::milliseconds(60);
  // Repeats that stop this long mean the key was let go.
  static constexpr auto kRepeatGoneWall = std::chrono::milliseconds(150);
  // A key quiet this long starts afresh: its next arrival goes down at once.
  static constexpr auto kQuietWall = std::chrono::milliseconds(1000);

  void arrival(World &w, Button b, KeyEvent::Type type, Clock::time_point wall);
  // Before the world runs to `target`: decides held-back arrivals whose time
  // has come and keeps held buttons down past `target`.
  void step(World &w, hostport::Time target, Clock::time_point wall);
  // An arrival is held back: poll the keyboard often.
  bool deciding() const;

 private:
  enum class Phase { Idle, Tapped, Deciding, Repeating, Held };
  struct Key {
    Phase phase = Phase::Idle;
    Clock::time_point last_arrival{}, pending_since{};
    bool pressed_once = false;
    hostport::Time down_at = 0, up_at = 0, last_from = 0;
    bool held = false;
  };
  void go_down(World &w, Button b, Key &k);
  void extend(World &w, Button b, Key &k, hostport::Time until);
  std::array<Key, 7> keys_{};  // by raw button code
};

}  // namespace sim
