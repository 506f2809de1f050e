/*
 * Turns request bodies from the page into checked inputs, and the simulated world into the JSON
 * the page draws. A body passes the size, syntax and object checks before its endpoint's own
 * fields are read; the result is a typed input, or nothing and a message in error, and the world
 * is not touched here. In the other direction, state_json joins the world, the caller's WebStatus
 * and the chart in one object. ConsoleTail and RegisterChart keep state between calls: both
 * remember how much of a growing record they have taken, so update has to run before since or json
 * can show what is new.
 */
#include "web_state.h"

#include <algorithm>
#include <cmath>

#include "parse_number.h"

#include "menu.h"  // offset: the drive setting is the firmware's own global

namespace sim {

using nlohmann::json;

namespace {

// The order is that of the Button values less one; button_name and button_from_name both index by
// it, so the two must change together.
constexpr const char *kButtonNames[] = {"LEFT", "RIGHT", "UP", "DOWN", "JOY1", "JOY2"};

// Expects an object, since it.key() has no meaning for other JSON values. Refusing unknown names
// means a misspelt optional field gives an error instead of being silently ignored.
bool only_fields(const json &j, std::initializer_list<const char *> allowed, std::string &error) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char *a) { return it.key() == a; })) {
      error = "unknown field '" + it.key() + "'";
      return false;
    }
  }
  return true;
}

// An empty result has two meanings: with error set, the field is wrong or a required one is
// missing; with error untouched, an optional field was left out. Callers with optional fields tell
// them apart by error.
std::optional<bool> get_bool(const json &j, const char *key, bool required, std::string &error) {
  if (!j.contains(key)) {
    if (required) error = std::string("missing field '") + key + "'";
    return std::nullopt;
  }
  if (!j[key].is_boolean()) {
    error = std::string("'") + key + "' must be true or false";
    return std::nullopt;
  }
  return j[key].get<bool>();
}

std::optional<std::uint16_t> get_axis(const json &j, const char *key, std::string &error) {
  if (!j.contains(key)) {
    error = std::string("missing field '") + key + "'";
    return std::nullopt;
  }
  const json &v = j[key];
  // 2.0 is refused too, as JSON stores it as a float. An integer too big for int64 turns negative
  // in the conversion, so the lower bound catches it.
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 4095) {
    error = std::string("'") + key + "' must be a whole number from 0 to 4095";
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(v.get<std::int64_t>());
}

double ms(hostport::Time t) { return static_cast<double>(t) / static_cast<double>(hostport::kMs); }

// The glyph-less codes are sent as they are; the page draws a block for them.
json lcd_json(const World &w) {
  const LcdModel &lcd = w.lcd;
  json codes = json::array();
  for (int n = 0; n < 2; ++n) {
    json row = json::array();
    // The second line's display addresses start at 0x40, not right after the first line's: its
    // column 3 is read from 0x43.
    for (int c = 0; c < LcdModel::kColumns; ++c) row.push_back(lcd.ddram(static_cast<std::uint8_t>((n ? 0x40 : 0) + c)));
    codes.push_back(std::move(row));
  }
  json cursor = nullptr;
  if (const auto cur = lcd.cursor())
    cursor = {{"line", cur->line}, {"column", cur->column}, {"underline", cur->underline}, {"blink", cur->blink}};
  return {{"present", w.options().lcd_present},
          {"on", lcd.display_on()},
          {"lines", {lcd.line(0), lcd.line(1)}},
          {"codes", std::move(codes)},
          {"cursor", std::move(cursor)}};
}

json radio_json(const World &w, const WebStatus &s) {
  // When the caller supplies a line, the model's fields are left out and the page gets this one
  // key alone; robot_json reports simulated as false in the same case.
  if (s.line) return {{"line", *s.line}};
  const RadioModel &r = w.radio;
  // The first match wins, so the order matters: "starting" is reached only when the radio is
  // present, out of reset and not ready, but a reset has been seen.
  const char *state = !r.present()      ? "absent"
                      : r.in_reset()    ? "in reset"
                      : r.ready()       ? "ready"
                      : r.reset_seen()  ? "starting"
                                        : "not reset yet";
  return {{"present", r.present()}, {"state", state}, {"synchronised", r.synchronised()}, {"channel", r.channel()}};
}

