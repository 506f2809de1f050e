// The image engine on Debian's Unicorn (QEMU's ARM core, Cortex-M3).
//
// Unicorn executes the instructions; everything around them is ours: the
// memory map, the exception model (Unicorn's M-profile core has no NVIC),
// time, WFI, semihosting and the stack watch.
//
// Time: every instruction costs one core cycle, and an instruction fetched
// from flash after a jump (not the next address) costs the FLASH_ACR wait
// states on top, as the prefetch buffer hides them on straight-line code.
// Exception entry costs 12 cycles, a return 10, a tail-chain 6. That is an
// approximation of the Cortex-M3 (no bus contention, multi-cycle loads,
// divisions or pipeline refills), but an exact function of the instructions
// run, so two runs are identical.
//
// Control: a code hook on every instruction counts it and stops the core
// before an instruction when its time reaches the next event or when an
// exception must be taken; the loop in run() then serves events, enters or
// leaves exceptions and starts the core again at the address we keep (the
// PC Unicorn reports after a stop inside a block is the block's start).
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

#include "elf_file.h"
#include "engine.h"
#include "exceptions.h"
#include "fault_rules.h"
#include "kernel_internal.h"
#include "semihosting.h"
#include "stack.h"

namespace sim::image {

namespace {

constexpr std::uint32_t kFlashBase = 0x08000000, kFlashSize = 64 * 1024;
constexpr std::uint32_t kRamBase = 0x20000000, kRamSize = 20 * 1024;
constexpr std::uint32_t kPeriphBase = 0x40000000, kPeriphSize = 0x24000;
constexpr std::uint32_t kPeriphBitband = 0x42000000, kRamBitband = 0x22000000;
// System memory: the boot loader, the option bytes, the device's ID; above
// them up to RAM nothing answers (a BusFault, as a stack run below RAM meets).
constexpr std::uint32_t kSysMemBase = 0x1FFFF000, kSysMemSize = 0xC00;
constexpr std::uint32_t kSysMemAlias = 0x800;  // the bootloader's 2 KB, at 0 with BOOT0 high
constexpr std::uint32_t kPpbBase = 0xE0000000, kPpbSize = 0x100000;
constexpr std::uint32_t kScsBase = 0xE000E000, kScsSize = 0x1000;
constexpr std::uint32_t kDbgmcuCr = 0xE0042004;
constexpr std::uint32_t kPageShift = 8;  // peripheral lookup granularity

constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1, kExcReturnMsp = 0xFFFFFFF9, kExcReturnPsp = 0xFFFFFFFD;
constexpr std::uint64_t kEntryCycles = 12, kReturnCycles = 10, kTailChainCycles = 6;

// QEMU's exception numbers as Unicorn's interrupt hook reports them.
enum : std::uint32_t { kExcpUdef = 1, kExcpSwi = 2, kExcpBkpt = 7, kExcpExit = 8, kExcpNocp = 17, kExcpInvstate = 18,
                       kExcpUnaligned = 22 };
// QEMU's aborts: a fetch the default memory map forbids (execute-never), and
// a data access it refuses (an exclusive's alignment).
enum : std::uint32_t { kExcpPrefetchAbort = 3, kExcpDataAbort = 4 };
// Ours: a fault found before the instruction ran (FaultRules).
constexpr std::uint32_t kCheckedFault = 0x100;

// The clock before the chip says otherwise: the 8 MHz internal oscillator.
struct ResetClock final : CoreClock {
  std::uint32_t hclk_hz() const override { return 8'000'000; }
  unsigned flash_wait_states() const override { return 0; }
};

std::uint8_t it_advance(std::uint8_t it) {
  if ((it & 7u) == 0) return 0;
  return static_cast<std::uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu));
}
std::uint32_t it_to_xpsr(std::uint8_t it) { return (std::uint32_t{it} & 3u) << 25 | (std::uint32_t{it} >> 2) << 10; }
std::uint8_t it_from_xpsr(std::uint32_t x) {
  return static_cast<std::uint8_t>(((x >> 25) & 3u) | (((x >> 10) & 0x3Fu) << 2));
}

std::string hex32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08" PRIX32, v);
  return b;
}

class EngineImpl final : public Engine {
 public:
  EngineImpl(ElfFile elf, const EngineOptions &o) : opt_(o), elf_(std::move(elf)) {}
  ~EngineImpl() override {
    if (uc_) uc_close(uc_);
  }

  bool init(std::string &error);

  // Engine
  void map(std::uint32_t base, std::uint32_t size, Peripheral &p, const std::string &name) override;
  void set_core_clock(const CoreClock &c) override {
    clock_ = &c;
    refresh_clock();
  }
  void run() override;
  int stop_status() const override { return stop_status_; }
  std::string stop_reason() const override { return stop_reason_; }
  int exit_code() const override { return exit_code_; }
  std::vector<StackUse> stack_report() const override { return stacks_.report(); }
  std::vector<std::string> faults() const override { return faults_; }
  std::uint64_t instructions() const override { return instr_; }
  std::uint64_t cycles() const override { return cyc_; }
  std::uint64_t entries(int n) const override {
    return n > 0 && n < kExceptionCount ? entries_[static_cast<std::size_t>(n)] : 0;
  }
  std::string function_at(std::uint32_t addr) const override {
    const ElfSymbol *s = elf_.holding(addr, true);
    return s ? s->name : "?";
  }
  std::vector<std::uint8_t> flash_contents() const override { return flash_; }
  void set_boot_rom(std::function<void()> boot) override { boot_rom_ = std::move(boot); }
  void go(std::uint32_t addr) override;
  bool in_system_memory() const override { return in_sysmem_; }
  void attach_debugger(DebugHooks *d) override {
    dbg_ = d;
    if (!d) dbg_armed_ = false;
  }
  void arm_debug(bool on) override { dbg_armed_ = on && dbg_; }
  const ElfFile &elf() const override { return elf_; }
  std::uint32_t core_register(Reg r) const override;
  void set_core_register(Reg r, std::uint32_t v) override;
  bool debug_read(std::uint32_t addr, std::uint8_t *out, std::uint32_t n) override;
  bool debug_write(std::uint32_t addr, const std::uint8_t *in, std::uint32_t n) override;
  std::uint64_t watch_range(std::uint32_t lo, std::uint32_t hi, bool read, bool write) override;
  void unwatch(std::uint64_t handle) override { uc_hook_del(uc_, static_cast<uc_hook>(handle)); }
  void debug_reset() override { core_reset(); }
  void end_run(const std::string &why) override { halt(kStopDebugger, why + " at " + time_text()); }

  // Machine
  Time now() const override { return ns_at(cyc_); }
  void post(Time at, std::function<void()> fn) override {
    hostport::post(at, std::move(fn));
    time_deadline_ = std::min(time_deadline_, cyc_at(at));
    deadline_ = std::min(deadline_, time_deadline_);
  }
  void pend_irq(int irq) override {
    if (irq < 0 || irq >= kIrqCount) return;
    exc_.set_pending(kIrq0 + irq);
    attend();
  }
  void set_irq_level(int irq, bool asserted) override {
    exc_.set_level(irq, asserted);
    attend();
  }
  bool dma_read(std::uint32_t addr, void *dst, std::uint32_t bytes) override;
  bool dma_write(std::uint32_t addr, const void *src, std::uint32_t bytes) override;
  void record_fault(const std::string &what) override {
    if (fault_set_.insert(what).second) faults_.push_back(what);
  }
  const CoreClock &clock() const override { return *clock_; }
  void system_reset() override {
    reset_pending_ = true;
    stop_why_ = Stop::Halt;
    uc_emu_stop(uc_);  // when asked from inside an instruction, nothing after it runs
  }

