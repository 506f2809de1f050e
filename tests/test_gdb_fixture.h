// A fake machine behind the GDB server, run by a loop on its own thread as
// the image engine's run loop would drive the server, and a raw protocol
// client over a real TCP socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>
#include <set>
#include <string>
#include <thread>

#include "debug_target.h"
#include "gdb_server.h"

namespace gdbtest {

using sim::image::BreakKind;
using sim::image::Reg;
using sim::image::RegisterFile;
using sim::image::StopReason;
using sim::image::WatchKind;

constexpr std::uint32_t kFlash = 0x08000000, kRam = 0x20000000, kSize = 0x1000;
constexpr std::uint32_t kCounter = kRam + 0x100;  // the program stores r0 here
constexpr std::uint32_t kLoopEnd = kFlash + 0x20;

// Sixteen two-byte "instructions" in a loop: each adds one to r0; the one at
// +0x10 stores r0 to kCounter, the one at +0x14 loads it into r1.
class FakeMachine : public sim::image::DebugTarget {
 public:
  FakeMachine() { reset(); }
  RegisterFile regs{};
  std::uint8_t flash[kSize] = {}, ram[kSize] = {};
  std::map<std::uint32_t, BreakKind> breakpoints;
  std::map<std::uint32_t, WatchKind> watchpoints;
  std::map<std::uint32_t, int> break_refs;
  bool halted = false, halt_req = false, step_req = false, killed = false;
  int resets = 0;

  std::uint32_t read_register(Reg r) override { return regs[static_cast<unsigned>(r)]; }
  bool write_register(Reg r, std::uint32_t v) override {
    regs[static_cast<unsigned>(r)] = v;
    return true;
  }
  std::uint8_t *at(std::uint32_t a, std::size_t n) {
    if (a >= kFlash && a + n <= kFlash + kSize) return flash + (a - kFlash);
    if (a >= kRam && a + n <= kRam + kSize) return ram + (a - kRam);
    return nullptr;
  }
  bool read_memory(std::uint32_t a, std::span<std::uint8_t> out) override {
    auto *p = at(a, out.size());
    if (!p) return false;
    std::memcpy(out.data(), p, out.size());
    return true;
  }
  bool write_memory(std::uint32_t a, std::span<const std::uint8_t> in) override {
    auto *p = at(a, in.size());
    if (!p) return false;
    std::memcpy(p, in.data(), in.size());
    return true;
  }
  std::vector<sim::image::ThreadInfo> threads() override {
    return {{1, "main", "running"}, {2, "menuThread", "waiting"}, {3, "lcdLine0Thread", "sleeping"}};
  }
  std::uint32_t current_thread() override { return 1; }
  std::optional<RegisterFile> thread_registers(std::uint32_t id) override {
    if (id == 1) return regs;
    if (id < 2 || id > 3) return std::nullopt;
    RegisterFile r{};
    r[15] = kFlash + 0x100 * id;
    r[13] = kRam + 0x800 + 0x100 * id;
    return r;
  }
  // Counted as the image engine counts them: each insert needs its removal.
  bool insert_breakpoint(BreakKind k, std::uint32_t a, unsigned) override {
    if (!at(a, 2)) return false;
    breakpoints[a] = k;
    ++break_refs[a];
    return true;
  }
  bool remove_breakpoint(BreakKind, std::uint32_t a, unsigned) override {
    const auto r = break_refs.find(a);
    if (r == break_refs.end()) return false;
    if (--r->second == 0) {
      break_refs.erase(r);
      breakpoints.erase(a);
    }
    return true;
  }
  bool insert_watchpoint(WatchKind k, std::uint32_t a, unsigned n) override {
    if (!at(a, n) || watchpoints.size() >= 4) return false;
    watchpoints[a] = k;
    return true;
  }
  bool remove_watchpoint(WatchKind, std::uint32_t a, unsigned) override { return watchpoints.erase(a) > 0; }
  // As the engine: a continue overtakes a halt asked for before, and a
  // machine already halted has nothing to stop.
  void resume() override { halted = halt_req = false; }
  void step() override { halted = halt_req = false, step_req = true; }
  void request_halt() override { halt_req = !halted; }
  void reset() override {
    regs = {};
    regs[15] = kFlash;
    regs[13] = regs[17] = kRam + kSize;
    regs[16] = 0x01000000;
    ++resets;
  }
  void kill() override { killed = true; }

