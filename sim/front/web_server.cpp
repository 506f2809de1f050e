/*
 * Serves HTTP with one poll-loop thread and a thread pool. The loop accepts connections, gathers
 * each request whole, checks its head and only then hands the connection to the pool, where
 * cpp-httplib's handlers read the request from memory and write the answer to the socket. After an
 * answer the connection is closed or goes back to the loop through `returned`, with a byte in the
 * wake pipe to announce it. A connection belongs to one thread at a time, so only `returned` and
 * `peers` need the mutex. Call bind(), then start(); stop() ends the loop before the pool.
 */
#include "web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <httplib.h>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Strips only space and tab, the padding HTTP allows around a value. The result is a view into the
// caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty text is not a number: callers pass what this accepts to stoi or stoul, which throw on
// empty input.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A dotted quad as browsers write it: four numbers 0..255, no leading zeros.
std::optional<int> dotted_quad_first(std::string_view s) {
  int first = -1;
  for (int part = 0; part < 4; ++part) {
    // The fourth part takes all that is left, so in "127.0.0.1.example" it is "1.example" and
    // fails the digit test.
    const auto dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view n = s.substr(0, dot);
    // At most three digits also keeps stoi within range. "0" passes, "01" does not.
    if (!all_digits(n) || n.size() > 3 || (n.size() > 1 && n[0] == '0')) return std::nullopt;
    const int v = std::stoi(std::string(n));
    if (v > 255) return std::nullopt;
    if (part == 0) first = v;
    s.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return first;
}

// An address as it goes in a Host: IPv6 in brackets.
std::string host_form(std::string_view addr) {
  if (addr.rfind("::ffff:", 0) == 0 && addr.find('.') != std::string_view::npos) addr.remove_prefix(7);
  if (addr.find(':') != std::string_view::npos) return "[" + std::string(addr) + "]";
  return std::string(addr);
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A line feed without its carriage return: no head of ours ever ends.
bool bare_line_feed(std::string_view s) {
  // Works on a head still arriving: a carriage return at the very end is no fault yet, since its
  // line feed may be in the next read.
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return true;
  return false;
}

// A wildcard, or no address, names no host a client could ask for; host_allowed then goes by the
// address the connection reached.
bool is_wildcard(std::string_view addr) { return addr == "0.0.0.0" || addr == "::" || addr.empty(); }

std::string reply(int status, std::string_view reason) {
  const char *text = status == 400   ? "Bad Request"
                     : status == 403 ? "Forbidden"
                     : status == 408 ? "Request Timeout"
                     : status == 411 ? "Length Required"
                     : status == 413 ? "Payload Too Large"
                     : status == 417 ? "Expectation Failed"
                     : status == 431 ? "Request Header Fields Too Large"
                     : status == 503 ? "Service Unavailable"
                                     : "Error";
  // The newline is added before the size is taken, so Content-Length counts it.
  const std::string body = std::string(reason) + "\n";
  return "HTTP/1.1 " + std::to_string(status) + " " + text +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Gives the address as text and the port in host byte order. Any family but IPv6 is read as IPv4.
std::string address_of(const sockaddr_storage &sa, int &port) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET6) {
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&sa);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  } else {
    const auto *a = reinterpret_cast<const sockaddr_in *>(&sa);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  }
  std::string s = buf;
  if (s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos) s.erase(0, 7);  // IPv4 on a dual socket
  return s;
}

}  // namespace

// Accepts loopback names, the bound address and the address the client reached. Another site's
// name that resolves to this machine still arrives in Host as that name, and is refused. The port
// is checked for form only, not against the one listened on.
bool host_allowed(std::string_view host, std::string_view bound, std::string_view local_addr) {
  std::string_view name = host, port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets stay in the name, to match host_form: "[::1]:8080" gives "[::1]" and "8080".
    name = host.substr(0, close + 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so a bare "::1" leaves ":1" as its port and fails the digit test
    // below.
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return false;
  }
  // The length is tested before stoul, which then cannot overflow: 65535 passes, 65536 does not,
  // nor does any port of six digits.
  if (!port.empty() && (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535)) return false;
  if (name == "localhost" || name == "[::1]") return true;
  // All of 127.x.x.x is loopback. A name that is no dotted quad gives nullopt, which never equals
  // 127.
  if (dotted_quad_first(name) == 127) return true;
  if (!is_wildcard(bound) && iequal(name, host_form(bound))) return true;
  return !local_addr.empty() && iequal(name, host_form(local_addr));
}