 private:
  enum class Stop { None, Time, Irq, Wfi, Svc, Bkpt, Return, Fault, Halt, Debug };
  struct Region {
    std::uint32_t base, size;
    Peripheral *p;
    std::string name;
  };

  // ---- time
  Time ns_at(std::uint64_t c) const {
    return seg_ns_ + static_cast<Time>(static_cast<unsigned __int128>(c - seg_cyc_) * 1'000'000'000u / hz_);
  }
  std::uint64_t cyc_at(Time t) const {
    if (t == UINT64_MAX) return UINT64_MAX;
    if (t <= seg_ns_) return seg_cyc_;
    const unsigned __int128 c = (static_cast<unsigned __int128>(t - seg_ns_) * hz_ + 999'999'999u) / 1'000'000'000u;
    return c > UINT64_MAX - seg_cyc_ ? UINT64_MAX : seg_cyc_ + static_cast<std::uint64_t>(c);
  }
  void refresh_clock();
  void refresh_deadline() {
    const Time due = hostport::detail::next_due();
    if (due != due_ns_) {  // the conversion only when the next event moved
      due_ns_ = due;
      due_cyc_ = cyc_at(due);
    }
    time_deadline_ = std::min(exc_.systick_next(), due_cyc_);
    deadline_ = (attention_ || !creating_.empty()) ? 0 : time_deadline_;
  }
  // Look at the exceptions before the next instruction: the code hook's one
  // test (the cycle against deadline_) then takes its slow path.
  void attend() {
    attention_ = true;
    deadline_ = 0;
  }
  Time due_ns_ = UINT64_MAX;
  std::uint64_t due_cyc_ = UINT64_MAX;

  // ---- memory
  std::uint8_t *host_ptr(std::uint32_t addr, std::uint32_t bytes);
  std::uint16_t fetch16(std::uint32_t a) {
    if (a - kFlashBase < kFlashSize - 1) {  // where code runs nearly always
      std::uint16_t v;
      std::memcpy(&v, flash_.data() + (a - kFlashBase), 2);
      return v;
    }
    const std::uint8_t *p = host_ptr(a, 2);
    return p ? static_cast<std::uint16_t>(p[0] | p[1] << 8) : 0;
  }
  std::uint32_t periph_read(std::uint32_t addr, unsigned size);
  void periph_write(std::uint32_t addr, std::uint32_t value, unsigned size);
  const Region *region_of(std::uint32_t addr) const;
  void unmodelled(std::uint32_t addr, bool write);
  void after_periph_access();

  // ---- core registers
  std::uint32_t reg(int r) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
  }
  void set_reg(int r, std::uint32_t v) { uc_reg_write(uc_, r, &v); }
  void read_masks() {
    basepri_ = reg(UC_ARM_REG_BASEPRI);
    primask_ = (reg(UC_ARM_REG_PRIMASK) & 1u) != 0;
    faultmask_ = (reg(UC_ARM_REG_FAULTMASK) & 1u) != 0;
    masks_stale_ = false;
  }
  int exec_priority() const { return exc_.execution_priority(basepri_, primask_, faultmask_); }
  StackPointers stack_pointers() const {
    return StackPointers{reg(UC_ARM_REG_SP), reg(UC_ARM_REG_MSP), reg(UC_ARM_REG_PSP), reg(UC_ARM_REG_IPSR) != 0};
  }

  // ---- run
  void power_on();
  void core_reset();
  void service();
  void execute();
  void after_stop(uc_err err);
  void take(int n);
  void exception_return(std::uint32_t exc_return);
  void raise_fault(int n, std::uint32_t cfsr_bits, std::uint32_t ret_pc, std::uint8_t ret_it,
                   std::uint32_t addr = 0);
  void hard_fault(std::uint32_t hfsr_bits, std::uint32_t ret_pc, std::uint8_t ret_it);
  void semihost(std::uint32_t pc);
  void halt(int status, const std::string &why);
  void sleep_to_next();
  std::string time_text() const;

  // ---- hooks
  static void on_code(uc_engine *, std::uint64_t address, std::uint32_t size, void *user);
  bool slow_code(std::uint32_t a);
  static void on_intr(uc_engine *, std::uint32_t intno, void *user);
  static bool on_invalid(uc_engine *, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                         void *user);
  static void on_ram_write(uc_engine *, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                           void *user);
  static void on_watched(uc_engine *, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                         void *user);
  static std::uint64_t mmio_periph_read(uc_engine *, std::uint64_t off, unsigned size, void *user);
  static void mmio_periph_write(uc_engine *, std::uint64_t off, unsigned size, std::uint64_t value, void *user);
  static std::uint64_t mmio_bitband_read(uc_engine *, std::uint64_t off, unsigned size, void *user);
  static void mmio_bitband_write(uc_engine *, std::uint64_t off, unsigned size, std::uint64_t value, void *user);
  static std::uint64_t mmio_rambb_read(uc_engine *, std::uint64_t off, unsigned size, void *user);
  static void mmio_rambb_write(uc_engine *, std::uint64_t off, unsigned size, std::uint64_t value, void *user);
  static std::uint64_t mmio_ppb_read(uc_engine *, std::uint64_t off, unsigned size, void *user);
  static void mmio_ppb_write(uc_engine *, std::uint64_t off, unsigned size, std::uint64_t value, void *user);
  static std::uint64_t mmio_sysmem_read(uc_engine *, std::uint64_t off, unsigned size, void *user);
  static void mmio_sysmem_write(uc_engine *, std::uint64_t off, unsigned size, std::uint64_t value, void *user);

  EngineOptions opt_;
  ElfFile elf_;
  uc_engine *uc_ = nullptr;
  std::vector<std::uint8_t> flash_ = std::vector<std::uint8_t>(kFlashSize, 0xFF);
  // What address 0 shows with BOOT0 high: system memory, whose vector table
  // is not the program's (reads as erased here), so a program started by
  // the bootloader must point VTOR at its own.
  std::vector<std::uint8_t> sysmem_alias_ = std::vector<std::uint8_t>(kSysMemAlias, 0xFF);
  std::function<void()> boot_rom_;
  bool in_sysmem_ = false;
  std::vector<std::uint8_t> ram_ = std::vector<std::uint8_t>(kRamSize, 0);
  std::vector<Region> regions_;
  std::vector<std::int16_t> pages_ = std::vector<std::int16_t>(kPeriphSize >> kPageShift, -1);
  std::set<std::uint32_t> unmodelled_seen_;
  Exceptions exc_;
  FaultRules rules_;
  std::uint32_t checked_cfsr_ = 0;
  // EPSR.T clear (an interworking branch to an even address): the next
  // frame stacks it so.
  bool thumb_clear_ = false;
  Stacks stacks_;
  ResetClock reset_clock_;
  const CoreClock *clock_ = &reset_clock_;

