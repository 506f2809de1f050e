/*
 * Turns bytes from one non-blocking TCP client into calls on a DebugTarget and sends the results
 * back. serve_input feeds on_byte, which checks and unescapes a packet; handle passes it to
 * answer, and the string that returns is framed and sent. Continue and step get no reply at once:
 * running_ stays set until the run loop reports the halt through stopped(). Work that ends the
 * connection waits in after_reply_ until the reply is out. A failed read or send ends in
 * drop_client, so client_ can turn -1 during a call and loops test it again.
 */
#include "gdb_server.h"

#include "gdb_flash.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace sim::image {

namespace {

constexpr std::size_t kPacketSize = 0x4000;  // what the debugger may send us
// Hex doubles each byte: (16384 - 8) / 2 = 8188 bytes become 16376 digits, which leaves room for
// '$', '#' and the checksum within kPacketSize.
constexpr std::size_t kMaxMemoryChunk = (kPacketSize - 8) / 2;

// Cortex-M core registers, then the system registers the core banks or masks.
constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32" regnum="16"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" regnum="17" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" regnum="18" type="data_ptr" group="system"/>
    <reg name="primask" bitsize="32" regnum="19" type="int" group="system"/>
    <reg name="basepri" bitsize="32" regnum="20" type="int" group="system"/>
    <reg name="control" bitsize="32" regnum="21" type="int" group="system"/>
  </feature>
</target>
)";

constexpr char kHex[] = "0123456789abcdef";

// Takes either case; -1 marks anything else, so callers must test the sign before they shift the
// result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_of(std::string_view bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  // The bytes are taken as unsigned char so that b >> 4 stays within 0 to 15; a negative char
  // would index outside kHex.
  for (unsigned char b : bytes) s += kHex[b >> 4], s += kHex[b & 15];
  return s;
}

// An odd length or a character that is no hex digit gives nullopt. Empty input is valid and gives
// an empty string.
std::optional<std::string> bytes_of_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// A register's value as its bytes in target order (little-endian).
std::string reg_hex(std::uint32_t v) {
  // Lowest byte first, but the high digit first within each byte: 0x08000123 becomes "23010008".
  std::string s;
  for (int i = 0; i < 4; ++i, v >>= 8) s += kHex[(v >> 4) & 15], s += kHex[v & 15];
  return s;
}

// The inverse of reg_hex. It wants exactly 8 digits and builds the value from the last byte down,
// so "23010008" gives 0x08000123 again.
std::optional<std::uint32_t> reg_of_hex(std::string_view hex) {
  auto b = bytes_of_hex(hex);
  if (!b || b->size() != 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>((*b)[static_cast<std::size_t>(i)]);
  return v;
}

// A whole hex number of at most 8 digits.
std::optional<std::uint32_t> number(std::string_view s) {
  // With at most 8 digits the shifts below cannot push a digit out of the 32 bits.
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

// "ADDR,LEN" (the rest after `stop`, if any, goes to `rest`).
bool addr_len(std::string_view s, std::uint32_t &addr, std::uint32_t &len, std::string_view *rest = nullptr) {
  // With `rest` the colon is required: "8000000,4:DATA" gives 0x08000000, 4 and "DATA". Without it
  // everything after the comma has to be the length. addr and len are set only when the result is
  // true.
  const auto comma = s.find(',');
  if (comma == std::string_view::npos) return false;
  std::string_view l = s.substr(comma + 1);
  if (rest) {
    const auto colon = l.find(':');
    if (colon == std::string_view::npos) return false;
    *rest = l.substr(colon + 1);
    l = l.substr(0, colon);
  }
  auto a = number(s.substr(0, comma)), n = number(l);
  if (!a || !n) return false;
  addr = *a, len = *n;
  return true;
}

// Thread ids as GDB writes them: hex, or -1 (all) / 0 (any).
std::optional<std::int64_t> thread_id(std::string_view s) {
  // The 64-bit result keeps -1 apart from the id ffffffff, which number() accepts as well.
  if (s == "-1") return -1;
  auto n = number(s);
  if (!n) return std::nullopt;
  return *n;
}

// handle() counts a reply equal to this in malformed_, including an E01 from gdb_flash_packet.
// Other codes, such as E14 and E0E, are not counted there.
const std::string kError = "E01";

}  // namespace

// Resolves the address, takes the first result that can be bound and listened on, and hands that
// socket to the new server, which closes it in its destructor.
std::unique_ptr<GdbServer> GdbServer::start(DebugTarget &target, const GdbServerOptions &o, std::string &error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *res = nullptr;
  const std::string where = (o.address.empty() ? std::string("127.0.0.1") : o.address);
  const std::string port = std::to_string(o.port);
  if (int rc = getaddrinfo(where.c_str(), port.c_str(), &hints, &res); rc != 0) {
    error = "--gdb: cannot resolve '" + where + "': " + gai_strerror(rc);
    return nullptr;
  }
  int fd = -1;
  std::string why = "no address";
  // A failed address leaves fd at -1 and the loop goes on to the next. `why` keeps the last bind
  // or listen error, saved before close() can change errno.
  for (addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
    // The listener must not block: accept_client calls accept4 until it fails, and poll() has to
    // return to the run loop when nobody connects.
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    // Lets a new run bind the same port while connections of an earlier one are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 2) != 0) {
      why = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    error = "--gdb: cannot listen on " + where + ":" + port + ": " + why;
    return nullptr;
  }
  // With port 0 the kernel picks the port, so the number is read back from the bound socket. The
  // address family decides which structure holds it.
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  const std::uint16_t bound = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&sa)->sin6_port
                                                            : reinterpret_cast<sockaddr_in *>(&sa)->sin_port);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<GdbServer>(new GdbServer(target, fd, bound));
}

