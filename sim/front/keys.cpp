#include "keys.h"

#include <algorithm>

namespace sim {

using hostport::kMs;
using hostport::Time;

void KeyDecoder::feed(std::uint8_t byte) {
  if (seq_.empty()) {
    if (byte == 0x1b) {
      seq_.push_back('\x1b');
    } else {
      out_.push_back({KeyEvent::Kind::Text, KeyEvent::Type::Untyped, byte});
    }
    return;
  }
  seq_.push_back(static_cast<char>(byte));
  if (seq_.size() == 2) {
    if (byte != '[' && byte != 'O') {
      // ESC then a key: Alt and the key, taken as the key.
      seq_.clear();
      feed(byte);
    }
    return;
  }
  if (seq_[1] == 'O') {  // SS3: one final byte
    const char c = static_cast<char>(byte);
    seq_.clear();
    if (c >= 'A' && c <= 'D') finish_csi(c);
    return;
  }
  if (byte >= 0x40 && byte <= 0x7e) {
    finish_csi(static_cast<char>(byte));
    seq_.clear();
  } else if (seq_.size() > 64) {
    seq_.clear();  // not a sequence we know; never grows without end
  }
}

std::vector<KeyEvent> KeyDecoder::take() {
  std::vector<KeyEvent> e;
  e.swap(out_);
  return e;
}

void KeyDecoder::finish_csi(char f) {
  // Parameters between "ESC [" and the final byte: fields split by ';',
  // sub-fields by ':'. The event type is the second sub-field of field 2.
  const std::string params = seq_.size() > 3 && seq_[1] == '[' ? seq_.substr(2, seq_.size() - 3) : std::string();
  if (!params.empty() && params[0] == '?') {
    if (f == 'u') out_.push_back({KeyEvent::Kind::KeyboardFlags, KeyEvent::Type::Untyped, 0});
    if (f == 'c') out_.push_back({KeyEvent::Kind::DeviceAttributes, KeyEvent::Type::Untyped, 0});
    return;
  }
  std::vector<std::vector<unsigned long>> fields(1, std::vector<unsigned long>(1, 0));
  bool digits = false;
  for (char c : params) {
    if (c >= '0' && c <= '9') {
      fields.back().back() = fields.back().back() * 10 + static_cast<unsigned long>(c - '0');
      digits = true;
    } else if (c == ':') {
      fields.back().push_back(0);
    } else if (c == ';') {
      fields.emplace_back(1, 0);
    } else {
      return;  // private or intermediate bytes: not a key
    }
  }
  KeyEvent::Type type = KeyEvent::Type::Untyped;
  if (fields.size() >= 2 && fields[1].size() >= 2) {
    switch (fields[1][1]) {
      case 1: type = KeyEvent::Type::Press; break;
      case 2: type = KeyEvent::Type::Repeat; break;
      case 3: type = KeyEvent::Type::Release; break;
      default: break;
    }
  }
  // Without the sub-field the key says nothing of its release: a legacy
  // terminal's Shift+arrow looks the same, so it stays untyped.
  switch (f) {
    case 'A': out_.push_back({KeyEvent::Kind::Up, type, 0}); break;
    case 'B': out_.push_back({KeyEvent::Kind::Down, type, 0}); break;
    case 'C': out_.push_back({KeyEvent::Kind::Right, type, 0}); break;
    case 'D': out_.push_back({KeyEvent::Kind::Left, type, 0}); break;
    case 'u':
      if (digits) out_.push_back({KeyEvent::Kind::Text, type, static_cast<char32_t>(fields[0][0])});
      break;
    default: break;
  }
}

void align_to_ms(World &w) {
  for (int i = 0; i < 8 && w.now() % kMs != 0; ++i) w.run_until(ceil_ms(w.now()));
}

void FrontButtons::press(Button b) {
  ++at(b).queued;
  at(b).held = true;
}

void FrontButtons::release(Button b) { at(b).held = false; }

void FrontButtons::step(World &w, Time target) {
  const Time now = w.now();
  for (std::size_t i = 1; i < s_.size(); ++i) {
    State &s = s_[i];
    const Button b = static_cast<Button>(i);
    // Our press is over once its contact is seen open after it went down.
    if (s.down && now > s.down_at && !w.buttons.is_pressed(b)) s.down = false;
    if (s.queued > 0 && !s.down && !w.buttons.is_pressed(b)) {
      Time go = ceil_ms(now);
      if (s.pressed_once) go = std::max({go, s.down_at + kPressSpacing, ceil_ms(w.buttons.released_at(b) + kReleaseGap)});
      if (go <= target) {
        w.buttons.press_until_taken(b, go, kTakenMax);
        s.down = s.pressed_once = true;
        s.down_at = go;
        --s.queued;
      }
    }
    // The latest press, held: its contact stays closed past this step. Only
    // a press still down is kept, from inside it, so no new edge is made.
    if (s.held && s.queued == 0 && s.down) {
      const Time from = std::max(now, s.down_at + 1);
      if (now <= s.down_at || w.buttons.is_pressed(b)) w.buttons.press_at(b, from, target + kHoldMargin - from);
    }
  }
}

bool KeyModel::deciding() const {
  return std::any_of(keys_.begin(), keys_.end(), [](const Key &k) { return k.phase == Phase::Deciding; });
}

void KeyModel::arrival(Button b, KeyEvent::Type type, Clock::time_point wall) {
  Key &k = keys_[static_cast<std::size_t>(b)];
  switch (type) {
    case KeyEvent::Type::Press:
      buttons_.release(b);
      buttons_.press(b);
      k.phase = Phase::Held;
      return;
    case KeyEvent::Type::Repeat:
      if (k.phase == Phase::Held) return;
      break;  // a key whose press came untyped: its repeats count by cadence
    case KeyEvent::Type::Release:
      buttons_.release(b);
      k.phase = Phase::Idle;
      return;
    case KeyEvent::Type::Untyped: break;
  }
  switch (k.phase) {
    case Phase::Idle:
    case Phase::Held:
      buttons_.release(b);
      buttons_.press(b);  // held while its repeats may still come
      k.phase = Phase::Tapped;
      break;
    case Phase::Tapped:
      k.phase = Phase::Deciding;
      k.pending_since = wall;
      break;
    case Phase::Deciding:
      if (wall - k.pending_since <= kRepeatWall) {
        k.phase = Phase::Repeating;  // held all along: the first press stays down
      } else {
        // The one held back was a tap; this one waits to be told.
        buttons_.release(b);
        buttons_.press(b);
        k.pending_since = wall;
      }
      break;
    case Phase::Repeating: break;
  }
  k.last_arrival = wall;
}

void KeyModel::step(World &w, Time target, Clock::time_point wall) {
  for (std::size_t i = 1; i < keys_.size(); ++i) {
    Key &k = keys_[i];
    const Button b = static_cast<Button>(i);
    switch (k.phase) {
      case Phase::Deciding:
        if (wall - k.pending_since >= kDecideWall) {
          // No repeat followed: a new tap, which ends the hold before it.
          buttons_.release(b);
          buttons_.press(b);
          k.phase = Phase::Tapped;
        }
        break;
      case Phase::Repeating:
        if (wall - k.last_arrival >= kRepeatGoneWall) {
          buttons_.release(b);
          k.phase = Phase::Idle;
        }
        break;
      case Phase::Tapped:
        if (wall - k.last_arrival >= kRepeatDelayWall) {
          buttons_.release(b);  // no repeat came: it was a tap
          k.phase = Phase::Idle;
        }
        break;
      case Phase::Idle:
      case Phase::Held: break;
    }
  }
  buttons_.step(w, target);
}

}  // namespace sim