bool origin_allowed(std::string_view origin, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  return origin.size() > kScheme.size() && iequal(origin.substr(0, kScheme.size()), kScheme) &&
         iequal(origin.substr(kScheme.size()), host);
}

// Allows one parameter at most, charset, and only as utf-8, quoted or not. A second parameter ends
// up inside the charset's value and fails the comparison.
bool is_json_content_type(std::string_view value) {
  const auto semi = value.find(';');
  if (!iequal(trim(value.substr(0, semi)), "application/json")) return false;
  if (semi == std::string_view::npos) return true;
  std::string_view param = trim(value.substr(semi + 1));
  const auto eq = param.find('=');
  if (eq == std::string_view::npos || !iequal(trim(param.substr(0, eq)), "charset")) return false;
  std::string_view cs = trim(param.substr(eq + 1));
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return iequal(cs, "utf-8");
}

// Needs a head that runs through its blank line, as judge() cuts it; the searches for CR LF below
// rely on that. A status other than 0 is a refusal with its reason; otherwise `forwarded` holds
// the head for the handlers and `body_bytes` the length to wait for.
HeadVerdict judge_head(std::string_view head, const HttpLimits &limits, std::string_view bound,
                       std::string_view local_addr) {
  HeadVerdict v;
  auto refuse = [&v](int status, std::string reason) {
    v.status = status;
    v.reason = std::move(reason);
    return v;
  };
  if (head.size() > limits.max_head_bytes)
    return refuse(431, "request head over " + std::to_string(limits.max_head_bytes) + " bytes");
  // Lines end in CR LF, and nothing else does: the handlers' parser and
  // this one then agree on every field.
  for (std::size_t i = 0; i < head.size(); ++i) {
    // The first test works both ways: a CR needs a LF after it, and a LF needs a CR before it. The
    // second catches a LF as the very first byte, which no earlier position could report.
    if ((head[i] == '\r') != (i + 1 < head.size() && head[i + 1] == '\n') ||
        (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')))
      return refuse(400, "request lines must end in CR LF");
  }
  std::size_t at = head.find("\r\n");
  v.forwarded.append(head.substr(0, at + 2));  // the request line
  std::optional<std::string_view> host, origin, length, encoding;
  std::size_t fields = 0;
  bool twice = false;
  for (at += 2; at < head.size();) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    // The blank line has already left the loop, so only real fields count: exactly max_fields
    // pass, one more is refused.
    if (++fields > limits.max_fields)
      return refuse(431, "request head over " + std::to_string(limits.max_fields) + " fields");
    const auto colon = line.find(':');
    // Leading white space would continue the field above, and space before the colon makes the
    // name ambiguous. Testing for colon 0 first keeps `colon - 1` in range.
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t' ||
        line[colon - 1] == ' ' || line[colon - 1] == '\t')
      return refuse(400, "malformed header field");
    const std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return refuse(400, "malformed header field");
    // A repeat is refused even with the same value, so no two parsers can pick different ones. The
    // refusal waits until all fields are read.
    auto once = [&](std::optional<std::string_view> &slot) {
      if (slot) twice = true;
      slot = value;
    };
    if (iequal(name, "Host")) once(host);
    else if (iequal(name, "Origin")) once(origin);
    else if (iequal(name, "Content-Length")) once(length);
    else if (iequal(name, "Transfer-Encoding")) once(encoding);
    if (iequal(name, "Expect")) {
      if (!iequal(value, "100-continue")) return refuse(417, "only Expect: 100-continue is known");
      v.expect_continue = true;
      continue;  // answered here; the handlers need not see it
    }
    v.forwarded.append(line);
    v.forwarded.append("\r\n");
  }
  v.forwarded.append("\r\n");
  if (twice) return refuse(400, "Host, Origin, Content-Length and Transfer-Encoding may be given once");
  if (!host) return refuse(400, "Host missing");
  // Comes before the Origin test, which compares with this Host.
  if (!host_allowed(*host, bound, local_addr))
    return refuse(400, "Host must name this machine (localhost, 127.x.x.x, [::1]) or the address served");
  // A request without Origin passes: browsers leave it out of many plain GETs, and command-line
  // clients do not send it.
  if (origin && !origin_allowed(*origin, *host)) return refuse(403, "Origin is not this page's");
  // Any Transfer-Encoding is refused, because the loop must know the body's length before it can
  // tell that a request is whole.
  if (encoding) {
    if (length) return refuse(400, "Content-Length together with Transfer-Encoding");
    return refuse(411, "a body needs Content-Length (no Transfer-Encoding)");
  }
  if (length) {
    // Nine digits, at most 999999999, fit even a 32-bit unsigned long, so stoul cannot throw.
    if (!all_digits(*length) || length->size() > 9) return refuse(400, "Content-Length is not a number");
    v.body_bytes = std::stoul(std::string(*length));
    if (v.body_bytes > limits.max_body_bytes)
      return refuse(400, "body over " + std::to_string(limits.max_body_bytes) + " bytes");
  }
  return v;
}