GdbServer::~GdbServer() {
  if (client_ >= 0) close(client_);
  if (listener_ >= 0) close(listener_);
}

// Accepting comes first and may itself read from or drop the present client, hence the test of
// client_ afterwards.
void GdbServer::poll() {
  accept_client();
  if (client_ >= 0) serve_input();
}

void GdbServer::wait(int timeout_ms) {
  // The client's entry counts only when there is one. The result of the system call is not needed:
  // the sockets do not block, so poll() below finds nothing to do after a timeout.
  pollfd fds[2] = {{listener_, POLLIN, 0}, {client_, POLLIN, 0}};
  ::poll(fds, client_ >= 0 ? 2 : 1, timeout_ms);
  poll();
}

void GdbServer::accept_client() {
  // Ends when accept4 has no further connection to give, so each waiting one is either taken or
  // closed in this call.
  for (;;) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // The debugger's end is read before the new connection is judged: one
    // that hung up and came back at once is no second debugger.
    if (client_ >= 0) serve_input();
    // A connection that never sent a packet (a port scan, a health check)
    // gives way to the new one.
    if (client_ >= 0 && !greeted_) drop_client();
    if (client_ >= 0) {  // one debugger at a time
      close(fd);
      continue;
    }
    // From here the per-connection state starts afresh. inserted_ needs no reset, as detach_all
    // emptied it when the previous debugger left, and killed_ and malformed_ belong to the whole
    // run.
    client_ = fd;
    greeted_ = false;
    const int one = 1;
    // Replies and acknowledgements are a few bytes each; without this the kernel could hold them
    // back to join them with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ack_mode_ = true;
    in_ = In::Idle;
    running_ = false;
    reg_thread_ = 0;
    // Otherwise a '-' from the new client would bring it the reply meant for the previous one.
    last_sent_.clear();
    interrupt_ = false;
    last_stop_ = StopReason{};
  }
}

// Does nothing without a client, so a second call is harmless. greeted_ keeps its value
// afterwards, which is why attached() tests client_ as well.
void GdbServer::drop_client() {
  if (client_ < 0) return;
  // A connection that never spoke halted nothing and inserted nothing: an
  // image held at reset for a debugger stays held.
  if (greeted_) detach_all();
  close(client_);
  client_ = -1;
  running_ = false;
}

// Takes back what the debugger inserted and lets the machine run.
void GdbServer::detach_all() {
  // type is the digit of the Z packet: 0 and 1 are breakpoints, 2 to 4 watchpoints. The arguments
  // are the ones used at insertion, so each removal matches its insert.
  for (const auto &[type, addr, len] : inserted_) {
    if (type <= 1)
      target_.remove_breakpoint(type == 0 ? BreakKind::Software : BreakKind::Hardware, addr, len);
    else
      target_.remove_watchpoint(type == 2 ? WatchKind::Write : type == 3 ? WatchKind::Read : WatchKind::Access, addr,
                                len);
  }
  inserted_.clear();
  // After a kill request the machine must not run on. The kill paths therefore set killed_ before
  // they call drop_client.
  if (!killed_) target_.resume();
}

