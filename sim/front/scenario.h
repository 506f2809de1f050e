// Scenario files: parsing, and running them step by step against a World.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hostport.h"
#include "world.h"

namespace sim {

enum class StepKind {
  Wait,
  Press,
  Joystick,
  CardInsert,
  CardRemove,
  CardProtect,
  RobotPower,
  ExpectLcd,
  UntilLcd,
  ExpectConsole,
  UntilConsole,
  ExpectReg,
};

struct Step {
  StepKind kind = StepKind::Wait;
  int line = 0;            // line number in the file
  std::string source;      // the line as written, for messages
  hostport::Time time = 0; // wait, press hold, until limit
  Button button = Button::Left;
  int a = 0, b = 0;        // joystick x/y, lcd line, register and value
  bool flag = false;       // protect on, robot on
  bool contains = false;   // "~": contains rather than equals
  std::string text;
};

struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

// The longest time a step may name (wait, press, within): a day of virtual
// time. A longer one is a typo, and a headless run of it would not end.
constexpr unsigned long long kMaxScenarioMs = 86'400'000ULL;

// Parses a whole scenario; on the first bad line returns nullopt with
// "NAME:LINE: what is wrong" in `error`.
std::optional<Scenario> parse_scenario(const std::string &text, const std::string &name, std::string &error);
std::optional<Scenario> load_scenario(const std::string &path, std::string &error);

// Runs a scenario's steps in order. advance() may be called repeatedly with a
// growing target, so a paced UI can run the same scenario in slices.
class ScenarioRunner {
 public:
  enum class State { Running, Passed, Failed };

  ScenarioRunner(const Scenario &s, World &w) : s_(s), w_(w) {}

  // Runs steps until the scenario ends or fails, or virtual time reaches
  // `target`. Returns the state then.
  State advance(hostport::Time target);

  State state() const { return state_; }
  // Failure description: line, step, virtual time and both LCD lines.
  const std::string &failure() const { return failure_; }
  // The step that runs next (or that failed); nullptr when passed.
  const Step *current() const { return next_ < s_.steps.size() ? &s_.steps[next_] : nullptr; }

 private:
  bool start_step(const Step &st);  // false on a failed check
  // When a press may go down: now, or for a button still down after its
  // release and no sooner than the firmware takes a second press.
  hostport::Time press_time(const Step &st) const;
  bool condition(const Step &st) const;
  void fail(const Step &st, const std::string &why);

  const Scenario &s_;
  World &w_;
  std::size_t next_ = 0;
  bool in_step_ = false;            // a timed step is under way
  hostport::Time step_deadline_ = 0;
  State state_ = State::Running;
  std::string failure_;
  // Per raw button code: when this runner's last press went down and comes up.
  std::array<hostport::Time, 7> last_down_{}, up_at_{};
};

// Virtual time as milliseconds with three decimals, e.g. "1000.000".
std::string format_ms(hostport::Time t);

}  // namespace sim
