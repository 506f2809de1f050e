// The image engine on Unicorn (QEMU's ARM core, Cortex-M3).
//
// Unicorn executes the instructions; everything around them is ours: the
// memory map, the exception model (Unicorn's M-profile core has no NVIC),
// time, WFI, semihosting and the stack watch.
//
// Time: each translated block is charged, when it starts, the cycles the
// Cortex-M3's instruction timing gives its instructions (cycles.h), computed
// once per block with Capstone and cached; entering a block other than the
// one after the last costs the flash wait states of the fetch, and the
// pipeline refill when a branch got there; a register access through an APB
// bridge costs the bridge's cycles when it is made. Exception entry costs
// 12 cycles, a return 10, a tail-chain 6. Runs are an exact function of the
// instructions run, so two runs are identical.
//
// Control, with no hook on every instruction: the block hook stops the core
// before a block when its time reached the next event or an exception must
// be taken, so deadlines are late by at most the last block's cycles. A
// register access that pends an exception which must act at once (ICSR,
// NVIC_ISPR, STIR, a peripheral's interrupt) stops the core right after the
// instruction that made it; Unicorn then reports the block's start as the
// PC, so the instruction is found among the block's from the registers
// (Insn's memory operand). A fault's PC comes from Unicorn where it is exact,
// and is found the same way where it is not (a bus error). WFI ends
// uc_emu_start by itself, the PC past it. Unicorn's exits (addresses the
// translation stops before) serve what must be looked at before one
// instruction: divisions whose divisor may be zero (CCR.DIV_0_TRP), the
// kernel's thread creation, the debugger's breakpoints.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

#include "cycles.h"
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
constexpr std::uint64_t kEntryCycles = CycleModel::kEntry, kReturnCycles = CycleModel::kReturn,
                        kTailChainCycles = CycleModel::kTailChain;

// QEMU's exception numbers as Unicorn's interrupt hook reports them.
enum : std::uint32_t { kExcpUdef = 1, kExcpSwi = 2, kExcpBkpt = 7, kExcpExit = 8, kExcpNocp = 17, kExcpInvstate = 18,
                       kExcpUnaligned = 22 };
// QEMU's aborts: a fetch the default memory map forbids (execute-never), and
// a data access it refuses (an exclusive's alignment).
enum : std::uint32_t { kExcpPrefetchAbort = 3, kExcpDataAbort = 4 };

