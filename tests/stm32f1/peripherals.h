// Models of RCC, GPIO, AFIO/EXTI, I2C1, SPI2, ADC1 and DMA1 channel 1, from
// the reference manual: flags set and cleared as the hardware does in answer
// to the driver's reads and writes. A peripheral whose clock is off ignores
// writes and reads 0, as on the chip.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model.h"

namespace regmodel {

class Rcc : public Peripheral {
 public:
  bool crystal_ok = true;
  bool pll_locks = true;
  int hse_start_reads = 20;  // CR reads from HSEON until HSERDY
  std::uint32_t reset_flags = 0;  // CSR bits 26-31 as the last reset left them
  std::function<void()> on_i2c1_reset;

  std::uint32_t read(std::uint32_t off) override;
  void write(std::uint32_t off, std::uint32_t v) override;

  bool clock_on(std::uint32_t enr_off, std::uint32_t bit) const { return (reg_[enr_off / 4] >> bit) & 1u; }
  std::uint32_t sysclk() const;  // Hz, from the source in use
  std::uint32_t pclk1() const { return sysclk() / apb_div(8); }
  std::uint32_t pclk2() const { return sysclk() / apb_div(11); }
  std::uint32_t adcclk() const { return pclk2() / (2 * (((reg_[1] >> 14) & 3u) + 1)); }
  // Flash wait states when the system clock was switched to the PLL (-1: never).
  int latency_at_pll_switch = -1;
  int cr_reads = 0;

 private:
  std::uint32_t apb_div(int shift) const {
    std::uint32_t p = (reg_[1] >> shift) & 7u;
    return (p & 4u) ? 2u << (p & 3u) : 1u;
  }
  std::array<std::uint32_t, 10> reg_{0x83, 0, 0, 0, 0, 0x14, 0, 0, 0, 0};
  std::uint32_t sws_ = 0;
  int reads_since_hseon_ = 0;
};

class Gpio : public Peripheral {
 public:
  Gpio(Rcc &rcc, int index) : rcc_(rcc), index_(index) {}
  // Level an outside device drives on an input pin; nullopt: undriven.
  std::function<std::optional<bool>(int pin)> drive;
  std::function<void(int pin, bool level)> on_output;
  // The chip's own wiring (the I2C lines), beside the test's: a level an
  // open-drain line is pulled to, and the pins driven as plain outputs.
  std::function<std::optional<bool>(int pin)> drive_chip;
  std::function<void(int pin, bool level)> on_gpio_output;
  std::uint32_t odr() const { return odr_; }
  std::uint32_t crl() const { return crl_; }
  std::uint32_t crh() const { return crh_; }
  std::uint64_t idr_reads = 0;
  bool pin(int n) const { return level(n); }

  std::uint32_t read(std::uint32_t off) override;
  void write(std::uint32_t off, std::uint32_t v) override;

 private:
  unsigned cfg(int pin) const { return ((pin < 8 ? crl_ : crh_) >> ((pin % 8) * 4)) & 0xFu; }
  bool level(int pin) const;
  void set_odr(std::uint32_t v);
  Rcc &rcc_;
  int index_;
  std::uint32_t crl_ = 0x44444444, crh_ = 0x44444444, odr_ = 0;
};

class Exti : public Peripheral {
 public:
  explicit Exti(Rcc &rcc) : rcc_(rcc) {}
  // An edge on a port's pin reaches its line only if AFIO selects that port.
  void edge(int port, int pin, bool rising);
  std::uint32_t read(std::uint32_t off) override;
  void write(std::uint32_t off, std::uint32_t v) override;
  std::array<std::uint32_t, 6> afio{};  // EVCR, MAPR, EXTICR1..4

 private:
  Rcc &rcc_;
  std::uint32_t imr_ = 0, emr_ = 0, rtsr_ = 0, ftsr_ = 0, pr_ = 0;
};

// A whole write transfer to a 7-bit address, at its stop condition.
using I2cDevice = std::function<void(std::vector<std::uint8_t> bytes)>;

class I2c : public Peripheral {
 public:
  explicit I2c(Rcc &rcc) : rcc_(rcc) {}
  std::array<I2cDevice, 128> devices{};
  bool bus_stuck = false;  // a line shorted low: BUSY stays set, nothing frees it
  // A slave that lost a transfer half-way holds SDA low until it has seen
  // this many more clocks on SCL.
  int sda_held_for_clocks = 0;
  // The family's erratum: BUSY stuck after a glitch; a software reset
  // clears it only once both lines have been driven low and high as GPIO.
  bool busy_latched = false;
  int recoveries_seen = 0;       // resets that cleared a latched BUSY
  int scl_pulses_as_gpio = 0;
  int stops_as_gpio = 0;         // SDA rising while SCL is high
  // Wired to port B pins 6 (SCL) and 7 (SDA) by the chip.
  std::optional<bool> line_pull(int pin) const;
  void pin_driven(int pin, bool level);
  int stops = 0;
  bool protocol_error = false;  // data written before the address phase ended
  std::uint32_t cr2() const { return cr2_; }
  std::uint32_t ccr() const { return ccr_; }
  std::uint32_t trise() const { return trise_; }
  void reset_peripheral();

  std::uint32_t read(std::uint32_t off) override;
  void write(std::uint32_t off, std::uint32_t v) override;

