/*
 * Wires the simulated devices to the host port: the Board callbacks pass the firmware's pin, bus
 * and UART activity to the model behind it and return what that model answers. When a trace is
 * attached, the callbacks also report the traffic to it, working back to the start time where they
 * are called at the end of a transfer. Card switches and robot power can change between runs
 * without a callback, so trace_world_levels compares them with the last traced values when a run
 * starts. The feeds are followed by advance, which lets the trace write what is final.
 */
#include "world.h"

#include <limits>

#include "demo_card.h"

namespace sim {

void ConsoleModel::byte(std::uint8_t b) {
  text_.push_back(static_cast<char>(b));
  // A line counts only when its newline follows a carriage return; a lone newline adds none.
  if (b == '\n' && text_.size() >= 2 && text_[text_.size() - 2] == '\r') ++lines_;
}

// opt_ is declared after robot and radio, so opt is moved from only once both have read it.
World::World(WorldOptions opt) : robot(opt.robot), radio(opt.radio, robot), opt_(std::move(opt)) {
  lcd.on_change = [this](Time t, const std::string &l0, const std::string &l1) {
    lcd_log_.push_back({t, l0, l1});
    hostport::poke_world();
  };
  card.set_time_source(hostport::now);
  load_card();
}

// Stops the firmware while the models it calls still exist.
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
  // A forced kind must be set before the size check, which depends on it.
  if (opt_.card_kind) card.set_kind(*opt_.card_kind);
  if (card.kind() != CardKind::Sdhc && card.image().size() > SdCardModel::kByteAddressedMaxBytes) {
    card_error_ = "card image " + opt_.card_path + " is over 4 GB, more than an SDSC card's byte addresses reach";
    return;
  }
  card.set_protected(opt_.card_protected);
  // Reached only on success; every earlier return leaves the card uninserted.
  card.insert();
}

void World::power_on() { power_on([] { tavrel_main(); }); }

void World::power_on(std::function<void()> entry) {
  lcd_log_.clear();
  hostport::power_on(*this, std::move(entry));
  if (vcd_) trace_world_levels();
}

void World::power_off() { hostport::power_off(); }