// Reads until the socket has no more to give. A read of 0 bytes is the debugger hanging up; EAGAIN
// only means that nothing is waiting, and EINTR tries again.
void GdbServer::serve_input() {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(client_, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      drop_client();
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A byte may complete a packet that closes the connection, such as D or k. What is left in buf
    // is then dropped.
    for (ssize_t i = 0; i < n && client_ >= 0; ++i) on_byte(buf[i]);
    if (client_ < 0) return;
  }
}

// Takes one byte at a time and keeps its place in in_, so a packet may arrive split over several
// reads.
void GdbServer::on_byte(char c) {
  switch (in_) {
    case In::Idle:
      if (c == '$') {
        in_ = In::Payload;
        payload_.clear();
        sum_ = 0;
        overlong_ = false;
      } else if (c == '\x03') {
        // A Ctrl-C counts only while the debugger waits for a stop reply. interrupt_ makes
        // stopped() report the halt as signal 2 instead of 5.
        if (running_) {
          interrupt_ = true;
          target_.request_halt();
        }
      } else if (c == '-' && ack_mode_ && !last_sent_.empty()) {
        // A '-' says the last reply arrived damaged, so the same framed bytes go out again without
        // running the command twice.
        send_raw(last_sent_);
      }
      return;  // '+' and line noise between packets
    case In::Payload:
      if (c == '#') {
        in_ = In::Sum1;
      } else if (c == '$') {  // a packet cut short: start again
        ++malformed_;
        payload_.clear();
        sum_ = 0;
        overlong_ = false;
      } else {
        // The checksum covers the bytes as sent, before unescaping. It also goes on past
        // kPacketSize, so an overlong packet can still be verified and answered with E02 while
        // payload_ stops growing.
        sum_ = (sum_ + static_cast<unsigned char>(c)) & 0xFF;
        if (payload_.size() < kPacketSize)
          payload_ += c;
        else
          overlong_ = true;
      }
      return;
    case In::Sum1:
      // May be -1 for a character that is no hex digit; this is judged together with the second
      // digit.
      sent_sum_ = hex_digit(c);
      in_ = In::Sum2;
      return;
    case In::Sum2: {
      in_ = In::Idle;
      const int lo = hex_digit(c);
      // For "$g#67" the digits give 6 << 4 | 7 = 0x67, the code of 'g', so the packet is accepted.
      if (sent_sum_ < 0 || lo < 0 || (sent_sum_ << 4 | lo) != sum_) {
        ++malformed_;
        if (ack_mode_) send_raw("-");  // the debugger sends it again
        return;
      }
      // The acknowledgement has to go out before the packet is handled, as the debugger expects it
      // ahead of the reply.
      if (ack_mode_) send_raw("+");
      if (!greeted_) {
        // A debugger that attaches finds the machine halted: at its first
        // packet, not at the connection, which anything can open.
        greeted_ = true;
        target_.request_halt();
      }
      if (overlong_) {
        ++malformed_;
        send_packet("E02");
        return;
      }
      // Binary data comes escaped: '}' then the byte xor 0x20.
      std::string p;
      // For example '}' and 0x03 become '#' (0x23). A '}' at the very end has no byte to go with
      // it and is kept as it is.
      p.reserve(payload_.size());
      for (std::size_t i = 0; i < payload_.size(); ++i)
        p += payload_[i] == '}' && i + 1 < payload_.size() ? static_cast<char>(payload_[++i] ^ 0x20) : payload_[i];
      handle(p);
      return;
    }
  }
}

void GdbServer::handle(const std::string &packet) {
  // Cleared for each packet; run() and the k packet set it when answer()'s string must not be
  // sent.
  no_reply_ = false;
  std::string r = answer(packet);
  if (r == kError) ++malformed_;
  if (!no_reply_ && client_ >= 0) send_packet(r);
  // The action runs after the reply because it may close the connection. It is moved to a local
  // and the member cleared first, so it runs once and a later packet cannot start it again.
  if (after_reply_) {
    auto f = after_reply_;
    after_reply_ = nullptr;
    f();
  }
}