json robot_json(const World &w, const WebStatus &s) {
  static constexpr const char *kMeaning[] = {"body frequency", "steering",       "body amplitude",
                                             "fixed 127",      "legs frequency", "legs amplitude"};
  const RobotModel &r = w.robot;
  const hostport::Time now = w.now();
  json regs = json::array();
  for (int reg = 1; reg <= 6; ++reg) {
    const auto last = r.last_write(reg);
    // A register with no write is sent as null, which keeps it apart from one written with 0.
    regs.push_back({{"reg", reg},
                    {"meaning", kMeaning[reg - 1]},
                    {"value", last ? json(*last) : json(nullptr)},
                    {"writes", r.write_count(reg)}});
  }
  return {{"simulated", s.line == nullptr},
          {"on", r.on()},
          {"channel", r.channel()},
          {"version", r.version()},
          {"mode", r.mode(now)},
          {"mode_name", robot_mode_name(r.mode(now))},
          {"registers", std::move(regs)},
          {"bootloader", r.in_bootloader()},
          {"valid_program", r.valid_program()}};
}

}  // namespace

// Takes PORT, ADDR:PORT or [ADDR]:PORT; a port alone leaves the host at 127.0.0.1. The host may
// already be overwritten when it returns false, so use it only on success.
bool parse_web_address(std::string_view arg, std::string &host, unsigned &port, std::string &error) {
  std::string_view p = arg;
  host = "127.0.0.1";
  if (!arg.empty() && arg.front() == '[') {
    const auto close = arg.find(']');
    // The length is tested before the character after the bracket is read. For "[::1]:8080" the
    // bracket closes at 4, the colon is at 5, the host becomes "::1" and the port text "8080".
    if (close == std::string_view::npos || close + 1 >= arg.size() || arg[close + 1] != ':') {
      error = "--web: '" + shown(arg) + "' is not [ADDR]:PORT";
      return false;
    }
    host = std::string(arg.substr(1, close - 1));
    p = arg.substr(close + 2);
  } else if (const auto colon = arg.rfind(':'); colon != std::string_view::npos) {
    host = std::string(arg.substr(0, colon));
    p = arg.substr(colon + 1);
  }
  unsigned long long n = 0;
  // An IPv6 address needs its brackets: "::1:80" splits at the last colon into "::1" and "80", and
  // the colon left in the host refuses it. ":80" and "[]:80" fail on the empty host.
  const bool bad_host = host.empty() || (arg.front() != '[' && host.find(':') != std::string::npos);
  if (bad_host || !parse_uint(std::string(p), 65535, n)) {
    error = "--web: '" + shown(arg) + "' is not [ADDR:]PORT with a port from 0 to 65535";
    return false;
  }
  port = static_cast<unsigned>(n);
  return true;
}

// The button's value must be 1 to 6; any other reads outside the table.
const char *button_name(Button b) { return kButtonNames[static_cast<int>(b) - 1]; }

std::optional<Button> button_from_name(std::string_view name) {
  for (int i = 0; i < 6; ++i)
    if (name == kButtonNames[i]) return static_cast<Button>(i + 1);
  return std::nullopt;
}

