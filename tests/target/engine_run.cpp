// Runs one of the target's test images on the image engine, as QEMU runs it
// (stm32vldiscovery): semihosting console on standard output, the image's
// exit status as ours; every peripheral reads as zero, as on that machine.
// USART1 and USART2 are there as on QEMU's machine: always ready to send,
// one received byte held at a time.
// usage: tavrel-image-run IMAGE [--until MS] [--usart1 FILE] [--answer-serial-test] [--stacks]
//                        [--chip [--lsi-hz HZ]] [--no-stack-stop]
//   --usart1 FILE          what the image sends on USART1
//   --answer-serial-test   USART2 answers the serial test image's requests
//   --stacks               the deepest use of every stack, on standard error
//   --chip                 the STM32F103's register models (RCC, IWDG, the
//                          USARTs at their baud, ...) in place of QEMU's machine,
//                          with nothing wired to the pins; the LSI at HZ
//   --no-stack-stop        a write beyond a stack's bottom goes on, as on the
//                          chip, for the image's own guards to catch
// Exit: the image's semihosting status; 3 a stack overflow; 4 a lockup or
// a run that did not end by --until; 2 bad arguments or image.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chip.h"
#include "engine.h"
#include "empty_board.h"
#include "hostport.h"

namespace {

// Nothing around the MCU but the console (with --chip): QEMU's board has no
// devices on these pins.
struct ConsoleBoard final : sim::EmptyBoard {
  std::function<void(std::uint8_t)> usart1;
  void uart_tx(int uart, std::uint8_t b) override {
    if (uart == 1 && usart1) usart1(b);
  }
};

// The USART as QEMU's machine models it: TXE and TC always set, a write to
// DR sent at once, RXNE while a received byte waits; the interrupt is a
// level from the enabled flags.
class QemuUsart final : public sim::image::Peripheral {
 public:
  QemuUsart(sim::image::Machine &m, int irq, std::function<void(std::uint8_t)> tx)
      : m_(m), irq_(irq), tx_(std::move(tx)) {}
  std::uint32_t read(std::uint32_t off, unsigned) override {
    switch (off & ~3u) {
      case 0x00: return 0xC0u | (rx_.empty() ? 0u : 0x20u);
      case 0x04: {
        if (rx_.empty()) return 0;
        const std::uint8_t b = rx_.front();
        rx_.pop_front();
        update();
        return b;
      }
      case 0x08: return brr_;
      case 0x0C: return cr1_;
      default: return 0;
    }
  }
  void write(std::uint32_t off, std::uint32_t v, unsigned) override {
    switch (off & ~3u) {
      case 0x04: tx_(static_cast<std::uint8_t>(v)); break;
      case 0x08: brr_ = v & 0xFFFFu; break;
      case 0x0C: cr1_ = v & 0x3FFFu; break;
      default: break;
    }
    update();
  }
  void receive(std::uint8_t b) {
    rx_.push_back(b);
    update();
  }

 private:
  void update() {
    const bool irq = (cr1_ & 0x80u) || (cr1_ & 0x40u) || ((cr1_ & 0x20u) && !rx_.empty());
    m_.set_irq_level(irq_, irq);
  }
  sim::image::Machine &m_;
  int irq_;
  std::function<void(std::uint8_t)> tx_;
  std::deque<std::uint8_t> rx_;
  std::uint32_t brr_ = 0, cr1_ = 0;
};

// The far end of the serial test image: a request line gets its answer, a
// byte every 10 bit times at 57600 baud.
class SerialTestPartner {
 public:
  SerialTestPartner(sim::image::Machine &m, QemuUsart &u) : m_(m), u_(u) {}
  void heard(std::uint8_t b) {
    if (b != '\n') {
      line_ += static_cast<char>(b);
      return;
    }
    std::string answer;
    if (line_ == "send 4") answer = "pin\xff";
    if (line_ == "send 40")
      for (char c = 'A'; c < 'A' + 40; ++c) answer += c;
    line_.clear();
    hostport::Time at = m_.now();
    for (char c : answer) {
      at += hostport::uart_byte_time(57600);
      m_.post(at, [this, c] { u_.receive(static_cast<std::uint8_t>(c)); });
    }
  }

