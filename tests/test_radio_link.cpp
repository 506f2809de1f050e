// Radio link bring-up, channel scan and connection check.
#include <cstring>

#include "chprintf.h"
#include "lcd.h"
#include "radio_reg_op.h"
#include "rf_comm.h"
#include "test_radio_fixture.h"

namespace {

// Checks how the firmware brings up the radio module, scans for a robot and tests a connection,
// against a simulated module and robot. Each test boots a body that calls the rf_comm functions on
// virtual time, waits for it with run(), and then reads the module's trace and faults, the console
// text and the LCD log. Results leave the body through static variables, which are valid only
// after run() has returned true. Tests that loop over cases boot a new world for each one and
// power it off before the next.
class Link : public FirmwareTest {
 protected:
  // Number of probes of the answered channel (reads of 993) in the trace.
  std::size_t probes() const {
    auto s = world->radio.sent();
    std::size_t n = 0;
    // Address 993 is 0x3E1: its top two bits, 3, end the first byte and 0xE1 is the second.
    // Writing the bound as i + 1 < size keeps an empty trace from underflowing.
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
      if (s[i] == 0x03 && s[i + 1] == 0xE1) ++n;
    return n;
  }
  // Whether some LCD state showed `l0_part` on line 0 together with line 1 = `l1`.
  bool shown(const std::string &l0_part, const std::string &l1) const {
    for (const auto &s : world->lcd_log()) {
      std::string b = s.l1;
      while (!b.empty() && b.back() == ' ') b.pop_back();
      if (b == l1 && s.l0.find(l0_part) != std::string::npos) return true;
    }
    return false;
  }
};

// The LCD is set up first because the scan and the connection check write their progress on it.
void init_lcd_and_link() {
  lcd_init();
  rf_comm_init();
}

TEST_F(Link, BringUpPulsesTheControlLineThenSynchronisesTenTimes) {
  // Static, so that a body without captures can write it and the test can read it afterwards.
  static Time start;
  boot([] {
    lcd_init();
    start = hostport::now();
    rf_comm_init();
  });
  ASSERT_TRUE(run());
  EXPECT_TRUE(radio().synchronised());
  EXPECT_TRUE(rf_comm_link_up());
  EXPECT_EQ(count("Valeur renvoyee par synchronize : 0xAA\r\n"), 10u);
  EXPECT_EQ(count("Echec"), 0u);
  // Three low pulses of 100 ms, a second apart, then 1.5 s before the first preamble byte.
  std::vector<std::pair<Time, bool>> edges;
  // Times are counted from the kernel tick in which start fell, since sleeps end on ticks. If
  // start lies 0.3 ms into a tick, the first edge is at 0.3 ms and the later ones at whole
  // milliseconds.
  for (const auto &e : radio().control_edges()) edges.emplace_back(e.t - start / kMs * kMs, e.level);
  EXPECT_EQ(edges, (std::vector<std::pair<Time, bool>>{{start % kMs, false},
                                                       {100 * kMs, true},
                                                       {1100 * kMs, false},
                                                       {1200 * kMs, true},
                                                       {2200 * kMs, false},
                                                       {2300 * kMs, true}}));
  ASSERT_FALSE(radio().trace().empty());
  // The last pulse ends at 2300 ms and 1500 ms of waiting follow, which makes 3800 ms. The trace
  // stamps a byte when it is complete, hence one byte time more.
  EXPECT_EQ(radio().trace().front().t, start / kMs * kMs + 3800 * kMs + hostport::uart_byte_time(57600));
  // The firmware's configuration reaches the module as 57600 bit/s 8N1.
  EXPECT_EQ(radio().framing().name(), "8N1");
  EXPECT_EQ(radio().framing().baud, 57600u);
  EXPECT_TRUE(radio().faults().empty()) << radio().faults().front();
}

// One combination of reset wiring, reset pulse and synchronisation, with the outcome of the
// register exchange that follows it.
struct ServeCase {
  const char *what;
  bool reset_wired, pulse, sync;
  bool reset_after;  // reset again after the synchronisation, without a new one
  bool served;
  const char *fault;  // part of the first fault, or "" for none
};

TEST_F(Link, ModuleServesFramesOnlyAfterAResetAndASynchronisation) {
  const std::vector<ServeCase> cases = {
      {"neither", true, false, false, false, false, "before the module was reset"},
      {"synchronised without a reset", true, false, true, false, false, "before the module was reset"},
      {"reset, not synchronised", true, true, false, false, false, "frame before synchronisation"},
      {"reset and synchronised", true, true, true, false, true, ""},
      // A reset drops the synchronisation: frames need a new one.
      {"synchronised, then reset again", true, true, true, true, false, "frame before synchronisation"},
      {"reset line not wired, not synchronised", false, false, false, false, false, "frame before synchronisation"},
      {"reset line not wired, synchronised", false, false, true, false, true, ""},
  };
  for (const auto &c : cases) {
    static uint8_t ok, v;
    sim::WorldOptions opt;
    // The last two rows show that a module whose reset line is not wired needs no pulse, only the
    // synchronisation.
    opt.radio.reset_wired = c.reset_wired;
    boot(
        [&c] {
          if (c.pulse) {
            palClearPad(GPIOA, 4);
            chThdSleep(100);
            palSetPad(GPIOA, 4);
          }
          // This wait runs without a pulse as well, so the rows differ only in their flags and not
          // in start-up time.
          chThdSleep(1000);
          sdStart(&SD2, &serial_rf_cfg);
          if (c.sync) (void)rf_comm_synchronize();
          if (c.reset_after) {
            palClearPad(GPIOA, 4);
            chThdSleep(100);
            palSetPad(GPIOA, 4);
            chThdSleep(1000);
          }
          v = 0;
          // When the write fails, && skips the read and v keeps its 0. A served exchange reads 2
          // from register 26.
          ok = set_reg_b(961, 108) && get_reg_b(26, &v);
        },
        opt);
    ASSERT_TRUE(run()) << c.what;
    EXPECT_EQ(ok, c.served) << c.what;
    EXPECT_EQ(v, c.served ? 2 : 0) << c.what;
    if (*c.fault) {
      ASSERT_FALSE(radio().faults().empty()) << c.what;
      // Only the first fault is compared, because one refused frame may be followed by others.
      EXPECT_NE(radio().faults().front().find(c.fault), std::string::npos) << c.what << ": " << radio().faults().front();
    } else {
      EXPECT_TRUE(radio().faults().empty()) << c.what << ": " << radio().faults().front();
    }
    // TearDown reaches only the world of the last boot, so each pass powers its own off before
    // boot() replaces it.
    world->power_off();
  }
}

// The bring-up sends 24 bytes 0xFF before 0xAA: a shorter run is flagged
// (the module still answers it, as it answers any run).
TEST_F(Link, ShortPreambleIsFlagged) {
  // 23 and 24 stand on either side of the limit, and 40 shows that a longer run is accepted.
  for (int ffs : {1, 10, 23, 24, 40}) {
    SCOPED_TRACE(ffs);
    static int n;
    // A msg_t and not a byte, since sdGetTimeout reports a timeout as a negative code that no
    // received byte can equal.
    static msg_t answer;
    n = ffs;
    boot([] {
      palClearPad(GPIOA, 4);
      chThdSleep(100);
      palSetPad(GPIOA, 4);
      chThdSleep(1000);
      sdStart(&SD2, &serial_rf_cfg);
      for (int i = 0; i < n; ++i) chprintf((BaseSequentialStream *)&SD2, "%c", 0xFF);
      chprintf((BaseSequentialStream *)&SD2, "%c", 0xAA);
      answer = sdGetTimeout(&SD2, 100);
    });
    ASSERT_TRUE(run());
    EXPECT_EQ(answer, 0xAA);
    if (ffs < 24) {
      ASSERT_EQ(radio().faults().size(), 1u);
      EXPECT_NE(radio().faults().front().find("preamble of " + std::to_string(ffs) + " bytes"), std::string::npos)
          << radio().faults().front();
    } else {
      EXPECT_TRUE(radio().faults().empty()) << radio().faults().front();
    }
    world->power_off();
  }
}

struct FramingCase {
  SerialConfig cfg;
  const char *name;
  // With 7E1, 0xFF goes out as seven ones and an even parity bit of 1, which is 0xFF again; 0xAA
  // has three ones in its low seven bits, so its parity bit is 1 too and it also arrives whole.
  // With 7O1 both parity bits are 0, and the receiver sees 0x7F and 0x2A.
  bool synchronises;  // what an 8N1 receiver makes of the preamble
  // Start, data, parity and stop bits together: 8E1 gives 1 + 8 + 1 + 1 = 11, 7O1 gives 1 + 7 + 1
  // + 1 = 10.
  int bits;           // per character on the line
};

TEST_F(Link, OtherSerialFramingIsFlaggedAndGarbled) {
  const std::vector<FramingCase> cases = {
      {{57600, 0x1400, 0x4000, 0}, "8E1", false, 11},  // parity where the stop bit belongs
      {{57600, 0x0600, 0x4000, 0}, "7O1", false, 10},  // bit 7 replaced by parity
      {{57600, 0x0400, 0x4000, 0}, "7E1", true, 10},
      {{57600, 0x1000, 0x4000, 0}, "9N1", false, 11},
      {{57600, 0, 0x6000, 0}, "8N2", true, 11},
      {{57600, 0, 0x4000, 0x300}, "8N1 RTS/CTS", true, 10},
  };
  for (const auto &c : cases) {
    static uint8_t synced;
    boot([&c] {
      palClearPad(GPIOA, 4);
      chThdSleep(100);
      palSetPad(GPIOA, 4);
      chThdSleep(1000);
      sdStart(&SD2, &c.cfg);
      synced = rf_comm_synchronize();
    });
    ASSERT_TRUE(run()) << c.name;
    EXPECT_EQ(radio().framing().name(), c.name);
    ASSERT_FALSE(radio().faults().empty()) << c.name;
    EXPECT_NE(radio().faults().front().find(std::string("sent as ") + c.name), std::string::npos)
        << radio().faults().front();
    EXPECT_EQ(synced, c.synchronises) << c.name;
    // The host port paces the characters by their framing.
    const auto &tr = radio().trace();
    ASSERT_GE(tr.size(), 2u);
    // The first two trace entries are neighbouring preamble bytes, so their distance is one
    // character. Adding 28800, half the divisor, rounds to the nearest unit: 10 bits last about
    // 173.6 µs and 11 bits about 191.0 µs.
    EXPECT_EQ(tr[1].t - tr[0].t, (c.bits * hostport::kSec + 28800) / 57600) << c.name;
    world->power_off();
  }
}

TEST_F(Link, FailedSynchronisationsCountNotResetAndAreBounded) {
  static Time start_sync, end;
  sim::WorldOptions opt;
  boot(
      [this] {
        lcd_init();
        // Twenty answers alternate between a wrong 0x00 and a right 0xAA. Ten successes are never
        // in a row here, so the link can come up only if a failure leaves the count of successes
        // standing.
        std::vector<std::optional<std::uint8_t>> alt;
        for (int i = 0; i < 10; ++i) alt.insert(alt.end(), {0x00, 0xAA});
        radio().script_sync_answers(alt);
        // 3800 ms is the length of the reset pulses and their waits, so the measured span holds
        // the synchronisation attempts alone.
        start_sync = hostport::now() + 3800 * kMs;
        rf_comm_init();
        end = hostport::now();
      },
      opt);
  ASSERT_TRUE(run());
  EXPECT_EQ(count("Echec de la synchronisation.\r\n"), 10u);
  EXPECT_EQ(count("Valeur renvoyee par synchronize : 0x0\r\n"), 10u);
  EXPECT_TRUE(rf_comm_link_up());
  // Twenty attempts, each a 25-byte preamble and a 100 ms pause.
  EXPECT_GE(end - start_sync, 20 * 100 * kMs);
  // 25 bytes take about 4.3 ms, so one attempt lasts about 104.3 ms and twenty about 2.09 s,
  // inside the 2.2 s allowed here.
  EXPECT_LE(end - start_sync, 20 * 110 * kMs);
}

// A bring-up that fails after one that succeeded leaves the link down:
// a scan then ends at once instead of waiting on a module that is not there.
TEST_F(Link, FailedBringUpAfterAGoodOneLeavesTheLinkDown) {
  static Time scan_took;
  static uint8_t up_after_first, scan_result;
  boot([this] {
    init_lcd_and_link();
    up_after_first = rf_comm_link_up();
    // Twenty missing answers use up all the attempts of the second bring-up, as the console count
    // in the absent-module test shows. They must be scripted after the first bring-up, which would
    // otherwise consume them.
    radio().script_sync_answers(std::vector<std::optional<std::uint8_t>>(20, std::nullopt));
    rf_comm_init();
    const Time t0 = hostport::now();
    scan_result = rf_comm_scan(250);
    scan_took = hostport::now() - t0;
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(up_after_first, 1);
  EXPECT_FALSE(rf_comm_link_up());
  EXPECT_EQ(scan_result, 0);
  EXPECT_LT(scan_took, 100 * kMs);
  // No read of 993 went out, so the scan ended on the link state and not on a quick failure of its
  // first probe.
  EXPECT_EQ(probes(), 0u);
}

TEST_F(Link, AbsentModuleGivesUpAndLaterActionsFailAtOnce) {
  static Time init_took, scan_took, connect_took;
  static uint8_t scan_result, connect_result;
  static char error_msg[64];
  // A known text in the buffer makes it visible whether the connection check wrote its message.
  std::strcpy(error_msg, "untouched");
  sim::WorldOptions opt;
  opt.radio.present = false;
  boot(
      [] {
        lcd_init();
        Time t0 = hostport::now();
        rf_comm_init();
        init_took = hostport::now() - t0;
        t0 = hostport::now();
        scan_result = rf_comm_scan(0);
        scan_took = hostport::now() - t0;
        t0 = hostport::now();
        connect_result = rf_comm_connect(108, 16, error_msg);
        connect_took = hostport::now() - t0;
      },
      opt);
  ASSERT_TRUE(run());
  EXPECT_FALSE(rf_comm_link_up());
  EXPECT_EQ(count("Echec de la synchronisation.\r\n"), 20u);
  // The bound leaves no room for waiting on each channel: 255 probes at about 0.6 s of timeout
  // would alone take some 153 s.
  EXPECT_LT(init_took + scan_took + connect_took, 15'000 * kMs);
  EXPECT_EQ(scan_result, 0);
  EXPECT_EQ(connect_result, 0);
  EXPECT_STREQ(error_msg, "Robot not found...");
  EXPECT_EQ(world->lcd_text(1), "Failure");
  EXPECT_EQ(probes(), 0u);
}

struct ScanCase {
  std::uint8_t from;
  bool robot_on;
  std::uint8_t result;
  std::size_t probes;
};

// A scan probes each channel from its start to the find or to 254, both ends included: 0 to 254
// gives 255 probes, 100 to 108 gives 9. A result of 0 stands for nothing found.
TEST_F(Link, ScanProbesFromTheStartChannelUpTo254) {
  const std::vector<ScanCase> cases = {
      {255, false, 0, 0},   // 255 is never probed
      {254, false, 0, 1},   // only 254
      {0, false, 0, 255},   // everything, nothing found
      {100, true, 108, 9},  // found on 108
      {108, true, 108, 1},  // "continue the scan" finds it again
  };
  for (const auto &c : cases) {
    static uint8_t result;
    sim::WorldOptions opt;
    opt.robot.on = c.robot_on;
    boot(
        [&c] {
          init_lcd_and_link();
          result = rf_comm_scan(c.from);
        },
        opt);
    ASSERT_TRUE(run()) << int(c.from);
    EXPECT_EQ(result, c.result) << int(c.from);
    EXPECT_EQ(probes(), c.probes) << int(c.from);
    EXPECT_EQ(count("Scanning for robots...\r\n"), 1u);
    EXPECT_EQ(count("Robot on channel"), c.result ? 1u : 0u);
    if (c.from == 0) {
      EXPECT_TRUE(shown("0%", "Channel 0"));
      EXPECT_TRUE(shown("39%", "Channel 100"));
      // 5100 / 256 is 19, where dividing by 255 would give 20.
      EXPECT_TRUE(shown("19%", "Channel 51"));
      // 25400 / 256 is 99.2, so the last channel shows 99% and the display never reaches 100%.
      EXPECT_TRUE(shown("99%", "Channel 254"));
      EXPECT_NE(console().find("Channel 254\r\n"), std::string::npos);
    }
    if (c.from == 254) {
      // The same channel is expected at 99% in a scan from 0, so progress depends on the start
      // channel and not on the channel number alone.
      EXPECT_TRUE(shown("0%", "Channel 254"));
    }
    world->power_off();
  }
}

TEST_F(Link, ScanPassesOverAWrongAnsweredChannel) {
  static uint8_t result;
  boot([this] {
    init_lcd_and_link();
    // An answer counts only when it equals the channel being probed, so 7 on channel 5 is passed
    // over like a refusal. Once the two scripted answers are used up the model answers by itself
    // again, and the scan goes on to 108.
    radio().script_channel_answers({7, std::nullopt});  // channel 5: answers 7; channel 6: NAK
    result = rf_comm_scan(5);
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(result, 108);
}

struct ConnectCase {
  const char *what;
  // Answers to successive probes; an empty entry is a refusal. An empty list leaves the answering
  // to the robot model.
  std::vector<std::optional<std::uint8_t>> answers;
  std::uint8_t attempts;
  std::uint8_t result;
  const char *line1;
};

TEST_F(Link, ConnectionCountsMatchingAnswers) {
  const std::optional<std::uint8_t> no;
  // In the first row 108 comes three times among sixteen answers; 7 and 3 are answers too but name
  // the wrong channel, so the result is 3.
  const std::vector<ConnectCase> cases = {
      {"3 of 16 echo", {no, 108, 7, no, 108, no, no, no, 3, no, 108, no, no, no, no, no}, 16, 3, "Successful"},
      {"robot answers every time", {}, 16, 16, "Successful"},
      {"no attempts", {}, 0, 0, "Failure"},
      {"never the channel", std::vector<std::optional<std::uint8_t>>(16, 107), 16, 0, "Failure"},
  };
  for (const auto &c : cases) {
    static uint8_t result;
    static char error_msg[64];
    std::strcpy(error_msg, "untouched");
    static std::size_t probes_before;
    boot([this, &c] {
      init_lcd_and_link();
      radio().script_channel_answers(c.answers);
      // The mark is taken after the bring-up, so the difference counts the probes of the
      // connection check alone.
      probes_before = probes();
      result = rf_comm_connect(108, c.attempts, error_msg);
    });
    ASSERT_TRUE(run()) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    // All attempts are made whatever the answers are: the first row still sends 16 probes for its
    // 3 matches.
    EXPECT_EQ(probes() - probes_before, c.attempts) << c.what;
    EXPECT_EQ(world->lcd_text(0), "Channel 108") << c.what;
    EXPECT_EQ(world->lcd_text(1), c.line1) << c.what;
    // The message is written only when no answer matched; a connection that succeeds leaves the
    // caller's buffer alone.
    EXPECT_STREQ(error_msg, c.result ? "untouched" : "Robot not found...") << c.what;
    world->power_off();
  }
}

}  // namespace
