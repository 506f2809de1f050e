// A small engine for the register models' tests: a bus by address, events in
// virtual time, interrupt lines as levels and pulses, and RAM for DMA. No CPU.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chip.h"
#include "engine.h"

namespace chiptest {

using hostport::Time;

class FakeEngine : public sim::image::Engine {
 public:
  static constexpr std::uint32_t kRam = 0x20000000, kRamSize = 20 * 1024;
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize, 0xA5);

  // ---- Machine
  Time now() const override { return now_; }
  void post(Time at, std::function<void()> fn) override { events_.emplace(std::make_pair(std::max(at, now_), seq_++), std::move(fn)); }
  void pend_irq(int irq) override { pulses.push_back(irq); }
  void set_irq_level(int irq, bool asserted) override { level[static_cast<unsigned>(irq)] = asserted; }
  bool dma_read(std::uint32_t addr, void *dst, std::uint32_t bytes) override {
    if (addr < kRam || addr + bytes > kRam + kRamSize) return false;
    std::memcpy(dst, &ram[addr - kRam], bytes);
    return true;
  }
  bool dma_write(std::uint32_t addr, const void *src, std::uint32_t bytes) override {
    if (addr < kRam || addr + bytes > kRam + kRamSize) return false;
    std::memcpy(&ram[addr - kRam], src, bytes);
    return true;
  }
  void record_fault(const std::string &what) override {
    if (std::find(faults_.begin(), faults_.end(), what) == faults_.end()) faults_.push_back(what);
  }
  const sim::image::CoreClock &clock() const override { return *clock_; }
  // As the engine's: every model back to its reset values, in map order.
  void system_reset() override {
    ++resets;
    for (auto &m : maps_) m.p->reset();
  }
  int resets = 0;

  // ---- Engine
  void map(std::uint32_t base, std::uint32_t size, sim::image::Peripheral &p, const std::string &name) override {
    maps_.push_back({base, size, &p, name});
  }
  void set_core_clock(const sim::image::CoreClock &c) override { clock_ = &c; }
  void run() override {}
  int stop_status() const override { return 0; }
  std::string stop_reason() const override { return {}; }
  std::vector<sim::image::StackUse> stack_report() const override { return {}; }
  std::vector<std::string> faults() const override { return faults_; }
  std::uint64_t instructions() const override { return 0; }
  int exit_code() const override { return 0; }
  std::uint64_t cycles() const override { return 0; }
  std::uint64_t entries(int) const override { return 0; }
  std::string function_at(std::uint32_t) const override { return "?"; }

  // ---- For the tests
  std::uint32_t rd(std::uint32_t addr, unsigned size = 4) {
    auto [p, off] = at(addr);
    return p->read(off, size);
  }
  void wr(std::uint32_t addr, std::uint32_t v, unsigned size = 4) {
    auto [p, off] = at(addr);
    p->write(off, v, size);
  }
  void set(std::uint32_t addr, std::uint32_t bits) { wr(addr, rd(addr) | bits); }
  // Runs due events up to `t`; time then stands at t.
  void run_to(Time t) {
    while (!events_.empty() && events_.begin()->first.first <= t) {
      auto it = events_.begin();
      now_ = it->first.first;
      auto fn = std::move(it->second);
      events_.erase(it);
      fn();
    }
    now_ = std::max(now_, t);
  }
  void run_for(Time d) { run_to(now_ + d); }
  // Polls cond() as a driver's loop would, one poll a microsecond, running
  // due events; the time it first held, or nullopt.
  std::optional<Time> run_until(const std::function<bool()> &cond, Time limit = 1'000'000'000) {
    const Time end = now_ + limit;
    while (!cond()) {
      if (now_ >= end) return std::nullopt;
      Time next = std::min(end, now_ + kPoll - now_ % kPoll);
      if (!events_.empty()) next = std::min(next, events_.begin()->first.first);
      run_to(next);
    }
    return now_;
  }
  static constexpr Time kPoll = 1000;
  bool has_fault(const std::string &part) const {
    return std::any_of(faults_.begin(), faults_.end(), [&](const std::string &f) { return f.find(part) != std::string::npos; });
  }
  std::array<bool, 68> level{};
  std::vector<int> pulses;
  std::vector<std::string> faults_;

 private:
  std::pair<sim::image::Peripheral *, std::uint32_t> at(std::uint32_t addr) {
    for (auto &m : maps_)
      if (addr >= m.base && addr - m.base < m.size) return {m.p, addr - m.base};
    throw std::runtime_error("nothing mapped at " + std::to_string(addr));
  }
  struct Mapping {
    std::uint32_t base, size;
    sim::image::Peripheral *p;
    std::string name;
  };
  std::vector<Mapping> maps_;
  const sim::image::CoreClock *clock_ = nullptr;
  Time now_ = 0;
  std::uint64_t seq_ = 0;
  std::map<std::pair<Time, std::uint64_t>, std::function<void()>> events_;
};

// The devices around the MCU, recording what the chip tells them.
class FakeBoard : public hostport::Board {
 public:
  std::map<std::pair<int, int>, bool> driven;  // (port, pin) -> level
  std::vector<std::tuple<int, int, bool>> outputs;
  std::set<std::uint8_t> answering{0x3B};
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> i2c;
  std::vector<std::pair<int, std::uint8_t>> tx;
  std::vector<Time> tx_at;
  std::vector<std::pair<int, hostport::UartFraming>> framings;
  std::vector<std::uint8_t> spi_out;
  std::function<std::uint8_t(std::uint8_t)> spi_answer = [](std::uint8_t b) { return static_cast<std::uint8_t>(~b); };
  std::array<std::uint16_t, 18> adc{};
  const FakeEngine *clock_of_tx = nullptr;

