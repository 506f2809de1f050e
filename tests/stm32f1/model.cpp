/*
 * Runs register accesses of host-compiled drivers against simulated peripherals. A Reg stands for
 * a bus address by its position in one of three static windows; reading or assigning it goes
 * through the single Bus, which lets 1 us pass, runs the events due, and then asks the attached
 * model or falls back to a plain word. Chip attaches the models and joins their pins, resets and
 * chip-select line. Interrupts are merely pended by the models, and handlers run when the test
 * calls Chip::run_interrupts. As the Bus is shared, building or destroying a Chip wipes it, so one
 * Chip can be alive at a time.
 */
#include "model.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

extern "C" {
void irq_exti0(void);
void irq_exti1(void);
void irq_exti2(void);
void irq_exti3(void);
void irq_exti4(void);
void irq_exti9_5(void);
void irq_exti15_10(void);
void irq_dma1_ch1(void);
}

namespace {

constexpr std::uint32_t kPeriphBase = 0x40000000u, kPeriphSize = 0x24000u;
constexpr std::uint32_t kCoreBase = 0xE000E000u, kCoreSize = 0x1000u;
Reg periph_window[kPeriphSize / 4];
Reg core_window[kCoreSize / 4];
constexpr std::uint32_t kDebugBase = 0xE0042000u, kDebugSize = 0x10u;  // DBGMCU
Reg debug_window[kDebugSize / 4];

struct DmaRegion {
  void *p;
  std::size_t bytes;
};
// Not owned. Bus::reset empties the list, so a test registers its buffers after building the Chip.
std::vector<DmaRegion> dma_regions;

std::uint32_t low32(const void *p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace

// An address inside a word gives the Reg of that word, since the division by 4 drops the low two
// bits. Addresses outside the three windows throw.
Reg *reg_model_at(std::uint32_t addr) {
  if (addr >= kCoreBase && addr < kCoreBase + kCoreSize) return &core_window[(addr - kCoreBase) / 4];
  if (addr >= kDebugBase && addr < kDebugBase + kDebugSize) return &debug_window[(addr - kDebugBase) / 4];
  if (addr >= kPeriphBase && addr < kPeriphBase + kPeriphSize) return &periph_window[(addr - kPeriphBase) / 4];
  throw std::out_of_range("no register at this address");
}

// Inverse of reg_model_at: element 0x1100 of periph_window is 0x40000000 + 4 * 0x1100 =
// 0x40004400. The last return assumes the peripheral window, so a Reg has to be an element of one
// of the arrays and not a copy elsewhere.
std::uint32_t Reg::address() const {
  if (this >= debug_window && this < debug_window + kDebugSize / 4)
    return kDebugBase + 4u * static_cast<std::uint32_t>(this - debug_window);
  if (this >= core_window && this < core_window + kCoreSize / 4)
    return kCoreBase + 4u * static_cast<std::uint32_t>(this - core_window);
  return kPeriphBase + 4u * static_cast<std::uint32_t>(this - periph_window);
}

Reg::operator std::uint32_t() const { return regmodel::Bus::get().read(address()); }

Reg &Reg::operator=(std::uint32_t v) {
  regmodel::Bus::get().write(address(), v);
  return *this;
}

namespace regmodel {

// ---- NVIC -------------------------------------------------------------------
std::uint32_t Nvic::read32(std::uint32_t off) {
  // The set-enable and clear-enable blocks both read back the same enable bits, and the two
  // pending blocks likewise. Three words cover interrupts 0 to 95; words beyond them read 0.
  if (off < 0x80) return off / 4 < 3 ? enabled[off / 4] : 0;
  if (off >= 0x80 && off < 0x100) return (off - 0x80) / 4 < 3 ? enabled[(off - 0x80) / 4] : 0;
  if (off >= 0x100 && off < 0x200) return ((off & 0x7F) / 4) < 3 ? pending[(off & 0x7F) / 4] : 0;
  if (off >= 0x300 && off < 0x360) {
    // Four priority bytes to a word, lowest interrupt in the low byte: offset 0x314 holds
    // interrupts 20 to 23.
    std::uint32_t i = off - 0x300;
    return prio[i] | (prio[i + 1] << 8) | (prio[i + 2] << 16) | (static_cast<std::uint32_t>(prio[i + 3]) << 24);
  }
  return 0;
}

void Nvic::write32(std::uint32_t off, std::uint32_t v) {
  std::uint32_t n = (off & 0x7F) / 4;
  if (off >= 0x300 && off < 0x360) {
    for (int b = 0; b < 4; ++b) prio[off - 0x300 + b] = static_cast<std::uint8_t>(v >> (8 * b));
    return;
  }
  // The blocks below act on the 1 bits of the value, so zeros leave other interrupts alone.
  // Interrupt 40 is word 1, bit 8: 0x100 written at offset 0x104 pends it, at 0x184 it clears it.
  if (n >= 3) return;
  if (off < 0x80) enabled[n] |= v;
  else if (off < 0x100) enabled[n] &= ~v;
  else if (off < 0x180) pending[n] |= v;
  else if (off < 0x200) pending[n] &= ~v;
}

// ---- The bus and the machine ----------------------------------------------------
Bus &Bus::get() {
  static Bus bus;
  return bus;
}

// Drops the attached models, pending events and registered memory, then puts back the NVIC alone.
// The clock pointer is null until set_clock is called again, so clock() must not be used before
// that.
void Bus::reset() {
  nvic = Nvic{};
  system_resets = 0;
  ranges_.clear();
  plain_.clear();
  log_.clear();
  now_ = 0;
  seq_ = 0;
  events_.clear();
  level_ = {};
  faults_.clear();
  clock_ = nullptr;
  dma_regions.clear();
  // Starts above SysTick's registers, which therefore stay plain words.
  attach(0xE000E100u, 0x360, nvic);
}

void Bus::attach(std::uint32_t base, std::uint32_t size, Peripheral &p) { ranges_.push_back({base, size, &p}); }

Bus::Range *Bus::range_at(std::uint32_t addr) {
  for (auto &r : ranges_)
    if (addr >= r.base && addr - r.base < r.size) return &r;
  return nullptr;
}

// Events run in order of time and, at equal times, in the order posted. Each is moved out and
// erased before it runs, so it may post further events; those due by the end time still run in
// this call.
void Bus::run_for(Time d) {
  const Time end = now_ + d;
  while (!events_.empty() && events_.begin()->first.first <= end) {
    auto it = events_.begin();
    now_ = std::max(now_, it->first.first);
    auto fn = std::move(it->second);
    events_.erase(it);
    fn();
  }
  now_ = end;
}

// A time already past is raised to now, which keeps virtual time from running backwards when the
// event is taken.
void Bus::post(Time at, std::function<void()> fn) {
  events_.emplace(std::make_pair(std::max(at, now_), seq_++), std::move(fn));
}

// Dropping the level does not withdraw an interrupt already pended; run_interrupts looks at the
// level again after the handler.
void Bus::set_irq_level(int irq, bool asserted) {
  level_[static_cast<unsigned>(irq)] = asserted;
  if (asserted) pend_irq(irq);
}

std::uint32_t Bus::read(std::uint32_t addr) {
  // Time passes before the value is taken, so a status bit set by an event due within this
  // microsecond is already seen by this read.
  run_for(hostport::kUs);
  Range *r = range_at(addr);
  std::uint32_t v = r ? r->p->read(addr - r->base, 4) : plain_[addr];
  log_.push_back({false, addr, v});
  return v;
}

void Bus::write(std::uint32_t addr, std::uint32_t value) {
  run_for(hostport::kUs);
  log_.push_back({true, addr, value});
  if (Range *r = range_at(addr))
    r->p->write(addr - r->base, value, 4);
  else
    plain_[addr] = value;
}

// The model's own read function still runs, with whatever side effects it has; for an unclaimed
// address never written the result is 0.
std::uint32_t Bus::peek(std::uint32_t addr) {
  Range *r = range_at(addr);
  return r ? r->p->read(addr - r->base, 4) : plain_[addr];
}

// The whole transfer has to fit in one region: in 16 bytes, 2 bytes at offset 14 are found, while
// 4 bytes there give nullptr.
void *Bus::memory_at(std::uint32_t addr32, std::uint32_t bytes) {
  for (auto &r : dma_regions) {
    std::uint32_t lo = low32(r.p);
    if (addr32 >= lo && addr32 - lo + bytes <= r.bytes) return static_cast<char *>(r.p) + (addr32 - lo);
  }
  return nullptr;
}

// A DMA channel's peripheral address is the low 32 bits of the Reg the
// driver named: read through the model of that register.
bool Bus::dma_read(std::uint32_t addr, void *dst, std::uint32_t bytes) {
  // The driver's address is the host address of a Reg, so its distance from the window start
  // equals the distance from the peripheral base: window start + 0x1244C becomes 0x4001244C,
  // offset 0x4C in the ADC's block. This takes no bus time and leaves no log entry. A register
  // transfer can be 4 bytes at most, the size of v.
  if (addr >= low32(periph_window) && addr - low32(periph_window) < sizeof periph_window) {
    std::uint32_t bus_addr = kPeriphBase + (addr - low32(periph_window));
    Range *r = range_at(bus_addr & ~3u);
    if (!r) return false;
    std::uint32_t v = r->p->read(bus_addr - r->base, bytes);
    std::memcpy(dst, &v, bytes);
    return true;
  }
  void *m = memory_at(addr, bytes);
  if (!m) return false;
  std::memcpy(dst, m, bytes);
  return true;
}

bool Bus::dma_write(std::uint32_t addr, const void *src, std::uint32_t bytes) {
  void *m = memory_at(addr, bytes);
  if (!m) return false;
  std::memcpy(m, src, bytes);
  return true;
}

void Bus::record_fault(const std::string &what) {
  // A fault repeated on each poll is kept once, at the place of its first occurrence.
  if (std::find(faults_.begin(), faults_.end(), what) == faults_.end()) faults_.push_back(what);
}

bool Bus::has_fault(const std::string &part) const {
  return std::any_of(faults_.begin(), faults_.end(), [&](const std::string &f) { return f.find(part) != std::string::npos; });
}

void register_dma_memory(void *p, std::size_t bytes) { dma_regions.push_back({p, bytes}); }

// ---- The test's board ---------------------------------------------------------
std::optional<bool> TestBoard::pin_input(int port, int pin) {
  // PB6 and PB7 are the I2C lines: a short pulls both low and a stuck slave just SDA, ahead of the
  // test's own drive function.
  if (port == 1 && (pin == 6 || pin == 7)) {
    if (wires.shorted || (pin == 7 && wires.sda_held_for_clocks > 0)) return false;
  }
  return drive ? drive(port, pin) : std::nullopt;
}

void TestBoard::pin_output(int port, int pin, bool level) {
  if (port == 1 && pin == 6) {
    // Counts rising edges by comparing with the level stored last time, so repeated highs count
    // once. A slave holding SDA for 3 clocks lets go at the third rise.
    if (level && !wires.scl) {
      ++wires.scl_pulses;
      if (wires.sda_held_for_clocks > 0) --wires.sda_held_for_clocks;
    }
    wires.scl = level;
  } else if (port == 1 && pin == 7) {
    // SDA rising while SCL is high is a STOP, counted when nothing else holds the line low.
    if (level && !wires.sda && wires.scl && wires.sda_held_for_clocks == 0 && !wires.shorted) ++wires.stops;
    wires.sda = level;
  }
  if (on_output) on_output(port, pin, level);
}

void TestBoard::i2c_write(std::uint8_t addr, std::span<const std::uint8_t> bytes) {
  auto it = i2c_devices.find(addr);
  if (it != i2c_devices.end()) it->second(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::uint8_t TestBoard::spi_exchange(int, std::uint8_t mosi) {
  // The rate is noted for each byte, so a test can see a change of speed in the middle of a
  // session.
  if (spi) spi_rates.push_back(spi->bit_rate());
  return spi_device ? spi_device(mosi) : 0xFF;
}

// ---- The chip ---------------------------------------------------------------
namespace {
using sim::image::BusEnable;
}

Chip::Chip(bool crystal)
    : rcc(Bus::get(), crystal),
      gpio{sim::image::Gpio(Bus::get(), rcc, board, 0), sim::image::Gpio(Bus::get(), rcc, board, 1),
           sim::image::Gpio(Bus::get(), rcc, board, 2), sim::image::Gpio(Bus::get(), rcc, board, 3),
           sim::image::Gpio(Bus::get(), rcc, board, 4)} {
  Bus &bus = Bus::get();
  board.spi = &spi;
  for (int p = 0; p < 5; ++p) pins.attach(p, gpio[static_cast<unsigned>(p)]);
  spi.set_select_pin({"the card's chip select", 1, 12, sim::image::PinUse::Output});
  // As the image's chip wires them: NSS of SPI2 is PB12, I2C1 on PB6/PB7.
  spi.nss_pin = [this] { return gpio[1].input_level(12); };
  // The SPI model has to be told when PB12 moves, because its NSS input is read through a
  // callback. These callbacks capture this, which is why a Chip cannot be copied.
  gpio[1].on_output = [this](int pin, bool level) {
    if (pin == 12) spi.nss_changed();
    i2c.line_driven(pin, level);
  };
  rcc.on_reset(BusEnable::Apb2, 0, [this] { afio.reset(); });
  // The reset bits of ports A to E follow each other from bit 2, as do their register blocks 0x400
  // apart below.
  for (unsigned p = 0; p < 5; ++p) rcc.on_reset(BusEnable::Apb2, 2 + p, [this, p] { gpio[p].reset(); });
  rcc.on_reset(BusEnable::Apb2, 9, [this] { adc.reset(); });
  rcc.on_reset(BusEnable::Apb2, 14, [this] { usart1.reset(); });
  rcc.on_reset(BusEnable::Apb1, 14, [this] { spi.reset(); });
  rcc.on_reset(BusEnable::Apb1, 17, [this] { usart2.reset(); });
  rcc.on_reset(BusEnable::Apb1, 21, [this] { i2c.reset(); });

  constexpr std::uint32_t kBlock = 0x400;
  bus.attach(0x40021000u, kBlock, rcc);
  bus.attach(0x40022000u, kBlock, flash);
  for (unsigned p = 0; p < 5; ++p) bus.attach(0x40010800u + kBlock * p, kBlock, gpio[p]);
  bus.attach(0x40010000u, kBlock, afio);
  bus.attach(0x40010400u, kBlock, exti);
  bus.attach(0x40013800u, kBlock, usart1);
  bus.attach(0x40004400u, kBlock, usart2);
  bus.attach(0x40005400u, kBlock, i2c);
  bus.attach(0x40003800u, kBlock, spi);
  bus.attach(0x40020000u, kBlock, dma);
  bus.attach(0x40012400u, kBlock, adc);
  bus.attach(0x40003000u, kBlock, iwdg);
  bus.set_clock(rcc);
}

// Runs before the members are destroyed, so the bus forgets its pointers to the models while they
// still exist.
Chip::~Chip() { Bus::get().reset(); }

void Chip::pin_edge(int port, int pin, bool level) {
  gpio[static_cast<unsigned>(port)].input_changed(pin);
  exti.pin_edge(port, pin, level);
}

void Chip::run_interrupts() {
  struct Handler {
    int irq;
    void (*fn)(void);
  };
  static const Handler handlers[] = {{6, irq_exti0},    {7, irq_exti1},   {8, irq_exti2},     {9, irq_exti3},
                                     {10, irq_exti4},   {11, irq_dma1_ch1}, {23, irq_exti9_5}, {40, irq_exti15_10}};
  Bus &bus = Bus::get();
  // The bound of 1000 handler calls ends the loop for a line that is never released, where the
  // re-pending below would otherwise go on for ever.
  for (int guard = 0; guard < 1000; ++guard) {
    const Handler *next = nullptr;
    // The lowest priority number wins; with equal numbers the earlier table entry is kept, which
    // is the lower interrupt number. Handlers run one after another and do not nest.
    for (auto &h : handlers)
      if (bus.irq_pending(h.irq) && bus.irq_enabled(h.irq) &&
          (!next || irq_priority(h.irq) < irq_priority(next->irq)))
        next = &h;
    if (!next) return;
    // Cleared before the call, so an interrupt raised while the handler runs stays pending for
    // another round.
    bus.clear_irq(next->irq);
    next->fn();
    // A level still held pends the line again at the handler's return.
    if (bus.irq_level(next->irq)) bus.pend_irq(next->irq);
  }
}

}  // namespace regmodel