// The clock before the chip says otherwise: the 8 MHz internal oscillator.
struct ResetClock final : CoreClock {
  std::uint32_t hclk_hz() const override { return 8'000'000; }
  unsigned flash_wait_states() const override { return 0; }
};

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
  std::vector<StackUse> stack_report() const override {
    return stacks_.report([this](std::uint32_t a) { return used_word(a); });
  }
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
  void set_breakpoints(const std::vector<std::uint32_t> &at) override {
    const std::set<std::uint32_t> want(at.begin(), at.end());
    for (std::uint32_t a : breaks_)
      if (!want.count(a) && a != create_fn_ && !div_exits_.count(a)) set_exit(a, false);
    for (std::uint32_t a : want) set_exit(a, true);
    breaks_ = want;
  }
  void arm_debug(bool on) override {
    dbg_armed_ = on && dbg_;
    if (dbg_armed_) deadline_ = 0;
  }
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
  enum class Stop { None, Time, Irq, Wfi, Svc, Bkpt, Return, Fault, Halt, Debug, Again };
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
    deadline_ = attention_ || dbg_armed_ ? 0 : time_deadline_;
  }
  // Look at the exceptions before the next instruction: the code hook's one
  // test (the cycle against deadline_) then takes its slow path.
  void attend() {
    attention_ = true;
    deadline_ = 0;
  }
  // After a register access made while the core runs: an exception it
  // pended that must act at once stops the core after the instruction.
  void after_access(std::uint32_t addr, unsigned size, bool write, std::uint64_t value) {
    if (running_ && attention_ && urgent()) stop_after(addr, size, write, value, Stop::Irq);
  }
  bool urgent() {
    const int n = exc_.best_pending();
    if (!n) return false;
    if (masks_stale_) read_masks();
    return exc_.group_priority(n) < exec_priority();
  }

  // ---- blocks
  struct Block {
    std::uint32_t size = 0, cycles = 0;
    std::uint16_t count = 0;
    std::uint8_t refill = CycleModel::kRefill;  // P for a branch landing here
    bool ends_branch = false, masks = false, divides = false;
    std::vector<Insn> insns;
  };
  const Block &block_at(std::uint32_t a, std::uint32_t size);
  std::uint64_t entry_cost(std::uint32_t a, const Block &b) const {
    if (a == next_seq_) return 0;
    return (a - kFlashBase < kFlashSize ? ws_ : 0) + (prev_branch_ ? b.refill : 0);
  }
  bool guard_divisions(std::uint32_t a, const Block &b);

  int locate(std::uint32_t addr, bool write, bool check_value, std::uint64_t value) const;
  void stop_after(std::uint32_t addr, unsigned size, bool write, std::uint64_t value, Stop why);
  void settle(std::uint32_t next_pc);
  std::uint32_t reg_n(int n) const {
    return n < 0 ? 0 : n <= 12 ? reg(UC_ARM_REG_R0 + n) : n == 13 ? reg(UC_ARM_REG_SP) : n == 14 ? reg(UC_ARM_REG_LR)
                                                                                                 : reg(UC_ARM_REG_PC);
  }
  void set_exit(std::uint32_t a, bool on);
  void at_exit(std::uint32_t pc);
  void divide_at(std::uint32_t pc);
  void step_one();
  void step_over() {
    over_exit_ = true;
    step_one();
    over_exit_ = false;
  }
  CycleTable table_;
  // The blocks in flash by halfword, at 0x08000000 and at its alias at 0.
  std::vector<std::unique_ptr<Block>> blocks_ = std::vector<std::unique_ptr<Block>>(kFlashSize);
  std::unique_ptr<Block> *slot(std::uint32_t a) {
    if (a - kFlashBase < kFlashSize) return &blocks_[(a - kFlashBase) >> 1];
    if (a < kFlashSize) return &blocks_[kFlashSize / 2 + (a >> 1)];
    return nullptr;
  }
  Block scratch_;  // a block in RAM (decoded each time: RAM code may change) or one stepped instruction
  const Block *cur_block_ = nullptr;
  std::uint32_t cur_addr_ = 0;
  std::uint64_t block_cost_ = 0;
  bool running_ = false, stepping_ = false, prev_branch_ = false, mid_stop_ = false;
  std::uint8_t it_after_ = 0;
  bool over_exit_ = false;
  bool masks_after_ = false;  // the last block held an MSR or CPS: the masks are read again
  // The block charged at its start that the core is still inside (a
  // debugger stepping through it, or stopped in it by a watchpoint): the
  // rest of it runs without a charge or a look at the time.
  bool in_block_ = false;
  std::uint32_t pend_at_ = 0;  // stepping: where the run would have stopped for an exception
  std::uint32_t cont_pc_ = 1;
  std::set<std::uint32_t> exits_, breaks_;
  std::uint32_t nocheck_pc_ = 1;  // a block split at a breakpoint goes on without a look at the time
  std::unordered_map<std::uint32_t, Insn> div_exits_;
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
  static void on_block(uc_engine *, std::uint64_t address, std::uint32_t size, void *user);
  bool slow_block(std::uint32_t a);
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

  // Stores are watched only over the guard words below each stack's bottom
  // (and over a working area while its thread is created): a write hook
  // costs every store it covers a call, and makes Unicorn's stores slow.
  uc_hook watch_stores(std::uint32_t lo, std::uint32_t hi) {
    uc_hook h = 0;
    if (hi <= lo ||
        uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(on_ram_write), this, lo, hi - 1) != UC_ERR_OK)
      return 0;
    store_hooks_.push_back(h);
    return h;
  }
  void unwatch_stores(uc_hook h) {
    if (!h) return;
    uc_hook_del(uc_, h);
    store_hooks_.erase(std::remove(store_hooks_.begin(), store_hooks_.end(), h), store_hooks_.end());
  }
  std::vector<uc_hook> store_hooks_;
  std::map<std::uint32_t, uc_hook> guard_hooks_;  // by working area
  // RAM as it was at power-on: a stack's depth is where it no longer holds it.
  std::vector<std::uint8_t> ram0_;
  bool used_word(std::uint32_t a) const {
    const std::size_t i = a - kRamBase;
    return i + 4 <= ram_.size() && std::memcmp(&ram_[i], &ram0_[i], 4) != 0;
  }

  // Thread creations under way (the kernel's chThdCreateStatic). A working
  // area lies in .bss, cleared by the startup: at the creation's first write
  // into it, what lies below that write gets the power-on noise back, so the
  // thread's depth can be read from it as the fixed stacks' is.
  std::uint32_t create_fn_ = 0;
  struct Creation {
    std::uint32_t ret, wsp, size;
    uc_hook hook;
    bool seeded;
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
#ifdef uc_ctl_set_tcg_buffer_size
  // The image's code translates into a few hundred KB; a removed hook
  // flushes the translations, which clears the whole buffer (1 GB by
  // default) page by page.
  uc_ctl_set_tcg_buffer_size(uc_, 16u << 20);
#endif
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
  ok = ok && uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(on_block), this, 1, 0) == UC_ERR_OK &&
       uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void *>(on_intr), this, 1, 0) == UC_ERR_OK &&
       uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(on_invalid), this, 1, 0) == UC_ERR_OK;
  if (!ok) {
    error = "the CPU emulator refused the memory map";
    return false;
  }
  // Exits: what must be looked at before an instruction stops the core there.
  ok = uc_ctl_exits_enable(uc_) == UC_ERR_OK;
  if (const ElfSymbol *s = elf_.find("chThdCreateStatic"); s && s->function) {
    create_fn_ = s->addr & ~1u;
    set_exit(create_fn_, true);
  }
  if (!ok) error = "the CPU emulator has no exits";
  return ok;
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
                              function_at(cur_addr_) + " at " + time_text());
}

