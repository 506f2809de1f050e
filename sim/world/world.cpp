#include "world.h"

#include <limits>

#include "demo_card.h"

namespace sim {

void ConsoleModel::byte(std::uint8_t b) {
  text_.push_back(static_cast<char>(b));
  if (b == '\n' && text_.size() >= 2 && text_[text_.size() - 2] == '\r') ++lines_;
}

World::World(WorldOptions opt) : robot(opt.robot), radio(opt.radio, robot), opt_(std::move(opt)) {
  lcd.on_change = [this](Time t, const std::string &l0, const std::string &l1) {
    lcd_log_.push_back({t, l0, l1});
    hostport::poke_world();
  };
  load_card();
}

World::~World() { hostport::power_off(); }

void World::load_card() {
  switch (opt_.card_source) {
    case CardSource::None:
      return;
    case CardSource::Demo:
      card.load_bytes(demo_card_image(), "demo card");
      break;
    case CardSource::File:
      if (!card.load_file(opt_.card_path, card_error_)) return;
      break;
    case CardSource::Dir: {
      std::string err;
      auto img = card_image_from_dir(opt_.card_path, err);
      if (!img) {
        card_error_ = err;
        return;
      }
      card.load_bytes(std::move(*img), opt_.card_path);
      break;
    }
  }
  if (opt_.card_kind) card.set_kind(*opt_.card_kind);
  if (card.kind() != CardKind::Sdhc && card.image().size() > SdCardModel::kByteAddressedMaxBytes) {
    card_error_ = "card image " + opt_.card_path + " is over 4 GB, more than an SDSC card's byte addresses reach";
    return;
  }
  card.set_protected(opt_.card_protected);
  card.insert();
}

void World::power_on() { power_on([] { tavrel_main(); }); }

void World::power_on(std::function<void()> entry) {
  lcd_log_.clear();
  hostport::power_on(*this, std::move(entry));
}

void World::power_off() { hostport::power_off(); }

bool World::run_until(const std::function<bool()> &cond, Time limit) {
  for (;;) {
    if (cond()) return true;
    if (now() >= limit) return false;
    hostport::run_until(limit, cond);
  }
}

void World::press(Button b, Time hold) { buttons.press(b, hold); }

std::string World::lcd_text(int n) const {
  std::string s = lcd.line(n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::optional<bool> World::pin_input(int port, int pin) {
  if (auto b = buttons.pin_input(port, pin)) return b;
  if (port == 0 && pin == 11) return card.detect_pin();
  if (port == 0 && pin == 12) return card.protect_pin();
  return std::nullopt;
}

// Only the buttons plan their levels ahead; the card's switches move when
// the world says so; a pin no device is wired to stays undriven for ever.
Time World::pin_input_steady_until(int port, int pin) {
  if (button_at(port, pin)) return buttons.steady_until(port, pin);
  if (port == 0 && (pin == 11 || pin == 12)) return 0;
  return std::numeric_limits<Time>::max();
}

void World::pin_output(int port, int pin, bool level) {
  if (port == 0 && pin == 4) {
    if (radio_link)
      radio_link->control_line(level);
    else
      radio.control_line(level);
  }
  if (port == 1 && pin == 12) card.chip_select(level);
}

bool World::i2c_ack(std::uint8_t addr) { return opt_.lcd_present && addr == LcdModel::kAddress; }

void World::i2c_write(std::uint8_t addr, std::span<const std::uint8_t> bytes) {
  if (addr == LcdModel::kAddress) lcd.write(bytes, now());
}

void World::uart_started(int uart, std::uint32_t baud) {
  if (uart == 2 && !radio_link) radio.uart_started(baud);
}

void World::uart_framing(int uart, const hostport::UartFraming &framing) {
  if (uart == 2) radio.uart_framing(framing);
}

void World::uart_tx(int uart, std::uint8_t byte) {
  if (uart == 1) {
    console.byte(byte);
    if (byte == '\n') hostport::poke_world();
  } else if (uart == 2) {
    if (radio_link)
      radio_link->tx(byte);
    else
      radio.rx(byte);
  }
}

std::uint8_t World::spi_exchange(int spi, std::uint8_t mosi) { return spi == 2 ? card.spi(mosi) : 0xFF; }

std::uint16_t World::adc_sample(int channel) {
  if (channel == 0) return joystick.x;
  if (channel == 1) return joystick.y;
  return 0;
}

}  // namespace sim