// ---------------------------------------------------------------------------

namespace {

// cpp-httplib's request handling on a request the front has read whole.
class Handlers : public httplib::Server {
 public:
  // process_request is protected in cpp-httplib, hence the derived class. `close` asks for the
  // connection to end after this answer; `closed` reports that it must.
  bool serve(httplib::Stream &strm, bool close, bool &closed) { return process_request(strm, close, closed, nullptr); }
  // Its chunked responses (the event stream) run while this is valid.
  void set_running(bool on, int fd) { svr_sock_ = on ? fd : INVALID_SOCKET; }
};

// A request already read, then the socket for the answer.
class RequestStream : public httplib::Stream {
 public:
  // Borrows the socket: nothing here closes it, the Conn still owns it.
  RequestStream(int fd, std::string request, const std::string &peer, int peer_port, const std::string &local,
                int local_port)
      : fd_(fd), in_(std::move(request)), peer_(peer), local_(local), peer_port_(peer_port), local_port_(local_port) {}
  // Tells of bytes left in the request held in memory, not of the socket, where a next request may
  // already be waiting.
  bool is_readable() const override { return at_ < in_.size(); }
  bool is_writable() const override {
    pollfd p{fd_, POLLOUT, 0};
    // A socket in error or hung up counts as not writable even when poll also reports POLLOUT.
    return ::poll(&p, 1, kWriteWaitMs) == 1 && (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
  }
  ssize_t read(char *ptr, size_t size) override {
    // `at_` never passes the end, so the subtraction cannot wrap. With everything read this
    // returns 0, the end of the stream.
    const std::size_t n = std::min(size, in_.size() - at_);
    std::memcpy(ptr, in_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char *ptr, size_t size) override {
    // Sends everything or fails. The socket does not block, so send may take only a part; each
    // wait gets a new 5 s, and a slow reader is kept as long as it takes something.
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!is_writable()) return -1;  // a reader that takes nothing for 5 s is gone
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string &ip, int &port) const override { ip = peer_, port = peer_port_; }
  void get_local_ip_and_port(std::string &ip, int &port) const override { ip = local_, port = local_port_; }
  socket_t socket() const override { return fd_; }

 private:
  static constexpr int kWriteWaitMs = 5000;
  int fd_;
  std::string in_;
  std::size_t at_ = 0;
  std::string peer_, local_;
  int peer_port_, local_port_;
};

}  // namespace

struct HttpServer::Impl {
  explicit Impl(HttpLimits l) : limits(l) {}

  // Has no destructor that closes `fd`, and moving a Conn leaves the old one with the same number.
  // A moved-from Conn must be dropped, never closed, or a descriptor in use elsewhere would go.
  struct Conn {
    int fd = -1;
    std::string peer, local;
    int peer_port = 0, local_port = 0;
    // Bytes received and not yet used; after a request is taken out, the start of the next may
    // remain.
    std::string buf;
    // Set once for a whole request and not extended as bytes arrive, so a trickling sender still
    // runs out of time.
    Clock::time_point deadline;
    std::uint64_t serial = 0;
    bool draining = false;   // refused: its input is read and dropped until it closes
    bool continued = false;  // "100 Continue" sent
    bool answered = false;   // kept alive after an answer
  };

