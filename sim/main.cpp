// tavrel-sim: the host firmware image with its simulated world.
#include <exception>
#include <iostream>
#include <span>

#include "cli.h"

int main(int argc, char **argv) {
  try {
    return sim::run_cli(std::span<const char *const>(argv + 1, static_cast<std::size_t>(argc - 1)), std::cout, std::cerr);
  } catch (const std::exception &e) {
    // The UI has restored the terminal by now (its guard unwinds first).
    std::cerr << "tavrel-sim: " << e.what() << "\n";
    return 2;
  }
}
