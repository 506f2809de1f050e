// The bus behind Reg: peripherals by address range, plain memory elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "reg_model.h"

namespace regmodel {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::uint32_t read(std::uint32_t offset) = 0;
  virtual void write(std::uint32_t offset, std::uint32_t value) = 0;
};

// One register access, for tests of the order of accesses.
struct Access {
  bool write;
  std::uint32_t addr;
  std::uint32_t value;
};

// NVIC set/clear-enable and pending registers, and the priority bytes.
class Nvic : public Peripheral {
 public:
  std::uint32_t read(std::uint32_t off) override;
  void write(std::uint32_t off, std::uint32_t value) override;
  std::array<std::uint32_t, 3> enabled{}, pending{};
  std::array<std::uint8_t, 96> prio{};
};

class Bus {
 public:
  static Bus &get();
  void reset();
  void attach(std::uint32_t base, std::uint32_t size, Peripheral *p);
  std::uint32_t read(std::uint32_t addr);
  void write(std::uint32_t addr, std::uint32_t value);
  // Plain word at an address no model claims (NVIC, SCB, ...).
  std::uint32_t &word(std::uint32_t addr) { return plain_[addr]; }
  const std::vector<Access> &log() const { return log_; }
  void clear_log() { log_.clear(); }
  Nvic nvic;
  bool irq_pending(int irq) { return (nvic.pending[irq / 32] >> (irq % 32)) & 1u; }
  bool irq_enabled(int irq) { return (nvic.enabled[irq / 32] >> (irq % 32)) & 1u; }
  void pend_irq(int irq) { nvic.pending[irq / 32] |= 1u << (irq % 32); }
  void clear_irq(int irq) { nvic.pending[irq / 32] &= ~(1u << (irq % 32)); }
  // Virtual time: every register access takes 1 us (the kernel ticks are ms).
  std::uint64_t us = 0;

 private:
  struct Range {
    std::uint32_t base, size;
    Peripheral *p;
  };
  std::vector<Range> ranges_;
  std::map<std::uint32_t, std::uint32_t> plain_;
  std::vector<Access> log_;
};

// Memory a DMA may write, found from the low 32 bits the driver wrote
// (host pointers are wider than the bus).
void register_dma_memory(void *p, std::size_t bytes);
void *dma_memory(std::uint32_t addr32);

}  // namespace regmodel
