// The browser front end's own bookkeeping: its address option, the console
// tail and the register chart it publishes, the inputs' limits, and the
// rules of its HTTP front that the end-to-end tests (tests/web) cannot
// reach from a loopback-bound server.
#include <gtest/gtest.h>

#include "robot_model.h"
#include "web_server.h"
#include "web_state.h"

namespace {

using hostport::kMs;
using sim::ConsoleTail;
using sim::RegisterChart;

TEST(WebAddress, HostDefaultsToLoopbackAndBadFormsAreRefused) {
  struct Case {
    const char *arg;
    bool ok;
    const char *host;
    unsigned port;
  };
  const Case cases[] = {
      {"8080", true, "127.0.0.1", 8080},   {"0", true, "127.0.0.1", 0},
      {"0.0.0.0:80", true, "0.0.0.0", 80}, {"localhost:65535", true, "localhost", 65535},
      {"[::1]:8080", true, "::1", 8080},   {"", false, "", 0},
      {":80", false, "", 0},               {"::1:80", false, "", 0},
      {"[::1]80", false, "", 0},           {"[::1]:", false, "", 0},
      {"host:65536", false, "", 0},        {"host:-1", false, "", 0},
      {"host:8o", false, "", 0},           {"web", false, "", 0},
  };
  for (const Case &c : cases) {
    std::string host, error;
    unsigned port = 99;
    EXPECT_EQ(sim::parse_web_address(c.arg, host, port, error), c.ok) << c.arg;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.arg;
      EXPECT_EQ(port, c.port) << c.arg;
    } else {
      EXPECT_NE(error.find("--web"), std::string::npos) << c.arg;
    }
  }
}

TEST(WebConsole, KeepsTheLast500LinesNumberedFromTheStart) {
  ConsoleTail tail;
  std::string text;
  for (int i = 0; i < 600; ++i) text += "line " + std::to_string(i) + "\r\n";
  text += "half \x01\xe9";
  tail.update(text);
  EXPECT_EQ(tail.next(), 600u);
  // A page that has seen nothing gets the oldest kept line first.
  const auto all = tail.since(0);
  EXPECT_EQ(all["from"], 100);
  ASSERT_EQ(all["lines"].size(), 500u);
  EXPECT_EQ(all["lines"][0], "line 100");
  EXPECT_EQ(all["lines"][499], "line 599");
  EXPECT_EQ(all["partial"], "half ??");  // text only, carriage returns dropped
  const auto some = tail.since(598);
  EXPECT_EQ(some["lines"], nlohmann::json({"line 598", "line 599"}));
  // Only what was written since the last update is taken again.
  tail.update(text + " more\r\n");
  EXPECT_EQ(tail.since(600)["lines"], nlohmann::json({"half ?? more"}));
  EXPECT_EQ(tail.since(601)["lines"].size(), 0u);
}

void write_reg(sim::RobotModel &r, std::uint16_t reg, std::uint8_t v, hostport::Time t) {
  ASSERT_TRUE(r.handle(sim::RegFrame{4, reg, {v}}, t));
}

TEST(WebChart, ChangesOverTheLast30sWithTheValueInForceAtTheStart) {
  sim::RobotModel robot;
  RegisterChart chart;
  write_reg(robot, 2, 136, 1000 * kMs);
  write_reg(robot, 2, 136, 1020 * kMs);  // the same value again is no change
  write_reg(robot, 2, 248, 5000 * kMs);
  write_reg(robot, 2, 136, 20000 * kMs);
  write_reg(robot, 1, 74, 1000 * kMs);
  chart.update(robot, 20000 * kMs);
  EXPECT_EQ(chart.json()["regs"][1], nlohmann::json({{1000.0, 136}, {5000.0, 248}, {20000.0, 136}}));
  // 40 s in, the window starts at 10 s: 248 was in force then.
  write_reg(robot, 2, 24, 39000 * kMs);
  chart.update(robot, 40000 * kMs);
  EXPECT_EQ(chart.json()["regs"][1], nlohmann::json({{5000.0, 248}, {20000.0, 136}, {39000.0, 24}}));
  EXPECT_EQ(chart.json()["regs"][0], nlohmann::json({{1000.0, 74}}));  // a value never changed stays
  EXPECT_EQ(chart.json()["regs"][5].size(), 0u);
  // A cleared record starts the chart's count again.
  robot.clear_writes();
  write_reg(robot, 2, 40, 41000 * kMs);
  chart.update(robot, 41000 * kMs);
  EXPECT_EQ(chart.json()["regs"][1].back(), nlohmann::json({41000.0, 40}));
}

