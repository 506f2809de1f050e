// The STM32F103 (medium density) as this board wires it: every register model
// on the bus at its address, the World behind the pins and lines.
#include "chip.h"

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

#include "periph_adc.h"
#include "periph_dma.h"
#include "periph_exti.h"
#include "periph_gpio.h"
#include "periph_i2c.h"
#include "periph_iwdg.h"
#include "periph_rcc.h"
#include "periph_spi.h"
#include "periph_unmodelled.h"
#include "periph_usart.h"
#include "sysboot.h"

namespace sim::image {

// Reports each offset of the block once: insert() yields false for an offset already seen, so a
// loop polling one register records a single fault. The key is the offset alone, so a later access
// described by another `how` adds nothing.
void Unmodelled::touch(std::uint32_t offset, const char *how) {
  if (!seen_.insert(offset).second) return;
  char b[96];
  std::snprintf(b, sizeof b, "%s%s at 0x%08X %s", kUnmodelledPrefix, name_.c_str(), base_ + offset, how);
  m_.record_fault(b);
}

namespace {

constexpr std::uint32_t kBlock = 0x400;

// Blocks of the memory map that the chip has and nothing here models.
struct Absent {
  const char *name;
  std::uint32_t base;
};
// Each entry is mapped like a modelled block, so an access is reported under the block's name. A
// block that gains a model must leave this list, or its addresses would be mapped twice.
constexpr Absent kAbsent[] = {
    {"TIM2", 0x40000000}, {"TIM3", 0x40000400}, {"TIM4", 0x40000800},  {"RTC", 0x40002800},
    {"WWDG", 0x40002C00}, {"USART3", 0x40004800}, {"I2C2", 0x40005800},
    {"USB", 0x40005C00},  {"USB/CAN SRAM", 0x40006000}, {"bxCAN", 0x40006400}, {"BKP", 0x40006C00},
    {"PWR", 0x40007000},  {"ADC2", 0x40012800}, {"TIM1", 0x40012C00},  {"SPI1", 0x40013000},
    {"CRC", 0x40023000},
};

// The bootloader reaches flash and RAM as the bus does.
class BusMemory final : public SysBootMemory {
 public:
  explicit BusMemory(Engine &e) : e_(e) {}
  bool read(std::uint32_t a, std::uint8_t *out, std::uint32_t n) override { return e_.debug_read(a, out, n); }
  bool write(std::uint32_t a, const std::uint8_t *in, std::uint32_t n) override { return e_.debug_write(a, in, n); }

 private:
  Engine &e_;
};

class Stm32f103 : public Chip {
 public:
  // The hooks registered below capture `this` and the models are handed out by reference, so the
  // object must stay at one address for its whole life.
  Stm32f103(Engine &e, hostport::Board &board, const ChipOptions &o)
      : engine_(e), board_(board), bus_(e), rcc_(e, o.crystal), flash_(e, rcc_), pins_(e), afio_(e, rcc_),
        exti_(e, afio_), usart1_(e, rcc_, board, 1, &pins_), usart2_(e, rcc_, board, 2, &pins_),
        i2c_(e, rcc_, board, &pins_), spi2_(e, rcc_, board, 2, &pins_), dma_(e, rcc_),
        adc_(e, rcc_, board, dma_), iwdg_(e, rcc_, o.lsi_hz) {
    for (int p = 0; p < 5; ++p) {
      gpio_[static_cast<unsigned>(p)] = std::make_unique<Gpio>(e, rcc_, board, p);
      pins_.attach(p, *gpio_[static_cast<unsigned>(p)]);
    }
    // NSS of SPI2 is PB12, the card's chip select on this board.
    spi2_.set_select_pin({"the card's chip select", 1, 12, PinUse::Output});
    Gpio &portb = *gpio_[1];
    spi2_.nss_pin = [&portb] { return portb.input_level(12); };
    // Each output call of port B goes on to i2c_, which has to pick out its own lines; pin 12 also
    // notifies SPI2 of its select.
    portb.on_output = [this](int pin, bool level) {
      if (pin == 12) spi2_.nss_changed();
      i2c_.line_driven(pin, level);  // SCL and SDA as GPIO (bus recovery)
    };

    // The numbers are bits of the APB2 and APB1 reset registers, so 14 means USART1 on one bus and
    // SPI2 on the other. Ports A to E take bits 2 to 6.
    rcc_.on_reset(BusEnable::Apb2, 0, [this] { afio_.reset(); });
    for (unsigned p = 0; p < 5; ++p) rcc_.on_reset(BusEnable::Apb2, 2 + p, [this, p] { gpio_[p]->reset(); });
    rcc_.on_reset(BusEnable::Apb2, 9, [this] { adc_.reset(); });
    rcc_.on_reset(BusEnable::Apb2, 14, [this] { usart1_.reset(); });
    rcc_.on_reset(BusEnable::Apb1, 14, [this] { spi2_.reset(); });
    rcc_.on_reset(BusEnable::Apb1, 17, [this] { usart2_.reset(); });
    rcc_.on_reset(BusEnable::Apb1, 21, [this] { i2c_.reset(); });

    e.map(0x40021000, kBlock, rcc_, "RCC");
    e.map(0x40022000, kBlock, flash_, "FLASH");
    for (unsigned p = 0; p < 5; ++p)
      e.map(0x40010800 + kBlock * p, kBlock, *gpio_[p], std::string("GPIO") + static_cast<char>('A' + p));
    e.map(0x40010000, kBlock, afio_, "AFIO");
    e.map(0x40010400, kBlock, exti_, "EXTI");
    e.map(0x40013800, kBlock, usart1_, "USART1");
    e.map(0x40004400, kBlock, usart2_, "USART2");
    e.map(0x40005400, kBlock, i2c_, "I2C1");
    e.map(0x40003800, kBlock, spi2_, "SPI2");
    e.map(0x40020000, kBlock, dma_, "DMA1");
    e.map(0x40012400, kBlock, adc_, "ADC1");
    e.map(0x40003000, kBlock, iwdg_, "IWDG");
    for (const Absent &a : kAbsent) {
      // Each model sits on the heap, so the reference given to map() stays valid when absent_
      // grows and moves its pointers.
      absent_.push_back(std::make_unique<Unmodelled>(e, a.name, a.base));
      e.map(a.base, kBlock, *absent_.back(), a.name);
    }
    e.set_core_clock(rcc_);
    if (o.boot0) {
      SystemBootloader::Hooks h;
      // The first byte after a boot announces the framing and the rate ahead of the data; later
      // bytes go straight to the board.
      h.tx = [this](std::uint8_t b) {
        if (!told_boot_framing_) {
          told_boot_framing_ = true;
          board_.uart_framing(1, boot_framing());
          board_.uart_started(1, sysboot_->baud());
        }
        board_.uart_tx(1, b);
      };
      h.go = [this](std::uint32_t addr) { engine_.go(addr); };
      h.reset = [this] { engine_.system_reset(); };
      sysboot_ = std::make_unique<SystemBootloader>(e, bus_, std::move(h));
      e.set_boot_rom([this] {
        // Cleared before boot() so that the bytes of this run, even one sent from within boot(),
        // are announced afresh.
        told_boot_framing_ = false;
        sysboot_->boot();
      });
    }
  }

