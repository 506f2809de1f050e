// The card model refuses what a real card in SPI mode refuses, and records
// why; the firmware's card driver keeps every rule, and copes with a card's
// faults without passing wrong data on.
#include <algorithm>
#include <cstring>
#include <optional>

#include "diskio.h"
#include "sd_card_model.h"
#include "test_card_fixture.h"

using namespace cardtest;
using sim::CardKind;
using sim::CardRule;

namespace {

std::uint8_t crc7(const std::uint8_t *p, int n) {
  std::uint8_t crc = 0;
  for (int i = 0; i < n; ++i)
    for (int b = 7; b >= 0; --b) {
      const bool bit = ((p[i] >> b) & 1) ^ ((crc >> 6) & 1);
      crc = static_cast<std::uint8_t>((crc << 1) & 0x7F);
      if (bit) crc ^= 0x09;
    }
  return crc;
}

std::uint16_t crc16(const std::uint8_t *p, int n) {
  std::uint16_t crc = 0;
  for (int i = 0; i < n; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (p[i] << 8));
    for (int b = 0; b < 8; ++b) crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

std::uint64_t fake_now_ns;
std::uint64_t fake_now() { return fake_now_ns; }

// A host written by hand on the model's pins, free to break the rules.
struct Host {
  sim::SdCardModel card;

  explicit Host(CardKind kind) {
    card.load_bytes(std::vector<std::uint8_t>(64 * 512, 0x5A), "blocks");
    card.set_kind(kind);
    card.set_time_source(fake_now);
    card.insert();
    fake_now_ns = 0;
  }
  void clocks_deselected(int bytes) {
    card.chip_select(true);
    for (int i = 0; i < bytes; ++i) card.spi(0xFF);
    card.chip_select(false);
  }
  // The R1 answer, or nullopt when none came within 8 bytes.
  std::optional<std::uint8_t> cmd(std::uint8_t index, std::uint32_t arg, bool good_crc = true) {
    std::uint8_t f[6] = {static_cast<std::uint8_t>(0x40 | index), static_cast<std::uint8_t>(arg >> 24),
                         static_cast<std::uint8_t>(arg >> 16), static_cast<std::uint8_t>(arg >> 8),
                         static_cast<std::uint8_t>(arg), 0};
    f[5] = static_cast<std::uint8_t>((crc7(f, 5) << 1) | 1);
    if (!good_crc) f[5] ^= 0x02;
    for (std::uint8_t b : f) card.spi(b);
    for (int i = 0; i < 8; ++i) {
      std::uint8_t r = card.spi(0xFF);
      if (!(r & 0x80)) {
        for (int k = 0; k < 5; ++k) card.spi(0xFF);  // rest of a longer answer
        return r;
      }
    }
    return std::nullopt;
  }
  std::optional<std::uint8_t> acmd(std::uint8_t index, std::uint32_t arg) {
    cmd(55, 0);
    return cmd(index, arg);
  }
  // A block written after CMD24's R1: the data response's status bits.
  std::uint8_t write_block(std::uint8_t fill) {
    std::uint8_t data[512];
    std::memset(data, fill, sizeof data);
    const std::uint16_t crc = crc16(data, 512);
    card.spi(0xFE);
    for (std::uint8_t b : data) card.spi(b);
    card.spi(static_cast<std::uint8_t>(crc >> 8));
    card.spi(static_cast<std::uint8_t>(crc));
    return card.spi(0xFF) & 0x1F;
  }
  // Clocks out the rest of a block and waits out the busy after a write.
  void drain(int bytes = 600) {
    for (int i = 0; i < bytes; ++i) card.spi(0xFF);
    fake_now_ns += 1'000'000;
  }
  // Power-up to ready, by the rules.
  void init() {
    clocks_deselected(10);
    ASSERT_EQ(cmd(0, 0), 0x01);
    ASSERT_EQ(cmd(8, 0x1AA), 0x01);
    for (int i = 0; i < 10 && acmd(41, 0x40000000) != 0x00; ++i) {
    }
    ASSERT_EQ(cmd(16, 512), 0x00);
  }
};

struct RuleCase {
  const char *name;
  CardKind kind;
  // Runs the host's steps and returns whether the card refused as it must.
  bool (*steps)(Host &);
  std::optional<CardRule> broken;  // nullopt: no rule broken
};

const RuleCase kRules[] = {
    {"FortyClocksBeforeCmd0", CardKind::Sdsc,
     [](Host &h) {
       h.clocks_deselected(5);
       return !h.cmd(0, 0).has_value();
     },
     CardRule::Cmd0TooSoon},
    {"EightyClocksBeforeCmd0", CardKind::Sdsc,
     [](Host &h) {
       h.clocks_deselected(10);
       return h.cmd(0, 0) == 0x01;
     },
     std::nullopt},
    {"IdentificationAt9MHz", CardKind::Sdsc,
     [](Host &h) {
       h.card.set_clock(9'000'000);
       h.clocks_deselected(10);
       return !h.cmd(0, 0).has_value();
     },
     CardRule::FastIdentification},
    {"IdentificationJustAbove400kHz", CardKind::Sdsc,
     [](Host &h) {
       h.card.set_clock(450'000);
       h.clocks_deselected(10);
       return !h.cmd(0, 0).has_value();
     },
     CardRule::FastIdentification},
    {"IdentificationAt400kHz", CardKind::Sdsc,
     [](Host &h) {
       h.card.set_clock(400'000);
       h.clocks_deselected(10);
       return h.cmd(0, 0) == 0x01;
     },
     std::nullopt},
    {"FastClockOnceReady", CardKind::Sdsc,
     [](Host &h) {
       h.card.set_clock(281'250);
       h.init();
       h.card.set_clock(9'000'000);
       return h.cmd(17, 0) == 0x00;
     },
     std::nullopt},
    {"Cmd8WithBadCrc", CardKind::Sdhc,
     [](Host &h) {
       h.clocks_deselected(10);
       h.cmd(0, 0);
       return h.cmd(8, 0x1AA, false) == (0x01 | 0x08);
     },
     CardRule::Cmd8Crc},
    {"SdhcInitialisedWithoutHcs", CardKind::Sdhc,
     [](Host &h) {
       h.clocks_deselected(10);
       h.cmd(0, 0);
       h.cmd(8, 0x1AA);
       for (int i = 0; i < 20; ++i)
         if (h.acmd(41, 0) != 0x01) return false;
       return true;  // never leaves idle
     },
     CardRule::InitWithoutHcs},
    {"ReadWhileInitialising", CardKind::Sdsc,
     [](Host &h) {
       h.clocks_deselected(10);
       h.cmd(0, 0);
       return h.cmd(17, 0) == (0x01 | 0x04);
     },
     CardRule::AccessWhileIdle},
    {"SdscByteAddressOffABlock", CardKind::Sdsc,
     [](Host &h) {
       h.init();
       return h.cmd(17, 100) == 0x20;
     },
     CardRule::UnalignedAddress},
    {"SdscByteAddressOnABlock", CardKind::Sdsc,
     [](Host &h) {
       h.init();
       return h.cmd(17, 3 * 512) == 0x00;
     },
     std::nullopt},
    {"SdhcByteAddressIsABlockPastTheEnd", CardKind::Sdhc,
     [](Host &h) {
       h.init();
       return h.cmd(17, 3 * 512) == 0x40;
     },
     CardRule::AddressOutOfRange},
    {"SdhcReadOfTheBlockJustPastTheEnd", CardKind::Sdhc,
     [](Host &h) {
       h.init();
       const bool last = h.cmd(17, 63) == 0x00;
       h.drain();
       return last && h.cmd(17, 64) == 0x40;
     },
     CardRule::AddressOutOfRange},
    // The slot's switch stands for the card's own write protection here: a
    // write is refused and the block keeps what it held.
    {"WriteWhileProtected", CardKind::Sdsc,
     [](Host &h) {
       h.init();
       h.card.set_protected(true);
       const bool refused = h.cmd(24, 0) == 0x00 && h.write_block(0x11) == 0x0D;
       h.drain();
       // R1 and the next five bytes are taken by cmd(): the block's third byte is next.
       return refused && h.cmd(17, 0) == 0x00 && h.card.spi(0xFF) == 0x5A;
     },
     std::nullopt},
    {"CommandWhileBusyAfterStopAndADeselect", CardKind::Sdsc,
     [](Host &h) {
       h.init();
       h.card.set_faults({.busy_ns = 1'000'000});
       h.cmd(18, 0);
       for (int i = 0; i < 600; ++i) h.card.spi(0xFF);
       h.cmd(12, 0);
       h.card.chip_select(true);  // busy goes on without CS
       h.card.chip_select(false);
       bool held = h.card.spi(0xFF) == 0x00;
       h.cmd(17, 0);  // not heard: its R1 would be lost in the busy zeros
       fake_now_ns += 1'000'000;
       held = held && h.card.spi(0xFF) == 0xFF && h.cmd(17, 0) == 0x00;
       return held && std::count_if(h.card.commands().begin(), h.card.commands().end(),
                                    [](const auto &c) { return c.index == 17; }) == 1;
     },
     CardRule::CommandWhileBusy},
    {"FirstCmd0IgnoredByACardInAnUnknownState", CardKind::Sdsc,
     [](Host &h) {
       h.card.set_faults({.ignore_first_cmd0 = true});
       h.clocks_deselected(10);
       return !h.cmd(0, 0).has_value() && h.cmd(0, 0) == 0x01;
     },
     std::nullopt},
};

class Rules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rules, CardRefusesWhatTheRulesForbidAndRecordsIt) {
  Host h(GetParam().kind);
  EXPECT_TRUE(GetParam().steps(h));
  std::vector<CardRule> want;
  if (GetParam().broken) want.push_back(*GetParam().broken);
  // A rule broken again and again is recorded each time: compare the kinds.
  std::vector<CardRule> got = h.card.broken_rules();
  got.erase(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(SpiMode, Rules, ::testing::ValuesIn(kRules),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The firmware's driver against the strict card --------------------------

class StrictCard : public CardWorld {
 protected:
  void SetUp() override { load("fat16.img"); }
};

TEST_F(StrictCard, DriverKeepsEveryRuleOnEachKindOfCard) {
  for (CardKind kind : {CardKind::Mmc, CardKind::SdV1, CardKind::Sdsc, CardKind::Sdhc}) {
    SCOPED_TRACE(static_cast<int>(kind));
    world.power_off();
    world.card.remove();  // a fresh card of the kind, from power-up
    world.card.set_kind(kind);
    world.card.insert();
    world.card.clear_broken_rules();
    static DRESULT rd;
    static std::uint8_t buf[2 * 512];
    rd = RES_ERROR;
    ASSERT_TRUE(run([] {
      ASSERT_TRUE(connect_card());
      rd = disk_read(0, buf, 0, 2);
      if (rd == RES_OK) rd = disk_read(0, buf, 5, 1);
    }));
    EXPECT_EQ(rd, RES_OK);
    EXPECT_TRUE(world.card.broken_rules().empty()) << sim::card_rule_name(world.card.broken_rules().front());
  }
}

struct FaultCase {
  const char *name;
  sim::CardFaults faults;
  bool connects;
  bool reads;
};

const FaultCase kFaults[] = {
    // A damaged block is not handed on: the read fails.
    {"BadDataCrc", {.bad_data_crc = true}, true, false},
    {"WrongCmd8Echo", {.wrong_cmd8_echo = true}, false, false},
    {"FirstCmd0Ignored", {.ignore_first_cmd0 = true}, true, true},
    // Busy for 300 ms after each stop: waited out before the next command.
    {"BusyHeldLong", {.busy_ns = 300 * kMs}, true, true},
    // Busy for longer than the driver waits: the read fails, nothing is sent
    // to a card still busy.
    {"BusyHeldTooLong", {.busy_ns = 5000 * kMs}, true, false},
};

class CardFault : public CardWorld, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(CardFault, DriverFailsOrCopesAndNeverPassesWrongData) {
  load("fat16.img");
  world.card.set_faults(GetParam().faults);
  static bool connected;
  static DRESULT first, second;
  static std::uint8_t buf[512];
  connected = false;
  first = second = RES_ERROR;
  std::memset(buf, 0, sizeof buf);
  ASSERT_TRUE(run([] {
    connected = connect_card();
    if (!connected) return;
    first = disk_read(0, buf, 0, 1);
    second = disk_read(0, buf, 0, 1);
  }));
  EXPECT_EQ(connected, GetParam().connects);
  EXPECT_EQ(first == RES_OK && second == RES_OK, GetParam().reads);
  if (first == RES_OK) {
    auto want = read_host_file(card_path("fat16.img"));
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 512), std::vector<std::uint8_t>(want.begin(), want.begin() + 512));
  }
  EXPECT_TRUE(world.card.broken_rules().empty()) << sim::card_rule_name(world.card.broken_rules().front());
}

INSTANTIATE_TEST_SUITE_P(Faults, CardFault, ::testing::ValuesIn(kFaults),
                         [](const auto &info) { return std::string(info.param.name); });

// A data error token ends the read at once: no block's worth of clocks is
// taken after it as if it were data (only the CRC would stop that).
TEST_F(CardWorld, DataErrorTokenEndsTheRead) {
  load("fat16.img");
  world.card.set_unreadable_block(5);
  static DRESULT good, bad;
  static Time good_took, bad_took;
  ASSERT_TRUE(run([] {
    ASSERT_TRUE(connect_card());
    static std::uint8_t buf[512];
    Time t0 = hostport::now();
    good = disk_read(0, buf, 4, 1);
    good_took = hostport::now() - t0;
    t0 = hostport::now();
    bad = disk_read(0, buf, 5, 1);
    bad_took = hostport::now() - t0;
  }));
  EXPECT_EQ(good, RES_OK);
  EXPECT_NE(bad, RES_OK);
  EXPECT_LT(bad_took, good_took / 2) << "a good read " << good_took << " ns, the failed one " << bad_took << " ns";
}

}  // namespace
