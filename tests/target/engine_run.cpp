// Runs one of the target's test images on the image engine, as QEMU runs it
// (stm32vldiscovery): semihosting console on standard output, the image's
// exit status as ours; every peripheral reads as zero, as on that machine.
// usage: tavrel-image-run IMAGE [--until MS]
// Exit: the image's semihosting status; 3 a stack overflow; 4 a lockup or
// a run that did not end by --until; 2 bad arguments or image.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "engine.h"
#include "hostport.h"

namespace {

// Nothing around the MCU: QEMU's board has no devices on these pins.
struct NoBoard final : hostport::Board {
  std::optional<bool> pin_input(int, int) override { return std::nullopt; }
  void pin_output(int, int, bool) override {}
  bool i2c_ack(std::uint8_t) override { return false; }
  void i2c_write(std::uint8_t, std::span<const std::uint8_t>) override {}
  void uart_tx(int, std::uint8_t) override {}
  std::uint8_t spi_exchange(int, std::uint8_t) override { return 0xFF; }
  std::uint16_t adc_sample(int) override { return 0; }
};

}  // namespace

int main(int argc, char **argv) {
  std::string image;
  hostport::Time until = 60'000 * hostport::kMs;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--until") && i + 1 < argc)
      until = std::strtoull(argv[++i], nullptr, 10) * hostport::kMs;
    else
      image = argv[i];
  }
  if (image.empty()) {
    std::fprintf(stderr, "usage: tavrel-image-run IMAGE [--until MS]\n");
    return 2;
  }
  sim::image::EngineOptions o;
  o.semihosting = true;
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
  NoBoard board;
  hostport::power_on(board, [&] { engine->run(); });
  hostport::run_until(until, [&] { return engine->stop_status() != sim::image::kRunning; });
  hostport::power_off();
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
