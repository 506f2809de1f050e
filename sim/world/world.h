// The simulated handset and its far end, behind the host port's drivers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "buttons_model.h"
#include "hostport.h"
#include "lcd_model.h"
#include "radio_model.h"
#include "robot_model.h"
#include "sd_card_model.h"
#include "vcd_trace.h"

namespace sim {

using hostport::kMs;
using hostport::Time;

// Everything written to the debug console SD1.
class ConsoleModel {
 public:
  void byte(std::uint8_t b);
  const std::string &text() const { return text_; }
  bool contains(const std::string &s) const { return text_.find(s) != std::string::npos; }
  // Number of complete lines ("\r\n"-terminated) so far.
  std::size_t line_count() const { return lines_; }

 private:
  std::string text_;
  std::size_t lines_ = 0;
};

enum class CardSource { Demo, File, Dir, None };

struct WorldOptions {
  RobotOptions robot;
  RadioOptions radio;
  CardSource card_source = CardSource::Demo;
  std::string card_path;  // image file or folder
  bool card_protected = false;
  std::optional<CardKind> card_kind;  // default: SDHC over 2 GB, else SDSC
  std::uint32_t seed = 1;  // noise of inputs that nothing drives
  bool lcd_present = true; // false: nothing acknowledges the LCD's address
};

// Hardware in the loop: SD2 and the module's control line (A4) lead to a real
// serial line instead of the simulated radio module.
class RadioLink {
 public:
  virtual ~RadioLink() = default;
  virtual void tx(std::uint8_t byte) = 0;  // a byte finished leaving the MCU
  virtual void control_line(bool level) = 0;
};

struct LcdSnapshot {
  Time t;
  std::string l0, l1;
};

class World : public hostport::Board {
 public:
  explicit World(WorldOptions opt = {});
  ~World() override;
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  // Power-on reset of the handset, running the firmware from its entry.
  void power_on();
  // Power-on reset running `entry` as the kernel's main thread instead (unit
  // tests of single modules).
  void power_on(std::function<void()> entry);
  void power_off();

  Time now() const { return hostport::now(); }
  Time run_for(Time d) { return run_until(now() + d); }
  Time run_until(Time t) {
    if (vcd_) trace_world_levels();
    return hostport::run_until(t);
  }
  // Runs until cond() holds (checked whenever the display or console changes,
  // and at the limit); false if the limit came first.
  bool run_until(const std::function<bool()> &cond, Time limit);

  // Presses a button now for `hold`.
  void press(Button b, Time hold = 100 * kMs);

  // Text shown on LCD line n, trailing blanks removed.
  std::string lcd_text(int n) const;
  const std::vector<LcdSnapshot> &lcd_log() const { return lcd_log_; }

  const WorldOptions &options() const { return opt_; }
  std::string card_error() const { return card_error_; }

  LcdModel lcd;
  ButtonsModel buttons;
  Joystick joystick;
  ConsoleModel console;
  RobotModel robot;
  RadioModel radio;
  SdCardModel card;
  RadioLink *radio_link = nullptr;  // set: the simulated module is not used
  // Set: what USART1 sends goes to a real line as well (--uart1).
  std::function<void(std::uint8_t)> uart1_out;
  // The framing UART n was last started with.
  const hostport::UartFraming &framing_of(int uart) const { return framing_[uart >= 1 && uart <= 2 ? uart : 0]; }

  // Records the wires into `trace` from now on (nullptr: stops); the caller
  // keeps it and closes it after the run.
  void attach_trace(VcdTrace *trace);
  VcdTrace *trace() const { return vcd_; }

  // hostport::Board
  std::optional<bool> pin_input(int port, int pin) override;
  Time pin_input_steady_until(int port, int pin) override;
  std::uint32_t floating_pin_seed() override { return opt_.seed; }
  void pin_output(int port, int pin, bool level) override;
  bool i2c_ack(std::uint8_t addr) override;
  void i2c_write(std::uint8_t addr, std::span<const std::uint8_t> bytes) override;
  void uart_started(int uart, std::uint32_t baud) override;
  void uart_framing(int uart, const hostport::UartFraming &framing) override;
  void uart_tx(int uart, std::uint8_t byte) override;
  std::uint8_t spi_exchange(int spi, std::uint8_t mosi) override;
  void spi_clock(int spi, std::uint32_t hz) override;
  void spi_mode(int spi, int mode) override;
  std::uint16_t adc_sample(int channel) override;

 private:
  void load_card();
  // The levels the world sets between runs (card switches, robot power).
  void trace_world_levels();

  WorldOptions opt_;
  std::vector<LcdSnapshot> lcd_log_;
  std::string card_error_;

  // What the trace needs to lay out the bits of the devices' traffic.
  VcdTrace *vcd_ = nullptr;
  hostport::UartFraming framing_[3];
  Time i2c_start_ = 0;
  double i2c_bit_ns_ = 2500.0;  // 400 kHz until a transfer shows the bus's clock
  std::uint32_t spi_rate_[3] = {};
  Time spi_call_t_ = 0;
  std::uint32_t spi_index_ = 0;
  int traced_detect_ = -1, traced_protect_ = -1, traced_power_ = -1;
};

}  // namespace sim

// The firmware's entry (its main, renamed for the host image).
int tavrel_main(void);
