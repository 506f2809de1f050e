// The six push inputs (four menu buttons, two joystick buttons) and the
// joystick's two analogue axes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "hostport.h"

namespace sim {

// Raw codes as the firmware stores them: LEFT 1, RIGHT 2, UP 3, DOWN 4, JOY1 5, JOY2 6.
enum class Button : std::uint8_t { Left = 1, Right = 2, Up = 3, Down = 4, Joy1 = 5, Joy2 = 6 };

struct ButtonPin {
  int port;  // 0..4 = A..E
  int pin;
};
ButtonPin button_pin(Button b);
// The button wired to a pin, if any.
std::optional<Button> button_at(int port, int pin);

class ButtonsModel {
 public:
  // Presses b from now for `hold` (the pin reads low), with `bounces` short
  // open/close chatters of `bounce_len` each at the start of the press: the
  // contact closes, opens after bounce_len, closes again after bounce_len, and
  // so on; the press ends `hold` after it began. A press of a button still
  // held makes no new falling edge: the contact stays closed until the later
  // of the two releases.
  void press(Button b, hostport::Time hold, int bounces = 0, hostport::Time bounce_len = 0);
  // The same, starting at virtual time `at` (not before now).
  void press_at(Button b, hostport::Time at, hostport::Time hold, int bounces = 0, hostport::Time bounce_len = 0);
  // Presses b from `at` (not before now) until the firmware has taken the
  // press, at most `max`: taken once it has read the closed contact and then
  // stopped reading it (its debounce has counted the press). The contact
  // opens at the first whole millisecond after that is seen. The firmware's
  // reads are followed only while such a press is closed.
  void press_until_taken(Button b, hostport::Time at, hostport::Time max);
  // How a press is seen taken. The host port runs a debounce as one
  // interrupt handler that no other EXTI event interrupts: the press is
  // taken when the handler that read it returns with the contact still
  // closed (its reads are batched, and asking for them in pieces would move
  // its time). An image's reads are single instructions: they are followed.
  enum class Taken { HandlerReturns, ReadsStop };
  void set_taken_rule(Taken t) { taken_rule_ = t; }
  // When b's contact last opened (0: never).
  hostport::Time released_at(Button b) const { return released_[static_cast<std::size_t>(b)]; }
  // Level the buttons drive on a pin now: high when released (external pull-up),
  // low while pressed; nullopt for pins that are not button inputs.
  std::optional<bool> pin_input(int port, int pin) const;
  // The firmware's reads of the pins: these follow a press until it is taken.
  std::optional<bool> pin_read(int port, int pin);
  // Until when the level pin_input gives now holds, with the presses known
  // now (0 for pins that are not button inputs).
  hostport::Time steady_until(int port, int pin) const;
  bool is_pressed(Button b) const;
  // Told of every edge the buttons make, when it happens (for traces).
  std::function<void(Button, bool level)> on_edge;
  // Told of every time the contact closes or opens, with the time it does
  // (for recordings).
  std::function<void(Button, bool closed, hostport::Time at)> on_contact;

 private:
  struct Interval {
    Button b;
    hostport::Time from, to;  // low during [from, to)
    std::uint64_t id = 0;
  };
  // A press that lasts until taken: its interval and the firmware's reads.
  struct Watch {
    std::uint64_t id = 0;  // 0: none
    bool read = false;
    hostport::Time last_read = 0;
  };
  std::uint64_t add_low(Button b, hostport::Time from, hostport::Time to);
  void post_release(Button b, hostport::Time to);
  void check_taken(Button b);
  void check_returned(Button b);
  void cut(Button b, Interval &i);
  Taken taken_rule_ = Taken::HandlerReturns;
  Interval *interval(std::uint64_t id);
  bool low_at(Button b, hostport::Time t) const;
  bool low_before(Button b, hostport::Time t) const;
  std::vector<Interval> lows_;
  std::uint64_t next_id_ = 1;
  Watch watch_[7];
  hostport::Time released_[7] = {};
};

struct Joystick {
  std::uint16_t x = 2048;
  std::uint16_t y = 2048;
};

}  // namespace sim