void EngineImpl::after_periph_access() {
  refresh_clock();
  refresh_deadline();
}

// The APB bridges: APB1 below 0x40010000, APB2 up to 0x40018000; the AHB
// (DMA, RCC, the flash interface) above answers at the core's speed.
unsigned bridge_bus(std::uint32_t addr) {
  return addr < 0x40010000u ? 1 : addr < 0x40018000u ? 2 : 0;
}

std::uint32_t EngineImpl::periph_read(std::uint32_t addr, unsigned size) {
  if (const unsigned bus = bridge_bus(addr)) cyc_ += CycleModel::bridge(clock_->apb_divider(bus));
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
  if (const unsigned bus = bridge_bus(addr)) cyc_ += CycleModel::bridge(clock_->apb_divider(bus));
  const Region *r = region_of(addr);
  if (!r) return unmodelled(addr, true);
  r->p->write(addr - r->base, value, size);
  after_periph_access();
}

std::uint64_t EngineImpl::mmio_periph_read(uc_engine *, std::uint64_t off, unsigned size, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  const std::uint32_t a = kPeriphBase + static_cast<std::uint32_t>(off);
  const std::uint32_t v = e.periph_read(a, size);
  e.after_access(a, size, false, 0);
  return v;
}

void EngineImpl::mmio_periph_write(uc_engine *, std::uint64_t off, unsigned size, std::uint64_t value, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  const std::uint32_t a = kPeriphBase + static_cast<std::uint32_t>(off);
  e.periph_write(a, static_cast<std::uint32_t>(value), size);
  e.after_access(a, size, true, value);
}

// Bit-band: each word of the alias is one bit of the region, read-modify-
// written as a word (peripherals) or a byte (RAM).
std::uint64_t EngineImpl::mmio_bitband_read(uc_engine *, std::uint64_t off, unsigned, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  const std::uint32_t byte = static_cast<std::uint32_t>(off >> 5), bit = static_cast<std::uint32_t>((off >> 2) & 7);
  const std::uint32_t word = e.periph_read(kPeriphBase + (byte & ~3u), 4);
  e.after_access(kPeriphBitband + static_cast<std::uint32_t>(off), 4, false, 0);
  return (word >> ((byte & 3u) * 8 + bit)) & 1u;
}

