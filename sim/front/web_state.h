// What the browser front end knows of the world: the state it publishes as
// JSON and the inputs it accepts, apart from the HTTP server that carries them.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "buttons_model.h"
#include "hostport.h"
#include "world.h"

namespace sim {

// Inputs as the API takes them; applied between two run steps of the world.
struct ButtonInput {
  Button button;
  bool down;
};
struct JoystickInput {
  std::uint16_t x, y;
};
struct CardInput {
  std::optional<bool> inserted, protect;
};
struct RobotInput {
  bool on;
};
struct SimInput {
  std::optional<double> speed;
  std::optional<bool> paused;
};
// Ends --record's recording ({"stop":true}); the file is then complete.
struct RecordInput {
  bool stop;
};
using WebInput = std::variant<ButtonInput, JoystickInput, CardInput, RobotInput, SimInput, RecordInput>;

// --web [ADDR:]PORT: ADDR defaults to 127.0.0.1; an IPv6 address goes in
// brackets ("[::1]:8080"). PORT 0 picks a free port.
bool parse_web_address(std::string_view arg, std::string &host, unsigned &port, std::string &error);

// Largest request body taken; anything longer is refused.
constexpr std::size_t kMaxBodyBytes = 1024;
constexpr double kMinWebSpeed = 1.0 / 64;
constexpr double kMaxWebSpeed = 64.0;

// Parses the body of POST /api/<endpoint> ("button", "joystick", "card",
// "robot", "sim", "record"). nullopt with a one-line reason on anything else.
std::optional<WebInput> parse_input(std::string_view endpoint, std::string_view body, std::string &error);

const char *button_name(Button b);
std::optional<Button> button_from_name(std::string_view name);

// The last lines of the debug console, numbered from the start of the run.
class ConsoleTail {
 public:
  static constexpr std::size_t kLines = 500;
  // Takes the console text written since the last call (the whole text is passed).
  void update(const std::string &text);
  // Lines from number `from` on (or the oldest kept), with the line not yet ended.
  nlohmann::json since(std::uint64_t from) const;
  std::uint64_t next() const { return first_ + lines_.size(); }
  const std::string &partial() const { return partial_; }

 private:
  std::size_t taken_ = 0;
  std::deque<std::string> lines_;
  std::uint64_t first_ = 0;  // number of lines_.front()
  std::string partial_;
};

// The changes of the CPG registers 1 to 6 over the last 30 s of virtual time.
class RegisterChart {
 public:
  static constexpr hostport::Time kWindow = 30'000 * hostport::kMs;
  void update(const RobotModel &r, hostport::Time now);
  // {"window_ms":30000,"regs":[[[t_ms,value],...] x6]}: each list starts with
  // the value in force at the window's start.
  nlohmann::json json() const;

 private:
  struct Point {
    hostport::Time t;
    std::uint8_t v;
  };
  std::deque<Point> points_[6];
  std::size_t seen_[6] = {};
};

// Whatever the front end adds to the world's own state.
struct WebStatus {
  double speed = 1.0;
  bool paused = false;
  bool ended = false;                   // --until reached or the script over
  std::vector<Button> held;             // buttons whose contact is closed now
  const std::vector<std::string> *line = nullptr;  // the far end on a real line
  std::string script;                   // scenario state, if one runs
  std::string failure;                  // the failed expectation whole, once one failed
  std::string engine;                   // "host port" or "image NAME"
  std::optional<bool> recording;        // with --record: still recording
  std::string record_file;
};

// The state as GET /api/state answers it; "t" is the virtual time in ms.
nlohmann::json state_json(const World &w, const WebStatus &s, const RegisterChart &chart);

// The percentage the flashing screen shows on line 0 ("Flashing... 42%").
std::optional<int> flashing_percent(const std::string &line0);

}  // namespace sim