  HttpLimits limits;
  Handlers handlers;
  std::string bound;
  std::vector<int> listeners;
  int wake[2] = {-1, -1};
  std::thread loop;
  std::unique_ptr<httplib::ThreadPool> pool;
  // Atomic because the loop and the pool's threads read it while stop() sets it.
  std::atomic<bool> stopping{false};
  bool started = false;

  // The poll loop's own.
  std::vector<Conn> conns;
  std::uint64_t next_serial = 0;

  // Shared with the pool's threads.
  std::mutex m;
  std::vector<Conn> returned;              // answered, kept alive: back to the poll loop
  std::map<std::string, std::size_t> peers;  // open connections by address, the busy ones too

  // The pipe does not block. If it is full the write is lost, but the bytes already in it wake the
  // loop all the same.
  void poke() {
    const char c = 1;
    if (wake[1] >= 0) (void)!::write(wake[1], &c, 1);
  }

  // Called from the loop and the pool. It takes `m`, so the caller must not hold it; a second call
  // does nothing, as `fd` is -1 by then.
  void close_conn(Conn &c) {
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
    std::lock_guard lk(m);
    // The last connection of an address removes its entry, so the map does not grow with every
    // client ever seen.
    if (auto p = peers.find(c.peer); p != peers.end() && --p->second == 0) peers.erase(p);
  }

  // Answers a refusal and reads what the client still sends, so that it
  // sees the answer rather than a reset.
  void refuse(Conn &c, int status, std::string_view reason) {
    const std::string r = reply(status, reason);
    (void)!::send(c.fd, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(c.fd, SHUT_WR);
    // From here read_some drops the input, judge ignores the connection, and serve_turn closes it
    // after a second if the client has not.
    c.draining = true;
    c.buf.clear();
    c.deadline = Clock::now() + std::chrono::seconds(1);
  }

  void admit(int fd) {
    Conn c;
    c.fd = fd;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    getpeername(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    c.peer = address_of(sa, c.peer_port);
    // getpeername has overwritten `len` with the size it used.
    len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    c.local = address_of(sa, c.local_port);
    const int one = 1;
    // Small writes such as events go out at once instead of waiting to be joined with later ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.deadline = Clock::now() + limits.request_deadline;
    c.serial = next_serial++;
    std::size_t from_peer;
    {
      std::lock_guard lk(m);
      // The count before this connection. With per_peer at 8, the ninth sees 8 and has to displace
      // one.
      from_peer = peers[c.peer]++;
    }
    // Over a limit, a connection still waiting for its request goes: one
    // never answered before a kept-alive one (a page's), the oldest first.
    // A fresh request always gets through; a flood only churns itself.
    auto oldest = [&](bool same_peer) {
      auto best = conns.end();
      for (auto it = conns.begin(); it != conns.end(); ++it)
        if ((!same_peer || it->peer == c.peer) &&
            (best == conns.end() || std::pair(it->answered, it->serial) < std::pair(best->answered, best->serial)))
          best = it;
      return best;
    };
    if (from_peer >= limits.per_peer) {
      if (auto it = oldest(true); it != conns.end()) {
        close_conn(*it);
        conns.erase(it);
      } else {  // all of that address's connections are being answered
        // Also takes back the count made above.
        close_conn(c);
        return;
      }
    }
    // Counts only connections in the loop, not those being answered. The total must be at least 1,
    // or there would be no oldest one to remove.
    if (conns.size() >= limits.total) {
      auto it = oldest(false);
      close_conn(*it);
      conns.erase(it);
    }
    conns.push_back(std::move(c));
  }

  // Reads what has arrived, a bounded amount per turn so that one fast
  // sender cannot hold the loop; false when the connection is to go.
  bool read_some(Conn &c) {
    char buf[4096];
    // At most 16 times 4096, 65536 bytes a turn. The rest stays in the socket and poll reports it
    // again.
    for (int turn = 0; turn < 16; ++turn) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (c.draining) continue;
        c.buf.append(buf, static_cast<std::size_t>(n));
        if (c.buf.size() > limits.max_head_bytes + limits.max_body_bytes + 4) return true;  // judged next
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Nothing more for now keeps the connection. A result of 0, the client's end of sending, or
      // another error lets it go.
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }

  // A whole request goes to the pool; false when the connection left the
  // poll loop (handed over or closed).
  bool judge(Conn &c) {
    if (c.draining) return true;
    const auto end = c.buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      // Lines ended by a bare LF would never form the blank line searched for, and the client
      // would wait until its deadline; this tells it at once.
      if (bare_line_feed(c.buf))
        refuse(c, 400, "request lines must end in CR LF");
      else if (c.buf.size() > limits.max_head_bytes)
        refuse(c, 431, "request head over " + std::to_string(limits.max_head_bytes) + " bytes");
      return true;
    }
    // A view into `c.buf`: refuse() clears that buffer and the erase below shifts it, so all that
    // is needed from the head is taken before.
    const std::string_view head = std::string_view(c.buf).substr(0, end + 4);
    HeadVerdict v = judge_head(head, limits, bound, c.local);
    if (v.status) {
      refuse(c, v.status, v.reason);
      return true;
    }
    if (c.buf.size() < head.size() + v.body_bytes) {
      // judge runs again for each part of the body that arrives; `continued` keeps the interim
      // answer to one per request.
      if (v.expect_continue && !c.continued) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        c.continued = true;
      }
      return true;
    }
    std::string request = std::move(v.forwarded);
    // With a head of 180 bytes, a body of 20 and 230 in the buffer, the request takes 200 and 30
    // stay for the next.
    request.append(c.buf, head.size(), v.body_bytes);
    c.buf.erase(0, head.size() + v.body_bytes);  // a pipelined next request stays
    c.continued = false;
    // The pool's tasks are std::function, which must be copyable, so the connection travels in a
    // shared_ptr. `c` is moved from after this and the caller has to drop it.
    auto conn = std::make_shared<Conn>(std::move(c));
    pool->enqueue([this, conn, request = std::move(request)]() mutable { answer(*conn, std::move(request)); });
    return false;
  }