// error must be empty on entry: the card and sim branches take any text in it as a failure of
// their optional fields.
std::optional<WebInput> parse_input(std::string_view endpoint, std::string_view body, std::string &error) {
  if (body.size() > kMaxBodyBytes) {
    error = "body over " + std::to_string(kMaxBodyBytes) + " bytes";
    return std::nullopt;
  }
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // test catches.
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    error = "body is not JSON";
    return std::nullopt;
  }
  if (!j.is_object()) {
    error = "body must be a JSON object";
    return std::nullopt;
  }
  if (endpoint == "button") {
    if (!only_fields(j, {"button", "down"}, error)) return std::nullopt;
    if (!j.contains("button") || !j["button"].is_string()) {
      error = "'button' must be one of UP, DOWN, LEFT, RIGHT, JOY1, JOY2";
      return std::nullopt;
    }
    const auto b = button_from_name(j["button"].get<std::string>());
    if (!b) {
      error = "unknown button (UP, DOWN, LEFT, RIGHT, JOY1, JOY2)";
      return std::nullopt;
    }
    const auto down = get_bool(j, "down", true, error);
    if (!down) return std::nullopt;
    return ButtonInput{*b, *down};
  }
  if (endpoint == "joystick") {
    if (!only_fields(j, {"x", "y"}, error)) return std::nullopt;
    const auto x = get_axis(j, "x", error);
    if (!x) return std::nullopt;
    const auto y = get_axis(j, "y", error);
    if (!y) return std::nullopt;
    return JoystickInput{*x, *y};
  }
  if (endpoint == "card") {
    if (!only_fields(j, {"inserted", "protected"}, error)) return std::nullopt;
    CardInput c;
    c.inserted = get_bool(j, "inserted", false, error);
    c.protect = get_bool(j, "protected", false, error);
    // The optionals alone can't show a wrong type, so error decides. One bad field refuses the
    // whole request, even if the other is good.
    if (!error.empty()) return std::nullopt;
    if (!c.inserted && !c.protect) {
      error = "give 'inserted' or 'protected'";
      return std::nullopt;
    }
    return c;
  }
  if (endpoint == "robot") {
    if (!only_fields(j, {"on"}, error)) return std::nullopt;
    const auto on = get_bool(j, "on", true, error);
    if (!on) return std::nullopt;
    return RobotInput{*on};
  }
  if (endpoint == "sim") {
    if (!only_fields(j, {"speed", "paused"}, error)) return std::nullopt;
    SimInput s;
    if (j.contains("speed")) {
      const json &v = j["speed"];
      // Both ends are allowed, and whole numbers pass as well as fractions: 2 and 0.5 are both
      // taken.
      if (!v.is_number() || !(v.get<double>() >= kMinWebSpeed && v.get<double>() <= kMaxWebSpeed)) {
        error = "'speed' must be a number from 1/64 to 64";
        return std::nullopt;
      }
      s.speed = v.get<double>();
    }
    s.paused = get_bool(j, "paused", false, error);
    if (!error.empty()) return std::nullopt;
    if (!s.speed && !s.paused) {
      error = "give 'speed' or 'paused'";
      return std::nullopt;
    }
    return s;
  }
  if (endpoint == "record") {
    if (!only_fields(j, {"stop"}, error)) return std::nullopt;
    const auto stop = get_bool(j, "stop", true, error);
    if (!stop) return std::nullopt;
    if (!*stop) {
      error = "'stop' must be true (a recording cannot start again)";
      return std::nullopt;
    }
    return RecordInput{true};
  }
  error = "no such input";
  return std::nullopt;
}

// text is the whole output so far, not just the new part: taken_ counts the characters already
// used, so the caller may only append to it.
void ConsoleTail::update(const std::string &text) {
  for (; taken_ < text.size(); ++taken_) {
    const unsigned char c = static_cast<unsigned char>(text[taken_]);
    // Dropping the carriage return makes "\r\n" end one line.
    if (c == '\r') continue;
    if (c == '\n') {
      lines_.push_back(std::move(partial_));
      partial_.clear();
      if (lines_.size() > kLines) {
        lines_.pop_front();
        // first_ is the number of the oldest line kept. Raising it with each line dropped keeps
        // the numbers of the others unchanged, and since relies on that.
        ++first_;
      }
      continue;
    }
    // The page gets text only: anything else is shown as '?'.
    partial_.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    // The cut comes once 4097 characters are held: 10000 without a newline give two lines of 4097
    // and leave 1806 in partial_.
    if (partial_.size() > 4096) {  // a line that never ends stays bounded
      lines_.push_back(std::move(partial_));
      partial_.clear();
      if (lines_.size() > kLines) {
        lines_.pop_front();
        ++first_;
      }
    }
  }
}

