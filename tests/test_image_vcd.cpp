// The logic-analyzer trace of the image engine comes from the register
// models: sigrok's UART decoder reads back at 57,600 baud exactly what the
// radio module received, and an image that programs a wrong BRR shows it.
// Needs the target build's images (TAVREL_IMAGE, TAVREL_WRONG_BRR_IMAGE).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "image_run.h"
#include "scenario.h"
#include "vcd_trace.h"
#include "world.h"
#include "support/walks.h"

namespace fs = std::filesystem;
using hostport::kMs;

namespace {

// Through the radio menu to the robot: scanning and connecting talk to the module.
const std::string kConnect = walks::kConnectOn108 + "until lcd 0 ~ \"ROBOT MENU\" within 15000\n";

std::string sigrok_tx(const fs::path &vcd) {
  const std::string cmd = "sigrok-cli -i '" + vcd.string() +
                          "' -I vcd:downsample=100:compress=5000 -P uart:tx=uart2_tx:baudrate=57600 -B uart=tx "
                          "2>/dev/null";
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

struct Traced {
  std::vector<std::uint8_t> received;  // what the radio module took from the line
  bool passed = false;
};

// The connection walk on `image`, uart2 traced into `vcd`.
Traced traced_run(const std::string &image, const fs::path &vcd) {
  Traced r;
  std::string error;
  auto sc = sim::parse_scenario(kConnect, "connect", error);
  EXPECT_TRUE(sc) << error;
  sim::VcdOptions vo;
  vo.path = vcd.string();
  EXPECT_TRUE(sim::parse_signals("uart2_tx", vo.signals, error)) << error;
  auto trace = sim::VcdTrace::open(vo, error);
  sim::Options o;
  o.image = image;
  sim::World w(o.world);
  w.attach_trace(trace.get());
  auto run = sim::ImageRun::load(o, w, error);
  EXPECT_TRUE(run) << error;
  if (!run) return r;
  sim::ScenarioRunner runner(*sc, w);
  run->power_on(w);
  r.passed = runner.advance(30'000 * kMs) == sim::ScenarioRunner::State::Passed;
  w.attach_trace(nullptr);
  trace->close(w.now());
  r.received = w.radio.sent();
  w.power_off();
  return r;
}

TEST(ImageVcd, TheUartWaveformIsTheBaudTheRegistersSet) {
  const char *good = std::getenv("TAVREL_IMAGE"), *bad = std::getenv("TAVREL_WRONG_BRR_IMAGE");
  if (!good && !bad) GTEST_SKIP() << "needs the target build's images (make test-target)";
  // Images named by the caller must be there: no silent pass on none.
  ASSERT_TRUE(good && bad && fs::is_regular_file(good) && fs::is_regular_file(bad))
      << "TAVREL_IMAGE and TAVREL_WRONG_BRR_IMAGE name no files";
  if (std::system("sigrok-cli --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli is not installed";
  const fs::path dir = fs::temp_directory_path() / ("tavrel-image-vcd-" + std::to_string(getpid()));
  fs::create_directories(dir);

  const Traced ok = traced_run(good, dir / "good.vcd");
  EXPECT_TRUE(ok.passed);
  ASSERT_GT(ok.received.size(), 20u);
  const std::string decoded = sigrok_tx(dir / "good.vcd");
  EXPECT_EQ(std::vector<std::uint8_t>(decoded.begin(), decoded.end()), ok.received);

  // BRR = clock / (16 x baud): the line runs at 921,600 baud; the module
  // hears nothing it knows, and neither does a decoder at 57,600.
  const Traced wrong = traced_run(bad, dir / "bad.vcd");
  EXPECT_FALSE(wrong.passed);
  const std::string garbled = sigrok_tx(dir / "bad.vcd");
  EXPECT_EQ(garbled.find(std::string(ok.received.begin(), ok.received.begin() + 8)), std::string::npos);
  EXPECT_LT(garbled.size(), ok.received.size() / 4);
  fs::remove_all(dir);
}

}  // namespace
