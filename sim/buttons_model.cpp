#include "buttons_model.h"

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
void ButtonsModel::press(Button, hostport::Time, int, hostport::Time) {}
std::optional<bool> ButtonsModel::pin_input(int, int) const { return std::nullopt; }
bool ButtonsModel::is_pressed(Button) const { return false; }
}  // namespace sim