  std::optional<bool> pin_input(int port, int pin) override {
    ++input_asks;
    auto it = driven.find({port, pin});
    if (it == driven.end()) return std::nullopt;
    return it->second;
  }
  // Levels promised to hold until a time (default: no promise).
  std::map<std::pair<int, int>, Time> steady;
  Time pin_input_steady_until(int port, int pin) override {
    auto it = steady.find({port, pin});
    return it == steady.end() ? 0 : it->second;
  }
  int input_asks = 0;
  void pin_output(int port, int pin, bool level) override { outputs.emplace_back(port, pin, level); }
  bool i2c_ack(std::uint8_t addr) override { return answering.count(addr) != 0; }
  void i2c_write(std::uint8_t addr, std::span<const std::uint8_t> bytes) override {
    i2c.emplace_back(addr, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  void uart_framing(int uart, const hostport::UartFraming &f) override { framings.emplace_back(uart, f); }
  void uart_tx(int uart, std::uint8_t byte) override {
    tx.emplace_back(uart, byte);
    if (clock_of_tx) tx_at.push_back(clock_of_tx->now());
  }
  std::uint8_t spi_exchange(int, std::uint8_t mosi) override {
    spi_out.push_back(mosi);
    return spi_answer(mosi);
  }
  std::uint16_t adc_sample(int channel) override { return adc[static_cast<unsigned>(channel)]; }
  std::vector<int> spi_modes;
  void spi_mode(int, int mode) override { spi_modes.push_back(mode); }
};

// Addresses and bits the tests use, from the reference manual.
namespace reg {
constexpr std::uint32_t RCC = 0x40021000, RCC_CR = RCC, RCC_CFGR = RCC + 4, RCC_APB1RSTR = RCC + 0x10,
                        RCC_AHBENR = RCC + 0x14, RCC_APB2ENR = RCC + 0x18, RCC_APB1ENR = RCC + 0x1C,
                        RCC_CSR = RCC + 0x24;
constexpr std::uint32_t FLASH_ACR = 0x40022000;
constexpr std::uint32_t GPIOA = 0x40010800, GPIOB = 0x40010C00, GPIOC = 0x40011000;
constexpr std::uint32_t CRL = 0, CRH = 4, IDR = 8, ODR = 0xC, BSRR = 0x10, BRR = 0x14;
constexpr std::uint32_t AFIO = 0x40010000, EXTI = 0x40010400;
constexpr std::uint32_t USART1 = 0x40013800, USART2 = 0x40004400;
constexpr std::uint32_t IWDG = 0x40003000, IWDG_KR = IWDG, IWDG_PR = IWDG + 4, IWDG_RLR = IWDG + 8,
                        IWDG_SR = IWDG + 0xC;
constexpr std::uint32_t I2C1 = 0x40005400, SPI2 = 0x40003800, ADC1 = 0x40012400, DMA1 = 0x40020000;
}  // namespace reg

// The chip on the fake engine, clocked as the board's clock set-up leaves
// it (72 MHz from the crystal, APB1 36 MHz, APB2 72 MHz, ADC 9 MHz), unless
// `clock_up` is false.
struct ChipFixture {
  FakeEngine e;
  FakeBoard board;
  std::unique_ptr<sim::image::Chip> chip;

  explicit ChipFixture(bool crystal = true, bool clock_up = true, std::uint32_t lsi_hz = 40'000) {
    board.clock_of_tx = &e;
    chip = sim::image::Chip::attach(e, board, sim::image::ChipOptions{crystal, lsi_hz});
    if (clock_up) board_clock();
  }
  // The board's clock set-up, as its driver does it.
  // `mul`: the PLL's multiplier of the 8 MHz crystal.
  bool board_clock(unsigned latency = 2, unsigned mul = 9) {
    using namespace reg;
    e.set(RCC_CR, 1u << 16);  // HSEON
    if (!e.run_until([&] { return e.rd(RCC_CR) & (1u << 17); }, 5'000'000)) return false;
    e.wr(RCC_CFGR, ((mul - 2) << 18) | (1u << 16) | (1u << 14) | (4u << 11) | (4u << 8));
    e.wr(FLASH_ACR, latency | 0x10);
    e.set(RCC_CR, 1u << 24);  // PLLON
    if (!e.run_until([&] { return e.rd(RCC_CR) & (1u << 25); }, 5'000'000)) return false;
    e.set(RCC_CFGR, 2u);
    return e.run_until([&] { return (e.rd(RCC_CFGR) & 0xCu) == 0x8u; }, 5'000'000).has_value();
  }
  std::uint32_t hclk() const { return e.clock().hclk_hz(); }
  // Ports A and B as the board sets them: the USARTs', I2C1's and SPI2's
  // pins in their modes, the card's select a high output.
  void board_pins() {
    using namespace reg;
    e.set(RCC_APB2ENR, 0x7Du);
    e.wr(GPIOA + ODR, 0xFFFF);
    e.wr(GPIOA + CRH, 0x444884BAu);
    e.wr(GPIOA + CRL, 0x20024B00u);
    e.wr(GPIOB + ODR, 0xFFFF);
    e.wr(GPIOB + CRH, 0xB4B24B44u);
    e.wr(GPIOB + CRL, 0xDD489422u);
    board.outputs.clear();
  }
};

}  // namespace chiptest