void EngineImpl::mmio_bitband_write(uc_engine *, std::uint64_t off, unsigned, std::uint64_t value, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  const std::uint32_t byte = static_cast<std::uint32_t>(off >> 5), bit = static_cast<std::uint32_t>((off >> 2) & 7);
  const std::uint32_t addr = kPeriphBase + (byte & ~3u), mask = 1u << ((byte & 3u) * 8 + bit);
  const std::uint32_t word = e.periph_read(addr, 4);
  e.periph_write(addr, (value & 1u) ? word | mask : word & ~mask, 4);
  e.after_access(kPeriphBitband + static_cast<std::uint32_t>(off), 4, true, value);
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
    e.after_access(a, size, false, 0);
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
    if (e.exc_.take_reset_request()) return e.system_reset();
    e.after_access(a, size, true, value);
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

void EngineImpl::on_block(uc_engine *uc, std::uint64_t address, std::uint32_t size, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  if (e.stepping_) return;  // one instruction alone: charged by step_one
  const auto a = static_cast<std::uint32_t>(address);
  if (__builtin_expect(a == e.cont_pc_, 0)) {  // the rest of a block charged already
    e.cont_pc_ = 1;
    e.in_block_ = false;
    return;
  }
  if (__builtin_expect(e.masks_after_, 0)) {
    e.masks_after_ = false;
    e.masks_stale_ = true;
    e.attend();
  }
  if (__builtin_expect(e.cyc_ >= e.deadline_, 0) && a != e.nocheck_pc_ && e.slow_block(a)) {
    e.cur_block_ = nullptr;
    uc_emu_stop(uc);
    return;
  }
  e.nocheck_pc_ = 1;
  const Block &b = e.block_at(a, size);
  if (__builtin_expect(b.divides, 0) && e.guard_divisions(a, b)) {
    e.cur_block_ = nullptr;
    e.stop_why_ = Stop::Again;
    e.stop_pc_ = a;
    uc_emu_stop(uc);
    return;
  }
  const std::uint64_t c = b.cycles + e.entry_cost(a, b);
  e.cur_block_ = &b;
  e.cur_addr_ = a;
  e.block_cost_ = c;
  e.cyc_ += c;
  e.instr_ += b.count;
  e.next_seq_ = a + b.size;
  e.prev_branch_ = b.ends_branch;
  // MSR and CPS may unmask a pending exception: look again after them (a
  // register access in the block may read the masks before they change).
  if (__builtin_expect(b.masks, 0)) {
    e.masks_stale_ = true;
    e.masks_after_ = true;
    e.attend();
  }
}

const EngineImpl::Block &EngineImpl::block_at(std::uint32_t a, std::uint32_t size) {
  const bool in_flash = a - kFlashBase < kFlashSize || a < kFlashSize;
  if (in_flash) {
    const std::unique_ptr<Block> &c = *slot(a);
    if (__builtin_expect(c && c->size == size, 1)) return *c;
  }
  Block b;
  b.size = size;
  if (const std::uint8_t *p = host_ptr(a, size)) b.insns = table_.block(p, size, a);
  for (const Insn &in : b.insns) {
    b.cycles += in.cycles;
    b.masks |= (in.flags & Insn::kMasks) != 0;
    b.divides |= (in.flags & Insn::kDivide) && !(in.flags & (Insn::kDivisorSafe | Insn::kInIt));
  }
  b.count = static_cast<std::uint16_t>(b.insns.size());
  b.ends_branch = !b.insns.empty() && (b.insns.back().flags & Insn::kWritesPc);
  b.refill = static_cast<std::uint8_t>(CycleTable::refill(a, fetch16(a)));
  if (!in_flash) return scratch_ = std::move(b);
  std::unique_ptr<Block> &c = *slot(a);
  c = std::make_unique<Block>(std::move(b));
  return *c;
}

// A division whose divisor may be zero gets an exit of its own, where the
// engine looks at the divisor (Unicorn's division gives 0 and no fault).
bool EngineImpl::guard_divisions(std::uint32_t a, const Block &b) {
  bool added = false;
  for (const Insn &in : b.insns)
    if ((in.flags & Insn::kDivide) && !(in.flags & (Insn::kDivisorSafe | Insn::kInIt)) && in.addr != a &&
        !div_exits_.count(in.addr)) {
      div_exits_[in.addr] = in;
      set_exit(in.addr, true);
      added = true;
    }
  if (added) {
    uc_ctl_remove_cache(uc_, a, a + b.size);
    if (auto *c = slot(a)) c->reset();
  }
  return added;
}

void EngineImpl::set_exit(std::uint32_t a, bool on) {
  if (on ? !exits_.insert(a).second : !exits_.erase(a)) return;
  std::vector<std::uint64_t> v(exits_.begin(), exits_.end());
  uc_ctl_set_exits(uc_, v.data(), v.size());
  uc_ctl_remove_cache(uc_, a, a + 2);
}

// The instruction of the current block that made an access at `addr`: its
// memory operand, from the registers as they are (nothing after it ran). An
// earlier instruction whose registers were set since by a constant (a
// literal load, a MOV) that differs from what they hold now is not it.
int EngineImpl::locate(std::uint32_t addr, bool write, bool check_value, std::uint64_t value) const {
  if (!cur_block_) return -1;
  const auto &v = cur_block_->insns;
  // What register r held just before instruction i, where a constant in
  // the block set it last.
  auto known = [&](std::size_t i, int r, std::uint32_t &out) {
    for (std::size_t j = i; j-- > 0;) {
      const Insn &p = v[j];
      if (!(p.writes >> r & 1u)) continue;
      if (p.sets_imm && p.rd == r) return out = p.imm, true;
      if (p.base == 15 && (p.flags & Insn::kLoad) && !p.count && p.data == r && p.bytes == 4) {
        std::uint32_t w = 0;
        const std::uint32_t at = ((p.addr + 4) & ~3u) + static_cast<std::uint32_t>(p.disp);
        if (const std::uint8_t *q = const_cast<EngineImpl *>(this)->host_ptr(at, 4)) std::memcpy(&w, q, 4);
        return out = w, true;
      }
      return false;
    }
    return false;
  };
  auto consistent = [&](std::size_t i, int r) {
    std::uint32_t k = 0;
    return r < 0 || r == 15 || !known(i, r, k) || k == reg_n(r);
  };
  int first = -1;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const Insn &in = v[i];
    if (!(in.flags & (write ? Insn::kStore : Insn::kLoad)) || in.base < 0) continue;
    const std::uint32_t base = in.base == 15 ? (in.addr + 4) & ~3u : reg_n(in.base);
    std::uint32_t lo;
    if (in.count) {
      lo = in.descending ? base - 4u * in.count : base;
    } else {
      const std::uint32_t idx = in.index >= 0 ? reg_n(in.index) << in.shift : 0;
      lo = base + static_cast<std::uint32_t>(in.disp) + (in.subtract ? 0u - idx : idx);
    }
    if (addr - lo >= std::max<unsigned>(in.bytes, 1)) continue;
    if (!consistent(i, in.base) || !consistent(i, in.index)) continue;
    if (!check_value || in.count || in.data < 0) return static_cast<int>(i);
    const std::uint64_t mask = in.bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * in.bytes)) - 1;
    if ((reg_n(in.data) & mask) == (value & mask) && consistent(i, in.data)) return static_cast<int>(i);
    if (first < 0) first = static_cast<int>(i);
  }
  return first;
}

