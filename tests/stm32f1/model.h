// The port's drivers, compiled for the host, against the image engine's
// register models (sim/image): the bus behind Reg routes each address to
// the model mapped there, and stands in for the machine the models expect
// (virtual time, the NVIC, DMA into the test's memory, recorded faults).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "periph_adc.h"
#include "periph_dma.h"
#include "periph_exti.h"
#include "periph_gpio.h"
#include "periph_i2c.h"
#include "periph_iwdg.h"
#include "periph_rcc.h"
#include "periph_spi.h"
#include "periph_usart.h"
#include "reg_model.h"

namespace regmodel {

using hostport::Time;
using sim::image::Peripheral;

// One register access, for tests of the order of accesses.
struct Access {
  bool write;
  std::uint32_t addr;
  std::uint32_t value;
};

// NVIC set/clear-enable and pending registers, and the priority bytes.
class Nvic : public sim::image::WordRegisters {
 public:
  std::uint32_t read32(std::uint32_t off) override;
  void write32(std::uint32_t off, std::uint32_t value) override;
  std::array<std::uint32_t, 3> enabled{}, pending{};
  std::array<std::uint8_t, 96> prio{};
};

// The bus and the machine: every register access takes 1 us of virtual time
// (the kernel ticks are ms), and the models' events due by then run first.
// Interrupts are pended into the NVIC stand-in; the test runs the handlers.
class Bus : public sim::image::Machine {
 public:
  static Bus &get();
  void reset();
  void attach(std::uint32_t base, std::uint32_t size, Peripheral &p);
  std::uint32_t read(std::uint32_t addr);
  void write(std::uint32_t addr, std::uint32_t value);
  // The mapped model's value, without time passing or a log entry.
  std::uint32_t peek(std::uint32_t addr);
  // Plain word at an address no model claims (SysTick, SCB, DBGMCU, ...).
  std::uint32_t &word(std::uint32_t addr) { return plain_[addr]; }
  const std::vector<Access> &log() const { return log_; }
  void clear_log() { log_.clear(); }
  // Lets `d` of virtual time pass, running the events due.
  void run_for(Time d);

  Nvic nvic;
  bool irq_pending(int irq) const { return (nvic.pending[irq / 32] >> (irq % 32)) & 1u; }
  bool irq_enabled(int irq) const { return (nvic.enabled[irq / 32] >> (irq % 32)) & 1u; }
  void clear_irq(int irq) { nvic.pending[irq / 32] &= ~(1u << (irq % 32)); }
  bool irq_level(int irq) const { return level_[static_cast<unsigned>(irq)]; }
  const std::vector<std::string> &faults() const { return faults_; }
  bool has_fault(const std::string &part) const;
  void set_clock(const sim::image::CoreClock &c) { clock_ = &c; }

  // ---- sim::image::Machine
  Time now() const override { return now_; }
  void post(Time at, std::function<void()> fn) override;
  void pend_irq(int irq) override { nvic.pending[irq / 32] |= 1u << (irq % 32); }
  void set_irq_level(int irq, bool asserted) override;
  bool dma_read(std::uint32_t addr, void *dst, std::uint32_t bytes) override;
  bool dma_write(std::uint32_t addr, const void *src, std::uint32_t bytes) override;
  void record_fault(const std::string &what) override;
  // No core here: a reset a model asks for is counted for the test to see.
  void system_reset() override { ++system_resets; }
  const sim::image::CoreClock &clock() const override { return *clock_; }
  int system_resets = 0;