  // Time: cycles since power-on; ns from cycles at the clock of the segment
  // since the last clock change.
  // deadline_ is the cycle the code hook stops at: the next event's
  // (time_deadline_), or 0 while something must be looked at.
  std::uint64_t cyc_ = 0, instr_ = 0, seg_cyc_ = 0, deadline_ = 0, time_deadline_ = 0;
  Time seg_ns_ = 0;
  std::uint32_t hz_ = 8'000'000;
  unsigned ws_ = 0;
  std::uint32_t next_seq_ = 0;

  // Where and how the core goes on: the address of the next instruction and
  // its IT state, which Unicorn does not keep across a stop inside a block.
  std::uint32_t resume_pc_ = 0;
  std::uint8_t it_ = 0, it_cur_ = 0;
  std::uint32_t cur_pc_ = 0;
  bool attention_ = true, masks_stale_ = true;
  std::uint32_t basepri_ = 0;
  bool primask_ = false, faultmask_ = false;
  bool sleeping_ = false;
  bool reset_pending_ = false;
  // DBGMCU_CR, read as written. Its stop bits (DBG_IWDG_STOP, ...) need no
  // model: virtual time, the watchdog's with it, stands still while a
  // debugger holds the core. The debug domain keeps it across a system reset.
  std::uint32_t dbgmcu_cr_ = 0;
  Stop stop_why_ = Stop::None;
  std::uint32_t stop_pc_ = 0, exc_return_ = 0, intr_ = 0;
  std::uint32_t bad_addr_ = 0;
  uc_mem_type bad_type_ = UC_MEM_READ;
  bool bad_access_ = false;

  // Stores are watched only where a stack lies: a write hook costs every
  // store it covers a call.
  void watch_stores(std::uint32_t lo, std::uint32_t hi) {
    uc_hook h;
    if (uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(on_ram_write), this, lo, hi - 1) == UC_ERR_OK)
      store_hooks_.push_back(h);
  }
  std::vector<uc_hook> store_hooks_;
  std::set<std::uint32_t> watched_areas_;

  // Thread creations under way (the kernel's chThdCreateStatic).
  std::uint32_t create_fn_ = 0;
  struct Creation {
    std::uint32_t ret, wsp;
  };
  std::vector<Creation> creating_;

  int stop_status_ = kRunning;
  std::string stop_reason_;
  int exit_code_ = 0;
  std::vector<std::string> faults_;
  std::set<std::string> fault_set_;
  std::array<std::uint64_t, kExceptionCount> entries_{};
  DebugHooks *dbg_ = nullptr;
  bool dbg_armed_ = false;
};

// ---------------------------------------------------------------------------
// Set-up

bool EngineImpl::init(std::string &error) {
  // The image: every loaded byte must lie in this part's flash or RAM.
  for (const auto &s : elf_.segments) {
    const std::uint32_t n = static_cast<std::uint32_t>(s.bytes.size());
    auto inside = [](std::uint32_t a, std::uint32_t len, std::uint32_t base, std::uint32_t size) {
      return a >= base && len <= size && a - base <= size - len;
    };
    const bool in_flash = inside(s.load_addr, n, kFlashBase, kFlashSize);
    const bool in_ram = inside(s.load_addr, n, kRamBase, kRamSize);
    const bool runs_ok = inside(s.run_addr, s.mem_size, kFlashBase, kFlashSize) ||
                         inside(s.run_addr, s.mem_size, kRamBase, kRamSize);
    if ((!in_flash && !in_ram) || !runs_ok) {
      error = "a segment at " + hex32(s.run_addr) + " (" + std::to_string(s.mem_size) +
              " bytes) lies outside this board's 64 KB of flash at 0x08000000 and 20 KB of RAM at 0x20000000";
      return false;
    }
    if (in_flash && opt_.flash.empty())
      std::copy(s.bytes.begin(), s.bytes.end(), flash_.begin() + (s.load_addr - kFlashBase));
  }
  if (!opt_.flash.empty()) {
    if (opt_.flash.size() != kFlashSize) {
      error = "the flash must hold 65536 bytes, not " + std::to_string(opt_.flash.size());
      return false;
    }
    flash_ = opt_.flash;
  }
  std::uint32_t sp0 = 0, pc0 = 0;
  std::memcpy(&sp0, flash_.data(), 4);
  std::memcpy(&pc0, flash_.data() + 4, 4);
  if (!opt_.boot0 && !opt_.start_erased && (!(pc0 & 1u) || pc0 < kFlashBase || pc0 >= kFlashBase + kFlashSize)) {
    error = "no vector table at 0x08000000 (reset vector " + hex32(pc0) + ")";
    return false;
  }

  if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK) {
    error = "the CPU emulator did not start";
    return false;
  }
  uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
  bool ok = uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()) == UC_ERR_OK &&
            (opt_.boot0 ? uc_mem_map_ptr(uc_, 0, kSysMemAlias, UC_PROT_READ | UC_PROT_EXEC, sysmem_alias_.data())
                        : uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data())) == UC_ERR_OK &&
            uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.data()) == UC_ERR_OK &&
            uc_mmio_map(uc_, kPeriphBase, kPeriphSize, mmio_periph_read, this, mmio_periph_write, this) ==
                UC_ERR_OK &&
            uc_mmio_map(uc_, kPeriphBitband, kPeriphSize * 32, mmio_bitband_read, this, mmio_bitband_write, this) ==
                UC_ERR_OK &&
            uc_mmio_map(uc_, kRamBitband, kRamSize * 32, mmio_rambb_read, this, mmio_rambb_write, this) == UC_ERR_OK &&
            uc_mmio_map(uc_, kSysMemBase, kSysMemSize, mmio_sysmem_read, this, mmio_sysmem_write, this) == UC_ERR_OK &&
            uc_mmio_map(uc_, kPpbBase, kPpbSize, mmio_ppb_read, this, mmio_ppb_write, this) == UC_ERR_OK;
  uc_hook h;
  ok = ok && uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(on_code), this, 1, 0) == UC_ERR_OK &&
       uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(on_intr), this, 1, 0) == UC_ERR_OK &&
       uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(on_invalid), this, 1, 0) == UC_ERR_OK;
  if (!ok) {
    error = "the CPU emulator refused the memory map";
    return false;
  }
  if (const ElfSymbol *s = elf_.find("chThdCreateStatic"); s && s->function) create_fn_ = s->addr & ~1u;
  return true;
}

void EngineImpl::map(std::uint32_t base, std::uint32_t size, Peripheral &p, const std::string &name) {
  if (base < kPeriphBase || size == 0 || base - kPeriphBase >= kPeriphSize || size > kPeriphSize - (base - kPeriphBase))
    return record_fault("peripheral " + name + " mapped outside the peripheral bus at " + hex32(base));
  regions_.push_back(Region{base, size, &p, name});
  const auto index = static_cast<std::int16_t>(regions_.size() - 1);
  for (std::uint32_t a = base; a < base + size; a += 1u << kPageShift) pages_[(a - kPeriphBase) >> kPageShift] = index;
}

// ---------------------------------------------------------------------------
// Memory

std::uint8_t *EngineImpl::host_ptr(std::uint32_t a, std::uint32_t bytes) {
  if (a >= kRamBase && a - kRamBase < kRamSize && bytes <= kRamSize - (a - kRamBase)) return &ram_[a - kRamBase];
  if (a >= kFlashBase && a - kFlashBase < kFlashSize && bytes <= kFlashSize - (a - kFlashBase))
    return &flash_[a - kFlashBase];
  if (opt_.boot0) return a < kSysMemAlias && bytes <= kSysMemAlias - a ? &sysmem_alias_[a] : nullptr;
  if (a < kFlashSize && bytes <= kFlashSize - a) return &flash_[a];
  return nullptr;
}