void EngineImpl::stop_after(std::uint32_t addr, unsigned, bool write, std::uint64_t value, Stop why) {
  const int i = locate(addr, write, write, value);
  // Not found, or more of the instruction is still to come: the exception
  // waits for the block's end.
  if (i < 0) return;
  const auto &v = cur_block_->insns;
  const Insn &in = v[static_cast<std::size_t>(i)];
  if (in.flags & Insn::kMulti) return;
  // Unicorn does not stop inside an IT block: the core stops after its
  // last instruction.
  std::size_t last = static_cast<std::size_t>(i);
  while (last + 1 < v.size() && (v[last + 1].flags & Insn::kInIt)) ++last;
  it_after_ = 0;
  const std::uint32_t next = v[last].addr + v[last].size;
  if (stepping_) {  // a step: the block ends where it would have stopped
    pend_at_ = next;
    return;
  }
  settle(next);
  stop_why_ = why;
  stop_pc_ = next;
  mid_stop_ = true;
  uc_emu_stop(uc_);
}

// The core stopped inside the current block with `next_pc` the next
// instruction: what comes after it did not run.
void EngineImpl::settle(std::uint32_t next_pc) {
  const Block *b = cur_block_;
  cur_block_ = nullptr;
  in_block_ = false;
  if (!b || next_pc - cur_addr_ >= b->size) return;
  std::uint64_t back = 0;
  unsigned n = 0;
  for (const Insn &in : b->insns)
    if (in.addr >= next_pc) {
      back += in.cycles;
      ++n;
    }
  if (next_pc == cur_addr_) back = block_cost_;
  cyc_ -= std::min(back, cyc_);
  instr_ -= n;
  next_seq_ = next_pc;
  prev_branch_ = false;
}

// Before the block at `a`: true to stop the core there.
bool EngineImpl::slow_block(std::uint32_t a) {
  if (dbg_armed_) {
    stop_why_ = Stop::Again;
    stop_pc_ = a;
    return true;
  }
  if (cyc_ >= time_deadline_) {
    stop_why_ = Stop::Time;
    stop_pc_ = a;
    return true;
  }
  if (attention_) {
    attention_ = false;
    exc_.changed = false;
    if (urgent()) {
      stop_why_ = Stop::Irq;
      stop_pc_ = a;
      return true;
    }
  }
  deadline_ = time_deadline_;
  return false;
}

void EngineImpl::on_intr(uc_engine *uc, std::uint32_t intno, void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  e.intr_ = intno;
  // Unicorn's PC is the instruction's here; an exception return's is the
  // branch's target, so its instruction is the block's last.
  e.cur_pc_ = e.reg(UC_ARM_REG_PC) & ~1u;
  e.it_cur_ = it_from_xpsr(e.reg(UC_ARM_REG_XPSR));
  if (intno == kExcpExit && e.cur_block_ && !e.cur_block_->insns.empty()) e.cur_pc_ = e.cur_block_->insns.back().addr;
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
  for (auto &c : e.creating_)
    if (!c.seeded && a - c.wsp < c.size) {
      c.seeded = true;
      const std::uint32_t from = c.wsp - kRamBase, to = (a & ~3u) - kRamBase;
      if (to <= e.ram_.size()) std::copy(e.ram0_.begin() + from, e.ram0_.begin() + to, e.ram_.begin() + from);
    }
  if (a < e.stacks_.lo() || a >= e.stacks_.hi()) return;
  const std::string *over = e.stacks_.on_write(a, static_cast<unsigned>(size), [&] { return e.stack_pointers(); });
  if (!over || !e.opt_.stop_on_overflow) return;
  const int i = e.locate(a, true, false, 0);
  const std::uint32_t pc = i >= 0 ? e.cur_block_->insns[static_cast<std::size_t>(i)].addr : e.cur_addr_;
  e.halt(kStopStack, "stack overflow: " + *over + " wrote " + hex32(a) + ", below its stack, in " +
                         e.function_at(pc) + " at " + e.time_text());
  uc_emu_stop(uc);
}