bool World::run_until(const std::function<bool()> &cond, Time limit) {
  if (vcd_) trace_world_levels();
  for (;;) {
    // Tested before the limit, so a condition that becomes true exactly at the limit still
    // succeeds.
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
  if (auto b = buttons.pin_read(port, pin)) return b;
  if (port == 0 && pin == 11) return card.detect_pin();
  if (port == 0 && pin == 12) return card.protect_pin();
  return std::nullopt;
}

// Only the buttons plan their levels ahead; the card's switches move when
// the world says so; a pin no device is wired to stays undriven for ever.
Time World::pin_input_steady_until(int port, int pin) {
  if (button_at(port, pin)) return buttons.steady_until(port, pin);
  // 0 promises no steady time, so the level must be read afresh.
  if (port == 0 && (pin == 11 || pin == 12)) return 0;
  return std::numeric_limits<Time>::max();
}

void World::attach_trace(VcdTrace *trace) {
  vcd_ = trace;
  // -1 matches no real level, so the next trace_world_levels reports all three.
  traced_detect_ = traced_protect_ = traced_power_ = -1;
  if (!vcd_) {
    // These callbacks use vcd_ without a check, so they must go when it is null.
    buttons.on_edge = nullptr;
    radio.on_send = nullptr;
    return;
  }
  static constexpr Signal kButtonSignal[] = {Signal::BtnLeft, Signal::BtnRight, Signal::BtnUp,
                                             Signal::BtnDown, Signal::BtnJoy1,  Signal::BtnJoy2};
  buttons.on_edge = [this](Button b, bool level) {
    // The table starts at the left button, whose code is 1: code 3 gives index 2, BtnUp.
    vcd_->pin(now(), kButtonSignal[static_cast<int>(b) - 1], level);
    vcd_->advance(now());
  };
  // The module sends at its own 8N1 rate, whatever the MCU's UART expects.
  radio.on_send = [this](std::uint8_t b) {
    const hostport::UartFraming f = RadioModel::expected_framing();
    vcd_->uart_byte(Signal::Uart2Rx, now() - hostport::uart_char_time(f), 1e9 / f.baud, b, f);
    vcd_->advance(now());
  };
  if (hostport::powered()) trace_world_levels();  // else from power-on, when time starts
}

void World::trace_world_levels() {
  const Time t = now();
  // Undriven, the switch inputs read high through their pull-ups.
  const int detect = card.detect_pin().value_or(true), protect = card.protect_pin().value_or(true);
  const int power = robot.on();
  if (detect != traced_detect_) vcd_->pin(t, Signal::CardDetect, traced_detect_ = detect);
  if (protect != traced_protect_) vcd_->pin(t, Signal::CardProtect, traced_protect_ = protect);
  if (power != traced_power_) vcd_->pin(t, Signal::RobotPower, traced_power_ = power);
  vcd_->advance(t);
}

void World::pin_output(int port, int pin, bool level) {
  if (vcd_) {
    if (port == 0 && pin == 4) vcd_->pin(now(), Signal::RadioReset, level);
    if (port == 1 && pin == 12) vcd_->pin(now(), Signal::CardCs, level);
    vcd_->advance(now());
  }
  if (port == 0 && pin == 4) {
    if (radio_link)
      radio_link->control_line(level);
    else
      radio.control_line(level);
  }
  if (port == 1 && pin == 12) card.chip_select(level);
}

bool World::i2c_ack(std::uint8_t addr) {
  const bool ack = opt_.lcd_present && addr == LcdModel::kAddress;
  i2c_start_ = now();
  // A refused address is drawn here; an acknowledged transfer waits for i2c_write, where its
  // length is known.
  if (vcd_ && !ack) {
    vcd_->i2c_transfer(now(), i2c_bit_ns_, addr, {}, false);
    vcd_->advance(now());
  }
  return ack;
}

// Called when the transfer is over: it began at i2c_ack and took
// 9 * (1 + bytes) + 2 bit times, which gives the bus's clock.
void World::i2c_write(std::uint8_t addr, std::span<const std::uint8_t> bytes) {
  if (vcd_) {
    const double bits = 9.0 * (1 + static_cast<double>(bytes.size())) + 2;
    // One data byte makes 20 bit times, so 50000 ns give 2500 ns a bit; with no time elapsed the
    // last known value stays.
    if (now() > i2c_start_) i2c_bit_ns_ = static_cast<double>(now() - i2c_start_) / bits;
    vcd_->i2c_transfer(i2c_start_, i2c_bit_ns_, addr, bytes, true);
    vcd_->advance(now());
  }
  if (addr == LcdModel::kAddress) lcd.write(bytes, now());
}

void World::uart_started(int uart, std::uint32_t baud) {
  if (uart == 2 && !radio_link) radio.uart_started(baud);
}

void World::uart_framing(int uart, const hostport::UartFraming &framing) {
  // Entry 0 keeps its defaults, which framing_of returns for any other number.
  if (uart >= 1 && uart <= 2) framing_[uart] = framing;
  if (uart == 2) radio.uart_framing(framing);
}

void World::uart_tx(int uart, std::uint8_t byte) {
  if (vcd_ && uart >= 1 && uart <= 2) {
    // The byte has just left the pin: it started a character time ago.
    const hostport::UartFraming &f = framing_[uart];
    vcd_->uart_byte(uart == 1 ? Signal::Uart1Tx : Signal::Uart2Tx, now() - hostport::uart_char_time(f),
                    1e9 / f.baud, byte, f);
    vcd_->advance(now());
  }
  if (uart == 1) {
    if (uart1_out) uart1_out(byte);
    console.byte(byte);
    // Lets a waiting run_until check its condition again after each console line.
    if (byte == '\n') hostport::poke_world();
  } else if (uart == 2) {
    if (radio_link)
      radio_link->tx(byte);
    else
      radio.rx(byte);
  }
}

std::uint8_t World::spi_exchange(int spi, std::uint8_t mosi) {
  const std::uint8_t miso = spi == 2 ? card.spi(mosi) : 0xFF;
  // Without a clock rate no bit times exist, and the division below would be by zero.
  if (vcd_ && spi == 2 && spi_rate_[2]) {
    // The driver hands over a whole exchange at its start, byte after byte;
    // each then takes 8 bit times.
    if (now() != spi_call_t_) spi_call_t_ = now(), spi_index_ = 0;
    // Multiplied before dividing to keep precision: at 1 MHz byte 2 starts 16000 ns after the
    // call.
    const Time t = now() + (static_cast<Time>(spi_index_++) * 8 * hostport::kSec) / spi_rate_[2];
    vcd_->spi_byte(t, 1e9 / spi_rate_[2], mosi, miso);
    vcd_->advance(now());
  }
  return miso;
}

void World::spi_clock(int spi, std::uint32_t hz) {
  if (spi >= 0 && spi < 3) spi_rate_[spi] = hz;
  if (spi == 2) card.set_clock(hz);
}

void World::spi_mode(int spi, int mode) {
  if (spi == 2) card.set_spi_mode(mode);
}

std::uint16_t World::adc_sample(int channel) {
  if (channel == 0) return joystick.x;
  if (channel == 1) return joystick.y;
  return 0;
}

}  // namespace sim