bool EngineImpl::dma_read(std::uint32_t addr, void *dst, std::uint32_t bytes) {
  const std::uint8_t *p = host_ptr(addr, bytes);
  if (!p) return false;
  std::memcpy(dst, p, bytes);
  return true;
}

bool EngineImpl::dma_write(std::uint32_t addr, const void *src, std::uint32_t bytes) {
  if (addr < kRamBase || addr - kRamBase >= kRamSize || bytes > kRamSize - (addr - kRamBase)) return false;
  std::memcpy(&ram_[addr - kRamBase], src, bytes);
  return true;
}

const EngineImpl::Region *EngineImpl::region_of(std::uint32_t addr) const {
  if (addr < kPeriphBase || addr - kPeriphBase >= kPeriphSize) return nullptr;
  const std::int16_t i = pages_[(addr - kPeriphBase) >> kPageShift];
  if (i < 0) return nullptr;
  const Region &r = regions_[static_cast<std::size_t>(i)];
  return addr >= r.base && addr - r.base < r.size ? &r : nullptr;
}

void EngineImpl::unmodelled(std::uint32_t addr, bool write) {
  if (!unmodelled_seen_.insert(addr).second) return;
  record_fault("unmodelled register " + hex32(addr) + (write ? " written" : " read"));
  if (opt_.fail_on_unmodelled)
    halt(kStopUnmodelled, "unmodelled register " + hex32(addr) + (write ? " written" : " read") + " in " +
                              function_at(cur_pc_) + " at " + time_text());
}

void EngineImpl::after_periph_access() {
  refresh_clock();
  refresh_deadline();
}

std::uint32_t EngineImpl::periph_read(std::uint32_t addr, unsigned size) {
  const Region *r = region_of(addr);
  if (!r) {
    unmodelled(addr, false);
    return 0;
  }
  const std::uint32_t v = r->p->read(addr - r->base, size);
  after_periph_access();
  return v;
}

void EngineImpl::periph_write(std::uint32_t addr, std::uint32_t value, unsigned size) {
  const Region *r = region_of(addr);
  if (!r) return unmodelled(addr, true);
  r->p->write(addr - r->base, value, size);
  after_periph_access();
}

std::uint64_t EngineImpl::mmio_periph_read(uc_engine *, std::uint64_t off, unsigned size, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  return e.periph_read(kPeriphBase + static_cast<std::uint32_t>(off), size);
}

void EngineImpl::mmio_periph_write(uc_engine *, std::uint64_t off, unsigned size, std::uint64_t value, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  e.periph_write(kPeriphBase + static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(value), size);
}

// Bit-band: each word of the alias is one bit of the region, read-modify-
// written as a word (peripherals) or a byte (RAM).
std::uint64_t EngineImpl::mmio_bitband_read(uc_engine *, std::uint64_t off, unsigned, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  const std::uint32_t byte = static_cast<std::uint32_t>(off >> 5), bit = static_cast<std::uint32_t>((off >> 2) & 7);
  const std::uint32_t word = e.periph_read(kPeriphBase + (byte & ~3u), 4);
  return (word >> ((byte & 3u) * 8 + bit)) & 1u;
}

void EngineImpl::mmio_bitband_write(uc_engine *, std::uint64_t off, unsigned, std::uint64_t value, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  const std::uint32_t byte = static_cast<std::uint32_t>(off >> 5), bit = static_cast<std::uint32_t>((off >> 2) & 7);
  const std::uint32_t addr = kPeriphBase + (byte & ~3u), mask = 1u << ((byte & 3u) * 8 + bit);
  const std::uint32_t word = e.periph_read(addr, 4);
  e.periph_write(addr, (value & 1u) ? word | mask : word & ~mask, 4);
}

std::uint64_t EngineImpl::mmio_rambb_read(uc_engine *, std::uint64_t off, unsigned, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  return (e.ram_[static_cast<std::size_t>(off >> 5)] >> ((off >> 2) & 7)) & 1u;
}

void EngineImpl::mmio_rambb_write(uc_engine *, std::uint64_t off, unsigned, std::uint64_t value, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  std::uint8_t &b = e.ram_[static_cast<std::size_t>(off >> 5)];
  const auto mask = static_cast<std::uint8_t>(1u << ((off >> 2) & 7));
  b = (value & 1u) ? static_cast<std::uint8_t>(b | mask) : static_cast<std::uint8_t>(b & ~mask);
}

