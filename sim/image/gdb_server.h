// GDB's remote serial protocol over TCP, against a DebugTarget.
//
// Driven from the machine's run loop, on its thread, never from a thread of
// its own:
//   for (;;) {
//     server.poll();                              // packets, Ctrl-C, a new connection
//     while (machine halted) server.wait(-1);     // virtual time stands still
//     run a batch of instructions (one when stepping);
//     on a breakpoint, watchpoint, finished step or honoured halt request:
//       halt, then server.stopped(reason);
//   }
// One debugger at a time: a second connection is closed at once while one is
// attached; a connection that has not sent a packet yet gives way to a new
// one. The machine halts at a debugger's first packet. A dropped connection
// detaches: the server removes what that debugger inserted, lets the machine
// run and listens again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "debug_target.h"

namespace sim::image {

struct GdbServerOptions {
  std::string address = "127.0.0.1";  // loopback unless told otherwise
  std::uint16_t port = 0;              // 0: any free port (see port())
};

class GdbServer {
 public:
  // Listens; nullptr with a one-line reason when the address cannot be bound.
  static std::unique_ptr<GdbServer> start(DebugTarget &target, const GdbServerOptions &o, std::string &error);
  ~GdbServer();
  GdbServer(const GdbServer &) = delete;
  GdbServer &operator=(const GdbServer &) = delete;

  std::uint16_t port() const { return port_; }
  // A reply as it goes on the line: '$', the payload escaped, '#', checksum.
  static std::string frame(std::string_view payload);

  // Serves whatever has arrived, without waiting: a new debugger (which
  // halts the machine: request_halt()), packets, Ctrl-C.
  void poll();
  // Waits up to timeout_ms (-1: for ever) for something to serve and serves
  // it. The run loop calls it while the machine is halted.
  void wait(int timeout_ms);
  // The machine has stopped: tells the debugger, if it is waiting for that.
  void stopped(const StopReason &why);

  // A debugger is there: connected and has spoken (a silent connection
  // could be anything, and must not hold the run at a fault).
  bool attached() const { return client_ >= 0 && greeted_; }
  // The debugger asked to kill the run.
  bool kill_requested() const { return killed_; }
  // Packets received with a bad checksum or that made no sense; for tests
  // and the run's report.
  std::uint64_t malformed() const { return malformed_; }

 private:
  GdbServer(DebugTarget &t, int listener, std::uint16_t port) : target_(t), listener_(listener), port_(port) {}
  void accept_client();
  void drop_client();
  void serve_input();
  void on_byte(char c);
  void handle(const std::string &packet);
  std::string answer(const std::string &packet);
  void send_packet(const std::string &payload);
  void send_raw(const std::string &s);
  std::string stop_reply(const StopReason &why) const;
  std::string read_registers(std::uint32_t thread);
  std::string query(const std::string &p);
  std::string vcont(const std::string &p);
  std::string breakpoint(const std::string &p, bool insert);
  std::string monitor(const std::string &hex);
  void run(bool step);
  void detach_all();

  DebugTarget &target_;
  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;

  // Packet reader: '$' payload '#' two hex digits.
  enum class In { Idle, Payload, Sum1, Sum2 } in_ = In::Idle;
  std::string payload_;
  int sum_ = 0, sent_sum_ = 0;
  bool overlong_ = false;
  std::string last_sent_;  // sent again on a '-'
  bool no_reply_ = false;  // the packet is answered later (c, s: the stop reply)
  std::function<void()> after_reply_;
  bool interrupt_ = false;  // a Ctrl-C asked for the halt under way
  int stop_signal_ = 5;

  bool greeted_ = false;  // the client has sent a packet
  bool ack_mode_ = true;
  bool running_ = false;  // the debugger waits for a stop reply
  bool killed_ = false;
  StopReason last_stop_;
  std::uint32_t reg_thread_ = 0;  // Hg: 0 = the current one
  std::uint64_t malformed_ = 0;
  // What this debugger inserted: taken back when it goes away.
  std::set<std::tuple<int, std::uint32_t, unsigned>> inserted_;
};

}  // namespace sim::image