TEST(WebFlashing, PercentOnlyFromTheFlashingScreen) {
  EXPECT_EQ(sim::flashing_percent("Flashing... 42% "), 42);
  EXPECT_EQ(sim::flashing_percent("Flashing... 100%"), 100);
  EXPECT_EQ(sim::flashing_percent("Flashing...     "), std::nullopt);
  EXPECT_EQ(sim::flashing_percent(" ROBOT MENU 50% "), std::nullopt);
}

// Bound to some other address, the server also answers to that address and
// to the local address a connection came in on (a wildcard bind), never to
// a name: a name can be re-pointed, a literal cannot.
TEST(WebHost, TheAddressServedAndTheConnectionsOwnAreTakenNoName) {
  const struct {
    const char *host, *bound, *local;
    bool ok;
  } cases[] = {
      {"192.168.1.5:8080", "192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.5", "192.168.1.5", true},
      {"192.168.1.6:8080", "192.168.1.5", "192.168.1.5", false},
      {"192.168.1.5.evil.example", "192.168.1.5", "192.168.1.5", false},
      {"10.0.0.7:80", "0.0.0.0", "10.0.0.7", true},
      {"10.0.0.8:80", "0.0.0.0", "10.0.0.7", false},
      {"0.0.0.0:80", "0.0.0.0", "10.0.0.7", false},
      {"myhost.lan:80", "0.0.0.0", "10.0.0.7", false},
      {"[fe80::1]:80", "::", "fe80::1", true},
      {"[FE80::1]:80", "::", "fe80::1", true},
      {"[::]:80", "::", "fe80::1", false},
      {"10.0.0.7:80", "::", "10.0.0.7", true},  // IPv4 on a dual-stack socket
      {"[2001:db8::5]", "2001:db8::5", "2001:db8::5", true},
      {"myhost.lan:8080", "myhost.lan", "10.0.0.7", true},  // the name the user gave
      {"localhost:8080", "0.0.0.0", "10.0.0.7", true},
      {"127.0.0.1:8080", "192.168.1.5", "192.168.1.5", true},
  };
  for (const auto &c : cases) EXPECT_EQ(sim::host_allowed(c.host, c.bound, c.local), c.ok) << c.host << " on " << c.bound;
}

TEST(WebContentType, OnlyJsonItselfWithAtMostAUtf8Charset) {
  const struct {
    const char *value;
    bool ok;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"UTF-8\"", true},
      {"application/jsonx", false},
      {"application/json-patch+json", false},
      {"application/json; charset=latin1", false},
      {"application/json; boundary=x", false},
      {"application/json;", false},
      {"text/json", false},
      {"text/plain", false},
      {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(sim::is_json_content_type(c.value), c.ok) << c.value;
}

// The inputs' own limits, at their edges: the documented body size and the
// speed range.
TEST(WebInput, BodyOf1024BytesAndSpeedsFrom1Over64To64) {
  std::string error;
  std::string body = R"({"x":1,"y":2})";
  body.resize(sim::kMaxBodyBytes, ' ');
  ASSERT_EQ(body.size(), 1024u);
  EXPECT_TRUE(sim::parse_input("joystick", body, error)) << error;
  body += ' ';
  EXPECT_FALSE(sim::parse_input("joystick", body, error));
  EXPECT_EQ(error, "body over 1024 bytes");
  const struct {
    double speed;
    bool ok;
  } speeds[] = {{64, true}, {64.001, false}, {128, false}, {1.0 / 64, true}, {1.0 / 65, false}, {1, true}};
  for (const auto &c : speeds) {
    error.clear();
    const auto in = sim::parse_input("sim", nlohmann::json({{"speed", c.speed}}).dump(), error);
    EXPECT_EQ(in.has_value(), c.ok) << c.speed << " " << error;
  }
}

}  // namespace