void EngineImpl::on_watched(uc_engine *uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                            void *user) {
  auto &e = *static_cast<EngineImpl *>(user);
  if (!e.dbg_) return;
  const auto a = static_cast<std::uint32_t>(address);
  const bool write = type == UC_MEM_WRITE;
  e.dbg_->on_access(a, static_cast<unsigned>(size), write);
  // Hit: the core stops after the instruction, inside its block, which goes
  // on one instruction at a time without another charge.
  if (!e.dbg_armed_ || !e.running_ || e.stepping_) return;
  const int i = e.locate(a, write, write, static_cast<std::uint64_t>(value));
  if (i < 0) return;
  const auto &v = e.cur_block_->insns;
  const Insn &in = v[static_cast<std::size_t>(i)];
  if (in.flags & (Insn::kMulti | Insn::kInIt)) return;
  if (static_cast<std::size_t>(i) + 1 >= v.size()) return;  // the block's last: it ends there anyway
  e.stop_why_ = Stop::Debug;
  e.stop_pc_ = in.addr + in.size;
  e.it_after_ = 0;
  e.mid_stop_ = true;
  e.in_block_ = true;
  uc_emu_stop(uc);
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
  prev_branch_ = false;
    prev_branch_ = false;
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
  prev_branch_ = false;
  sleeping_ = false;
  attention_ = masks_stale_ = true;
  for (const Creation &c : creating_) {
    if (c.ret != create_fn_ && !div_exits_.count(c.ret) && !breaks_.count(c.ret))
      set_exit(c.ret, false);
    unwatch_stores(c.hook);
  }
  creating_.clear();
  cur_block_ = nullptr;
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
  ram0_ = ram_;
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
  guard_hooks_.clear();
  std::uint32_t lo = 0, hi = 0;
  if (mb && mt) {
    stacks_.add_fixed("main", Stacks::Kind::Main, mb->addr, mt->addr);
    if (stacks_.guard(mb->addr, lo, hi)) guard_hooks_[mb->addr] = watch_stores(lo, hi);
  }
  if (pb && pt) {
    stacks_.add_fixed("process", Stacks::Kind::Process, pb->addr, pt->addr);
    if (stacks_.guard(pb->addr, lo, hi)) guard_hooks_[pb->addr] = watch_stores(lo, hi);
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
    // Inside a block charged at its start (stepped over an exit, or by a
    // debugger), nothing but the block's next instruction happens, as when
    // the block runs whole.
    if (in_block_ && !reset_pending_) {
      execute();
      continue;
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
  if (dbg_armed_) {
    // A debugger looks at every instruction: one at a time (not inside an
    // IT block, which it cannot stop in).
    if (it_ == 0 && dbg_->stop_before(resume_pc_)) return;
    return step_one();
  }
  if (in_block_) {
    cont_pc_ = resume_pc_;
  } else {
    cur_block_ = nullptr;
  }
  stop_why_ = Stop::None;
  bad_access_ = false;
  running_ = true;
  const uc_err err = uc_emu_start(uc_, resume_pc_ | 1u, 0, 0, 0);
  running_ = false;
  cont_pc_ = 1;
  const Block *b = cur_block_;
  if (stop_why_ != Stop::Debug) in_block_ = false;
  after_stop(err);
  if (in_block_) cur_block_ = b;
}

// The instruction at resume_pc_ alone (over an exit, or for a debugger).
// Its block is charged when the block starts, as when it runs whole, and a
// block that starts at an exit is served as the run serves it.
void EngineImpl::step_one() {
  const std::uint32_t pc = resume_pc_;
  if (in_block_ && pend_at_ == pc) {
    pend_at_ = 0;
    return settle(pc);
  }
  if (!in_block_ && exits_.count(pc) && !over_exit_) return at_exit(pc);
  // Its own exit goes while it runs, and while its block is translated.
  const bool was_exit = exits_.count(pc) != 0;
  if (was_exit) set_exit(pc, false);
  if (!in_block_) {
    uc_tb tb{};
    std::uint32_t size = 0;
    if (auto *c = slot(pc); c && *c)
      size = (*c)->size;
    else if (uc_ctl_request_cache(uc_, pc, &tb) == UC_ERR_OK) {
      size = tb.size;
      // Translated here without the step's counting: translated again.
      uc_ctl_remove_cache(uc_, pc, pc + size);
    }
    if (!size) size = 2;
    const Block &b = block_at(pc, size);
    if (b.divides && guard_divisions(pc, b)) {  // the block is split at its division: again
      if (was_exit) set_exit(pc, true);
      return;
    }
    const std::uint64_t c = b.cycles + entry_cost(pc, b);
    cur_block_ = &b;
    cur_addr_ = pc;
    block_cost_ = c;
    cyc_ += c;
    instr_ += b.count;
    next_seq_ = pc + b.size;
    prev_branch_ = b.ends_branch;
    if (b.masks) {
      masks_stale_ = true;
      masks_after_ = true;
      attend();
    }
    in_block_ = b.count > 0;
  }
  // One instruction that does not branch runs to an exit after it; others
  // (a debugger's steps) with Unicorn's count, whose code hook costs a flush
  // of all translations when it goes.
  const Insn *one = nullptr;
  if (cur_block_)
    for (const Insn &in : cur_block_->insns)
      if (in.addr == pc) one = &in;
  const bool by_exit = !dbg_armed_ && one && !(one->flags & Insn::kWritesPc);
  const std::uint32_t after = one ? pc + one->size : 0;
  const bool after_was_exit = by_exit && exits_.count(after) != 0;
  if (by_exit && !after_was_exit) set_exit(after, true);
  stop_why_ = Stop::None;
  bad_access_ = false;
  stepping_ = running_ = true;
  const uc_err err = uc_emu_start(uc_, pc | 1u, 0, 0, by_exit ? 0 : 1);
  stepping_ = running_ = false;
  if (by_exit && !after_was_exit) set_exit(after, false);
  if (was_exit) set_exit(pc, true);
  // Still inside the block when the next instruction is the block's next.
  const std::uint32_t now_pc = reg(UC_ARM_REG_PC) & ~1u;
  if (cur_block_ && in_block_) {
    const auto &v = cur_block_->insns;
    std::size_t k = 0;
    while (k < v.size() && v[k].addr != pc) ++k;
    // (an IT instruction may be stepped with the next one)
    bool later = false;
    for (std::size_t j = k + 1; j < v.size(); ++j) later |= v[j].addr == now_pc;
    const bool clean = err == UC_ERR_OK && stop_why_ == Stop::None;
    in_block_ = later && clean;
    if (!later && clean) cur_block_ = nullptr;  // the block ran whole
  }
  const Block *b = cur_block_;
  after_stop(err);
  if (in_block_) cur_block_ = b;
  if (in_block_ && pend_at_ == resume_pc_) {
    pend_at_ = 0;
    settle(resume_pc_);
  }
  if (!in_block_) pend_at_ = 0;
}

void EngineImpl::after_stop(uc_err err) {
  if (stop_why_ == Stop::Halt) return;
  const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
  if (err != UC_ERR_OK) {
    if (bad_access_) {
      const bool fetch = bad_type_ == UC_MEM_FETCH_UNMAPPED || bad_type_ == UC_MEM_FETCH_PROT;
      if (fetch) {
        settle(bad_addr_ & ~1u);
        return raise_fault(kBusFault, kCfsrIbuserr, bad_addr_ & ~1u, 0);
      }
      // Unicorn's PC is the block's start here: the instruction is found
      // from its operand, and it did not complete.
      const bool write = bad_type_ == UC_MEM_WRITE_UNMAPPED || bad_type_ == UC_MEM_WRITE_PROT;
      const int i = locate(bad_addr_, write, false, 0);
      cur_pc_ = i >= 0 ? cur_block_->insns[static_cast<std::size_t>(i)].addr : cur_block_ ? cur_addr_ : pc;
      it_cur_ = it_from_xpsr(reg(UC_ARM_REG_XPSR));
      settle(cur_pc_);
      return raise_fault(kBusFault, kCfsrPreciserr | kCfsrBfarvalid, cur_pc_, it_cur_, bad_addr_);
    }
    if (err == UC_ERR_INSN_INVALID) {
      cur_pc_ = pc;
      it_cur_ = it_from_xpsr(reg(UC_ARM_REG_XPSR));
      settle(pc);
      // An interworking branch to an even address cleared EPSR.T: the fault
      // is at its target, INVSTATE.
      if (!(reg(UC_ARM_REG_XPSR) & (1u << 24))) {
        thumb_clear_ = true;
        return raise_fault(kUsageFault, kCfsrInvstate, pc, 0);
      }
      return raise_fault(kUsageFault, kCfsrUndefinstr, cur_pc_, it_cur_);
    }
    settle(pc);
    return halt(kStopLockup, std::string("the CPU emulator stopped: ") + uc_strerror(err) + " at " + hex32(pc) +
                                 " in " + function_at(pc) + " at " + time_text());
  }
  switch (stop_why_) {
    case Stop::Time:
    case Stop::Irq:
    case Stop::Debug:
    case Stop::Again:
      resume_pc_ = stop_pc_;
      it_ = mid_stop_ ? it_after_ : it_from_xpsr(reg(UC_ARM_REG_XPSR));
      mid_stop_ = false;
      return;
    case Stop::Wfi: return;
    case Stop::Svc: {
      resume_pc_ = pc;
      settle(resume_pc_);
      it_ = it_from_xpsr(reg(UC_ARM_REG_XPSR));
      read_masks();
      if (exc_.group_priority(kSvcall) < exec_priority())
        exc_.set_pending(kSvcall);
      else
        hard_fault(kHfsrForced, resume_pc_, it_);
      return;
    }
    case Stop::Bkpt:
      settle(pc + 2);
      it_ = it_from_xpsr(reg(UC_ARM_REG_XPSR));
      return semihost(pc);
    case Stop::Return: cur_block_ = nullptr; return exception_return(exc_return_);
    case Stop::Fault:
      settle(cur_pc_);
      switch (intr_) {
        case kExcpUdef: return raise_fault(kUsageFault, kCfsrUndefinstr, cur_pc_, it_cur_);
        case kExcpNocp: return raise_fault(kUsageFault, kCfsrNocp, cur_pc_, it_cur_);
        case kExcpInvstate: return raise_fault(kUsageFault, kCfsrInvstate, reg(UC_ARM_REG_PC) & ~1u, it_cur_);
        case kExcpUnaligned: return raise_fault(kUsageFault, kCfsrUnaligned, cur_pc_, it_cur_);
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
    case Stop::Halt: break;
  }
  it_ = it_from_xpsr(reg(UC_ARM_REG_XPSR));
  resume_pc_ = pc;
  if (exits_.count(pc)) return at_exit(pc);
  // WFI ends the run by itself, the PC past it: the core sleeps.
  if (cur_block_ && !cur_block_->insns.empty() && (cur_block_->insns.back().flags & Insn::kWfi) &&
      cur_block_->insns.back().addr + 2 == pc) {
    cur_block_ = nullptr;
    in_block_ = false;
    sleeping_ = true;
    return;
  }
  if (!in_block_) settle(pc);
}

// The core stopped before an exit: why it is one.
void EngineImpl::at_exit(std::uint32_t pc) {
  cur_block_ = nullptr;
  if (breaks_.count(pc) && dbg_ && !over_exit_) {
    if (it_ == 0 && dbg_->stop_before(pc)) {
      stop_why_ = Stop::Debug;
      return;
    }
    if (!div_exits_.count(pc) && pc != create_fn_) {
      nocheck_pc_ = pc;
      return step_over();
    }
  }
  if (div_exits_.count(pc)) return divide_at(pc);
  if (pc == create_fn_) {
    const std::uint32_t wsp = reg(UC_ARM_REG_R0), size = reg(UC_ARM_REG_R1);
    const ElfSymbol *s = elf_.holding(wsp, false);
    stacks_.note([this](std::uint32_t w) { return used_word(w); });  // before the area is seeded again
    stacks_.thread_created(s ? s->name : "thread at " + hex32(wsp), wsp, size);
    if (auto g = guard_hooks_.find(wsp); g != guard_hooks_.end()) {
      unwatch_stores(g->second);
      guard_hooks_.erase(g);
    }
    const std::uint32_t ret = reg(UC_ARM_REG_LR) & ~1u;
    creating_.push_back(Creation{ret, wsp, size, watch_stores(wsp, wsp + size), false});
    set_exit(ret, true);
    return step_over();
  }
  bool creation = false;
  for (auto it = creating_.begin(); it != creating_.end();)
    if (it->ret == pc) {
      stacks_.creation_done(it->wsp);
      unwatch_stores(it->hook);
      std::uint32_t lo = 0, hi = 0;
      if (stacks_.guard(it->wsp, lo, hi)) guard_hooks_[it->wsp] = watch_stores(lo, hi);
      it = creating_.erase(it);
      creation = true;
    } else {
      ++it;
    }
  if (creation) {
    if (pc != create_fn_ && !div_exits_.count(pc)) set_exit(pc, false);
    return;
  }
  step_over();
}

// SDIV/UDIV at an exit: a zero divisor faults when CCR.DIV_0_TRP asks for
// it; otherwise the division is done here, as the core does it.
void EngineImpl::divide_at(std::uint32_t pc) {
  const Insn in = div_exits_.at(pc);
  const std::uint32_t d = reg_n(in.rm), n = reg_n(in.rn);
  if (d == 0 && exc_.div0_trap()) {
    stop_pc_ = pc;
    return raise_fault(kUsageFault, kCfsrDivbyzero, pc, 0);
  }
  std::uint32_t q = 0;
  if (d != 0) {
    if (!(in.flags & Insn::kSigned))
      q = n / d;
    else if (n == 0x80000000u && d == 0xFFFFFFFFu)
      q = n;
    else
      q = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) / static_cast<std::int32_t>(d));
  }
  const std::uint32_t ucr = in.rd <= 12 ? static_cast<std::uint32_t>(UC_ARM_REG_R0 + in.rd)
                            : in.rd == 14 ? static_cast<std::uint32_t>(UC_ARM_REG_LR)
                                          : static_cast<std::uint32_t>(UC_ARM_REG_SP);
  set_reg(static_cast<int>(ucr), q);
  Block one;
  one.refill = static_cast<std::uint8_t>(CycleTable::refill(pc, fetch16(pc)));
  cyc_ += in.cycles + entry_cost(pc, one);
  ++instr_;
  resume_pc_ = pc + in.size;
  next_seq_ = resume_pc_;
  prev_branch_ = false;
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
  prev_branch_ = false;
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
  prev_branch_ = false;
    prev_branch_ = false;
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
  prev_branch_ = false;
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