// System memory: the flash size register and the unique ID; the boot loader
// and option bytes are not modelled.
std::uint64_t EngineImpl::mmio_sysmem_read(uc_engine *, std::uint64_t off, unsigned size, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  const std::uint32_t a = kSysMemBase + static_cast<std::uint32_t>(off);
  std::uint32_t word;
  switch (a & ~3u) {
    case 0x1FFFF7E0: word = 64; break;  // F_SIZE: 64 KB
    case 0x1FFFF7E8: word = 0x54415652; break;
    case 0x1FFFF7EC: word = 0x454C3031; break;
    case 0x1FFFF7F0: word = e.opt_.ram_seed; break;
    default: e.unmodelled(a, false); return 0;
  }
  const std::uint64_t v = word >> (8 * (a & 3u));
  return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

void EngineImpl::mmio_sysmem_write(uc_engine *, std::uint64_t off, unsigned, std::uint64_t, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  e.unmodelled(kSysMemBase + static_cast<std::uint32_t>(off), true);
}

std::uint64_t EngineImpl::mmio_ppb_read(uc_engine *, std::uint64_t off, unsigned size, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  const std::uint32_t a = kPpbBase + static_cast<std::uint32_t>(off);
  if (a >= kScsBase && a < kScsBase + kScsSize) {
    bool known = false;
    const std::uint32_t word = e.exc_.read(a - kScsBase, e.cyc_, known);
    if (!known) e.unmodelled(a, false);
    if (e.exc_.changed) e.attend();
    const std::uint32_t v = word >> (8 * (a & 3u));
    return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
  }
  if ((a & ~3u) == kDbgmcuCr) {
    const std::uint32_t v = e.dbgmcu_cr_ >> (8 * (a & 3u));
    return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
  }
  e.unmodelled(a, false);
  return 0;
}

void EngineImpl::mmio_ppb_write(uc_engine *, std::uint64_t off, unsigned size, std::uint64_t value, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  const std::uint32_t a = kPpbBase + static_cast<std::uint32_t>(off);
  if (a >= kScsBase && a < kScsBase + kScsSize) {
    bool known = false;
    e.exc_.write(a - kScsBase, static_cast<std::uint32_t>(value), size, e.cyc_, known);
    if (!known) e.unmodelled(a, true);
    e.attend();
    e.refresh_deadline();
    // A reset request acts at once: nothing after the write runs.
    if (e.exc_.take_reset_request()) e.system_reset();
    return;
  }
  if ((a & ~3u) == kDbgmcuCr) {
    const unsigned shift = 8 * (a & 3u);
    const std::uint32_t mask = (size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1) << shift;
    e.dbgmcu_cr_ = (e.dbgmcu_cr_ & ~mask) | ((static_cast<std::uint32_t>(value) << shift) & mask);
    return;
  }
  e.unmodelled(a, true);
}

// ---------------------------------------------------------------------------
// Hooks

void EngineImpl::on_code(uc_engine *uc, std::uint64_t address, std::uint32_t size, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  const auto a = static_cast<std::uint32_t>(address);
  if (__builtin_expect(e.cyc_ >= e.deadline_ || a == e.create_fn_ || e.dbg_armed_, 0)) {
    if (e.slow_code(a)) {
      uc_emu_stop(uc);
      return;
    }
  }
  const std::uint16_t op = e.fetch16(a);
  if (__builtin_expect(op == 0xBF30, 0)) {  // WFI: sleeps, and is counted when it wakes
    e.stop_why_ = Stop::Wfi;
    e.stop_pc_ = a;
    uc_emu_stop(uc);
    return;
  }
  // Alignment and division faults Unicorn does not take: checked before the
  // instruction, inside an IT block only when its condition passes.
  if (__builtin_expect(FaultRules::may_fault(op, e.exc_.trap_bits()), 0) &&
      (e.it_ == 0 || FaultRules::condition_passes(e.it_, e.reg(UC_ARM_REG_XPSR)))) {
    const std::uint32_t bits =
        e.rules_.check(a, op, e.fetch16(a + 2), e.exc_.trap_bits(), [&e, a](int r) {
          return r == 15 ? a + 4 : e.reg(r == 13 ? UC_ARM_REG_SP : r == 14 ? UC_ARM_REG_LR : UC_ARM_REG_R0 + r);
        });
    if (bits) {
      e.stop_why_ = Stop::Fault;
      e.intr_ = kCheckedFault;
      e.checked_cfsr_ = bits;
      e.stop_pc_ = a;
      uc_emu_stop(uc);
      return;
    }
  }
  e.it_cur_ = e.it_;
  e.it_ = ((op & 0xFF00u) == 0xBF00u && (op & 0xFu)) ? static_cast<std::uint8_t>(op & 0xFFu) : it_advance(e.it_cur_);
  // MSR and CPS may unmask a pending exception: look again after them.
  if (__builtin_expect((op & 0xFFF0u) == 0xF380u || (op & 0xFFECu) == 0xB660u, 0)) {
    e.masks_stale_ = true;
    e.attend();
  }
  e.cur_pc_ = a;
  e.cyc_ += 1;
  if (a != e.next_seq_ && a - kFlashBase < kFlashSize) e.cyc_ += e.ws_;
  e.next_seq_ = a + size;
  ++e.instr_;
}

// Before the instruction at `a`: true to stop the core there.
bool EngineImpl::slow_code(std::uint32_t a) {
  if (dbg_armed_ && it_ == 0 && dbg_->stop_before(a)) {
    stop_why_ = Stop::Debug;
    stop_pc_ = a;
    return true;
  }
  if (a == create_fn_) {
    const std::uint32_t wsp = reg(UC_ARM_REG_R0), size = reg(UC_ARM_REG_R1);
    const ElfSymbol *s = elf_.holding(wsp, false);
    stacks_.thread_created(s ? s->name : "thread at " + hex32(wsp), wsp, size);
    if (watched_areas_.insert(wsp).second) watch_stores(wsp, wsp + size);
    creating_.push_back(Creation{reg(UC_ARM_REG_LR) & ~1u, wsp});
    deadline_ = 0;  // every instruction looked at until the creation returns
  } else if (!creating_.empty()) {
    for (auto it = creating_.begin(); it != creating_.end(); ++it)
      if (it->ret == a) {
        stacks_.creation_done(it->wsp);
        creating_.erase(it);
        break;
      }
  }
  // Unicorn does not stop inside an IT block (the rest of the block runs
  // first), so neither time nor an interrupt stops the core there: both wait
  // for the block's end, at most three instructions on.
  if (it_ != 0) return false;
  if (cyc_ >= time_deadline_) {
    stop_why_ = Stop::Time;
    stop_pc_ = a;
    return true;
  }
  if (attention_) {
    attention_ = false;
    exc_.changed = false;
    const int n = exc_.best_pending();
    if (n && masks_stale_) read_masks();
    if (n && exc_.group_priority(n) < exec_priority()) {
      stop_why_ = Stop::Irq;
      stop_pc_ = a;
      return true;
    }
  }
  deadline_ = creating_.empty() ? time_deadline_ : 0;
  return false;
}

void EngineImpl::on_intr(uc_engine *uc, std::uint32_t intno, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  e.intr_ = intno;
  switch (intno) {
    case kExcpSwi: e.stop_why_ = Stop::Svc; break;
    case kExcpBkpt: e.stop_why_ = Stop::Bkpt; break;
    case kExcpExit:
      e.stop_why_ = Stop::Return;
      e.exc_return_ = e.reg(UC_ARM_REG_PC) | 1u;
      break;
    default: e.stop_why_ = Stop::Fault; break;
  }
  uc_emu_stop(uc);
}

bool EngineImpl::on_invalid(uc_engine *, uc_mem_type type, std::uint64_t address, int, std::int64_t, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  e.bad_access_ = true;
  e.bad_type_ = type;
  e.bad_addr_ = static_cast<std::uint32_t>(address);
  return false;
}

void EngineImpl::on_ram_write(uc_engine *uc, uc_mem_type, std::uint64_t address, int size, std::int64_t,
                              void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  const auto a = static_cast<std::uint32_t>(address);
  if (a < e.stacks_.lo() || a >= e.stacks_.hi()) return;
  const std::string *over = e.stacks_.on_write(a, static_cast<unsigned>(size), [&] { return e.stack_pointers(); });
  if (!over || !e.opt_.stop_on_overflow) return;
  e.halt(kStopStack, "stack overflow: " + *over + " wrote " + hex32(a) + ", below its stack, in " +
                         e.function_at(e.cur_pc_) + " at " + e.time_text());
  uc_emu_stop(uc);
}

void EngineImpl::on_watched(uc_engine *, uc_mem_type type, std::uint64_t address, int size, std::int64_t,
                            void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  if (e.dbg_) e.dbg_->on_access(static_cast<std::uint32_t>(address), static_cast<unsigned>(size), type == UC_MEM_WRITE);
}

// ---------------------------------------------------------------------------
// Debugger access, at an instruction boundary: the PC and the IT state are
// ours (resume_pc_, it_), the rest Unicorn's.

constexpr int kUcReg[] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,      UC_ARM_REG_R4,
                          UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,      UC_ARM_REG_R9,
                          UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,
                          UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_MSP, UC_ARM_REG_PSP,    UC_ARM_REG_PRIMASK,
                          UC_ARM_REG_BASEPRI, UC_ARM_REG_CONTROL};

std::uint32_t EngineImpl::core_register(Reg r) const {
  if (r == Reg::Pc) return resume_pc_;
  if (r == Reg::Xpsr) return (reg(UC_ARM_REG_XPSR) & ~it_to_xpsr(0xFF)) | it_to_xpsr(it_) | 0x01000000u;
  const auto i = static_cast<unsigned>(r);
  return i < kRegCount ? reg(kUcReg[i]) : 0;
}

void EngineImpl::set_core_register(Reg r, std::uint32_t v) {
  const auto i = static_cast<unsigned>(r);
  if (i >= kRegCount) return;
  if (r == Reg::Pc) {
    resume_pc_ = v & ~1u;
    next_seq_ = 0;
    return;
  }
  if (r == Reg::Xpsr) {
    it_ = it_from_xpsr(v);
    set_reg(UC_ARM_REG_XPSR, v);
  } else {
    set_reg(kUcReg[i], v);
  }
  masks_stale_ = true;
  attend();
}

