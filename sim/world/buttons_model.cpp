#include "buttons_model.h"

#include <algorithm>
#include <limits>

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
  std::erase_if(lows_, [now](const Interval &i) { return i.to < now; });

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
// the edges tell the interrupt lines. Edges are judged when they fall due, as
// later presses may overlap this one.
std::uint64_t ButtonsModel::add_low(Button b, hostport::Time from, hostport::Time to) {
  if (to <= from) return 0;
  const std::uint64_t id = next_id_++;
  lows_.push_back({b, from, to, id});
  hostport::pin_inputs_changed();
  const ButtonPin p = button_pin(b);
  hostport::post(from, [this, b, p, from] {
    if (low_before(b, from)) return;
    if (on_contact) on_contact(b, true, from);
    if (on_edge) on_edge(b, false);
    hostport::pin_edge(p.port, p.pin, false);
  });
  post_release(b, to);
  return id;
}

// The contact opens at `to` unless another press still holds it (or none
// held it up to then: a press cut short has posted its own release).
void ButtonsModel::post_release(Button b, hostport::Time to) {
  const ButtonPin p = button_pin(b);
  hostport::post(to, [this, b, p, to] {
    if (low_at(b, to) || !low_before(b, to)) return;
    released_[static_cast<std::size_t>(b)] = to;
    if (on_contact) on_contact(b, false, to);
    if (on_edge) on_edge(b, true);
    hostport::pin_edge(p.port, p.pin, true);
  });
}

namespace {
// While a press waits to be taken, the firmware is asked back this often,
// and a pin it has not read for kTakenQuiet is one it has finished with. Its
// debounce reads the pin without a pause; other interrupts that preempt it
// take microseconds.
constexpr hostport::Time kReadProbe = hostport::kMs;
constexpr hostport::Time kTakenQuiet = 3 * hostport::kMs;
}  // namespace

void ButtonsModel::press_until_taken(Button b, hostport::Time at, hostport::Time max) {
  const hostport::Time now = hostport::now();
  at = std::max(at, now);
  std::erase_if(lows_, [now](const Interval &i) { return i.to < now; });
  Watch &w = watch_[static_cast<std::size_t>(b)];
  w = Watch{add_low(b, at, at + max), false, 0};
  if (taken_rule_ == Taken::ReadsStop)
    hostport::post(at + kTakenQuiet, [this, b] { check_taken(b); });
  else
    hostport::post(at + 1, [this, b] { check_returned(b); }, hostport::IrqLevel::Ext);
}

// At the EXTI level: runs only when no debounce handler is running.
void ButtonsModel::check_returned(Button b) {
  Watch &w = watch_[static_cast<std::size_t>(b)];
  Interval *i = w.id ? interval(w.id) : nullptr;
  const hostport::Time now = hostport::now();
  if (!i || now >= i->to) {
    w = Watch{};
    return;
  }
  if (!w.read || !low_at(b, now)) {
    hostport::post(now + kReadProbe, [this, b] { check_returned(b); }, hostport::IrqLevel::Ext);
    return;
  }
  cut(b, *i);
}

ButtonsModel::Interval *ButtonsModel::interval(std::uint64_t id) {
  for (Interval &i : lows_)
    if (i.id == id) return &i;
  return nullptr;
}

void ButtonsModel::check_taken(Button b) {
  Watch &w = watch_[static_cast<std::size_t>(b)];
  Interval *i = w.id ? interval(w.id) : nullptr;
  const hostport::Time now = hostport::now();
  if (!i || now >= i->to) {
    w = Watch{};
    return;
  }
  if (!w.read || now - w.last_read < kTakenQuiet) {
    hostport::post(std::max(now + kReadProbe, w.read ? w.last_read + kTakenQuiet : now), [this, b] { check_taken(b); });
    return;
  }
  cut(b, *i);
}

// Taken: the contact opens at the next whole millisecond, so a recording of
// the press holds it for a whole number of milliseconds.
void ButtonsModel::cut(Button b, Interval &i) {
  watch_[static_cast<std::size_t>(b)] = Watch{};
  const hostport::Time now = hostport::now();
  const hostport::Time end = (now + hostport::kMs - 1) / hostport::kMs * hostport::kMs;
  if (end >= i.to) return;
  i.to = std::max(end, i.from + 1);
  hostport::pin_inputs_changed();
  post_release(b, i.to);
}

bool ButtonsModel::low_at(Button b, hostport::Time t) const {
  return std::any_of(lows_.begin(), lows_.end(),
                     [b, t](const Interval &i) { return i.b == b && i.from <= t && t < i.to; });
}

// Held up to t by an earlier press (the contact was closed just before t).
bool ButtonsModel::low_before(Button b, hostport::Time t) const {
  return std::any_of(lows_.begin(), lows_.end(),
                     [b, t](const Interval &i) { return i.b == b && i.from < t && t <= i.to; });
}

std::optional<Button> button_at(int port, int pin) {
  if (port == 2 && pin == 13) return Button::Left;
  if (port == 2 && pin == 14) return Button::Right;
  if (port == 2 && pin == 15) return Button::Up;
  if (port == 1 && pin == 5) return Button::Down;
  if (port == 1 && pin == 8) return Button::Joy1;
  if (port == 1 && pin == 9) return Button::Joy2;
  return std::nullopt;
}

std::optional<bool> ButtonsModel::pin_input(int port, int pin) const {
  const auto b = button_at(port, pin);
  if (!b) return std::nullopt;
  if (lows_.empty()) return true;
  return !low_at(*b, hostport::now());
}

std::optional<bool> ButtonsModel::pin_read(int port, int pin) {
  const auto level = pin_input(port, pin);
  if (level && !*level) {
    Watch &w = watch_[static_cast<std::size_t>(*button_at(port, pin))];
    if (w.id) {
      w.read = true;
      w.last_read = hostport::now();
    }
  }
  return level;
}

hostport::Time ButtonsModel::steady_until(int port, int pin) const {
  const auto b = button_at(port, pin);
  if (!b) return 0;
  const hostport::Time now = hostport::now();

  hostport::Time until = std::numeric_limits<hostport::Time>::max();
  if (!low_at(*b, now)) {
    for (const Interval &i : lows_)
      if (i.b == *b && i.from > now) until = std::min(until, i.from);
    return until;
  }
  // Held: to the end of the run of overlapping presses.
  until = now;
  for (bool grew = true; grew;) {
    grew = false;
    for (const Interval &i : lows_)
      if (i.b == *b && i.from <= until && until < i.to) {
        until = i.to;
        grew = true;
      }
  }
  // A press waiting to be taken: the firmware asks again soon.
  if (taken_rule_ == Taken::ReadsStop && watch_[static_cast<std::size_t>(*b)].id) until = std::min(until, now + kReadProbe);
  return until;
}

bool ButtonsModel::is_pressed(Button b) const { return low_at(b, hostport::now()); }

}  // namespace sim