 private:
  void stop();
  Rcc &rcc_;
  std::uint32_t cr1_ = 0, cr2_ = 0, ccr_ = 0, trise_ = 0, sr1_ = 0;
  bool master_ = false, data_phase_ = false, sr1_read_ = false;
  int addr_ = -1;
  int btf_after_reads_ = 0;
  std::vector<std::uint8_t> bytes_;
  bool scl_ = true, sda_ = true;  // levels driven as GPIO
  bool scl_went_low_ = false, scl_went_high_ = false, sda_went_low_ = false, sda_went_high_ = false;
  bool busy() const { return master_ || bus_stuck || sda_held_for_clocks > 0 || busy_latched; }

 public:
  void software_reset();  // CR1.SWRST, or the RCC's reset of I2C1
};

class Spi : public Peripheral {
 public:
  explicit Spi(Rcc &rcc) : rcc_(rcc) {}
  std::function<std::uint8_t(std::uint8_t)> device;
  // The NSS input as a master sees it with SSM clear: the level of PB12.
  std::function<bool()> nss_pin;
  // NSS low in master mode: the chip clears MSTR and SPE and sets MODF.
  bool mode_fault = false;
  std::vector<std::uint32_t> byte_rates;  // bit rate of each byte sent
  bool overrun = false;
  bool rate_changed_while_enabled = false;

  std::uint32_t read(std::uint32_t off) override;
  void write(std::uint32_t off, std::uint32_t v) override;

 private:
  Rcc &rcc_;
  void check_nss();
  std::uint32_t cr1_ = 0, cr2_ = 0, sr_ = 0x2, rx_ = 0;
};

// A USART as far as its set-up goes: the registers, TXE and TC always set.
class Usart : public Peripheral {
 public:
  Usart(Rcc &rcc, std::uint32_t enr_off, int enr_bit) : rcc_(rcc), enr_off_(enr_off), enr_bit_(enr_bit) {}
  std::uint32_t brr() const { return reg_[2]; }
  std::uint32_t cr1() const { return reg_[3]; }
  std::string sent;  // bytes written to DR with the transmitter on
  std::uint32_t read(std::uint32_t off) override;
  void write(std::uint32_t off, std::uint32_t v) override;

 private:
  Rcc &rcc_;
  std::uint32_t enr_off_;
  int enr_bit_;
  std::array<std::uint32_t, 7> reg_{0xC0, 0, 0, 0, 0, 0, 0};
};

class Dma : public Peripheral {
 public:
  explicit Dma(Rcc &rcc) : rcc_(rcc) {}
  // A peripheral request on channel 1 from the register at `periph`.
  bool request_ch1(std::uint32_t periph, std::uint16_t value);
  bool ch1_enabled() const { return (ccr_ & 1u) && cndtr_ > 0; }
  std::uint32_t cndtr() const { return cndtr_; }
  std::uint32_t read(std::uint32_t off) override;
  void write(std::uint32_t off, std::uint32_t v) override;

 private:
  Rcc &rcc_;
  std::uint32_t isr_ = 0, ccr_ = 0, cndtr_ = 0, cpar_ = 0, cmar_ = 0, index_ = 0;
};

class Adc : public Peripheral {
 public:
  Adc(Rcc &rcc, Dma &dma) : rcc_(rcc), dma_(dma) {}
  std::function<std::uint16_t(int channel)> input = [](int ch) { return static_cast<std::uint16_t>(100 * ch); };
  // Runs what a started conversion does in the time the test lets pass.
  void run();
  bool started() const { return started_; }
  std::vector<int> channels_converted;
  std::vector<double> sample_cycles;  // of each conversion
  bool calibrated = false;
  // A calibration started before the converter had been on for two ADC
  // clocks (each register access counted as one bus cycle, the least it takes).
  bool calibration_too_soon = false;

  std::uint32_t read(std::uint32_t off) override;
  void write(std::uint32_t off, std::uint32_t v) override;

 private:
  Rcc &rcc_;
  Dma &dma_;
  std::array<std::uint32_t, 20> reg_{};
  bool powered_ = false, started_ = false;
  int cal_reads_ = 0;
  std::uint32_t accesses_on_ = 0;  // since power-up
};

// The independent watchdog: KR, PR, RLR, SR, counting down from the LSI.
class Iwdg : public Peripheral {
 public:
  double lsi_hz = 40000;  // 30 to 60 kHz on this part
  bool running = false;
  std::uint32_t read(std::uint32_t off) override;
  void write(std::uint32_t off, std::uint32_t v) override;
  std::uint32_t prescaler() const {
    std::uint32_t p = pr_ & 7u;
    return 4u << (p > 6 ? 6 : p);  // codes 6 and 7: 256
  }
  std::uint32_t reload() const { return rlr_; }
  // Virtual time (us) at which the counter reaches 0 and the chip resets.
  double reset_at_us() const { return expires_us_; }
  bool has_reset(std::uint64_t now_us) const { return running && now_us >= expires_us_; }

 private:
  void load(std::uint32_t count);
  bool unlocked_ = false;
  std::uint32_t pr_ = 0, rlr_ = 0xFFF;
  double expires_us_ = 0;
};

// All of them on the bus, as on the chip.
struct Chip {
  Rcc rcc;
  std::array<Gpio, 5> gpio{Gpio(rcc, 0), Gpio(rcc, 1), Gpio(rcc, 2), Gpio(rcc, 3), Gpio(rcc, 4)};
  Exti exti{rcc};
  I2c i2c{rcc};
  Spi spi{rcc};
  Dma dma{rcc};
  Adc adc{rcc, dma};
  Iwdg iwdg;
  Usart usart1{rcc, 0x18, 14}, usart2{rcc, 0x1C, 17};

  Chip();
  ~Chip();
  // Calls the handlers of pending, enabled interrupts until none is left.
  void run_interrupts();
  std::uint8_t irq_priority(int irq);
};

}  // namespace regmodel