 private:
  struct Range {
    std::uint32_t base, size;
    Peripheral *p;
  };
  Range *range_at(std::uint32_t addr);
  void *memory_at(std::uint32_t addr32, std::uint32_t bytes);
  std::vector<Range> ranges_;
  std::map<std::uint32_t, std::uint32_t> plain_;
  std::vector<Access> log_;
  Time now_ = 0;
  std::uint64_t seq_ = 0;
  std::map<std::pair<Time, std::uint64_t>, std::function<void()>> events_;
  std::array<bool, 68> level_{};
  std::vector<std::string> faults_;
  const sim::image::CoreClock *clock_ = nullptr;
};

// Memory a DMA may write, found from the low 32 bits the driver wrote
// (host pointers are wider than the bus).
void register_dma_memory(void *p, std::size_t bytes);

// The devices around the chip, as a test wires them.
class TestBoard : public hostport::Board {
 public:
  // Level a device drives on an input pin; nullopt: undriven.
  std::function<std::optional<bool>(int port, int pin)> drive;
  std::function<void(int port, int pin, bool level)> on_output;
  // I2C devices by 7-bit address: a whole write transfer, at its stop.
  std::map<int, std::function<void(std::vector<std::uint8_t>)>> i2c_devices;
  std::function<std::uint8_t(std::uint8_t)> spi_device;
  std::function<void(int mode)> spi_device_mode;  // told the clock's polarity and phase
  std::vector<std::uint32_t> spi_rates;  // bit rate of each byte exchanged
  std::function<std::uint16_t(int channel)> adc_input = [](int ch) { return static_cast<std::uint16_t>(100 * ch); };
  std::array<std::string, 3> uart_sent;  // bytes that left USART1 and USART2
  // The I2C bus's lines (PB6 SCL, PB7 SDA) and what hangs on them: a slave
  // that lost a transfer half-way holds SDA low until it has seen this many
  // more clocks; a line shorted to ground holds both. The clocks and STOPs
  // the MCU drives as GPIO are counted.
  struct I2cWires {
    int sda_held_for_clocks = 0;
    bool shorted = false;
    int scl_pulses = 0, stops = 0;
    bool scl = true, sda = true;  // levels the MCU drives as GPIO
  } wires;
  const sim::image::Spi *spi = nullptr;

  std::optional<bool> pin_input(int port, int pin) override;
  void pin_output(int port, int pin, bool level) override;
  bool i2c_ack(std::uint8_t addr) override { return i2c_devices.count(addr) != 0; }
  void i2c_write(std::uint8_t addr, std::span<const std::uint8_t> bytes) override;
  void uart_tx(int uart, std::uint8_t byte) override { uart_sent[static_cast<unsigned>(uart)].push_back(static_cast<char>(byte)); }
  std::uint8_t spi_exchange(int, std::uint8_t mosi) override;
  void spi_mode(int, int mode) override {
    if (spi_device_mode) spi_device_mode(mode);
  }
  std::uint16_t adc_sample(int channel) override { return adc_input(channel); }
};

namespace detail {
struct FreshBus {
  FreshBus() { Bus::get().reset(); }
};
}  // namespace detail

// The STM32F103's models on the bus, wired as this board wires them.
struct Chip {
  detail::FreshBus fresh_;
  TestBoard board;
  sim::image::Rcc rcc;
  sim::image::FlashInterface flash{Bus::get(), rcc};
  std::array<sim::image::Gpio, 5> gpio;
  sim::image::PinMux pins{Bus::get()};
  sim::image::Afio afio{Bus::get(), rcc};
  sim::image::Exti exti{Bus::get(), afio};
  sim::image::Usart usart1{Bus::get(), rcc, board, 1, &pins}, usart2{Bus::get(), rcc, board, 2, &pins};
  sim::image::I2c i2c{Bus::get(), rcc, board, &pins};
  sim::image::Spi spi{Bus::get(), rcc, board, 2, &pins};
  sim::image::Dma dma{Bus::get(), rcc};
  sim::image::Adc adc{Bus::get(), rcc, board, dma};
  sim::image::Iwdg iwdg{Bus::get(), rcc, sim::image::Iwdg::kLsiNominalHz};

  // `crystal`: false when the board's crystal does not start.
  explicit Chip(bool crystal = true);
  ~Chip();
  Chip(const Chip &) = delete;
  Chip &operator=(const Chip &) = delete;

  std::uint32_t peek(std::uint32_t addr) { return Bus::get().peek(addr); }
  // A device changed the level it drives on a pin: the port and EXTI see it.
  void pin_edge(int port, int pin, bool level);
  void run_for(Time d) { Bus::get().run_for(d); }
  // Calls the handlers of pending, enabled interrupts until none is left.
  void run_interrupts();
  std::uint8_t irq_priority(int irq) { return Bus::get().nvic.prio[static_cast<unsigned>(irq)]; }
  const std::vector<std::string> &faults() const { return Bus::get().faults(); }
};

}  // namespace regmodel
