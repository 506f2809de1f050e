// A register block that exists on the chip but has no model here: reads 0,
// ignores writes, and records each address the image touches, once.
#pragma once

#include <set>
#include <string>

#include "periph_common.h"

namespace sim::image {

// Prefix of the faults it records, so a run can be made to fail on them.
inline constexpr const char *kUnmodelledPrefix = "unmodelled register: ";

class Unmodelled : public WordRegisters {
 public:
  Unmodelled(Machine &m, std::string name, std::uint32_t base) : m_(m), name_(std::move(name)), base_(base) {}
  std::uint32_t read32(std::uint32_t offset) override {
    touch(offset, "read");
    return 0;
  }
  void write32(std::uint32_t offset, std::uint32_t) override { touch(offset, "written"); }

 private:
  void touch(std::uint32_t offset, const char *how);
  Machine &m_;
  std::string name_;
  std::uint32_t base_;
  std::set<std::uint32_t> seen_;
};

}  // namespace sim::image