  // One instruction; a watchpoint it hit, if any.
  std::optional<StopReason> exec() {
    const std::uint32_t pc = regs[15];
    ++regs[0];
    std::optional<StopReason> hit;
    auto watch = [&](bool write) {
      auto w = watchpoints.find(kCounter);
      if (w == watchpoints.end()) return;
      if (w->second == WatchKind::Access || (w->second == WatchKind::Write) == write) {
        StopReason s;
        s.kind = StopReason::Kind::Watchpoint;
        s.watch = w->second;
        s.watch_address = kCounter;
        hit = s;
      }
    };
    if (pc == kFlash + 0x10) {
      std::memcpy(at(kCounter, 4), &regs[0], 4);
      watch(true);
    } else if (pc == kFlash + 0x14) {
      std::memcpy(&regs[1], at(kCounter, 4), 4);
      watch(false);
    }
    regs[15] = pc + 2 >= kLoopEnd ? kFlash : pc + 2;
    return hit;
  }
};

// The machine's run loop, as the image engine would have it.
class Rig {
 public:
  Rig() {
    std::string error;
    server = sim::image::GdbServer::start(m, {}, error);
    if (!server) throw std::runtime_error(error);
    loop = std::thread([this] { run(); });
  }
  ~Rig() {
    quit = true;
    loop.join();
  }
  std::uint16_t port() const { return server->port(); }
  // Runs fn on the machine's thread between batches (the state is its own);
  // a machine loop that no longer comes round fails the test in 5 s.
  template <class F>
  auto on_machine(F fn) {
    using R = decltype(fn());
    auto p = std::make_shared<std::promise<R>>();
    auto fut = p->get_future();
    {
      std::lock_guard<std::mutex> l(mu);
      jobs.push_back([p, fn] { p->set_value(fn()); });
    }
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the machine's loop is stuck";
      std::abort();  // its thread cannot be joined
    }
    return fut.get();
  }

  // Whether cond() comes to hold on the machine's thread within 5 s.
  template <class F>
  bool eventually(F cond) {
    for (int i = 0; i < 500; ++i) {
      if (on_machine(cond)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  FakeMachine m;
  std::unique_ptr<sim::image::GdbServer> server;

 private:
  void stop(StopReason s) {
    m.halted = true;
    server->stopped(s);
  }
  void run_jobs() {
    std::lock_guard<std::mutex> l(mu);
    for (auto &j : jobs) j();
    jobs.clear();
  }
  void run() {
    while (!quit) {
      run_jobs();
      server->poll();
      while (m.halted && !quit) {
        run_jobs();
        server->wait(10);
      }
      if (m.killed) {
        while (!quit) run_jobs(), std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
      }
      if (m.step_req) {
        m.step_req = false;
        m.exec();
        stop({StopReason::Kind::Step});
        continue;
      }
      for (int i = 0; i < 64 && !m.halted; ++i) {
        if (m.halt_req) {
          m.halt_req = false;
          stop({StopReason::Kind::Halted});
        } else if (m.breakpoints.count(m.regs[15])) {
          StopReason s{StopReason::Kind::Breakpoint};
          s.breakpoint = m.breakpoints[m.regs[15]];
          stop(s);
        } else if (auto w = m.exec()) {
          stop(*w);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::atomic<bool> quit{false};
  std::thread loop;
  std::mutex mu;
  std::vector<std::function<void()>> jobs;
};

// A debugger's side of the protocol, by hand.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  void hang_up() {
    close(fd);
    fd = -1;
  }
  static std::string frame(const std::string &payload) {
    unsigned sum = 0;
    for (unsigned char c : payload) sum += c;
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02x", sum & 0xFF);
    return "$" + payload + "#" + cs;
  }
  void raw(const std::string &s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // One byte, or -1 on a closed line / time-out.
  int byte() {
    char c;
    return recv(fd, &c, 1, 0) == 1 ? static_cast<unsigned char>(c) : -1;
  }
  // The next packet's payload (acks before it are counted), acknowledged.
  std::string reply() {
    int c;
    while ((c = byte()) != '$') {
      if (c < 0) return "<closed>";
      if (c == '+') ++acks;
      if (c == '-') ++naks;
    }
    std::string p;
    while ((c = byte()) != '#') {
      if (c < 0) return "<closed>";
      p += static_cast<char>(c);
    }
    byte(), byte();
    if (ack) raw("+");
    return p;
  }
  std::string ask(const std::string &payload) {
    raw(frame(payload));
    return reply();
  }
  int fd = -1;
  bool connected = false;
  bool ack = true;
  int acks = 0, naks = 0;
};

}  // namespace gdbtest