// Sends all of s, however many calls it takes, or drops the client. Callers must expect client_ to
// be -1 afterwards.
void GdbServer::send_raw(const std::string &s) {
  std::size_t done = 0;
  while (client_ >= 0 && done < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the SIGPIPE it
    // replaces would by default end the whole process.
    const ssize_t n = send(client_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{client_, POLLOUT, 0};
      if (::poll(&p, 1, 5000) <= 0) {  // a debugger that reads nothing for 5 s is gone
        drop_client();
        return;
      }
    } else {
      drop_client();
      return;
    }
  }
}

// The checksum is taken over the escaped bytes, modulo 256: "OK" is 0x4f + 0x4b = 0x9a and becomes
// "$OK#9a". An empty payload gives "$#00", GDB's sign for an unsupported packet.
std::string GdbServer::frame(std::string_view payload) {
  std::string s = "$";
  int sum = 0;
  for (char c : payload) {
    // '*' too: the debugger would take it for a run-length count.
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      // '#' goes out as '}' and 0x03, and both bytes count in the sum.
      s += '}';
      sum += '}';
      c = static_cast<char>(c ^ 0x20);
    }
    s += c;
    sum += static_cast<unsigned char>(c);
  }
  s += '#';
  s += kHex[(sum >> 4) & 15];
  s += kHex[sum & 15];
  return s;
}

void GdbServer::send_packet(const std::string &payload) {
  last_sent_ = frame(payload);
  send_raw(last_sent_);
}

// Builds the text for a stop: W with the exit code, or T with a signal number, the reason and the
// current thread. Both stopped() and the '?' packet use it.
std::string GdbServer::stop_reply(const StopReason &why) const {
  if (why.kind == StopReason::Kind::Exited) {
    // Two hex digits hold only the low 8 bits, so an exit code of -1 is reported as "Wff".
    const auto code = static_cast<std::uint8_t>(why.exit_code);
    return std::string("W") + kHex[code >> 4] + kHex[code & 15];
  }
  std::string r;
  switch (why.kind) {
    // The numbers are GDB's signals in hex: 02 is an interrupt, 05 a trap, 0b a segmentation
    // fault.
    case StopReason::Kind::Halted: r = stop_signal_ == 2 ? "T02" : "T05"; break;
    case StopReason::Kind::Fault: r = "T0b"; break;
    case StopReason::Kind::Breakpoint:
      r = why.breakpoint == BreakKind::Software ? "T05swbreak:;" : "T05hwbreak:;";
      break;
    case StopReason::Kind::Watchpoint: {
      const char *name = why.watch == WatchKind::Write ? "watch" : why.watch == WatchKind::Read ? "rwatch" : "awatch";
      char a[16];
      std::snprintf(a, sizeof a, "%x", why.watch_address);
      // A write watch hit at 0x20000010 in thread 1 gives "T05watch:20000010;thread:1;".
      r = std::string("T05") + name + ":" + a + ";";
      break;
    }
    default: r = "T05"; break;
  }
  char t[24];
  std::snprintf(t, sizeof t, "thread:%x;", target_.current_thread());
  return r + t;
}

void GdbServer::stopped(const StopReason &why) {
  // Kept even when no debugger is waiting, since '?' asks for it later.
  last_stop_ = why;
  // GDB takes the thread of a stop reply as the one 'g' reads from then on.
  reg_thread_ = 0;
  // Signal 2 needs both a plain halt and a Ctrl-C. If a breakpoint came first, it is reported as
  // itself, and interrupt_ is cleared so that it cannot colour a later halt.
  stop_signal_ = why.kind == StopReason::Kind::Halted && interrupt_ ? 2 : 5;
  interrupt_ = false;
  // Only a debugger that sent a continue or step gets a packet here. The halt at its first packet
  // sends none, as the debugger would take it for the answer to something else.
  if (running_ && client_ >= 0) {
    running_ = false;
    send_packet(stop_reply(why));
  }
}

void GdbServer::run(bool step) {
  // While this is set, a Ctrl-C is honoured and stopped() owes the debugger a reply.
  running_ = true;
  no_reply_ = true;  // the stop reply answers it
  if (step)
    target_.step();
  else
    target_.resume();
}

