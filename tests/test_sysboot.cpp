// The chip's serial bootloader model (--boot0): its answers byte for byte,
// as a host on USART1 sees them, and the flash behind it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "sysboot.h"

namespace {

using sim::image::SystemBootloader;
using hostport::Time;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t A = SystemBootloader::kAck, N = SystemBootloader::kNack;
constexpr std::uint32_t kBaud = 115200;
// One character on the line is 11 bits: start, eight data, parity and stop. Adding half the
// divisor rounds to the nearest nanosecond: 11e9 / 115200 = 95486.1, so 95486 ns.
constexpr Time kChar = (11ull * 1'000'000'000ull + kBaud / 2) / kBaud;

// Plays the host, the machine and the memory around the bootloader model. Time moves only in
// run_to(), so a test decides when each byte arrives, and the answers are collected with their
// times.
class Bench : public sim::image::Machine, public sim::image::SysBootMemory {
 public:
  Bytes flash = Bytes(64 * 1024, 0xFF), ram = Bytes(20 * 1024, 0x55);
  Bytes sent;
  std::vector<Time> sent_at;
  std::vector<std::uint32_t> gone_to;
  int resets = 0;
  // The hooks record what leaves the model: bytes with their time, jump addresses and resets. A
  // reset also restarts the loader, so the host must send 0x7F again. The model is built before
  // the clock and event queue declared further down, which is why it is started in the
  // constructor's body and not here.
  SystemBootloader boot{*this, *this, {[this](std::uint8_t b) { sent.push_back(b), sent_at.push_back(t_); },
                                       [this](std::uint32_t a) { gone_to.push_back(a); },
                                       [this] { ++resets, boot.boot(); }}};

  // Leaves the loader synchronised, so a test can begin with a command. The ACK of this exchange
  // does not show in later answers, as talk() starts each with an empty list.
  Bench() {
    boot.boot();
    EXPECT_EQ(talk({0x7F}), Bytes{A});
  }

  // The host sends `bytes` back to back, then waits until the chip is quiet.
  Bytes talk(const Bytes &bytes, bool error = false) {
    sent.clear();
    sent_at.clear();
    for (std::uint8_t b : bytes) {
      // A byte counts as received once its whole character time has passed. Events due by then run
      // first, in their proper order.
      run_to(t_ + kChar);
      boot.receive(b, error, kBaud);
    }
    while (!events_.empty()) run_to(events_.begin()->first.first);
    // The loop above ends when no event is left. Events posted by other events are drained too, so
    // a long erase and its closing ACK are included in the answer.
    return sent;
  }
  // High byte first, then the XOR of the four: 0x08000100 becomes 08 00 01 00 09.
  static Bytes addr(std::uint32_t a) {
    Bytes b = {std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)};
    b.push_back(b[0] ^ b[1] ^ b[2] ^ b[3]);
    return b;
  }
  // Takes 1 to 256 bytes, as the count is sent less one in a single byte. {1, 2, 3, 4} becomes 3,
  // 1, 2, 3, 4 and the checksum 3^1^2^3^4 = 7.
  static Bytes data(const Bytes &d) {  // N, the bytes, their checksum with N
    Bytes b = {std::uint8_t(d.size() - 1)};
    std::uint8_t x = b[0];
    for (std::uint8_t v : d) b.push_back(v), x ^= v;
    b.push_back(x);
    return b;
  }
  static Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  // Machine
  Time now() const override { return t_; }
  // The sequence number in the key keeps events of the same time in the order they were posted. A
  // time already past is moved up to now, so the clock cannot run backwards.
  void post(Time at, std::function<void()> fn) override { events_.emplace(std::make_pair(std::max(at, t_), seq_++), std::move(fn)); }
  void pend_irq(int) override {}
  void set_irq_level(int, bool) override {}
  bool dma_read(std::uint32_t, void *, std::uint32_t) override { return false; }
  bool dma_write(std::uint32_t, const void *, std::uint32_t) override { return false; }
  void record_fault(const std::string &) override {}
  void system_reset() override {}
  const sim::image::CoreClock &clock() const override { return clock_; }
  // Memory: flash and RAM only.
  bool read(std::uint32_t a, std::uint8_t *out, std::uint32_t n) override {
    std::uint8_t *p = at(a, n);
    return p && (std::copy(p, p + n, out), true);
  }
  // Plain copying, with no flash rules applied. The refusals to program cells that are not erased
  // must therefore come from the bootloader model.
  bool write(std::uint32_t a, const std::uint8_t *in, std::uint32_t n) override {
    std::uint8_t *p = at(a, n);
    return p && (std::copy(in, in + n, p), true);
  }

 private:
  // The range must fit one memory as a whole. Eight bytes from 0x0800FFFC would end at 0x08010004,
  // past the 64 KB of flash, and give null.
  std::uint8_t *at(std::uint32_t a, std::uint32_t n) {
    if (a >= 0x08000000 && a + n <= 0x08010000) return &flash[a - 0x08000000];
    if (a >= 0x20000000 && a + n <= 0x20005000) return &ram[a - 0x20000000];
    return nullptr;
  }
  void run_to(Time t) {
    while (!events_.empty() && events_.begin()->first.first <= t) {
      auto it = events_.begin();
      t_ = it->first.first;
      // The callback is moved out and its entry erased before it runs, because it may post new
      // events into the same map. The clock already stands at the event's time, so now() is right
      // inside it.
      auto fn = std::move(it->second);
      events_.erase(it);
      fn();
    }
    t_ = t;
  }
  struct Clock final : sim::image::CoreClock {
    std::uint32_t hclk_hz() const override { return 8'000'000; }
    unsigned flash_wait_states() const override { return 0; }
  } clock_;
  Time t_ = 0;
  std::uint64_t seq_ = 0;
  std::map<std::pair<Time, std::uint64_t>, std::function<void()>> events_;
};

// An empty `setup` leaves the bench as constructed: synchronised, with flash erased.
struct Case {
  const char *name;
  std::function<void(Bench &)> setup;
  Bytes host;
  Bytes answer;
};

TEST(SysBoot, EachCommandAnswersAsTheProtocolSays) {
  const Bytes four = {0xDE, 0xAD, 0xBE, 0xEF};
  auto programmed = [&four](Bench &b) { std::copy(four.begin(), four.end(), b.flash.begin() + 0x100); };
  // Each accepted stage (command, address, data) earns one ACK, and a NACK ends the command at the
  // stage that failed: {A, N} is a refused address, {A, A, N} a refused count or data. In the
  // answer to "get", 11 is one less than the 12 bytes between it and the closing ACK.
  const std::vector<Case> cases = {
      {"get", {}, {0x00, 0xFF}, {A, 11, 0x22, 0x00, 0x01, 0x02, 0x11, 0x21, 0x31, 0x43, 0x63, 0x73, 0x82, 0x92, A}},
      {"get version and protection", {}, {0x01, 0xFE}, {A, 0x22, 0x00, 0x00, A}},
      {"get ID", {}, {0x02, 0xFD}, {A, 0x01, 0x04, 0x10, A}},
      {"a command without its complement", {}, {0x02, 0x02}, {N}},
      {"a command this version lacks (extended erase)", {}, {0x44, 0xBB}, {N}},
      {"read 4 bytes of flash", programmed, Bench::cat({{0x11, 0xEE}, Bench::addr(0x08000100), {3, 0xFC}}),
       Bench::cat({{A, A, A}, four})},
      {"read with a bad address checksum", {}, {0x11, 0xEE, 0x08, 0x00, 0x01, 0x00, 0x00}, {A, N}},
      {"read beyond flash", {}, Bench::cat({{0x11, 0xEE}, Bench::addr(0x08010000)}), {A, N}},
      {"read running off the end of flash", {}, Bench::cat({{0x11, 0xEE}, Bench::addr(0x0800FFFC), {7, 0xF8}}),
       {A, A, N}},
      {"read with a count without its complement", {}, Bench::cat({{0x11, 0xEE}, Bench::addr(0x08000000), {3, 3}}),
       {A, A, N}},
      {"write 4 bytes to erased flash", {}, Bench::cat({{0x31, 0xCE}, Bench::addr(0x08000100), Bench::data(four)}),
       {A, A, A}},
      {"write beyond flash", {}, Bench::cat({{0x31, 0xCE}, Bench::addr(0x08010000)}), {A, N}},
      {"write to an address not word aligned", {}, Bench::cat({{0x31, 0xCE}, Bench::addr(0x08000102)}), {A, N}},
      {"write with a bad data checksum", {},
       Bench::cat({{0x31, 0xCE}, Bench::addr(0x08000100), {3, 1, 2, 3, 4, 0}}), {A, A, N}},
      {"write of a count not a multiple of 4", {}, Bench::cat({{0x31, 0xCE}, Bench::addr(0x08000100), Bench::data({1, 2})}),
       {A, A, N}},
      {"write to flash not erased", programmed,
       Bench::cat({{0x31, 0xCE}, Bench::addr(0x08000100), Bench::data({1, 2, 3, 4})}), {A, A, N}},
      {"write to the bootloader's own RAM", {}, Bench::cat({{0x31, 0xCE}, Bench::addr(0x200001FC)}), {A, N}},
      {"write to RAM", {}, Bench::cat({{0x31, 0xCE}, Bench::addr(0x20000200), Bench::data(four)}), {A, A, A}},
      {"erase page 0", programmed, {0x43, 0xBC, 0x00, 0x00, 0x00}, {A, A}},
      {"erase pages with a bad checksum", {}, {0x43, 0xBC, 0x01, 0x03, 0x04, 0x00}, {A, N}},
      {"erase a page beyond flash (64)", {}, {0x43, 0xBC, 0x00, 64, 64}, {A, N}},
      {"global erase", programmed, {0x43, 0xBC, 0xFF, 0x00}, {A, A}},
      {"global erase with a bad checksum", {}, {0x43, 0xBC, 0xFF, 0xFF}, {A, N}},
      {"go outside flash and RAM", {}, Bench::cat({{0x21, 0xDE}, Bench::addr(0x40000000)}), {A, N}},
      {"write protect a sector beyond flash", {}, {0x63, 0x9C, 0x00, 16, 16}, {A, N}},
  };
  for (const Case &c : cases) {
    // A new bench for each case, so neither flash contents nor a half-finished command carries
    // over.
    Bench b;
    if (c.setup) c.setup(b);
    EXPECT_EQ(b.talk(c.host), c.answer) << c.name;
  }
}

TEST(SysBoot, FlashChangesOnlyAsWrittenAndErased) {
  Bench b;
  ASSERT_EQ(b.talk(Bench::cat({{0x31, 0xCE}, Bench::addr(0x08000400), Bench::data({1, 2, 3, 4})})), (Bytes{A, A, A}));
  // The slice takes one byte on either side of the four written, to show that the neighbours stay
  // erased.
  EXPECT_EQ(Bytes(b.flash.begin() + 0x3FF, b.flash.begin() + 0x405), (Bytes{0xFF, 1, 2, 3, 4, 0xFF}));
  b.flash[0x7FF] = 0;  // page 1 ends at 0x7FF
  b.flash[0x800] = 0;  // page 2
  // One page is asked for (count 0), page 1, with checksum 0^1 = 1. Pages are 1 KB, so it spans
  // 0x400 to 0x7FF and the zero at 0x800 must survive.
  ASSERT_EQ(b.talk({0x43, 0xBC, 0x00, 0x01, 0x01}), (Bytes{A, A}));
  EXPECT_EQ(b.flash[0x400], 0xFF);
  EXPECT_EQ(b.flash[0x7FF], 0xFF);
  EXPECT_EQ(b.flash[0x800], 0) << "page 2 was not asked for";
  // A half-word may always be cleared to 0, programmed or not.
  EXPECT_EQ(b.talk(Bench::cat({{0x31, 0xCE}, Bench::addr(0x08000800), Bench::data({0, 0, 0, 0})})), (Bytes{A, A, A}));
}

TEST(SysBoot, EraseAndProgrammingTakeTheDatasheetsTimes) {
  Bench b;
  // The count is 1 for two pages, numbers 0 and 1, and the checksum is 1^0^1 = 0.
  b.talk({0x43, 0xBC, 0x01, 0x00, 0x01, 0x00});  // two pages
  ASSERT_EQ(b.sent, (Bytes{A, A}));
  EXPECT_GE(b.sent_at[1] - b.sent_at[0], 2 * SystemBootloader::kPageEraseNs);
  EXPECT_LE(b.sent_at[1] - b.sent_at[0], 2 * SystemBootloader::kPageEraseNs + 5 * kChar);  // 4 bytes in, the ACK out
  b.talk(Bench::cat({{0x31, 0xCE}, Bench::addr(0x08000000), Bench::data(Bytes(256, 0x11))}));
  ASSERT_EQ(b.sent, (Bytes{A, A, A}));
  const Time last_byte_in = b.sent_at[1] + (1 + 256 + 1) * kChar;  // N, the data, the checksum
  // 256 bytes are 128 half-words, each taking its own programming time before the last ACK may go
  // out.
  EXPECT_GE(b.sent_at[2] - last_byte_in, 128 * SystemBootloader::kHalfWordNs);
  EXPECT_LT(b.sent_at[2] - last_byte_in, 128 * SystemBootloader::kHalfWordNs + 2 * kChar);
}

TEST(SysBoot, GoJumpsOnceTheAckIsOut) {
  Bench b;
  EXPECT_EQ(b.talk(Bench::cat({{0x21, 0xDE}, Bench::addr(0x08000000)})), (Bytes{A, A}));
  EXPECT_EQ(b.gone_to, std::vector<std::uint32_t>{0x08000000});
}

TEST(SysBoot, NothingIsAnsweredBeforeTheSyncOrForACharacterInError) {
  Bench b;
  // Starts the loader afresh, which undoes the synchronisation made by the constructor.
  b.boot.boot();
  EXPECT_TRUE(b.talk({0x00, 0xFF, 0x02, 0xFD}).empty()) << "not synchronised yet";
  EXPECT_TRUE(b.talk({0x7F}, true).empty()) << "a 0x7F with a parity error";
  EXPECT_EQ(b.talk({0x7F}), Bytes{A});
  // Characters in error are dropped without even a NACK and leave no half-read command behind: the
  // same two bytes, sent properly, are answered in full.
  EXPECT_TRUE(b.talk({0x02, 0xFD}, true).empty());
  EXPECT_EQ(b.talk({0x02, 0xFD}), (Bytes{A, 0x01, 0x04, 0x10, A}));
}

TEST(SysBoot, ReadoutProtectionRefusesReadsUntilRemovedWithTheFlash) {
  Bench b;
  b.flash[0] = 0x42;
  EXPECT_EQ(b.talk({0x63, 0x9C, 0x00, 0x00, 0x00}), (Bytes{A, A}));  // sector 0 write-protected too
  b.talk({0x7F});
  // A count of 0 asks for one byte, the first of flash. It holds 0x42 until the unprotecting
  // erases it to 0xFF.
  const Bytes read = Bench::cat({{0x11, 0xEE}, Bench::addr(0x08000000), {0, 0xFF}});
  EXPECT_EQ(b.talk({0x82, 0x7D}), (Bytes{A, A}));
  // One reset came from the write protection and one from the readout protection. Each needs a new
  // 0x7F before the next command.
  EXPECT_EQ(b.resets, 2) << "the option bytes take effect at a reset";
  EXPECT_EQ(b.talk({0x7F}), Bytes{A});
  // Each command is turned down at its first two bytes, before any address or data is asked for.
  for (const Bytes &refused : {Bytes{0x11, 0xEE}, Bytes{0x31, 0xCE}, Bytes{0x21, 0xDE}, Bytes{0x43, 0xBC}, Bytes{0x63, 0x9C}})
    EXPECT_EQ(b.talk(refused), Bytes{N}) << int(refused[0]);
  EXPECT_EQ(b.talk({0x02, 0xFD}), (Bytes{A, 0x01, 0x04, 0x10, A})) << "the ID stays readable";
  EXPECT_EQ(b.talk({0x92, 0x6D}), (Bytes{A, A}));
  EXPECT_EQ(b.resets, 3);
  EXPECT_EQ(b.talk({0x7F}), Bytes{A});
  EXPECT_EQ(b.talk(read), (Bytes{A, A, A, 0xFF})) << "unprotecting erased the flash";
  EXPECT_EQ(b.talk(Bench::cat({{0x31, 0xCE}, Bench::addr(0x08000000), Bench::data({1, 2, 3, 4})})), (Bytes{A, A, A}))
      << "and its option bytes: no page stays write-protected";
}

TEST(SysBoot, WriteProtectionRefusesItsPagesUntilRemoved) {
  Bench b;
  EXPECT_EQ(b.talk({0x63, 0x9C, 0x00, 0x01, 0x01}), (Bytes{A, A}));  // sector 1: pages 4 to 7
  EXPECT_EQ(b.resets, 1);
  b.talk({0x7F});
  // 0x1000 / 0x400 = 4, the first page of sector 1. The address is still accepted, and the NACK
  // comes after the data, whereas an erase of page 7 is refused right after its page list.
  const Bytes write_page4 = Bench::cat({{0x31, 0xCE}, Bench::addr(0x08001000), Bench::data({1, 2, 3, 4})});
  EXPECT_EQ(b.talk(write_page4), (Bytes{A, A, N}));
  EXPECT_EQ(b.talk({0x43, 0xBC, 0x00, 0x07, 0x07}), (Bytes{A, N}));
  EXPECT_EQ(b.talk({0x43, 0xBC, 0xFF, 0x00}), (Bytes{A, N})) << "no global erase over a protected page";
  EXPECT_EQ(b.talk(Bench::cat({{0x31, 0xCE}, Bench::addr(0x08000C00), Bench::data({1, 2, 3, 4})})), (Bytes{A, A, A}))
      << "page 3 is not protected";
  EXPECT_EQ(b.talk({0x73, 0x8C}), (Bytes{A, A}));
  // Lifting the protection restarts the loader too, so it has to be synchronised before the same
  // write can be repeated.
  b.talk({0x7F});
  EXPECT_EQ(b.talk(write_page4), (Bytes{A, A, A}));
}

}  // namespace