json ConsoleTail::since(std::uint64_t from) const {
  const std::uint64_t start = std::max(from, first_);
  json lines = json::array();
  for (std::uint64_t i = start; i < next(); ++i) lines.push_back(lines_[static_cast<std::size_t>(i - first_)]);
  return {{"from", start}, {"next", next()}, {"lines", std::move(lines)}, {"partial", partial_}};
}

// Trimming runs even without new writes, as the window moves with now. If the window starts at 100
// and points lie at 20, 60 and 150, the one at 20 goes and 60 stays, because the next change comes
// after the start.
void RegisterChart::update(const RobotModel &r, hostport::Time now) {
  for (int i = 0; i < 6; ++i) {
    const auto &writes = r.writes(i + 1);
    if (writes.size() < seen_[i]) seen_[i] = 0;  // the record was cleared
    auto &pts = points_[i];
    for (; seen_[i] < writes.size(); ++seen_[i]) {
      const RegWrite &wr = writes[seen_[i]];
      // Only changes of value become points, so a register rewritten with the same value adds
      // nothing to the chart.
      if (pts.empty() || pts.back().v != wr.value) pts.push_back({wr.t, wr.value});
    }
    // Keep the last change before the window: it is the value at its start.
    const hostport::Time start = now > kWindow ? now - kWindow : 0;
    while (pts.size() >= 2 && pts[1].t <= start) pts.pop_front();
  }
}

json RegisterChart::json() const {
  // Inside this member, json names the method itself, so the type needs its namespace.
  nlohmann::json regs = nlohmann::json::array();
  for (const auto &pts : points_) {
    nlohmann::json list = nlohmann::json::array();
    for (const Point &p : pts) list.push_back({ms(p.t), p.v});
    regs.push_back(std::move(list));
  }
  return {{"window_ms", ms(kWindow)}, {"regs", std::move(regs)}};
}

// Reads the percentage back from the display text: in "Flashing... 42%" it steps left from the
// percent sign over the digits and returns 42.
std::optional<int> flashing_percent(const std::string &line0) {
  if (line0.rfind("Flashing...", 0) != 0) return std::nullopt;
  const auto pct = line0.find('%');
  if (pct == std::string::npos) return std::nullopt;
  std::size_t b = pct;
  while (b > 0 && line0[b - 1] >= '0' && line0[b - 1] <= '9') --b;
  // One to three digits are required, so stoi can neither fail nor overflow.
  if (b == pct || pct - b > 3) return std::nullopt;
  return std::stoi(line0.substr(b, pct - b));
}

json state_json(const World &w, const WebStatus &s, const RegisterChart &chart) {
  const RobotModel &r = w.robot;
  json held = json::array();
  for (Button b : s.held) held.push_back(button_name(b));
  // The percentage comes from what the display shows, the block counts below from the robot model;
  // the two need not agree at every moment.
  const auto percent = flashing_percent(w.lcd.line(0));
  json j = {
      {"t", ms(w.now())},
      {"speed", s.speed},
      {"paused", s.paused},
      {"ended", s.ended},
      {"lcd", lcd_json(w)},
      {"buttons", {{"held", std::move(held)}}},
      {"joystick", {{"x", w.joystick.x}, {"y", w.joystick.y}}},
      {"drive_setting", static_cast<int>(offset)},
      {"radio", radio_json(w, s)},
      {"robot", robot_json(w, s)},
      {"flashing",
       {{"active", r.in_bootloader()},
        {"percent", percent ? json(*percent) : json(nullptr)},
        {"block_done", r.flashing_done()},
        {"block_total", r.flashing_total()}}},
      {"card",
       {{"inserted", w.card.inserted()},
        {"protected", w.card.is_protected()},
        {"has_image", w.card.has_image()},
        {"name", w.card.has_image() ? w.card.name() : std::string()}}},
      {"chart", chart.json()},
  };
  // The script, failure and record keys are left out when there is nothing to report, so the page
  // has to test for them. A recording that has stopped still sends its key, with active false.
  if (!s.script.empty()) j["script"] = s.script;
  if (!s.failure.empty()) j["script_failure"] = s.failure;
  j["engine"] = s.engine;
  if (s.recording) j["record"] = {{"active", *s.recording}, {"file", s.record_file}};
  return j;
}

}  // namespace sim