// Thread 0 and the current thread are read from the CPU itself. Another thread's values come from
// the copy that thread_registers returns, and an id without one is an error.
std::string GdbServer::read_registers(std::uint32_t thread) {
  RegisterFile regs{};
  if (thread == 0 || thread == target_.current_thread()) {
    for (unsigned i = 0; i < kRegCount; ++i) regs[i] = target_.read_register(static_cast<Reg>(i));
  } else if (auto saved = target_.thread_registers(thread)) {
    regs = *saved;
  } else {
    return kError;
  }
  std::string s;
  // Register i takes place i, 8 digits each, so the order of Reg has to agree with the regnum
  // order in kTargetXml.
  for (auto v : regs) s += reg_hex(v);
  return s;
}

// Picks the command by its first letter and returns the reply's payload. An empty string tells the
// debugger that the packet is not supported, except where no_reply_ holds it back.
std::string GdbServer::answer(const std::string &p) {
  if (p.empty()) return "";
  const std::string_view args = std::string_view(p).substr(1);
  // True when Hg chose a thread that is not on the CPU. Its registers can be read from the saved
  // copy, but G and P refuse to write them.
  const bool other_thread = reg_thread_ != 0 && reg_thread_ != target_.current_thread();
  switch (p[0]) {
    case '?': return stop_reply(last_stop_);
    case 'g': return read_registers(reg_thread_);
    case 'G': {
      if (other_thread || args.size() != kRegCount * 8) return kError;
      for (unsigned i = 0; i < kRegCount; ++i) {
        auto v = reg_of_hex(args.substr(i * 8, 8));
        // Registers are written one by one, so those before a bad or refused value keep their new
        // contents.
        if (!v || !target_.write_register(static_cast<Reg>(i), *v)) return kError;
      }
      return "OK";
    }
    case 'p': {
      auto n = number(args);
      if (!n || *n >= kRegCount) return kError;
      if (reg_thread_ == 0 || !other_thread) return reg_hex(target_.read_register(static_cast<Reg>(*n)));
      auto saved = target_.thread_registers(reg_thread_);
      return saved ? reg_hex((*saved)[*n]) : kError;
    }
    case 'P': {
      const auto eq = args.find('=');
      if (eq == std::string_view::npos || other_thread) return kError;
      auto n = number(args.substr(0, eq));
      auto v = reg_of_hex(args.substr(eq + 1));
      if (!n || !v || *n >= kRegCount || !target_.write_register(static_cast<Reg>(*n), *v)) return kError;
      return "OK";
    }
    case 'm': {
      std::uint32_t addr, len;
      if (!addr_len(args, addr, len)) return kError;
      // The reply may be shorter than asked: a request for 0x4000 bytes gets 8188. The cap also
      // bounds the buffer, whatever length the packet names.
      std::string buf(std::min<std::size_t>(len, kMaxMemoryChunk), '\0');
      auto *b = reinterpret_cast<std::uint8_t *>(buf.data());
      if (!target_.read_memory(addr, {b, buf.size()})) return "E14";
      return hex_of(buf);
    }
    case 'M':
    case 'X': {
      std::uint32_t addr, len;
      std::string_view data;
      if (!addr_len(args, addr, len, &data)) return kError;
      std::string bytes;
      // M carries hex digits and X the bytes themselves, which on_byte has already unescaped.
      // Either way their count must equal len before anything is written.
      if (p[0] == 'M') {
        auto b = bytes_of_hex(data);
        if (!b) return kError;
        bytes = *b;
      } else {
        bytes = std::string(data);
      }
      if (bytes.size() != len) return kError;
      if (len == 0) return "OK";  // the debugger probing for X
      const auto *b = reinterpret_cast<const std::uint8_t *>(bytes.data());
      return target_.write_memory(addr, {b, bytes.size()}) ? "OK" : "E14";
    }
    case 'c':
    case 's':
    case 'C':
    case 'S': {
      // c [ADDR], C SIG[;ADDR]: the signal means nothing to a bare machine.
      std::string_view a = args;
      if (p[0] == 'C' || p[0] == 'S') {
        const auto semi = a.find(';');
        // Without a semicolon substr takes the whole text. "C05;8000100" has signal 05, which is
        // only checked for form, and address 0x08000100.
        if (!number(a.substr(0, semi))) return kError;
        a = semi == std::string_view::npos ? std::string_view{} : a.substr(semi + 1);
      }
      if (!a.empty()) {
        auto addr = number(a);
        if (!addr) return kError;
        target_.write_register(Reg::Pc, *addr);
      }
      // The empty string below is never sent, because run() sets no_reply_.
      run(p[0] == 's' || p[0] == 'S');
      return "";
    }
    case 'v': return vcont(p);
    case 'q': return query(p);
    case 'Q':
      if (p == "QStartNoAckMode") {
        ack_mode_ = false;  // this packet was acknowledged already; its OK goes out bare
        return "OK";
      }
      return "";
    case 'H': {
      if (args.empty()) return kError;
      auto id = thread_id(args.substr(1));
      if (!id) return kError;
      if (args[0] == 'g') {
        // Only Hg with a real id is checked and kept; 0 and -1 both mean the current thread here.
        if (*id > 0 && !target_.thread_registers(static_cast<std::uint32_t>(*id))) return kError;
        reg_thread_ = *id > 0 ? static_cast<std::uint32_t>(*id) : 0;
      }
      return "OK";  // Hc: the one CPU runs whichever thread its kernel picks
    }
    case 'T': {
      auto id = thread_id(args);
      if (!id) return kError;
      for (const auto &t : target_.threads())
        if (t.id == *id) return "OK";
      return kError;
    }
    case 'Z':
    case 'z': return breakpoint(p, p[0] == 'Z');
    case 'D':
      // Deferred so that OK reaches the debugger before the connection closes. drop_client then
      // removes its breakpoints and lets the machine run.
      after_reply_ = [this] { drop_client(); };
      return "OK";
    case 'k':
      // Set before drop_client runs, so that detach_all does not resume a machine about to be
      // killed.
      killed_ = true;
      no_reply_ = true;
      after_reply_ = [this] {
        drop_client();
        target_.kill();
      };
      return "";
    default: return "";
  }
}

