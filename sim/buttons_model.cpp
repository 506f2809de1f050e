#include "buttons_model.h"

#include <algorithm>

namespace sim {

ButtonPin button_pin(Button b) {
  switch (b) {
    case Button::Left: return {2, 13};
    case Button::Right: return {2, 14};
    case Button::Up: return {2, 15};
    case Button::Down: return {1, 5};
    case Button::Joy1: return {1, 8};
    case Button::Joy2: return {1, 9};
  }
  return {0, 0};
}

void ButtonsModel::press(Button b, hostport::Time hold, int bounces, hostport::Time bounce_len) {
  press_at(b, hostport::now(), hold, bounces, bounce_len);
}

void ButtonsModel::press_at(Button b, hostport::Time at, hostport::Time hold, int bounces,
                            hostport::Time bounce_len) {
  const hostport::Time now = hostport::now();
  at = std::max(at, now);
  // Intervals over before now no longer decide any level.
  std::erase_if(lows_, [now](const Interval &i) { return i.to <= now; });

  const hostport::Time end = at + hold;
  hostport::Time t = at;
  for (int k = 0; k < bounces && t + 2 * bounce_len < end; ++k) {
    add_low(b, t, t + bounce_len);
    t += 2 * bounce_len;
  }
  add_low(b, t, end);
}

// The pin's level is a function of time, so the debounce, which reads the pin
// while its own read cost advances time, sees the release when it happens;
// the edges tell the interrupt lines.
void ButtonsModel::add_low(Button b, hostport::Time from, hostport::Time to) {
  if (to <= from) return;
  lows_.push_back({b, from, to});
  const ButtonPin p = button_pin(b);
  hostport::post(from, [p] { hostport::pin_edge(p.port, p.pin, false); });
  hostport::post(to, [this, b, p, to] {
    if (!low_at(b, to)) hostport::pin_edge(p.port, p.pin, true);
  });
}

bool ButtonsModel::low_at(Button b, hostport::Time t) const {
  return std::any_of(lows_.begin(), lows_.end(),
                     [b, t](const Interval &i) { return i.b == b && i.from <= t && t < i.to; });
}

// The debounce reads a pin hundreds of thousands of times a press: find the
// button by its pin without a search.
std::optional<bool> ButtonsModel::pin_input(int port, int pin) const {
  Button b;
  if (port == 2 && pin == 13)
    b = Button::Left;
  else if (port == 2 && pin == 14)
    b = Button::Right;
  else if (port == 2 && pin == 15)
    b = Button::Up;
  else if (port == 1 && pin == 5)
    b = Button::Down;
  else if (port == 1 && pin == 8)
    b = Button::Joy1;
  else if (port == 1 && pin == 9)
    b = Button::Joy2;
  else
    return std::nullopt;
  if (lows_.empty()) return true;
  return !low_at(b, hostport::now());
}

bool ButtonsModel::is_pressed(Button b) const { return low_at(b, hostport::now()); }

}  // namespace sim
