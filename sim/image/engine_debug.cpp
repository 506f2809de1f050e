#include "engine_debug.h"

#include <algorithm>

namespace sim::image {

namespace {

constexpr std::uint32_t kRamBase = 0x20000000, kRamSize = 20 * 1024;
// The DWT's comparators and the FPB's code comparators of a Cortex-M3.
constexpr std::size_t kWatchSlots = 4;
constexpr int kHardwareBreakSlots = 6;
constexpr auto kPollEvery = std::chrono::milliseconds(5);

// The kernel's Thread record (platform/stm32f1/kernel.cpp): the body at 0,
// the state byte at 7, the saved stack pointer at 8; at most 8 threads.
constexpr std::uint32_t kThreadBody = 0, kThreadState = 7, kThreadSp = 8;
constexpr std::uint32_t kMaxThreads = 8;

const char *state_word(std::uint8_t s) {
  static const char *const words[] = {"unused",           "ready",           "running",        "sleeping",
                                      "waiting on a semaphore", "waiting on a mutex", "waiting on a queue",
                                      "waiting to join",  "ended"};
  return s < std::size(words) ? words[s] : "?";
}

bool overlaps(std::uint32_t a, unsigned an, std::uint32_t b, unsigned bn) { return a < b + bn && b < a + an; }

}  // namespace

std::unique_ptr<EngineDebug> EngineDebug::start(Engine &engine, const GdbServerOptions &o, bool wait,
                                                std::string &error) {
  std::unique_ptr<EngineDebug> d(new EngineDebug(engine));
  d->server_ = GdbServer::start(*d, o, error);
  if (!d->server_) return nullptr;
  d->halted_ = wait;
  engine.attach_debugger(d.get());
  return d;
}

EngineDebug::~EngineDebug() { engine_.attach_debugger(nullptr); }

void EngineDebug::finish(int status) {
  if (finished_) return;
  finished_ = true;
  StopReason why;
  why.kind = StopReason::Kind::Exited;
  why.exit_code = status;
  server_->stopped(why);
  server_->poll();
}

// ---------------------------------------------------------------------------
// Run loop

void EngineDebug::halt_here(const StopReason &why) {
  halted_ = true;
  stepping_ = false;
  stop_pc_ = engine_.core_register(Reg::Pc);
  stop_instr_ = engine_.instructions();
  rearm();
  server_->stopped(why);
}

void EngineDebug::boundary() {
  if (halted_ && stop_instr_ == UINT64_MAX) {  // held at reset: a breakpoint there is where it stopped
    stop_pc_ = engine_.core_register(Reg::Pc);
    stop_instr_ = engine_.instructions();
  }
  if (stop_) {
    const StopReason why = *stop_;
    stop_.reset();
    halt_here(why);
  }
  // The sockets are looked at every few milliseconds of wall time: a system
  // call per batch would cost the image much of its speed.
  if (!halted_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_poll_) {
      next_poll_ = now + kPollEvery;
      server_->poll();
    }
  }
  if (halt_requested_) {
    halt_requested_ = false;
    if (!halted_) halt_here(StopReason{});
  }
  while (halted_ && !killed_) server_->wait(-1);
  if (killed_) engine_.end_run("the debugger ended the run");
}

bool EngineDebug::stop_before(std::uint32_t pc) {
  // The instruction the core stopped before runs when it goes on.
  const bool where_stopped = pc == stop_pc_ && engine_.instructions() == stop_instr_;
  if (stop_) return true;  // a watchpoint hit by the instruction before
  if (stepping_ && (pc != step_pc_ || engine_.instructions() != step_instr_)) {
    stop_ = StopReason{StopReason::Kind::Step};
    return true;
  }
  if (where_stopped) return false;
  const auto b = breakpoints_.find(pc);
  if (b == breakpoints_.end()) return false;
  StopReason why{StopReason::Kind::Breakpoint};
  why.breakpoint = b->second.first > 0 ? BreakKind::Software : BreakKind::Hardware;
  stop_ = why;
  return true;
}

void EngineDebug::on_access(std::uint32_t addr, unsigned size, bool write) {
  if (stop_) return;
  for (const Watch &w : watches_) {
    if (!overlaps(addr, size, w.addr, w.len)) continue;
    if ((w.kind == WatchKind::Write && !write) || (w.kind == WatchKind::Read && write)) continue;
    StopReason why{StopReason::Kind::Watchpoint};
    why.watch = w.kind;
    why.watch_address = w.addr;
    stop_ = why;
    engine_.arm_debug(true);  // the core stops before the next instruction
    return;
  }
}