// Takes every packet that starts with 'v', not just vCont: the flash commands go on to
// gdb_flash_packet and vKill works like k, but with a reply.
std::string GdbServer::vcont(const std::string &p) {
  if (p.rfind("vFlash", 0) == 0) return gdb_flash_packet(target_, p);
  if (p == "vCont?") return "vCont;c;C;s;S;t";
  if (p.rfind("vKill", 0) == 0) {
    killed_ = true;
    after_reply_ = [this] {
      drop_client();
      target_.kill();
    };
    return "OK";
  }
  if (p.rfind("vCont;", 0) != 0) return "";  // vMustReplyEmpty and what we do not do
  // Actions for threads; the machine has one CPU, so a step of any thread
  // steps it and anything else lets it run.
  bool step = false, go = false;
  std::string_view rest = std::string_view(p).substr(6);
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    // For "vCont;s:1;c" the actions are "s:1" and "c". Only the first letter counts, so the thread
    // after the colon is ignored; both flags end up set and the step wins.
    const std::string_view action = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (action.empty()) return kError;
    switch (action[0]) {
      case 's':
      case 'S': step = true; break;
      case 'c':
      case 'C': go = true; break;
      case 't': break;
      default: return kError;
    }
  }
  if (!step && !go) {
    if (running_) target_.request_halt();
    return "OK";
  }
  run(step);
  return "";
}

