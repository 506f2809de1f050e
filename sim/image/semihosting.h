// Semihosting as QEMU serves it to the target's test images (BKPT 0xAB):
// console writes and the exit with a status.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace sim::image {

struct SemihostResult {
  std::uint32_t r0 = 0;
  bool exit = false;
  int exit_code = 0;
};

// Operation `op` (r0) with parameter `arg` (r1). `read` copies target memory
// (false where nothing is mapped); `out` takes console text.
SemihostResult semihost_call(std::uint32_t op, std::uint32_t arg,
                             const std::function<bool(std::uint32_t, void *, std::uint32_t)> &read,
                             const std::function<void(std::string_view)> &out);

}  // namespace sim::image