bool EngineImpl::debug_read(std::uint32_t addr, std::uint8_t *out, std::uint32_t n) {
  if (const std::uint8_t *p = host_ptr(addr, n)) {
    std::memcpy(out, p, n);
    return true;
  }
  // Registers byte by byte through the bus, as the core's loads reach them.
  return uc_mem_read(uc_, addr, out, n) == UC_ERR_OK;
}

bool EngineImpl::debug_write(std::uint32_t addr, const std::uint8_t *in, std::uint32_t n) {
  if (std::uint8_t *p = host_ptr(addr, n)) {
    std::memcpy(p, in, n);
    if (addr < kRamBase) {  // patched code is translated again, at both its addresses
      const std::uint32_t off = addr >= kFlashBase ? addr - kFlashBase : addr;
      uc_ctl_remove_cache(uc_, off, off + n);
      uc_ctl_remove_cache(uc_, kFlashBase + off, kFlashBase + off + n);
    }
    return true;
  }
  return uc_mem_write(uc_, addr, in, n) == UC_ERR_OK;
}

std::uint64_t EngineImpl::watch_range(std::uint32_t lo, std::uint32_t hi, bool read, bool write) {
  const int type = (read ? UC_HOOK_MEM_READ : 0) | (write ? UC_HOOK_MEM_WRITE : 0);
  uc_hook h = 0;
  if (!type || uc_hook_add(uc_, &h, type, reinterpret_cast<void *>(on_watched), this, lo, hi) != UC_ERR_OK) return 0;
  return static_cast<std::uint64_t>(h);
}

// ---------------------------------------------------------------------------
// Run

std::string EngineImpl::time_text() const {
  char b[48];
  const Time t = now();
  std::snprintf(b, sizeof b, "%llu.%06llu ms", static_cast<unsigned long long>(t / 1'000'000),
                static_cast<unsigned long long>(t % 1'000'000));
  return b;
}

void EngineImpl::halt(int status, const std::string &why) {
  if (stop_status_) return;
  stop_status_ = status;
  stop_reason_ = why;
  stop_why_ = Stop::Halt;
}

void EngineImpl::refresh_clock() {
  const std::uint32_t hz = std::max<std::uint32_t>(clock_->hclk_hz(), 1);
  if (hz != hz_) {
    seg_ns_ = ns_at(cyc_);
    seg_cyc_ = cyc_;
    hz_ = hz;
    due_ns_ = due_cyc_ = UINT64_MAX;  // converted at the old clock
  }
  ws_ = clock_->flash_wait_states();
}

void EngineImpl::core_reset() {
  exc_.reset();
  std::uint32_t sp0 = 0, pc0 = 0;
  std::memcpy(&sp0, flash_.data(), 4);
  std::memcpy(&pc0, flash_.data() + 4, 4);
  // Thread mode on the main stack, nothing masked.
  set_reg(UC_ARM_REG_XPSR, 0x01000000u);
  set_reg(UC_ARM_REG_CONTROL, 0);
  set_reg(UC_ARM_REG_PRIMASK, 0);
  set_reg(UC_ARM_REG_BASEPRI, 0);
  set_reg(UC_ARM_REG_FAULTMASK, 0);
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) set_reg(r, 0);
  set_reg(UC_ARM_REG_SP, sp0 & ~3u);
  set_reg(UC_ARM_REG_PSP, 0);
  set_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
  resume_pc_ = pc0 & ~1u;
  it_ = it_cur_ = 0;
  next_seq_ = 0;
  sleeping_ = false;
  attention_ = masks_stale_ = true;
  creating_.clear();
  for (auto &r : regions_) r.p->reset();
  in_sysmem_ = opt_.boot0;
  if (in_sysmem_ && boot_rom_) boot_rom_();
}

void EngineImpl::go(std::uint32_t addr) {
  std::uint32_t sp0 = 0, pc0 = 0;
  if (!dma_read(addr, &sp0, 4) || !dma_read(addr + 4, &pc0, 4))
    return halt(kStopLockup, "the bootloader jumped to " + hex32(addr) + ", where nothing is mapped");
  // As the bootloader leaves it: its peripherals at their reset values, the
  // program's stack pointer and reset vector taken from `addr`.
  exc_.reset();
  for (auto &r : regions_) r.p->reset();
  set_reg(UC_ARM_REG_XPSR, 0x01000000u);
  set_reg(UC_ARM_REG_CONTROL, 0);
  set_reg(UC_ARM_REG_SP, sp0 & ~3u);
  set_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
  resume_pc_ = pc0 & ~1u;
  it_ = it_cur_ = 0;
  next_seq_ = 0;
  sleeping_ = false;
  attention_ = masks_stale_ = true;
  in_sysmem_ = false;
  attend();
}

void EngineImpl::power_on() {
  // RAM holds noise at power-on, the same noise for the same seed.
  std::uint32_t x = opt_.ram_seed ? opt_.ram_seed : 0x9E3779B9u;
  for (auto &b : ram_) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  for (const auto &s : elf_.segments)  // bytes loaded straight into RAM, as a debugger's load does
    if (!s.bytes.empty() && s.load_addr >= kRamBase) std::copy(s.bytes.begin(), s.bytes.end(), ram_.begin() + (s.load_addr - kRamBase));
  cyc_ = instr_ = seg_cyc_ = 0;
  seg_ns_ = hostport::now();
  due_ns_ = due_cyc_ = UINT64_MAX;
  clock_ = clock_ ? clock_ : &reset_clock_;
  hz_ = std::max<std::uint32_t>(clock_->hclk_hz(), 1);
  ws_ = clock_->flash_wait_states();
  entries_.fill(0);
  stop_status_ = kRunning;
  stop_reason_.clear();
  exit_code_ = 0;
  dbgmcu_cr_ = 0;
  stacks_.clear();
  const ElfSymbol *mb = elf_.find("__main_stack_base"), *mt = elf_.find("__main_stack_top");
  const ElfSymbol *pb = elf_.find("__process_stack_base"), *pt = elf_.find("__process_stack_top");
  for (uc_hook h : store_hooks_) uc_hook_del(uc_, h);
  store_hooks_.clear();
  watched_areas_.clear();
  if (mb && mt) {
    stacks_.add_fixed("main", Stacks::Kind::Main, mb->addr, mt->addr);
    watch_stores(mb->addr - 64, mt->addr);
  }
  if (pb && pt) {
    stacks_.add_fixed("process", Stacks::Kind::Process, pb->addr, pt->addr);
    watch_stores(pb->addr - 64, pt->addr);
  }
  core_reset();
}

void EngineImpl::service() {
  exc_.systick_advance(cyc_);
  if (exc_.changed) attend();
  const Time t = ns_at(cyc_), host = hostport::now();
  if (t > host || hostport::detail::next_due() <= t) hostport::detail::charge(t > host ? t - host : 0);
  refresh_clock();
}

void EngineImpl::sleep_to_next() {
  const std::uint64_t target = std::min(exc_.systick_next(), cyc_at(hostport::detail::next_due()));
  if (target == UINT64_MAX) return halt(kStopLockup, "the core sleeps with nothing left to wake it at " + time_text());
  cyc_ = std::max(cyc_, target);
}