  // In system memory the bootloader gets each character with its error mark and rate; otherwise a
  // marked one is dropped and `baud` is not used.
  void uart1_line_rx(std::uint8_t byte, bool error, std::uint32_t baud) override {
    if (sysboot_ && engine_.in_system_memory()) return sysboot_->receive(byte, error, baud);
    if (!error) usart1_.receive(byte);
  }
  hostport::UartFraming uart1_framing() const override {
    if (sysboot_ && engine_.in_system_memory()) return boot_framing();
    return usart1_.framing();
  }

  void uart_rx(int uart, std::uint8_t byte) override {
    // This path carries neither a rate nor an error mark, so the bootloader is given 115200 and
    // false.
    if (uart == 1 && sysboot_ && engine_.in_system_memory()) return sysboot_->receive(byte, false, 115200);
    if (uart == 1) usart1_.receive(byte);
    if (uart == 2) usart2_.receive(byte);
  }
  void pin_edge(int port, int pin, bool level) override {
    if (port >= 0 && port < 5 && pin >= 0 && pin < 16) gpio_[static_cast<unsigned>(port)]->input_changed(pin);
    exti_.pin_edge(port, pin, level);
  }

 private:
  // Needs sysboot_ to exist: uart1_framing tests it first, and the tx hook belongs to it. A rate
  // of 0 is replaced by 115200.
  hostport::UartFraming boot_framing() const {
    hostport::UartFraming f;
    f.baud = sysboot_->baud() ? sysboot_->baud() : 115200;
    f.parity = 'E';
    return f;
  }

  Engine &engine_;
  hostport::Board &board_;
  BusMemory bus_;
  std::unique_ptr<SystemBootloader> sysboot_;
  bool told_boot_framing_ = false;
  // Members are built in the order declared here, not that of the constructor's list: rcc_ must
  // precede the models that take it, pins_ the serial ones, afio_ the EXTI and dma_ the ADC.
  Rcc rcc_;
  FlashInterface flash_;
  std::array<std::unique_ptr<Gpio>, 5> gpio_;
  PinMux pins_;
  Afio afio_;
  Exti exti_;
  Usart usart1_, usart2_;
  I2c i2c_;
  Spi spi2_;
  Dma dma_;
  Adc adc_;
  Iwdg iwdg_;
  std::vector<std::unique_ptr<Unmodelled>> absent_;
};

}  // namespace

std::unique_ptr<Chip> Chip::attach(Engine &engine, hostport::Board &board, const ChipOptions &o) {
  return std::make_unique<Stm32f103>(engine, board, o);
}

}  // namespace sim::image