 private:
  sim::image::Machine &m_;
  QemuUsart &u_;
  std::string line_;
};

}  // namespace

int main(int argc, char **argv) {
  std::string image, usart1_path;
  bool answer = false, stacks = false, chip = false, stack_stop = true;
  std::uint32_t lsi_hz = 40'000;
  hostport::Time until = 60'000 * hostport::kMs;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--until") && i + 1 < argc)
      until = std::strtoull(argv[++i], nullptr, 10) * hostport::kMs;
    else if (!std::strcmp(argv[i], "--usart1") && i + 1 < argc)
      usart1_path = argv[++i];
    else if (!std::strcmp(argv[i], "--answer-serial-test"))
      answer = true;
    else if (!std::strcmp(argv[i], "--stacks"))
      stacks = true;
    else if (!std::strcmp(argv[i], "--no-stack-stop"))
      stack_stop = false;
    else if (!std::strcmp(argv[i], "--chip"))
      chip = true;
    else if (!std::strcmp(argv[i], "--lsi-hz") && i + 1 < argc)
      lsi_hz = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    else
      image = argv[i];
  }
  if (image.empty()) {
    std::fprintf(stderr, "usage: tavrel-image-run IMAGE [--until MS]\n");
    return 2;
  }
  sim::image::EngineOptions o;
  o.semihosting = true;
  o.stop_on_overflow = stack_stop;
  o.semihost_output = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  std::string error;
  auto engine = sim::image::Engine::load(image, o, error);
  if (!engine) {
    std::fprintf(stderr, "tavrel-image-run: %s\n", error.c_str());
    return 2;
  }
  std::FILE *usart1 = usart1_path.empty() ? nullptr : std::fopen(usart1_path.c_str(), "wb");
  if (!usart1_path.empty() && !usart1) {
    std::fprintf(stderr, "tavrel-image-run: cannot write %s\n", usart1_path.c_str());
    return 2;
  }
  QemuUsart u1(*engine, 37, [&](std::uint8_t b) {
    if (usart1) std::fputc(b, usart1);
  });
  std::optional<SerialTestPartner> partner;
  QemuUsart u2(*engine, 38, [&](std::uint8_t b) {
    if (partner) partner->heard(b);
  });
  if (answer) partner.emplace(*engine, u2);
  ConsoleBoard board;
  std::unique_ptr<sim::image::Chip> stm32;
  if (chip) {
    board.usart1 = [&](std::uint8_t b) {
      if (usart1) std::fputc(b, usart1);
    };
    stm32 = sim::image::Chip::attach(*engine, board, sim::image::ChipOptions{true, lsi_hz});
    hostport::set_mcu(stm32.get());
  } else {
    engine->map(0x40013800, 0x400, u1, "USART1");
    engine->map(0x40004400, 0x400, u2, "USART2");
  }
  hostport::power_on(board, [&] { engine->run(); });
  hostport::run_until(until, [&] { return engine->stop_status() != sim::image::kRunning; });
  hostport::power_off();
  hostport::set_mcu(nullptr);
  if (usart1) std::fclose(usart1);
  if (stacks)
    for (const auto &s : engine->stack_report())
      std::fprintf(stderr, "stack %-16s %5u bytes, deepest %5u\n", s.name.c_str(), s.size, s.deepest);
  const int st = engine->stop_status();
  if (st != sim::image::kStopExit) {
    std::fprintf(stderr, "tavrel-image-run: %s\n",
                 st ? engine->stop_reason().c_str() : "the image did not end in time");
    return st == sim::image::kStopStack ? 3 : 4;
  }
  std::fprintf(stderr, "tavrel-image-run: %llu instructions, %llu cycles, exit %d\n",
               static_cast<unsigned long long>(engine->instructions()),
               static_cast<unsigned long long>(engine->cycles()), engine->exit_code());
  return engine->exit_code();
}