void EngineDebug::ended() {
  const int status = engine_.stop_status();
  if (status != kStopDebugger && status != kStopExit && server_->attached()) {
    // A fault the image could not handle: the debugger may look at it first.
    halt_here(StopReason{StopReason::Kind::Fault});
    while (halted_ && !killed_ && server_->attached()) server_->wait(-1);
  }
  finish(status == kStopExit ? engine_.exit_code() : status == kStopDebugger ? 0 : 1);
}

// Breakpoints are the engine's exits: the core runs whole blocks between
// them, and instruction by instruction only while stepping.
void EngineDebug::rearm() {
  std::vector<std::uint32_t> at;
  for (const auto &b : breakpoints_) at.push_back(b.first);
  engine_.set_breakpoints(at);
  engine_.arm_debug(stepping_ || stop_.has_value());
}

// A halt asked for before (the one attaching asks for) is overtaken: a quick
// debugger may have its continue served in the same read.
void EngineDebug::resume() {
  halted_ = halt_requested_ = false;
  stepping_ = false;
  rearm();
}

void EngineDebug::step() {
  halted_ = halt_requested_ = false;
  stepping_ = true;
  step_pc_ = engine_.core_register(Reg::Pc);
  step_instr_ = engine_.instructions();
  rearm();
}

void EngineDebug::reset() {
  engine_.debug_reset();
  stop_.reset();
  stop_pc_ = engine_.core_register(Reg::Pc);
  stop_instr_ = engine_.instructions();
}

void EngineDebug::kill() {
  killed_ = true;
  halted_ = false;
}

// ---------------------------------------------------------------------------
// State

bool EngineDebug::write_register(Reg r, std::uint32_t value) {
  if (static_cast<unsigned>(r) >= kRegCount) return false;
  engine_.set_core_register(r, value);
  return true;
}

bool EngineDebug::read_memory(std::uint32_t addr, std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  if (addr + out.size() - 1 < addr) return false;
  return engine_.debug_read(addr, out.data(), static_cast<std::uint32_t>(out.size()));
}

bool EngineDebug::write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) {
  if (in.empty()) return true;
  if (addr + in.size() - 1 < addr) return false;
  return engine_.debug_write(addr, in.data(), static_cast<std::uint32_t>(in.size()));
}

bool EngineDebug::insert_breakpoint(BreakKind kind, std::uint32_t addr, unsigned len) {
  (void)len;
  std::uint8_t probe[2];
  // Code lives in flash or RAM; the engine checks the PC, so nothing is patched.
  if (!engine_.debug_read(addr & ~1u, probe, 2) || (addr >= 0x40000000u && addr < 0xE0000000u) || addr >= 0xE0000000u)
    return false;
  if (kind == BreakKind::Hardware && hardware_breakpoints_ >= kHardwareBreakSlots) return false;
  auto &counts = breakpoints_[addr & ~1u];
  (kind == BreakKind::Software ? counts.first : counts.second)++;
  if (kind == BreakKind::Hardware) ++hardware_breakpoints_;
  rearm();
  return true;
}

bool EngineDebug::remove_breakpoint(BreakKind kind, std::uint32_t addr, unsigned len) {
  (void)len;
  const auto b = breakpoints_.find(addr & ~1u);
  if (b == breakpoints_.end()) return false;
  int &n = kind == BreakKind::Software ? b->second.first : b->second.second;
  if (n == 0) return false;
  --n;
  if (kind == BreakKind::Hardware) --hardware_breakpoints_;
  if (b->second.first == 0 && b->second.second == 0) breakpoints_.erase(b);
  rearm();
  return true;
}

bool EngineDebug::insert_watchpoint(WatchKind kind, std::uint32_t addr, unsigned len) {
  // RAM only: the engine's memory hooks watch its data accesses there.
  if (len == 0 || addr < kRamBase || addr - kRamBase >= kRamSize || len > kRamSize - (addr - kRamBase)) return false;
  if (watches_.size() >= kWatchSlots) return false;
  const std::uint64_t h = engine_.watch_range(addr, addr + len - 1, kind != WatchKind::Write, kind != WatchKind::Read);
  if (!h) return false;
  watches_.push_back(Watch{kind, addr, len, h});
  return true;
}

bool EngineDebug::remove_watchpoint(WatchKind kind, std::uint32_t addr, unsigned len) {
  const auto w = std::find_if(watches_.begin(), watches_.end(),
                              [&](const Watch &x) { return x.kind == kind && x.addr == addr && x.len == len; });
  if (w == watches_.end()) return false;
  engine_.unwatch(w->hook);
  watches_.erase(w);
  return true;
}

// ---------------------------------------------------------------------------
// Threads

std::uint32_t EngineDebug::symbol(const char *name) const {
  const ElfSymbol *s = engine_.elf().find(name);
  return s ? s->addr : 0;
}

