// Register exchanges on the wire: frames, acknowledgements, and replies that
// are refused, garbled, short, late or overlong.
#include <cstring>

#include "radio_reg_op.h"
#include "test_radio_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;



// Checks the register functions byte by byte: the frames they send, how they decode replies, and
// how they recover from bad, late or missing ones. Each test opens the link with open_radio_link,
// issues reads or writes from the firmware body, and examines the results once run() has returned.
// Most bad replies are scripted just before the read that is to receive them. A normal read of
// register 26 afterwards, which must give 2, shows that no stale bytes are left over; it needs
// channel 108 selected first, because that is where the robot listens.
class Protocol : public FirmwareTest {};

// call performs one register operation and wire holds the exact bytes it must send. An empty wire
// means that the call is refused before anything goes out.
struct FrameCase {
  const char *what;
  std::function<uint8_t()> call;
  Bytes wire;
  uint8_t result;
};

TEST_F(Protocol, RequestsGoOutAsFramesAndAcknowledgedOnesSucceed) {
  // Static, because the calls in the table are lambdas without captures.
  static uint8_t block[30];
  for (int i = 0; i < 30; ++i) block[i] = static_cast<uint8_t>(0x40 + i);
  static uint8_t r8;
  Bytes mb29 = {0x1F, 0xE2, 0x1D};
  mb29.insert(mb29.end(), block, block + 29);
  // The first byte carries the operation and the top two address bits, the second the low eight.
  // Address 961 is 0x3C1, so a byte write to it starts 0x13, 0xC1. Address 1024 needs an eleventh
  // bit, which is dropped, and so goes out as 0.
  const std::vector<FrameCase> cases = {
      {"channel select", [] { return set_reg_b(961, 108); }, {0x13, 0xC1, 0x6C}, 1},
      {"answered channel", [] { return get_reg_b(993, &r8); }, {0x03, 0xE1}, 1},
      {"zero data byte", [] { return set_reg_b(3, 0); }, {0x10, 0x03, 0x00}, 1},
      {"double word", [] { return set_reg_dw(992, 0x01020304); }, {0x1B, 0xE0, 0x04, 0x03, 0x02, 0x01}, 1},
      {"block of two", [] { uint8_t d[2] = {0xAA, 0xBB}; return set_reg_mb(994, d, 2); },
       {0x1F, 0xE2, 0x02, 0xAA, 0xBB}, 1},
      {"empty block", [] { return set_reg_mb(994, nullptr, 0); }, {0x1F, 0xE2, 0x00}, 1},
      {"block of 29", [] { return set_reg_mb(994, block, 29); }, mb29, 1},
      {"block of 30 refused", [] { return set_reg_mb(994, block, 30); }, {}, 0},
      {"address 1024 is 0", [] { return set_reg_b(1024, 5); }, {0x10, 0x00, 0x05}, 1},
      {"address 1023", [] { return set_reg_w(1023, 0x0102); }, {0x17, 0xFF, 0x02, 0x01}, 1},
  };
  static std::vector<Bytes> wire;
  static std::vector<uint8_t> results;
  // Statics outlive the test, so a repeated run in the same process must empty them first.
  wire.clear();
  results.clear();
  boot([this, &cases] {
    open_radio_link();
    for (const auto &c : cases) {
      // Marking the trace before the call leaves only this call's bytes in its wire entry.
      std::size_t mark = radio().trace().size();
      results.push_back(c.call());
      wire.push_back(sent_since(radio(), mark));
    }
  });
  ASSERT_TRUE(run());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(wire[i], cases[i].wire) << cases[i].what;
    EXPECT_EQ(results[i], cases[i].result) << cases[i].what;
  }
  // The read returns 108 because the first row selected that channel, so the order of these two
  // rows matters.
  EXPECT_EQ(r8, 108);
  EXPECT_TRUE(radio().faults().empty());
}

