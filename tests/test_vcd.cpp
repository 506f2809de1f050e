// The logic-analyzer trace: what an independent decoder (sigrok) reads back
// from the wires equals what the devices received, bit timing follows the
// configuration, and the window and signal choice hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ch.h"
#include "hal.h"
#include "scenario.h"
#include "support/cli_run.h"
#include "vcd_trace.h"
#include "world.h"

using hostport::kMs;
using hostport::Time;
namespace fs = std::filesystem;

namespace {

fs::path temp_file(const std::string &name) {
  return fs::temp_directory_path() / ("tavrel_vcd_" + std::to_string(::getpid()) + "_" + name);
}

// The changes of each signal in a VCD file, by name.
struct Edge {
  Time t;
  char v;
  bool operator==(const Edge &) const = default;
};
void PrintTo(const Edge &e, std::ostream *os) { *os << e.t << ":" << e.v; }
struct Vcd {
  std::map<std::string, std::vector<Edge>> sig;  // the $dumpvars value first
  std::vector<Time> stamps;
};

Vcd read_vcd(const fs::path &p) {
  Vcd v;
  std::map<char, std::string> names;
  std::istringstream in(slurp(p));
  std::string line;
  Time t = 0;
  while (std::getline(in, line)) {
    if (line.rfind("$var", 0) == 0) {
      std::istringstream w(line);
      std::string var, wire, width, id, name;
      w >> var >> wire >> width >> id >> name;
      names[id[0]] = name;
    } else if (!line.empty() && line[0] == '#') {
      t = std::stoull(line.substr(1));
      v.stamps.push_back(t);
    } else if (line.size() == 2 && (line[0] == '0' || line[0] == '1' || line[0] == 'x')) {
      v.sig[names.at(line[1])].push_back({t, line[0]});
    }
  }
  return v;
}

// Runs sigrok-cli on a trace; its standard output.
std::string sigrok(const fs::path &vcd, const std::string &input_opts, const std::string &args) {
  const std::string cmd = "sigrok-cli -i '" + vcd.string() + "' -I vcd" + input_opts + " " + args + " 2>/dev/null";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

bool have_sigrok() { return std::system("sigrok-cli --version >/dev/null 2>&1") == 0; }

std::vector<std::uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// A world that keeps what the LCD and the card received, as the models saw it.
class RecordingWorld : public sim::World {
 public:
  using World::World;
  struct I2cWrite {
    std::uint8_t addr;
    std::vector<std::uint8_t> bytes;
    bool operator==(const I2cWrite &) const = default;
  };
  std::vector<I2cWrite> i2c;
  std::vector<std::uint8_t> mosi, miso;  // while the card is selected
  bool selected = false;

  void i2c_write(std::uint8_t addr, std::span<const std::uint8_t> b) override {
    i2c.push_back({addr, {b.begin(), b.end()}});
    World::i2c_write(addr, b);
  }
  void pin_output(int port, int pin, bool level) override {
    if (port == 1 && pin == 12) selected = !level;
    World::pin_output(port, pin, level);
  }
  std::uint8_t spi_exchange(int spi, std::uint8_t out) override {
    const std::uint8_t in = World::spi_exchange(spi, out);
    if (selected) mosi.push_back(out), miso.push_back(in);
    return in;
  }
};

// The demo flashing run, traced with `signals`.
std::unique_ptr<RecordingWorld> traced_flash_run(const fs::path &file, const std::string &signals) {
  std::string error;
  auto sc = sim::load_scenario(TAVREL_SOURCE_DIR "/tests/scenarios/flash_demo.scn", error);
  EXPECT_TRUE(sc) << error;
  sim::VcdOptions o;
  o.path = file.string();
  EXPECT_TRUE(sim::parse_signals(signals, o.signals, error)) << error;
  auto trace = sim::VcdTrace::open(o, error);
  auto w = std::make_unique<RecordingWorld>();
  w->attach_trace(trace.get());
  sim::ScenarioRunner run(*sc, *w);
  w->power_on();
  EXPECT_EQ(run.advance(60'000 * kMs), sim::ScenarioRunner::State::Passed) << run.failure();
  w->attach_trace(nullptr);
  trace->close(w->now());
  EXPECT_EQ(trace->late(), 0u);
  w->power_off();
  return w;
}

// Transfers as sigrok's I2C decoder read them, with its ACK and NACK counts.
std::vector<RecordingWorld::I2cWrite> parse_i2c(const std::string &text, int *acks = nullptr, int *nacks = nullptr) {
  std::vector<RecordingWorld::I2cWrite> v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (acks && line == "i2c-1: ACK") ++*acks;
    if (nacks && line == "i2c-1: NACK") ++*nacks;
    const auto hex = [&] { return static_cast<std::uint8_t>(std::stoul(line.substr(line.rfind(' ') + 1), nullptr, 16)); };
    if (line.find("Address write:") != std::string::npos)
      v.push_back({hex(), {}});
    else if (line.find("Data write:") != std::string::npos && !v.empty())
      v.back().bytes.push_back(hex());
  }
  return v;
}

TEST(VcdDecoders, SigrokReadsBackWhatTheRadioModuleLcdCardAndConsoleGot) {
  if (!have_sigrok()) GTEST_SKIP() << "sigrok-cli is not installed (tools/install-deps installs it)";
  // One run per bus keeps each file's idle stretches long for the decoder's
  // compression; the runs are deterministic, so they are the same run.
  const fs::path uart = temp_file("uart.vcd"), i2c = temp_file("i2c.vcd"), spi = temp_file("spi.vcd");
  auto wu = traced_flash_run(uart, "uart2,uart1_tx");
  auto wi = traced_flash_run(i2c, "i2c");
  auto ws = traced_flash_run(spi, "spi");
  ASSERT_FALSE(wu->radio.sent().empty());
  ASSERT_FALSE(ws->mosi.empty());

  // The module's first answer starts one character before the MCU has it.
  const auto &wire = wu->radio.trace();
  const auto first_rx = std::find_if(wire.begin(), wire.end(), [](const sim::WireByte &b) { return b.to_mcu; });
  ASSERT_NE(first_rx, wire.end());
  const auto rx_edges = read_vcd(uart).sig["uart2_rx"];
  ASSERT_GE(rx_edges.size(), 2u);
  EXPECT_EQ(rx_edges[1], (Edge{first_rx->t - hostport::uart_char_time(sim::RadioModel::expected_framing()), '0'}));

  const std::string u2 = "-P uart:rx=uart2_rx:tx=uart2_tx:baudrate=57600";
  EXPECT_EQ(bytes_of(sigrok(uart, ":downsample=100:compress=5000", u2 + " -B uart=tx")), wu->radio.sent());
  EXPECT_EQ(bytes_of(sigrok(uart, ":downsample=100:compress=5000", u2 + " -B uart=rx")), wu->radio.received());
  EXPECT_EQ(sigrok(uart, ":downsample=50:compress=5000", "-P uart:rx=uart1_tx:baudrate=115200 -B uart=rx"),
            wu->console.text());

  int acks = 0, nacks = 0;
  const auto decoded = parse_i2c(sigrok(i2c, ":downsample=25:compress=2000",
                                        "-P i2c:scl=i2c1_scl:sda=i2c1_sda -A i2c=address-write:data-write:ack:nack"),
                                 &acks, &nacks);
  ASSERT_FALSE(wi->i2c.empty());
  EXPECT_EQ(decoded, wi->i2c);
  std::size_t sent = 0;
  for (const auto &t : wi->i2c) sent += 1 + t.bytes.size();
  EXPECT_EQ(static_cast<std::size_t>(acks), sent);
  EXPECT_EQ(nacks, 0);

  const std::string s = "-P spi:clk=spi2_sck:mosi=spi2_mosi:miso=spi2_miso:cs=card_cs";
  EXPECT_EQ(bytes_of(sigrok(spi, ":compress=1000", s + " -B spi=mosi")), ws->mosi);
  EXPECT_EQ(bytes_of(sigrok(spi, ":compress=1000", s + " -B spi=miso")), ws->miso);
  fs::remove(uart), fs::remove(i2c), fs::remove(spi);
}

// With no display, each transfer is its address, not acknowledged, and stop.
TEST(VcdDecoders, NoDisplayLeavesTheAddressUnacknowledged) {
  if (!have_sigrok()) GTEST_SKIP() << "sigrok-cli is not installed (tools/install-deps installs it)";
  const fs::path file = temp_file("nolcd.vcd");
  ASSERT_EQ(cli({"--headless", "--no-lcd", "--until", "300", "--vcd", file.string(), "--vcd-signals", "i2c"}).status, 0);
  int acks = 0, nacks = 0;
  const auto decoded = parse_i2c(
      sigrok(file, ":downsample=25:compress=2000", "-P i2c:scl=i2c1_scl:sda=i2c1_sda -A i2c=address-write:data-write:ack:nack"),
      &acks, &nacks);
  ASSERT_FALSE(decoded.empty());
  for (const auto &t : decoded) EXPECT_EQ(t, (RecordingWorld::I2cWrite{0x3B, {}}));
  EXPECT_EQ(acks, 0);
  EXPECT_EQ(static_cast<std::size_t>(nacks), decoded.size());
  fs::remove(file);
}

// A UART started at 9600 8E2 puts its bits where that framing puts them.
TEST(VcdTrace, UartBitsAtTheConfiguredBaudAndFraming) {
  const fs::path file = temp_file("framing.vcd");
  std::string error;
  sim::VcdOptions o;
  o.path = file.string();
  ASSERT_TRUE(sim::parse_signals("uart2_tx", o.signals, error));
  auto trace = sim::VcdTrace::open(o, error);
  sim::World w;
  w.attach_trace(trace.get());
  Time started = 0;
  w.power_on([&] {
    halInit();
    chSysInit();
    chThdSleep(10);
    static const SerialConfig cfg = {9600, 1u << 12 | 1u << 10, 2u << 12, 0};  // 9 bits with even parity, 2 stop
    sdStart(&SD2, &cfg);
    started = hostport::now();
    sdPut(&SD2, 0x35);  // 0011 0101: four ones, even parity bit 0
    sdPut(&SD2, 0x01);  // one one: parity bit 1
    for (;;) chThdSleep(1000);
  });
  w.run_for(100 * kMs);
  trace->close(w.now());
  w.power_off();
  const auto edges = read_vcd(file).sig["uart2_tx"];
  const double bit = 1e9 / 9600;
  // Start, 8 data bits LSB first, parity, two stop bits; the second byte
  // follows 12 bit times after the first.
  const std::vector<int> levels = {0, 1, 0, 1, 0, 1, 1, 0, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1};
  std::vector<Edge> want = {{0, '1'}};
  char last = '1';
  for (std::size_t k = 0; k < levels.size(); ++k) {
    const char c = static_cast<char>('0' + levels[k]);
    if (c != last) want.push_back({started + static_cast<Time>(std::llround(k * bit)), c});
    last = c;
  }
  EXPECT_EQ(edges, want);
  fs::remove(file);
}

// Each press gives one falling and one rising edge at its own times, its
// contact bounce included; a press on a held button adds none.
TEST(VcdTrace, ButtonEdgesAtThePresses) {
  const fs::path file = temp_file("buttons.vcd");
  std::string error;
  sim::VcdOptions o;
  o.path = file.string();
  ASSERT_TRUE(sim::parse_signals("buttons,card,robot_power", o.signals, error));
  auto trace = sim::VcdTrace::open(o, error);
  sim::World w;
  w.attach_trace(trace.get());
  w.power_on();
  w.run_for(2000 * kMs);
  w.buttons.press_at(sim::Button::Down, 2100 * kMs, 100 * kMs, 2, 1 * kMs);
  w.buttons.press_at(sim::Button::Left, 2500 * kMs, 300 * kMs);
  w.buttons.press_at(sim::Button::Left, 2600 * kMs, 100 * kMs);  // while held
  w.run_for(1000 * kMs);
  w.card.remove();
  w.robot.set_on(false);
  w.run_for(10 * kMs);
  trace->close(w.now());
  w.power_off();
  auto v = read_vcd(file);
  const std::vector<Edge> down = {{0, '1'},           {2100 * kMs, '0'}, {2101 * kMs, '1'}, {2102 * kMs, '0'},
                                  {2103 * kMs, '1'}, {2104 * kMs, '0'}, {2200 * kMs, '1'}};
  EXPECT_EQ(v.sig["btn_down"], down);
  EXPECT_EQ(v.sig["btn_left"], (std::vector<Edge>{{0, '1'}, {2500 * kMs, '0'}, {2800 * kMs, '1'}}));
  EXPECT_EQ(v.sig["btn_up"], (std::vector<Edge>{{0, '1'}}));
  EXPECT_EQ(v.sig["card_detect"], (std::vector<Edge>{{0, '0'}, {3000 * kMs, '1'}}));
  EXPECT_EQ(v.sig["robot_power"], (std::vector<Edge>{{0, '1'}, {3000 * kMs, '0'}}));
  EXPECT_EQ(v.sig.count("uart2_tx"), 0u);
  fs::remove(file);
}

// Reports that arrive late are put in time order; the file's stamps only grow.
TEST(VcdTrace, LateReportsAreOrderedAndOnlyBeyondTheHorizonCounted) {
  const fs::path file = temp_file("order.vcd");
  std::string error;
  sim::VcdOptions o;
  o.path = file.string();
  o.horizon = 1 * kMs;
  auto trace = sim::VcdTrace::open(o, error);
  ASSERT_TRUE(trace) << error;
  trace->pin(5 * kMs, sim::Signal::RadioReset, 0);
  trace->pin(2 * kMs, sim::Signal::CardCs, 0);  // earlier, told later
  trace->advance(5 * kMs + 500 * hostport::kUs);
  trace->pin(4 * kMs + 600 * hostport::kUs, sim::Signal::BtnUp, 0);  // within the horizon
  trace->advance(20 * kMs);
  trace->pin(3 * kMs, sim::Signal::BtnDown, 0);  // behind what is written
  // Sources that overlap in time, each on its own lane, come out merged.
  trace->spi_byte(21 * kMs, 1000, 0xA5, 0x5A);
  trace->uart_byte(sim::Signal::Uart1Tx, 21 * kMs - 500, 1000, 0x00, hostport::UartFraming{});
  trace->pin(21 * kMs + 2500, sim::Signal::CardCs, 1);
  trace->close(30 * kMs);
  EXPECT_EQ(trace->late(), 1u);
  const auto v = read_vcd(file);
  EXPECT_TRUE(std::is_sorted(v.stamps.begin(), v.stamps.end()));
  EXPECT_EQ(std::adjacent_find(v.stamps.begin(), v.stamps.end()), v.stamps.end());
  EXPECT_EQ(v.sig.at("card_cs")[1], (Edge{2 * kMs, '0'}));
  EXPECT_EQ(v.sig.at("btn_up").back(), (Edge{4 * kMs + 600 * hostport::kUs, '0'}));
  EXPECT_EQ(v.sig.at("radio_reset").back(), (Edge{5 * kMs, '0'}));
  EXPECT_EQ(v.sig.at("btn_down").back().v, '0');
  EXPECT_EQ(v.sig.at("spi2_sck").size(), 17u);
  EXPECT_EQ(v.sig.at("spi2_mosi")[1], (Edge{21 * kMs + 1000, '0'}));  // 1010 0101, MSB first
  EXPECT_EQ(v.sig.at("uart1_tx")[1], (Edge{21 * kMs - 500, '0'}));
  EXPECT_EQ(v.sig.at("card_cs").back(), (Edge{21 * kMs + 2500, '1'}));
  EXPECT_EQ(v.stamps.back(), 30 * kMs);
  fs::remove(file);
}

// The window keeps only its stretch of time, starting from the levels then.
TEST(VcdCli, WindowAndSignals) {
  const fs::path file = temp_file("window.vcd");
  const auto r = cli({"--headless", "--until", "3000", "--vcd", file.string(), "--vcd-signals", "radio_reset,uart2_tx",
                      "--vcd-from", "1500", "--vcd-to", "2000"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto v = read_vcd(file);
  ASSERT_FALSE(v.stamps.empty());
  EXPECT_EQ(v.stamps.front(), 1500 * kMs);
  EXPECT_EQ(v.stamps.back(), 2000 * kMs);
  EXPECT_EQ(v.sig.size(), 2u);
  // The module's reset line is driven high by then: its pulses come first.
  EXPECT_EQ(v.sig.at("radio_reset").front(), (Edge{1500 * kMs, '1'}));
  fs::remove(file);
}

TEST(VcdCli, BadOptionsAreRefused) {
  const fs::path file = temp_file("bad.vcd");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--vcd", file.string(), "--vcd-signals", "uart2_tx,sda"}, "--vcd-signals: 'sda' is not a signal"},
      {{"--vcd-from", "10"}, "--vcd-from and --vcd-to need --vcd FILE"},
      {{"--vcd-signals", "spi"}, "--vcd-signals needs --vcd FILE"},
      {{"--vcd", file.string(), "--vcd-from", "20", "--vcd-to", "10"}, "--vcd-to lies before --vcd-from"},
      {{"--headless", "--until", "10", "--vcd", "/nonexistent/dir/t.vcd"}, "cannot write /nonexistent/dir/t.vcd"},
      {{"--serve-radio", "/dev/null", "--vcd", file.string()}, "--vcd concerns the simulated handset"},
      {{"--gdb", "3333"}, "--gdb needs --image"},
      {{"--gdb", "localhost:70000"}, "--gdb: 'localhost:70000' is not [ADDR:]PORT"},
      {{"--gdb-wait"}, "--gdb-wait needs --gdb"},
  };
  for (const auto &c : cases) {
    const auto r = cli(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  fs::remove(file);
}

}  // namespace