std::optional<std::uint32_t> EngineDebug::ram_word(std::uint32_t addr) {
  if (addr < kRamBase || addr - kRamBase > kRamSize - 4) return std::nullopt;
  std::uint8_t b[4];
  if (!engine_.debug_read(addr, b, 4)) return std::nullopt;
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// The table as the kernel keeps it; empty before the kernel has started
// (the table is RAM noise then) or in an image without this kernel.
std::vector<EngineDebug::KThread> EngineDebug::kernel_threads() {
  std::vector<KThread> out;
  const std::uint32_t table = symbol("threads"), count_at = symbol("thread_count"), main = symbol("main_thread");
  if (!table || !count_at || !main) return out;
  const auto count = ram_word(count_at & ~3u);
  if (!count) return out;
  const std::uint32_t n = (*count >> (8 * (count_at & 3u))) & 0xFFu;
  if (n == 0 || n > kMaxThreads) return out;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto rec = ram_word(table + 4 * i);
    if (!rec || (i == 0 && *rec != main)) return {};
    const auto state = ram_word(*rec + (kThreadState & ~3u)), sp = ram_word(*rec + kThreadSp);
    if (!state || !sp) return {};
    out.push_back(KThread{*rec, static_cast<std::uint8_t>(*state >> (8 * (kThreadState & 3u))), *sp});
  }
  return out;
}

std::vector<ThreadInfo> EngineDebug::threads() {
  const std::vector<KThread> ks = kernel_threads();
  if (ks.empty()) return {ThreadInfo{1, "main", "running"}};
  std::vector<ThreadInfo> out;
  const std::uint32_t idle = symbol("idle_body") & ~1u, main = symbol("main_thread");
  const std::uint32_t cur = current_thread();
  for (std::size_t i = 0; i < ks.size(); ++i) {
    ThreadInfo t;
    t.id = static_cast<std::uint32_t>(i + 1);
    const std::uint32_t body = ram_word(ks[i].record + kThreadBody).value_or(0) & ~1u;
    if (ks[i].record == main) {
      t.name = "main";
    } else if (body == idle && idle) {
      t.name = "idle";
    } else if (const ElfSymbol *wa = engine_.elf().holding(ks[i].record, false)) {
      t.name = wa->name;  // the working area it lives in: the kernel's name for it
    } else {
      t.name = engine_.function_at(body);
    }
    t.state = t.id == cur ? "running" : state_word(ks[i].state);
    out.push_back(std::move(t));
  }
  return out;
}

std::uint32_t EngineDebug::current_thread() {
  const std::vector<KThread> ks = kernel_threads();
  const auto cur = ram_word(symbol("current"));
  for (std::size_t i = 0; cur && i < ks.size(); ++i)
    if (ks[i].record == *cur) return static_cast<std::uint32_t>(i + 1);
  return 1;
}

std::optional<RegisterFile> EngineDebug::thread_registers(std::uint32_t id) {
  RegisterFile regs{};
  if (id == current_thread()) {
    for (unsigned i = 0; i < kRegCount; ++i) regs[i] = engine_.core_register(static_cast<Reg>(i));
    return regs;
  }
  const std::vector<KThread> ks = kernel_threads();
  if (id == 0 || id > ks.size()) return std::nullopt;
  // Switched out by PendSV: r4-r11 at the saved stack pointer, and above
  // them the frame the exception entry pushed (r0-r3, r12, lr, pc, xpsr).
  const std::uint32_t sp = ks[id - 1].saved_sp;
  std::uint32_t w[16];
  for (std::uint32_t i = 0; i < 16; ++i) {
    const auto v = ram_word(sp + 4 * i);
    if (!v) return regs;  // a context not (or no longer) there: zeros
    w[i] = *v;
  }
  for (unsigned i = 0; i < 8; ++i) regs[4 + i] = w[i];
  regs[0] = w[8], regs[1] = w[9], regs[2] = w[10], regs[3] = w[11], regs[12] = w[12];
  regs[static_cast<unsigned>(Reg::Lr)] = w[13];
  regs[static_cast<unsigned>(Reg::Pc)] = w[14] & ~1u;
  regs[static_cast<unsigned>(Reg::Xpsr)] = w[15];
  const std::uint32_t before = sp + 64 + ((w[15] & (1u << 9)) ? 4u : 0u);
  regs[static_cast<unsigned>(Reg::Sp)] = before;
  regs[static_cast<unsigned>(Reg::Psp)] = before;
  regs[static_cast<unsigned>(Reg::Msp)] = engine_.core_register(Reg::Msp);
  regs[static_cast<unsigned>(Reg::Control)] = 2;  // thread mode on the process stack
  return regs;
}

}  // namespace sim::image
