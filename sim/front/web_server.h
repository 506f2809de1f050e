// The web front end's HTTP server: cpp-httplib answers the requests, behind
// a front of our own that reads each request whole, in one poll loop,
// before a thread of the pool sees it.
//
// So a connection that sends slowly or not at all holds no thread: it
// costs a slot in the poll loop until its deadline, and the page's own
// requests and event stream are served meanwhile. The front also refuses
// what no page of ours sends and what a hostile one might: a Host that is
// not this machine's (DNS rebinding), an Origin that is not the page's,
// oversized or ambiguous heads.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace sim {

struct HttpLimits {
  // From a connection's start, or the end of its last answer, to the whole
  // of its next request (head and body).
  std::chrono::milliseconds request_deadline{5000};
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_fields = 64;
  std::size_t max_body_bytes = 1024;
  // Connections at once from one address, and in all: past them one that
  // has not sent a whole request yet is closed (never answered before kept
  // alive, the oldest first).
  std::size_t per_peer = 32;
  std::size_t total = 256;
  std::size_t threads = 24;
};

// Host names this server answers to: `localhost`, a 127.x.x.x literal,
// `[::1]`, the address it was bound to (unless that is a wildcard) and the
// local address the connection came in on; each with an optional port.
bool host_allowed(std::string_view host, std::string_view bound, std::string_view local_addr);
// An Origin header, when a browser sends one, must be the page's own:
// http:// and the Host.
bool origin_allowed(std::string_view origin, std::string_view host);
// The JSON media type and nothing like it ("application/jsonx" is not),
// with at most a UTF-8 charset.
bool is_json_content_type(std::string_view value);

// What the front makes of a request's head (up to and with its empty line).
struct HeadVerdict {
  int status = 0;  // 0: take it; otherwise the status to refuse it with
  std::string reason;
  std::size_t body_bytes = 0;
  bool expect_continue = false;
  std::string forwarded;  // the head as the handlers get it (no Expect)
};
HeadVerdict judge_head(std::string_view head, const HttpLimits &limits, std::string_view bound,
                       std::string_view local_addr);

class HttpServer {
 public:
  explicit HttpServer(HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // Where the handlers are set (routes, error handler); before start().
  httplib::Server &routes();
  // Binds HOST:PORT (0: any free port); the port, or -1 with `error`.
  int bind(const std::string &host, unsigned port, std::string &error);
  void start();
  // Ends the poll loop and waits for the handlers to return.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
