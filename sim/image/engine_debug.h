// GDB on the image engine: the engine as a DebugTarget, with the GDB server
// it serves, driven from the engine's run loop (DebugHooks).
//
// Virtual time stands still while the core is halted: the run loop blocks in
// the server's wait, and nothing else of the simulation runs meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "debug_target.h"
#include "engine.h"
#include "gdb_server.h"

namespace sim::image {

class EngineDebug final : public DebugTarget, public DebugHooks {
 public:
  // Listens on `o` and hooks into `engine`; with `wait`, the image stays at
  // its reset vector until a debugger attaches and lets it go. nullptr with
  // a one-line reason when the address cannot be bound.
  static std::unique_ptr<EngineDebug> start(Engine &engine, const GdbServerOptions &o, bool wait, std::string &error);
  ~EngineDebug() override;
  EngineDebug(const EngineDebug &) = delete;
  EngineDebug &operator=(const EngineDebug &) = delete;

  std::uint16_t port() const { return server_->port(); }
  // The run is over (the world ended it, or the engine): a debugger waiting
  // for a stop learns the exit status.
  void finish(int status);

  // DebugHooks
  void boundary() override;
  bool stop_before(std::uint32_t pc) override;
  void on_access(std::uint32_t addr, unsigned size, bool write) override;
  void ended() override;

  // DebugTarget
  std::uint32_t read_register(Reg r) override { return engine_.core_register(r); }
  bool write_register(Reg r, std::uint32_t value) override;
  bool read_memory(std::uint32_t addr, std::span<std::uint8_t> out) override;
  bool write_memory(std::uint32_t addr, std::span<const std::uint8_t> in) override;
  std::vector<ThreadInfo> threads() override;
  std::uint32_t current_thread() override;
  std::optional<RegisterFile> thread_registers(std::uint32_t id) override;
  bool insert_breakpoint(BreakKind kind, std::uint32_t addr, unsigned len) override;
  bool remove_breakpoint(BreakKind kind, std::uint32_t addr, unsigned len) override;
  bool insert_watchpoint(WatchKind kind, std::uint32_t addr, unsigned len) override;
  bool remove_watchpoint(WatchKind kind, std::uint32_t addr, unsigned len) override;
  void resume() override;
  void step() override;
  // Already halted (held at reset for a debugger), there is nothing to stop.
  void request_halt() override { halt_requested_ = !halted_; }
  void reset() override;
  void kill() override;

 private:
  explicit EngineDebug(Engine &e) : engine_(e) {}
  void halt_here(const StopReason &why);
  void rearm();
  // The kernel's thread table, from the image's symbols.
  struct KThread {
    std::uint32_t record = 0;
    std::uint8_t state = 0;
    std::uint32_t saved_sp = 0;
  };
  std::vector<KThread> kernel_threads();
  std::optional<std::uint32_t> ram_word(std::uint32_t addr);
  std::uint32_t symbol(const char *name) const;

  Engine &engine_;
  std::unique_ptr<GdbServer> server_;
  bool halted_ = false, halt_requested_ = false, killed_ = false, finished_ = false;
  std::optional<StopReason> stop_;  // a stop found inside a batch, reported at the boundary
  // Where the core last stopped: a breakpoint there does not stop it again
  // on the way on.
  std::uint32_t stop_pc_ = 0;
  std::uint64_t stop_instr_ = UINT64_MAX;
  bool stepping_ = false;
  std::uint32_t step_pc_ = 0;
  std::uint64_t step_instr_ = 0;
  std::map<std::uint32_t, std::pair<int, int>> breakpoints_;  // address: software, hardware count
  int hardware_breakpoints_ = 0;
  struct Watch {
    WatchKind kind;
    std::uint32_t addr;
    unsigned len;
    std::uint64_t hook;
  };
  std::vector<Watch> watches_;
  std::chrono::steady_clock::time_point next_poll_{};
};

}  // namespace sim::image