TEST_F(Protocol, RepliesAreDecodedLeastSignificantFirst) {
  static uint16_t w;
  static uint32_t dw;
  static uint8_t len, buf[32], ok_w, ok_dw, ok_mb;
  boot([this] {
    open_radio_link();
    // 0x06 acknowledges, and the data follows with its low byte first: 0x02, 0x01 is 0x0102, or
    // 258. For the block read further down, the byte after 0x06 is the length.
    radio().script_raw_reply({0x06, 0x02, 0x01});
    ok_w = get_reg_w(5, &w);
    radio().script_raw_reply({0x06, 0x13, 0xFF, 0x01, 0x02});
    ok_dw = get_reg_dw(992, &dw);
    radio().script_raw_reply({0x06, 0x03, 0x41, 0x42, 0x43});
    ok_mb = get_reg_mb(7, &len, buf);
  });
  ASSERT_TRUE(run());
  EXPECT_TRUE(ok_w && ok_dw && ok_mb);
  EXPECT_EQ(w, 258);
  EXPECT_EQ(dw, 0x0201FF13u);
  ASSERT_EQ(len, 3);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x41, 0x42, 0x43}));
}

// Each bad reply fails the read, leaves its result alone, ends in bounded
// time (its 5 ms of quiet line included), and the exchange after it reads
// the right answer, even when bytes of the bad one are still on their way.
struct BadReply {
  const char *what;
  Bytes reply;
  Time max_ms;  // the failed exchange's duration
};

TEST_F(Protocol, BadRepliesFailWithoutHangingOrSpoilingTheNextExchange) {
  const std::vector<BadReply> cases = {
      {"NAK", {0x15}, 10},
      {"garbage", {0x41}, 10},
      {"no data after ACK", {0x06}, 610},
      {"nothing at all", {}, 610},
      {"damaged ACK, then the data", {0x41, 0x6C, 0x00}, 10},
      {"NAK, then an answer of an earlier exchange", {0x15, 0x06, 0x06, 0x02}, 10},
  };
  static std::vector<uint8_t> ok, result, next_ok, next;
  static std::vector<Time> took;
  static std::vector<std::size_t> bytes_read;
  ok.clear(), result.clear(), next_ok.clear(), next.clear(), took.clear(), bytes_read.clear();
  boot([this, &cases] {
    open_radio_link();
    set_reg_b(961, 108);
    for (const auto &c : cases) {
      uint8_t r = 0xEE;
      radio().script_raw_reply(c.reply);
      Time t0 = hostport::now();
      ok.push_back(get_reg_w(26, reinterpret_cast<uint16_t *>(&r)) ? 1 : 0);
      took.push_back(hostport::now() - t0);
      result.push_back(r);
      uint8_t v = 0;
      // This read follows without a pause. In the last case 0x06, 0x06, 0x02 trail the refusal;
      // taken as an answer they would give 6 instead of 2.
      next_ok.push_back(get_reg_b(26, &v));
      next.push_back(v);
    }
  });
  ASSERT_TRUE(run());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ok[i], 0) << cases[i].what;
    EXPECT_EQ(result[i], 0xEE) << cases[i].what;
    // 610 ms covers the 600 ms timeout and the 5 ms of quiet line. The cases with 10 ms fail on
    // their first byte and wait only for quiet.
    EXPECT_LE(took[i], cases[i].max_ms * kMs) << cases[i].what;
    EXPECT_EQ(next_ok[i], 1) << cases[i].what;
    EXPECT_EQ(next[i], 2) << cases[i].what;  // the robot's version
  }
}