  // On a thread of the pool.
  void answer(Conn &c, std::string request) {
    RequestStream strm(c.fd, std::move(request), c.peer, c.peer_port, c.local, c.local_port);
    bool closed = false;
    const bool ok = handlers.serve(strm, stopping, closed);
    // While stopping, nothing goes back to the loop, which may already have ended.
    if (!ok || closed || stopping) {
      close_conn(c);
      return;
    }
    // Time for the next request, and so also how long an idle kept-alive connection may stay.
    c.deadline = Clock::now() + limits.request_deadline;
    c.answered = true;
    {
      std::lock_guard lk(m);
      returned.push_back(std::move(c));
    }
    // Without this the loop would notice the connection only when its poll times out, up to a
    // second later.
    poke();
  }

  // HandedOver and Closes both leave the list, but only Closes may close the descriptor: a
  // handed-over one is in use by the pool.
  enum class Turn { Stays, HandedOver, Closes };

  // Reads before it looks at the deadline, so a request completed just in time is still served. A
  // refusal made by judge has set a later deadline, so the connection stays to drain.
  Turn serve_turn(Conn &c, bool readable, Clock::time_point now) {
    if (readable) {
      if (!read_some(c)) return Turn::Closes;
      if (!judge(c)) return Turn::HandedOver;
    }
    if (now < c.deadline) return Turn::Stays;
    if (c.draining || c.buf.empty()) return Turn::Closes;  // an idle one has nothing to be told
    refuse(c, 408, "request not complete within " + std::to_string(limits.request_deadline.count() / 1000) + " s");
    return Turn::Stays;
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<Turn> turns;
    while (!stopping) {
      {
        // Bytes already in a connection's buffer do not make poll report it, so they are judged
        // here, or a whole request would sit until its deadline. judge closes nothing, which
        // matters while `m` is held.
        std::lock_guard lk(m);
        for (Conn &c : returned) {
          // A request pipelined behind the one answered may be whole already.
          if (!c.buf.empty() && !judge(c)) continue;
          conns.push_back(std::move(c));
        }
        returned.clear();
      }
      fds.clear();
      fds.push_back({wake[0], POLLIN, 0});
      for (int l : listeners) fds.push_back({l, POLLIN, 0});
      auto soonest = Clock::now() + std::chrono::seconds(1);
      for (const Conn &c : conns) {
        fds.push_back({c.fd, POLLIN, 0});
        soonest = std::min(soonest, c.deadline);
      }
      // Rounded up: with 0.4 ms left, 0 would make the loop spin until the deadline. A deadline
      // already past gives 0.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
      ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait)));
      if (stopping) break;
      if (fds[0].revents) {
        // Empties the pipe, or poll would return at once every time.
        char b[64];
        while (::read(wake[0], b, sizeof b) > 0) {
        }
      }
      // The wake pipe comes first, then the listeners, then the connections in order: with one
      // listener, conns[0] is fds[2].
      const std::size_t first = 1 + listeners.size();
      const auto now = Clock::now();
      turns.assign(conns.size(), Turn::Stays);
      for (std::size_t i = 0; i < conns.size(); ++i) turns[i] = serve_turn(conns[i], fds[first + i].revents != 0, now);
      // Closes the gaps in place: for Stays, HandedOver, Stays, the third moves to slot 1 and the
      // list shrinks to 2. Moving an element onto itself is avoided, as it could empty its
      // strings.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (turns[i] == Turn::Closes) close_conn(conns[i]);
        if (turns[i] != Turn::Stays) continue;
        if (kept != i) conns[kept] = std::move(conns[i]);
        ++kept;
      }
      conns.resize(kept);
      // Comes after the turns, because admit adds and removes connections and would break their
      // match with `fds`.
      for (std::size_t l = 0; l < listeners.size(); ++l) {
        if (!fds[1 + l].revents) continue;
        for (;;) {
          const int fd = accept4(listeners[l], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          admit(fd);
        }
      }
    }
    // Connections out with the pool are not in this list; answer() closes them when it sees
    // `stopping`.
    for (Conn &c : conns) close_conn(c);
    conns.clear();
  }
};

