// The handset's SD2 bridged to a serial line: what the far end sees, what the
// firmware receives, and a line that goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "ch.h"
#include "hal.h"
#include "bridge_run.h"
#include "radio_bridge.h"
#include "radio_reg_op.h"
#include "rf_comm.h"
#include "scenario.h"
#include "test_hil_support.h"

namespace {

using namespace std::chrono_literals;
using hostport::kMs;
using hostport::Time;
using sim::LineCarrier;

struct Carried {
  Time t;
  std::uint8_t b;
};

// The far end is played on the pseudo-terminal's master, while the bridge holds its slave as the
// serial line. Time moves only when a test runs the world, and the firmware body runs inside that
// world.
class HilBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty.ok());
    std::string error;
    ASSERT_TRUE(bridge.open(pty.slave_path, error)) << error;
    pty.close_slave();
    // The direction is the firmware's: what enters SD2 lands in received, what leaves it in sent,
    // each with its virtual time.
    bridge.line().observer = [this](Time t, bool in, std::uint8_t b) { (in ? received : sent).push_back({t, b}); };
    world.radio_link = &bridge;
  }
  // Members are destroyed in reverse order, so done and both byte logs would go before world. The
  // power goes off here, while they all still exist.
  void TearDown() override { world.power_off(); }

  // Powers on with `body` on SD2 as the firmware's main thread.
  void power_on_with(std::function<void()> body) {
    world.power_on([this, body = std::move(body)] {
      halInit();
      chSysInit();
      sdStart(&SD2, &serial_rf_cfg);
      body();
      // Set after the body's last statement. The thread only sleeps from then on, so it no longer
      // touches what the body captured by reference from the test.
      done = true;
      for (;;) chThdSleep(1000);
    });
  }
  // Runs paced until `until` holds or `limit` of virtual time has passed.
  bool run_until(const std::function<bool()> &until, Time limit, double speed = 4.0) {
    // The condition is looked at between slices of at most 20 ms, the last one cut to the limit:
    // 50 ms runs as 20, 20 and 10.
    const Time end = world.now() + limit;
    while (!until() && world.now() < end) run_bridged(bridge, world, nullptr, std::min(end, world.now() + 20 * kMs), speed, err);
    // Asked once more, so that a condition met in the final slice still counts.
    return until();
  }

  hil::Pty pty;
  // Declared before world, which keeps a pointer to it, and therefore destroyed after it.
  sim::RadioBridge bridge{sim::ResetLine::Dtr};
  sim::World world;
  std::vector<Carried> sent, received;
  std::ostringstream err;
  std::atomic<bool> done{false};
};

// A far end that acknowledges every write frame as soon as it is complete.
class AckingFarEnd {
 public:
  explicit AckingFarEnd(int fd) : fd_(fd), thread_([this] { loop(); }) {}
  // The flag is seen only between reads, so the descriptor must be non-blocking or the join could
  // wait for a byte that never comes. The descriptor stays the caller's to close.
  ~AckingFarEnd() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::uint8_t> heard() {
    std::lock_guard<std::mutex> g(m_);
    return heard_;
  }