TEST_F(Protocol, ALineThatNeverFallsQuietStillEndsTheFailedExchange) {
  static Time took;
  static uint8_t ok;
  boot([this] {
    open_radio_link();
    set_reg_b(961, 108);
    radio().script_raw_reply(Bytes(10000, 0x41));  // 1.7 s of babble
    uint8_t v;
    Time t0 = hostport::now();
    ok = get_reg_b(26, &v);
    took = hostport::now() - t0;
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(ok, 0);
  // The babble lasts longer than this bound, so the wait for a quiet line must itself be limited.
  EXPECT_LE(took, 610 * kMs);
}

TEST_F(Protocol, LateBytesOfAnEarlierReplyAreNotTakenForTheNextAnswer) {
  static uint8_t first_ok, v;
  boot([this] {
    open_radio_link();
    set_reg_b(961, 108);
    // An answer with trailing bytes the read does not expect.
    radio().script_raw_reply({0x06, 0x07, 0x06, 0x09, 0x06, 0x09});
    // This read takes 0x06, 0x07 and succeeds. Either of the two pairs left over would look like a
    // valid answer of 9.
    first_ok = get_reg_b(26, &v);
    // The four surplus bytes need about 0.7 ms, so they have arrived before the next request is
    // sent.
    chThdSleep(5);
    v = 0;
    (void)get_reg_b(26, &v);
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(first_ok, 1);
  EXPECT_EQ(v, 2);
}

TEST_F(Protocol, OverlongBlockIsDrainedNeverStoredBeyond32) {
  static uint8_t buf[40], len, ok, next_ok, v;
  // The fill value shows whether anything was written past the 32 bytes a block may hold.
  std::memset(buf, 0xEE, sizeof buf);
  Bytes reply = {0x06, 40};
  for (int i = 0; i < 40; ++i) reply.push_back(static_cast<uint8_t>(i));
  boot([this, reply] {
    open_radio_link();
    set_reg_b(961, 108);
    radio().script_raw_reply(reply);
    ok = get_reg_mb(3, &len, buf);
    next_ok = get_reg_b(26, &v);
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(ok, 0);
  // The call fails, yet it still reports the capped length and stores the first 32 bytes.
  EXPECT_EQ(len, 32);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(buf[i], i);
  for (int i = 32; i < 40; ++i) EXPECT_EQ(buf[i], 0xEE) << "overrun at " << i;
  EXPECT_TRUE(next_ok);
  EXPECT_EQ(v, 2);
}

TEST_F(Protocol, SilentModuleTimesOutEachExchangeAt600ms) {
  static Time took;
  static uint8_t ok;
  sim::WorldOptions opt;
  opt.radio.present = false;
  boot(
      [] {
        open_radio_link();
        uint8_t v;
        Time t0 = hostport::now();
        ok = get_reg_b(0, &v);
        took = hostport::now() - t0;
      },
      opt);
  ASSERT_TRUE(run());
  EXPECT_EQ(ok, 0);
  // Two request bytes, 600 ticks of waiting counted from the tick it began
  // in, then 5 ms of quiet line.
  EXPECT_GE(took, 604 * kMs);
  // The two request bytes take about 0.35 ms and the first tick may be partly over, so the total
  // lies between about 604.3 and 605.4 ms.
  EXPECT_LE(took, 606 * kMs);
}

TEST_F(Protocol, LossyAirNeverHangsAndCleanExchangesStillSucceed) {
  static int ok_count;
  ok_count = 0;
  sim::WorldOptions opt;
  // A fixed seed makes the losses and corruptions the same on every run, so the counts below are
  // repeatable.
  opt.radio.seed = 7;
  opt.radio.loss = 0.05;
  opt.radio.corrupt = 0.05;
  boot(
      [] {
        open_radio_link();
        set_reg_b(961, 108);
        // If every reply were lost this loop would take about 120 s, past the default 60 s of
        // run(), which is why a larger limit is passed below.
        for (int i = 0; i < 200; ++i) {
          uint8_t v = 0;
          // A reply carries no checksum, so a damaged data byte can still be reported as success;
          // the value is compared as well.
          if (get_reg_b(26, &v) && v == 2) ++ok_count;
        }
      },
      opt);
  // 200 exchanges, each at most about 0.6 s even when its reply is lost.
  ASSERT_TRUE(run(200 * 700 * kMs));
  EXPECT_GT(ok_count, 100) << ok_count;
  // At least one exchange must fail, or the test would not have met the lossy air at all.
  EXPECT_LT(ok_count, 200);
}

}  // namespace