HttpServer::HttpServer(HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {
  // A constructor has no result to report a failure with; the -1 left here makes bind() fail.
  if (pipe2(impl_->wake, O_NONBLOCK | O_CLOEXEC) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

// stop() comes first, since the loop polls the listeners and the pipe. The listening sockets stay
// open until here.
HttpServer::~HttpServer() {
  stop();
  for (int fd : impl_->listeners) ::close(fd);
  for (int fd : impl_->wake)
    if (fd >= 0) ::close(fd);
}

// Routes belong before start(): the pool's threads read them without a lock.
httplib::Server &HttpServer::routes() { return impl_->handlers; }

// Returns the port in use, or -1 with `error` set. Port 0 lets the system choose one, which is why
// the number is read back from the socket.
int HttpServer::bind(const std::string &host, unsigned port, std::string &error) {
  if (impl_->wake[0] < 0) {
    error = "cannot make a pipe";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    error = gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  error = "no address";
  // The first address that can be listened on wins, even if the name has several. If none can, the
  // last bind or listen error is reported.
  for (addrinfo *ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    // Allows a restart while old connections on the port are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || listen(fd, 128) != 0) {
      // Read before close, which may change errno.
      error = std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) return -1;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  int bound_port = 0;
  address_of(sa, bound_port);
  impl_->listeners.push_back(fd);
  impl_->bound = host;
  return bound_port;
}

void HttpServer::start() {
  // Does nothing without a successful bind() or when already running.
  if (impl_->started || impl_->listeners.empty()) return;
  impl_->started = true;
  impl_->handlers.set_running(true, impl_->listeners.front());
  // The pool must exist before the loop starts, which may hand it a request at once.
  impl_->pool = std::make_unique<httplib::ThreadPool>(impl_->limits.threads);
  impl_->loop = std::thread([this] { impl_->run(); });
}

void HttpServer::stop() {
  if (!impl_->started) return;
  impl_->started = false;
  // Set before the poke: a loop woken with it still false would go back to sleep.
  impl_->stopping = true;
  impl_->handlers.set_running(false, -1);
  impl_->poke();
  // The loop ends first, so that nothing is queued on a pool being shut down; after both, no
  // thread touches `returned`.
  impl_->loop.join();
  impl_->pool->shutdown();  // the handlers under way return (the event streams end with the hub)
  std::lock_guard lk(impl_->m);
  // A plain close, because close_conn would lock `m` a second time.
  for (Impl::Conn &c : impl_->returned) ::close(c.fd);
  impl_->returned.clear();
}

}  // namespace sim