void EngineImpl::run() {
  power_on();
  while (!stop_status_) {
    if (dbg_) {
      dbg_->boundary();
      if (stop_status_) break;
    }
    service();
    if (stop_status_) break;
    if (reset_pending_) {
      reset_pending_ = false;
      core_reset();
      continue;
    }
    if (in_sysmem_) {  // the bootloader's model answers in events meanwhile
      sleep_to_next();
      continue;
    }
    read_masks();
    exc_.changed = false;
    const int n = exc_.best_pending();
    if (n && exc_.group_priority(n) < exec_priority()) {
      sleeping_ = false;
      take(n);
      continue;
    }
    if (sleeping_) {
      // A pending interrupt wakes the core even while PRIMASK keeps it from
      // being taken.
      if (n && exc_.group_priority(n) < exc_.execution_priority(basepri_, false, faultmask_))
        sleeping_ = false;
      else
        sleep_to_next();
      continue;
    }
    execute();
  }
  if (dbg_) dbg_->ended();
  hostport::poke_world();
}

void EngineImpl::execute() {
  attention_ = false;  // the loop looked at the exceptions just now
  refresh_deadline();
  if (time_deadline_ <= cyc_) deadline_ = time_deadline_ = cyc_ + 1;
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  if (it_from_xpsr(xpsr) != it_) set_reg(UC_ARM_REG_XPSR, (xpsr & ~it_to_xpsr(0xFF)) | it_to_xpsr(it_));
  stop_why_ = Stop::None;
  bad_access_ = false;
  const uc_err err = uc_emu_start(uc_, resume_pc_ | 1u, 0xFFFFFFFFu, 0, 0);
  after_stop(err);
}

void EngineImpl::after_stop(uc_err err) {
  if (stop_why_ == Stop::Halt) return;
  if (err != UC_ERR_OK) {
    if (bad_access_) {
      const bool fetch = bad_type_ == UC_MEM_FETCH_UNMAPPED || bad_type_ == UC_MEM_FETCH_PROT;
      if (fetch)
        raise_fault(kBusFault, kCfsrIbuserr, bad_addr_ & ~1u, 0);
      else
        raise_fault(kBusFault, kCfsrPreciserr | kCfsrBfarvalid, cur_pc_, it_cur_, bad_addr_);
      return;
    }
    if (err == UC_ERR_INSN_INVALID) {
      // An interworking branch to an even address cleared EPSR.T: the fault
      // is at its target, INVSTATE.
      if (!(reg(UC_ARM_REG_XPSR) & (1u << 24))) {
        thumb_clear_ = true;
        return raise_fault(kUsageFault, kCfsrInvstate, reg(UC_ARM_REG_PC) & ~1u, 0);
      }
      return raise_fault(kUsageFault, kCfsrUndefinstr, cur_pc_, it_cur_);
    }
    return halt(kStopLockup, std::string("the CPU emulator stopped: ") + uc_strerror(err) + " at " + hex32(cur_pc_) +
                                 " in " + function_at(cur_pc_) + " at " + time_text());
  }
  switch (stop_why_) {
    case Stop::Time:
    case Stop::Irq:
    case Stop::Debug: resume_pc_ = stop_pc_; return;
    case Stop::Wfi:
      resume_pc_ = stop_pc_ + 2;
      it_cur_ = it_;
      it_ = it_advance(it_cur_);
      cyc_ += 1;
      ++instr_;
      next_seq_ = resume_pc_;
      sleeping_ = true;
      return;
    case Stop::Svc: {
      resume_pc_ = reg(UC_ARM_REG_PC) & ~1u;
      read_masks();
      if (exc_.group_priority(kSvcall) < exec_priority())
        exc_.set_pending(kSvcall);
      else
        hard_fault(kHfsrForced, resume_pc_, it_);
      return;
    }
    case Stop::Bkpt: return semihost(reg(UC_ARM_REG_PC) & ~1u);
    case Stop::Return: return exception_return(exc_return_);
    case Stop::Fault:
      switch (intr_) {
        case kExcpUdef: return raise_fault(kUsageFault, kCfsrUndefinstr, cur_pc_, it_cur_);
        case kExcpNocp: return raise_fault(kUsageFault, kCfsrNocp, cur_pc_, it_cur_);
        case kExcpInvstate: return raise_fault(kUsageFault, kCfsrInvstate, reg(UC_ARM_REG_PC) & ~1u, it_cur_);
        case kExcpUnaligned: return raise_fault(kUsageFault, kCfsrUnaligned, cur_pc_, it_cur_);
        case kCheckedFault: return raise_fault(kUsageFault, checked_cfsr_, stop_pc_, it_);
        case kExcpPrefetchAbort: {
          // The PC is the address fetched: the branch's target is stacked.
          const std::uint32_t target = reg(UC_ARM_REG_PC) & ~1u;
          if (execute_never(target)) return raise_fault(kMemManage, kCfsrIaccviol, target, 0);
          return raise_fault(kBusFault, kCfsrIbuserr, target, 0);
        }
        case kExcpDataAbort: return raise_fault(kUsageFault, kCfsrUnaligned, reg(UC_ARM_REG_PC) & ~1u, it_cur_);
        default:
          return halt(kStopLockup, "core exception " + std::to_string(intr_) + " at " + hex32(cur_pc_) + " in " +
                                       function_at(cur_pc_));
      }
    case Stop::None:
    case Stop::Halt: resume_pc_ = reg(UC_ARM_REG_PC) & ~1u; return;
  }
}

void EngineImpl::semihost(std::uint32_t pc) {
  if (!opt_.semihosting || fetch16(pc) != 0xBEAB) return hard_fault(kHfsrDebugevt, pc, it_cur_);
  auto read = [&](std::uint32_t a, void *dst, std::uint32_t n) { return dma_read(a, dst, n); };
  auto out = [&](std::string_view s) {
    if (opt_.semihost_output)
      opt_.semihost_output(s);
    else
      std::fwrite(s.data(), 1, s.size(), stdout);
  };
  const SemihostResult r = semihost_call(reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), read, out);
  if (r.exit) {
    exit_code_ = r.exit_code;
    return halt(kStopExit, "the image exited with status " + std::to_string(r.exit_code) + " at " + time_text());
  }
  set_reg(UC_ARM_REG_R0, r.r0);
  resume_pc_ = pc + 2;
}

void EngineImpl::hard_fault(std::uint32_t hfsr_bits, std::uint32_t ret_pc, std::uint8_t ret_it) {
  read_masks();
  if (exec_priority() <= -1)
    return halt(kStopLockup, "lockup: a fault at " + hex32(ret_pc) + " in " + function_at(ret_pc) +
                                 " while the HardFault handler ran, at " + time_text());
  exc_.hfsr |= hfsr_bits;
  exc_.set_pending(kHardFault);
  resume_pc_ = ret_pc;
  it_ = ret_it;
}

void EngineImpl::raise_fault(int n, std::uint32_t cfsr_bits, std::uint32_t ret_pc, std::uint8_t ret_it,
                             std::uint32_t addr) {
  exc_.cfsr |= cfsr_bits;
  if (cfsr_bits & kCfsrBfarvalid) exc_.bfar = addr;
  if (cfsr_bits & kCfsrMmarvalid) exc_.mmfar = addr;
  read_masks();
  if (!exc_.fault_takeable(n, exec_priority())) return hard_fault(kHfsrForced, ret_pc, ret_it);
  exc_.set_pending(n);
  resume_pc_ = ret_pc;
  it_ = ret_it;
}