std::string GdbServer::query(const std::string &p) {
  if (p.rfind("qSupported", 0) == 0) {
    char s[160];
    // PacketSize is in hex, as the protocol has it, so this sends "PacketSize=4000".
    std::snprintf(s, sizeof s, "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;swbreak+;hwbreak+;vContSupported+",
                  kPacketSize);
    return s;
  }
  if (p.rfind("qXfer:memory-map:read::", 0) == 0) {
    std::uint32_t off, len;
    const std::string_view map = gdb_memory_map();
    // 23 is the length of the prefix. Its two colons in a row enclose an empty annex, as there is
    // only one memory map.
    if (!addr_len(std::string_view(p).substr(23), off, len)) return kError;
    // In qXfer replies 'l' marks the last piece and 'm' says there is more. The debugger asks
    // again with a higher offset, and one at or past the end gets a bare 'l'.
    if (off >= map.size()) return "l";
    const auto chunk = map.substr(off, std::min<std::size_t>(len, kMaxMemoryChunk));
    return (off + chunk.size() >= map.size() ? "l" : "m") + std::string(chunk);
  }
  if (p.rfind("qXfer:features:read:", 0) == 0) {
    std::string_view a = std::string_view(p).substr(20);
    const auto colon = a.find(':');
    if (colon == std::string_view::npos) return kError;
    if (a.substr(0, colon) != "target.xml") return "E00";
    std::uint32_t off, len;
    if (!addr_len(a.substr(colon + 1), off, len)) return kError;
    if (off >= kTargetXml.size()) return "l";
    const auto chunk = kTargetXml.substr(off, std::min<std::size_t>(len, kMaxMemoryChunk));
    return (off + chunk.size() >= kTargetXml.size() ? "l" : "m") + std::string(chunk);
  }
  if (p == "qfThreadInfo") {
    // All ids go into this one reply, such as "m1,2,5", so qsThreadInfo has nothing to add. A
    // length above 1 means an id is already there and a comma is due; with no threads the reply is
    // "l".
    std::string r = "m";
    for (const auto &t : target_.threads()) {
      char id[16];
      std::snprintf(id, sizeof id, "%s%x", r.size() > 1 ? "," : "", t.id);
      r += id;
    }
    return r.size() > 1 ? r : "l";
  }
  if (p == "qsThreadInfo") return "l";
  if (p.rfind("qThreadExtraInfo,", 0) == 0) {
    auto id = number(std::string_view(p).substr(17));
    if (!id) return kError;
    for (const auto &t : target_.threads())
      if (t.id == *id) return hex_of(t.state.empty() ? t.name : t.name + " (" + t.state + ")");
    return kError;
  }
  if (p == "qC") {
    char s[16];
    std::snprintf(s, sizeof s, "QC%x", target_.current_thread());
    return s;
  }
  // Says that the debugger attached to something already running, so GDB detaches on quitting
  // instead of killing it.
  if (p == "qAttached") return "1";
  // OK without a symbol name tells GDB that no symbol lookups are wanted.
  if (p.rfind("qSymbol", 0) == 0) return "OK";
  if (p.rfind("qRcmd,", 0) == 0) return monitor(p.substr(6));
  return "";
}

// The command comes as hex, "7265736574" for reset, and the text to print goes back the same way.
std::string GdbServer::monitor(const std::string &hex) {
  auto cmd = bytes_of_hex(hex);
  if (!cmd) return kError;
  if (*cmd == "reset" || *cmd == "reset halt") {
    target_.reset();
    // A '?' after the reset must not report the stop from before it.
    last_stop_ = StopReason{};
    stop_signal_ = 5;
    return hex_of("Reset: the chip restarts, halted at its reset vector (flushregs shows it).\n");
  }
  if (*cmd == "help") return hex_of("monitor reset   system reset (RAM and devices kept), halted at the reset vector\n");
  return hex_of("unknown monitor command '" + *cmd + "' (monitor help lists them)\n");
}

std::string GdbServer::breakpoint(const std::string &p, bool insert) {
  // Z TYPE,ADDR,KIND: 0 software, 1 hardware breakpoint; 2 write, 3 read, 4 access watchpoint.
  if (p.size() < 3 || p[2] != ',' || p[1] < '0' || p[1] > '4') return p.size() >= 2 && p[1] > '4' ? "" : kError;
  std::uint32_t addr, len;
  std::string_view a = std::string_view(p).substr(3);
  // "8000100,2;X..." is cut to "8000100,2"; with the tail left on, number() would refuse the
  // length.
  a = a.substr(0, a.find(';'));  // conditions and commands on the target: not taken
  if (!addr_len(a, addr, len)) return kError;
  const int type = p[1] - '0';
  // The same one again (a packet sent twice) is still one: the machine
  // counts inserts, and one removal or the debugger's leaving must clear it.
  if (insert && inserted_.count({type, addr, len})) return "OK";
  bool ok;
  if (type <= 1) {
    const BreakKind k = type == 0 ? BreakKind::Software : BreakKind::Hardware;
    ok = insert ? target_.insert_breakpoint(k, addr, len) : target_.remove_breakpoint(k, addr, len);
  } else {
    const WatchKind k = type == 2 ? WatchKind::Write : type == 3 ? WatchKind::Read : WatchKind::Access;
    ok = insert ? target_.insert_watchpoint(k, addr, len) : target_.remove_watchpoint(k, addr, len);
  }
  if (!ok) return "E0E";  // the machine refused it (no slot, not memory)
  // The set changes only after the machine has agreed, so detach_all later removes just what was
  // really inserted.
  if (insert)
    inserted_.insert({type, addr, len});
  else
    inserted_.erase({type, addr, len});
  return "OK";
}

}  // namespace sim::image
