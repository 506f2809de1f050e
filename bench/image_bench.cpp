// Instruction rate of the image engine: busy loops run for a second of
// virtual time at 72 MHz, with nothing but arithmetic, with a RAM store, and
// with a peripheral register read per pass. Prints one row each.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engine.h"
#include "empty_board.h"
#include "hostport.h"

namespace {

// Measures how many instructions the engine executes per second of wall time, on a small assembly
// loop generated and built on the spot. main calls row for three variants of the loop; row
// assembles and links the text from program in a temporary directory, loads the ELF, attaches the
// clock and the register stub, and runs it for one virtual second. The clock rate here and the
// SysTick reload in the generated code have to agree for the tick to come each millisecond.
struct Clock72 final : sim::image::CoreClock {
  std::uint32_t hclk_hz() const override { return 72'000'000; }
  unsigned flash_wait_states() const override { return 2; }
};

struct Register final : sim::image::Peripheral {
  // Returns a new value on each read, 1 on the first, so the register never looks constant to the
  // loop.
  std::uint32_t read(std::uint32_t, unsigned) override { return ++reads; }
  void write(std::uint32_t, std::uint32_t, unsigned) override {}
  std::uint32_t reads = 0;
};

// A loop of six instructions, `extra` in the middle; SysTick ticks every ms.
std::string program(const std::string &extra) {
  // The stack top and reset come first, then 13 idle entries for exceptions 2 to 14, which leaves
  // tick at 15, the SysTick slot that row reads with entries(15). A reload of 71999 means 72000
  // cycles, 1 ms at 72 MHz.
  return ".syntax unified\n.thumb\n.text\n.global reset\n.word 0x20005000\n.word reset\n"
         ".rept 13\n.word idle\n.endr\n.word tick\n"
         ".type reset, %function\n.type idle, %function\n.type tick, %function\n"
         "reset:\n ldr r0, =0xE000E014\n ldr r1, =71999\n str r1, [r0]\n ldr r0, =0xE000E010\n movs r1, #7\n"
         " str r1, [r0]\n ldr r1, =0x40010800\n ldr r2, =0x20001000\n movs r3, #0\n"
         "1:\n adds r3, r3, #1\n eors r4, r3\n" +
         extra + "\n lsls r5, r3, #3\n cmp r3, r5\n bne 1b\n b 1b\n"
                 "idle:\n b idle\n"
                 "tick:\n bx lr\n.ltorg\n";
}

void row(const char *name, const std::string &extra) {
  std::string dir = (std::filesystem::temp_directory_path() / "tavrel-image-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return;
  // Declared once the directory exists, so the early returns below remove it too.
  struct Removed {
    std::string dir;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removed{dir};
  const std::string src = dir + "/loop.s", elf = dir + "/loop.elf";
  // The temporary stream closes at the end of this statement, so the assembler finds the complete
  // source.
  std::ofstream(src) << program(extra);
  if (std::system(("arm-none-eabi-as -mcpu=cortex-m3 " + src + " -o " + dir + "/loop.o && arm-none-eabi-ld -e reset -Ttext=0x08000000 " +
                   dir + "/loop.o -o " + elf)
                      .c_str()) != 0) {
    std::printf("%-34s (no arm-none-eabi binutils)\n", name);
    return;
  }
  std::string error;
  auto e = sim::image::Engine::load(elf, {}, error);
  if (!e) {
    std::printf("%-34s %s\n", name, error.c_str());
    return;
  }
  Clock72 clock;
  Register reg;
  e->set_core_clock(clock);
  e->map(0x40010800, 0x400, reg, "GPIOA");
  sim::EmptyBoard board;
  hostport::power_on(board, [&] { e->run(); });
  const auto t0 = std::chrono::steady_clock::now();
  hostport::run_until(hostport::kSec);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double instr = static_cast<double>(e->instructions());
  hostport::power_off();
  // Exactly one virtual second was run, so 1.0 / wall is the speed-up: 0.05 s of wall time gives
  // 20x.
  std::printf("%-34s %8.1f M instructions/s  %6.1fx real time  (%llu SysTick entries)\n", name, instr / wall / 1e6,
              1.0 / wall, static_cast<unsigned long long>(e->entries(15)));
}

}  // namespace

int main() {
  std::printf("Image engine, busy loops at 72 MHz (2 wait states), 1 s of virtual time:\n");
  row("arithmetic only", "");
  row("a RAM store per pass", " str r3, [r2]");
  row("a peripheral register read per pass", " ldr r6, [r1]");
  return 0;
}