void EngineImpl::take(int n) {
  const std::uint32_t ipsr = reg(UC_ARM_REG_IPSR) & 0x1FFu, control = reg(UC_ARM_REG_CONTROL);
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  const bool thread = ipsr == 0, on_psp = thread && (control & 2u);
  std::uint32_t sp = reg(UC_ARM_REG_SP);
  std::uint32_t frame_xpsr = (xpsr & 0xF8000000u) | 0x01000000u | it_to_xpsr(it_) | ipsr;
  if (thumb_clear_) frame_xpsr &= ~0x01000000u;
  thumb_clear_ = false;
  const std::uint32_t old_sp = sp;
  if (exc_.stkalign() && (sp & 4u)) {
    sp -= 4;
    frame_xpsr |= 1u << 9;
  }
  sp -= 32;
  const std::uint32_t frame[8] = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3),
                                  reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR), resume_pc_ & ~1u, frame_xpsr};
  // A frame that falls outside RAM is a stacking error (STKERR): the
  // handler is entered all the same, its frame lost, and the BusFault that
  // derives from it pends (unless it is the BusFault being entered).
  const bool stacked = dma_write(sp, frame, sizeof frame);
  if (!stacked) {
    exc_.cfsr |= kCfsrStkerr;
    if (n != kBusFault) {
      read_masks();
      if (exc_.fault_takeable(kBusFault, exec_priority())) {
        exc_.set_pending(kBusFault);
      } else if (n != kHardFault) {
        exc_.hfsr |= kHfsrForced;
        exc_.set_pending(kHardFault);
      }
    }
  }
  StackPointers sps{old_sp, reg(UC_ARM_REG_MSP), reg(UC_ARM_REG_PSP), !thread};
  for (std::uint32_t a = sp; stacked && a < sp + 32; a += 4)
    if (const std::string *over = stacks_.on_write(a, 4, [&] { return sps; }); over && opt_.stop_on_overflow)
      return halt(kStopStack, "stack overflow: " + *over + " stacked exception " + std::to_string(n) +
                                  " below its stack, in " + function_at(resume_pc_) + " at " + time_text());
  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_LR, !thread ? kExcReturnHandler : on_psp ? kExcReturnPsp : kExcReturnMsp);
  if (on_psp) set_reg(UC_ARM_REG_CONTROL, control & ~2u);  // handlers run on the main stack
  set_reg(UC_ARM_REG_XPSR, (xpsr & 0xF8000000u) | 0x01000000u | static_cast<std::uint32_t>(n));
  exc_.enter(n);
  ++entries_[static_cast<std::size_t>(n)];
  std::uint32_t vector = 0;
  if (!dma_read(exc_.vtor() + 4u * static_cast<std::uint32_t>(n), &vector, 4))
    return halt(kStopLockup, "lockup: no vector for exception " + std::to_string(n) + " at VTOR " + hex32(exc_.vtor()));
  resume_pc_ = vector & ~1u;
  it_ = 0;
  next_seq_ = 0;
  cyc_ += kEntryCycles;
}

void EngineImpl::exception_return(std::uint32_t exc_return) {
  const int n = static_cast<int>(reg(UC_ARM_REG_IPSR) & 0x1FFu);
  // Every return but NMI's clears FAULTMASK, a refused one too.
  if (n != kNmi) set_reg(UC_ARM_REG_FAULTMASK, 0);
  // Refused: a value that is no EXC_RETURN, a return from an exception not
  // active, and one to Thread mode while another exception is active (unless
  // CCR.NONBASETHRDENA). The exception is left all the same and a UsageFault
  // INVPC taken at the returning instruction, its frame over the old one.
  const bool valid = exc_return == kExcReturnHandler || exc_return == kExcReturnMsp || exc_return == kExcReturnPsp;
  const bool nested_to_thread =
      exc_return != kExcReturnHandler && exc_.active_count() != 1 && !exc_.nonbase_thread_enable();
  if (!valid || !exc_.active(n) || nested_to_thread) {
    exc_.leave(n);
    return raise_fault(kUsageFault, kCfsrInvpc, cur_pc_, it_cur_);
  }
  exc_.leave(n);
  read_masks();
  // Tail-chaining: a pending exception that would preempt what we return to
  // is entered at once, the frame left as it is.
  const int next = exc_.best_pending();
  if (next && exc_.group_priority(next) < exec_priority()) {
    const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
    set_reg(UC_ARM_REG_XPSR, (xpsr & 0xF8000000u) | 0x01000000u | static_cast<std::uint32_t>(next));
    set_reg(UC_ARM_REG_LR, exc_return);
    exc_.enter(next);
    ++entries_[static_cast<std::size_t>(next)];
    std::uint32_t vector = 0;
    if (!dma_read(exc_.vtor() + 4u * static_cast<std::uint32_t>(next), &vector, 4))
      return halt(kStopLockup, "lockup: no vector for exception " + std::to_string(next));
    resume_pc_ = vector & ~1u;
    it_ = 0;
    next_seq_ = 0;
    cyc_ += kTailChainCycles;
    return;
  }
  const bool to_psp = exc_return == kExcReturnPsp, to_thread = exc_return != kExcReturnHandler;
  std::uint32_t sp = to_psp ? reg(UC_ARM_REG_PSP) : reg(UC_ARM_REG_MSP);
  std::uint32_t f[8];
  if (!dma_read(sp, f, sizeof f))
    return halt(kStopLockup, "lockup: exception return unstacks at " + hex32(sp) + ", outside RAM, at " + time_text());
  sp += 32;
  if ((f[7] & (1u << 9)) && exc_.stkalign()) sp += 4;
  static constexpr int regs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R12,
                                  UC_ARM_REG_LR};
  for (int i = 0; i < 6; ++i) set_reg(regs[i], f[i]);
  const std::uint32_t ipsr = to_thread ? 0 : (f[7] & 0x1FFu);
  it_ = it_from_xpsr(f[7]);
  set_reg(UC_ARM_REG_XPSR, (f[7] & 0xF8000000u) | 0x01000000u | it_to_xpsr(it_) | ipsr);
  if (to_psp) set_reg(UC_ARM_REG_CONTROL, reg(UC_ARM_REG_CONTROL) | 2u);
  set_reg(UC_ARM_REG_SP, sp);
  exc_.set_current(static_cast<int>(ipsr));
  resume_pc_ = f[6] & ~1u;
  next_seq_ = 0;
  cyc_ += kReturnCycles;
  if (to_thread && exc_.sleep_on_exit()) sleeping_ = true;
}

}  // namespace

std::unique_ptr<Engine> Engine::load(const std::string &elf_path, const EngineOptions &o, std::string &error) {
  ElfFile elf;
  if (!elf_path.empty() && !read_elf(elf_path, elf, error)) return nullptr;
  if (elf_path.empty() && o.flash.empty()) {
    error = "nothing to run: no image and no flash contents";
    return nullptr;
  }
  auto e = std::make_unique<EngineImpl>(std::move(elf), o);
  if (!e->init(error)) {
    error = (elf_path.empty() ? std::string("the handset's flash") : elf_path) + ": " + error;
    return nullptr;
  }
  return e;
}

}  // namespace sim::image