 private:
  void loop() {
    std::vector<std::uint8_t> frame;
    while (!stop_) {
      std::uint8_t buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        frame.push_back(buf[i]);
        {
          std::lock_guard<std::mutex> g(m_);
          heard_.push_back(buf[i]);
        }
        const unsigned op = frame[0] >> 2;
        // The operation sits above the two low bits of the first byte. Operation 7 carries its
        // data count in the third byte: 0x1F gives 7, and a count of 0x1D makes 3 + 29 = 32 bytes.
        // Until that byte is in, 99 stands for a length one or two bytes cannot match. Otherwise
        // two header bytes precede the data: 0x10 gives 4, so 3 bytes in all, and 0x1B gives 6, so
        // 6 bytes.
        const std::size_t len = op == 7 ? (frame.size() >= 3 ? 3u + frame[2] : 99u) : 2u + (op == 4 ? 1 : op == 5 ? 2 : 4);
        if (frame.size() == len) {
          const std::uint8_t ack = 0x06;
          (void)!::write(fd_, &ack, 1);
          frame.clear();
        }
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::uint8_t> heard_;
  // Must stay the last member: the thread starts in the constructor's initialiser list and at once
  // uses the flag, the mutex and the vector above.
  std::thread thread_;
};

TEST_F(HilBridge, FarEndSeesTheFramesWholeInOrderAndBlockWritesBackToBack) {
  ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  AckingFarEnd far_end(pty.master);

  constexpr int kBlocks = 12;
  std::vector<std::uint8_t> expected;
  std::vector<std::uint8_t> results;
  for (int k = 0; k < kBlocks; ++k) {
    expected.insert(expected.end(), {0x1F, 0xE2, 0x1D});
    for (int i = 0; i < 29; ++i) expected.push_back(static_cast<std::uint8_t>(k * 29 + i));  // 0x00, 0x06, 0xFF among them
  }
  // The register's top two bits share the first byte with the operation: 992 is 0x3E0, so
  // operation 6 gives 0x1B 0xE0. The double word follows low byte first.
  expected.insert(expected.end(), {0x10, 0x01, 0x00, 0x1B, 0xE0, 0x04, 0x03, 0x02, 0x01});
  power_on_with([&] {
    for (int k = 0; k < kBlocks; ++k) {
      std::uint8_t block[29];
      for (int i = 0; i < 29; ++i) block[i] = static_cast<std::uint8_t>(k * 29 + i);
      results.push_back(set_reg_mb(994, block, 29));
    }
    results.push_back(set_reg_b(1, 0));
    results.push_back(set_reg_dw(992, 0x01020304));
  });
  ASSERT_TRUE(run_until([&] { return done.load(); }, 5'000 * kMs));

  EXPECT_EQ(results, std::vector<std::uint8_t>(kBlocks + 2, 1)) << "every exchange acknowledged";
  EXPECT_EQ(far_end.heard(), expected) << "nothing lost, duplicated or reordered";
  // Must hold before the loops below index into sent. They start at the second byte of each block,
  // so the pause between two frames is not measured.
  ASSERT_EQ(sent.size(), expected.size());
  // Each 32-byte block frame leaves as one train, a byte every 10 bit times.
  for (int k = 0; k < kBlocks; ++k)
    for (int i = 1; i < 32; ++i)
      ASSERT_EQ(sent[k * 32 + i].t - sent[k * 32 + i - 1].t, LineCarrier::kByteTime) << "block " << k << " byte " << i;
  EXPECT_EQ(err.str(), "");
}

TEST_F(HilBridge, BurstWhileTheFirmwareIsNotReadingKeepsWhatItsQueueHolds) {
  std::vector<std::uint8_t> got;
  std::uint32_t lost = 0;
  power_on_with([&] {
    chThdSleep(200);
    // An empty queue gives a negative result at once, which ends the loop.
    for (msg_t m; (m = sdGetTimeout(&SD2, TIME_IMMEDIATE)) >= 0;) got.push_back(static_cast<std::uint8_t>(m));
    lost = SD2.lost;
  });
  // Never satisfied on purpose: the 50 ms let the firmware open SD2 and fall asleep before the
  // burst is written.
  ASSERT_FALSE(run_until([&] { return false; }, 50 * kMs));
  std::vector<std::uint8_t> burst(40);
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<std::uint8_t>(i);
  ASSERT_EQ(::write(pty.master, burst.data(), burst.size()), 40);
  ASSERT_TRUE(run_until([&] { return done.load(); }, 1'000 * kMs));

  // As on the board: the 16-byte queue fills, the rest of the burst is lost.
  EXPECT_EQ(got, std::vector<std::uint8_t>(burst.begin(), burst.begin() + 16));
  EXPECT_EQ(lost, 24u);
  // The burst entered at the line's pace, not all in one instant.
  ASSERT_EQ(received.size(), 40u);
  for (std::size_t i = 1; i < received.size(); ++i) ASSERT_EQ(received[i].t - received[i - 1].t, LineCarrier::kByteTime);
}

TEST_F(HilBridge, LineFasterThanTheUartCannotPileUpBeyondTheBacklog) {
  power_on_with([] {});
  constexpr std::size_t kSent = LineCarrier::kMaxBacklog + 1000;
  std::vector<std::uint8_t> flood(kSent, 0x55);
  ASSERT_EQ(::write(pty.master, flood.data(), flood.size()), static_cast<ssize_t>(kSent));
  // Virtual time stands still while the flood is taken in.
  const auto end = std::chrono::steady_clock::now() + 2s;
  // Bounded by wall time, since the virtual clock does not move here.
  while (bridge.line().dropped() < 1000 && std::chrono::steady_clock::now() < end) {
    bridge.line().wait(10);
    bridge.line().take_input();
  }
  EXPECT_EQ(bridge.line().dropped(), 1000u);
  world.run_for(2'000 * kMs);
  EXPECT_EQ(received.size(), LineCarrier::kMaxBacklog);
}

TEST_F(HilBridge, FarEndThatStopsReadingLosesNothing) {
  // More than a pseudo-terminal buffers: its writes are refused for a while.
  constexpr std::size_t kBytes = 96 * 1024;
  // Multiplying by 7 alone would repeat every 256 bytes. Mixing in the higher bits tells such
  // stretches apart: byte 0 is 0x00, byte 256 is 0x01.
  auto pattern = [](std::size_t i) { return static_cast<std::uint8_t>((i * 7) ^ (i >> 8)); };
  power_on_with([&] {
    for (std::size_t i = 0; i < kBytes; ++i) sdPut(&SD2, pattern(i));
  });
  std::size_t most_pending = 0;
  // Nobody reads the master yet, so this ends only if the bridge goes on taking the firmware's
  // bytes while the line refuses them.
  while (!done) {
    run_bridged(bridge, world, nullptr, world.now() + 50 * kMs, 400.0, err);
    most_pending = std::max(most_pending, bridge.line().port().pending());
  }
  EXPECT_GT(most_pending, 0u) << "the far end's buffer never filled";

  std::vector<std::uint8_t> got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  ::fcntl(pty.master, F_SETFL, ::fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  while (got.size() < kBytes && std::chrono::steady_clock::now() < end) {
    std::uint8_t buf[4096];
    const ssize_t n = ::read(pty.master, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    // The world must keep running while the far end reads: done came when the last byte was
    // queued, not when it had crossed the line.
    run_bridged(bridge, world, nullptr, world.now() + 5 * kMs, 400.0, err);
  }
  ASSERT_EQ(got.size(), kBytes);
  for (std::size_t i = 0; i < kBytes; ++i) ASSERT_EQ(got[i], pattern(i)) << "byte " << i;
}

TEST(HilPacer, WorldThatFellBehindFollowsOnInsteadOfRacing) {
  sim::Pacer pacer(2.0, 5'000 * kMs, sim::Pacer::Behind::FollowOn);
  std::this_thread::sleep_for(100ms);  // the host did not run the world for a while
  EXPECT_EQ(pacer.target(5'000 * kMs), 5'060 * kMs) << "30 ms of wall time at x2, not the 200 ms missed";
  // From there on it follows the wall clock again.
  std::this_thread::sleep_for(5ms);
  // At least 5 ms of wall time at x2 gives 10 ms, hence 5070. The same 30 ms cap bounds a slow
  // host: 5060 + 60 = 5120.
  const Time t = pacer.target(5'060 * kMs);
  EXPECT_GE(t, 5'070 * kMs);
  EXPECT_LE(t, 5'120 * kMs);
}

TEST(HilBridgeLine, GoneWhileDrivingEndsOnTheErrorScreenAndIsReportedOnce) {
  hil::TempDir dir;
  hil::Pty pty;
  ASSERT_TRUE(pty.ok());
  hil::Child far_end({"--serve-radio", pty.slave_path, "--headless", "--speed", "8"}, dir.path / "serve.out");
  // The child must have the slave open before the test closes its own, or the line would have no
  // far end.
  ASSERT_TRUE(hil::wait_for_text(dir.path / "serve.out", "serving the radio module", 10s));
  pty.close_slave();

  sim::RadioBridge bridge(sim::ResetLine::Dtr);
  std::string error;
  // Here the bridge takes the master side, named by its descriptor number, so the test may close
  // its own only after this.
  ASSERT_TRUE(bridge.open("/dev/fd/" + std::to_string(pty.master), error)) << error;
  pty.close_master();
  sim::World world;
  world.radio_link = &bridge;
  world.power_on();
  std::ostringstream err;
  auto run_script = [&](const std::string &text, double speed) {
    std::string e;
    auto s = sim::parse_scenario(text, "hil", e);
    EXPECT_TRUE(s) << e;
    // An ASSERT cannot be used in a lambda that returns a value, so an unparsed script leaves here
    // before it is dereferenced.
    if (!s) return sim::ScenarioRunner::State::Failed;
    sim::ScenarioRunner r(*s, world);
    const auto st = run_bridged(bridge, world, &r, std::numeric_limits<Time>::max(), speed, err);
    EXPECT_EQ(st, sim::ScenarioRunner::State::Passed) << r.failure();
    return st;
  };
  ASSERT_EQ(run_script(hil::kConnectOn108 + R"(until lcd 1 ~ "Start the robot" within 15000
press RIGHT
until lcd 0 ~ "ROBOT STARTED" within 15000
wait 200
)",
                       8.0),
            sim::ScenarioRunner::State::Passed);
  EXPECT_EQ(err.str(), "");

  // The adapter is pulled while the robot is driven.
  far_end.signal(SIGKILL);
  // Once the child has exited its slave is closed, so the line is gone before the next script
  // starts.
  ASSERT_TRUE(far_end.wait(5s));
  run_script(R"(wait 100
press RIGHT
until lcd 0 ~ "ERROR: Communica" within 15000
until lcd 1 ~ "Back to main men" within 1000
press LEFT
until lcd 0 ~ "ROBOT MENU" within 3000
until lcd 1 ~ "Start the robot" within 1000
)",
             20.0);  // nothing on the line to keep pace with any more
  const std::string report = err.str();
  ASSERT_NE(report.find("went away"), std::string::npos) << report;
  // First and last occurrence coincide only if there is one. Both would also be equal with none,
  // which the assertion before rules out.
  EXPECT_EQ(report.find("went away"), report.rfind("went away")) << "reported once: " << report;
  world.power_off();
}

}  // namespace
