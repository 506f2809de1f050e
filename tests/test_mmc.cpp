// The card driver against the card model: initialisation of each kind of
// card, the insertion poll, block transfers through the disk binding, and
// cards pulled or protected at awkward moments.
#include <filesystem>

#include "diskio.h"
#include "test_card_fixture.h"

using namespace cardtest;

namespace {

// Written by start_driver on the firmware's main thread and read by the test once run_until has
// returned, so the states right after init and start can be checked later.
mmcstate_t after_init, after_start;

// Main thread that starts the driver and then only sleeps, so the world can
// watch the poll.
void start_driver() {
  // Time zero of the poll is the first mmcStart below. The loop at the end keeps the main thread
  // from returning while the test drives the world from outside.
  halInit();
  chSysInit();
  mmcObjectInit(&MMCD1, &SPID2, &ls_spi2cfg, &hs_spi2cfg, mmc_is_protected, mmc_is_inserted);
  after_init = MMCD1.state;
  mmcStart(&MMCD1, nullptr);
  mmcStart(&MMCD1, nullptr);  // a second start must not arm the poll again
  after_start = MMCD1.state;
  for (;;) chThdSleep(1000);
}

// Each test starts from a freshly loaded fat16.img. Those that need no card, another kind or a
// protected one change the card before they start the firmware.
class Driver : public CardWorld {
 protected:
  void SetUp() override { load("fat16.img"); }
};

TEST_F(Driver, PollAcceptsACardAfterTenPollsAndDropsItWhenPulled) {
  world.power_on(start_driver);
  // Polls come every 10 ms, so 99 ms is the last whole millisecond before the tenth. Checking on
  // both sides of it pins the count as well as the final state.
  world.run_until(99 * kMs);
  EXPECT_EQ(after_init, MMC_STOP);
  EXPECT_EQ(after_start, MMC_WAIT);
  EXPECT_EQ(MMCD1.state, MMC_WAIT);
  world.run_until(100 * kMs);  // tenth poll
  EXPECT_EQ(MMCD1.state, MMC_INSERTED);

  // Removal is not counted the way insertion is: the card goes between the polls at 100 and 110
  // ms, and the single poll at 110 is enough to fall back to MMC_WAIT.
  world.run_until(105 * kMs);
  world.card.remove();
  world.run_until(109 * kMs);
  EXPECT_EQ(MMCD1.state, MMC_INSERTED);
  world.run_until(110 * kMs);
  EXPECT_EQ(MMCD1.state, MMC_WAIT);

  // Back in at 115 ms: first seen by the poll at 120, accepted at the tenth.
  world.run_until(115 * kMs);
  world.card.insert();
  // The count runs from 120 ms, so the tenth poll is at 120 + 9 * 10 = 210 ms and the card must
  // still be waiting at 209.
  world.run_until(209 * kMs);
  EXPECT_EQ(MMCD1.state, MMC_WAIT);
  world.run_until(210 * kMs);
  EXPECT_EQ(MMCD1.state, MMC_INSERTED);
}

TEST_F(Driver, BouncingCardRestartsTheCount) {
  world.power_on(start_driver);
  // Five polls (10 to 50 ms) have seen the card by now. If the count were kept over the gap, the
  // polls from 70 ms on would complete it at 110; restarted, it completes at 160, which the check
  // at 159 tells apart.
  world.run_until(55 * kMs);
  world.card.remove();
  world.run_until(62 * kMs);
  world.card.insert();  // polls at 60 found it gone: count again from 70
  world.run_until(159 * kMs);
  EXPECT_EQ(MMCD1.state, MMC_WAIT);
  world.run_until(160 * kMs);
  EXPECT_EQ(MMCD1.state, MMC_INSERTED);
}

// One row of the parameter table: the card to model and what the driver must make of it. `blocks`
// is the expected block_addresses flag, and `init_cmd` is looked up in the card's command log.
struct Kind {
  sim::CardKind kind;
  const char *name;
  bool blocks;
  std::uint8_t init_cmd;  // the command that initialised it
};

class CardKinds : public Driver, public ::testing::WithParamInterface<Kind> {};

TEST_P(CardKinds, ConnectsAndTransfersBlocks) {
  world.card.set_kind(GetParam().kind);
  // Copied before the firmware runs, because the write below changes the image. 200 blocks cover
  // the sectors read, 40 to 42.
  std::vector<std::uint8_t> image = world.card.image().bytes(0, 200 * 512);
  // The results start at values the checks reject, so a body that stops early cannot pass.
  bool connected = false;
  mmcstate_t state = MMC_UNINIT;
  bool_t blocks = FALSE;
  DRESULT rd = RES_ERROR, wr = RES_ERROR, back = RES_ERROR;
  std::vector<std::uint8_t> got(3 * 512), written(2 * 512), reread(2 * 512);
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<std::uint8_t>(i * 7 + 3);
  ASSERT_TRUE(run([&] {
    connected = connect_card();
    state = MMCD1.state;
    blocks = MMCD1.block_addresses;
    // Arguments are drive, buffer, first sector and count. Sector 40 is byte 20480, so a driver
    // that mixed up block and byte addresses would fetch other data; sector 0 would hide that.
    rd = disk_read(0, got.data(), 40, 3);
    wr = disk_write(0, written.data(), 100, 2);
    back = disk_read(0, reread.data(), 100, 2);
  }));
  EXPECT_TRUE(connected);
  EXPECT_EQ(state, MMC_READY);
  EXPECT_EQ(blocks, GetParam().blocks);
  EXPECT_EQ(rd, RES_OK);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), image.begin() + 40 * 512));
  EXPECT_EQ(wr, RES_OK);
  EXPECT_EQ(back, RES_OK);
  EXPECT_EQ(reread, written);
  // The image is checked as well as the data read back: a wrong address used for both the write
  // and the read would still give matching buffers.
  EXPECT_EQ(world.card.image().bytes(100 * 512, written.size()), written);

  bool init_seen = false, multi_read = false, multi_write = false;
  // Equal data does not show how it travelled. The log must also hold the multiple-block commands,
  // 18 for reading and 25 for writing, besides the kind's own initialisation command.
  for (const auto &c : world.card.commands()) {
    init_seen |= c.index == GetParam().init_cmd;
    multi_read |= c.index == 18;
    multi_write |= c.index == 25;
  }
  EXPECT_TRUE(init_seen && multi_read && multi_write);
}

// Only Sdhc counts addresses in blocks. The last argument turns `name` into the test's suffix, so
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(All, CardKinds,
                         ::testing::Values(Kind{sim::CardKind::Sdsc, "Sdsc", false, 41},
                                           Kind{sim::CardKind::Sdhc, "Sdhc", true, 41},
                                           Kind{sim::CardKind::SdV1, "SdV1", false, 41},
                                           Kind{sim::CardKind::Mmc, "Mmc", false, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Driver, ConnectFailsWithoutAcceptedCardAndBindingReportsIt) {
  world.card.remove();
  bool_t early = CH_SUCCESS, none = CH_SUCCESS;
  DSTATUS st = 0, other = 0;
  DRESULT rd = RES_OK, rd_other = RES_OK;
  mmcstate_t state = MMC_UNINIT;
  ASSERT_TRUE(run([&] {
    mmcObjectInit(&MMCD1, &SPID2, &ls_spi2cfg, &hs_spi2cfg, mmc_is_protected, mmc_is_inserted);
    early = mmcConnect(&MMCD1);  // not started
    mmcStart(&MMCD1, nullptr);
    // Twice the time ten polls need, so the failure that follows comes from the empty slot and not
    // from connecting too early.
    chThdSleep(200);
    none = mmcConnect(&MMCD1);
    state = MMCD1.state;
    st = disk_initialize(0);
    other = disk_status(1);
    std::uint8_t buf[512];
    rd = disk_read(0, buf, 0, 1);
    rd_other = disk_read(1, buf, 0, 1);
  }));
  EXPECT_EQ(early, CH_FAILED);
  EXPECT_EQ(none, CH_FAILED);
  EXPECT_EQ(state, MMC_WAIT);
  // Masked, since other status bits may be set along with STA_NOINIT. Drive 1 is compared whole:
  // the binding knows no such drive and answers STA_NODISK, and RES_PARERR to a read.
  EXPECT_EQ(st & STA_NOINIT, STA_NOINIT);
  EXPECT_EQ(other, STA_NODISK);
  EXPECT_EQ(rd, RES_NOTRDY);
  EXPECT_EQ(rd_other, RES_PARERR);
}

TEST_F(Driver, CardThatNeverAnswersFailsTheConnectInBoundedTime) {
  world.card.load_bytes({}, "no image: the card stays silent");
  world.card.insert();
  bool_t res = CH_SUCCESS;
  Time took = 0;
  ASSERT_TRUE(run([&] {
    mmcObjectInit(&MMCD1, &SPID2, &ls_spi2cfg, &hs_spi2cfg, mmc_is_protected, mmc_is_inserted);
    mmcStart(&MMCD1, nullptr);
    // Sleeps past the tenth poll, so the silent card counts as inserted and mmcConnect really
    // tries to talk to it. The clock is read afterwards and times the connect alone.
    chThdSleep(101);
    Time t0 = hostport::now();
    res = mmcConnect(&MMCD1);
    took = hostport::now() - t0;
  }));
  EXPECT_EQ(res, CH_FAILED);
  // A failed connect falls back to MMC_INSERTED, not to MMC_WAIT: the card is still in its slot.
  EXPECT_EQ(MMCD1.state, MMC_INSERTED);
  EXPECT_LT(took, 100 * kMs);
}

TEST_F(Driver, ProtectedCardIsReadButNotWritten) {
  world.card.set_protected(true);
  const auto size = static_cast<std::size_t>(world.card.image().size());
  std::vector<std::uint8_t> before = world.card.image().bytes(0, size);
  DSTATUS st = 0;
  DRESULT rd = RES_ERROR, wr = RES_OK;
  ASSERT_TRUE(run([&] {
    // A failed ASSERT in here leaves only the lambda, not the test. The starting values of `rd`
    // and `wr` then make the checks below fail too.
    ASSERT_TRUE(connect_card());
    st = disk_status(0);
    std::uint8_t buf[512] = {1, 2, 3};
    rd = disk_read(0, buf, 0, 1);
    wr = disk_write(0, buf, 5, 1);
  }));
  // Compared whole, so STA_NOINIT must be clear: protection alone does not make the card unready.
  EXPECT_EQ(st, STA_PROTECT);
  EXPECT_EQ(rd, RES_OK);
  EXPECT_EQ(wr, RES_WRPRT);
  EXPECT_TRUE(world.card.image().bytes(0, size) == before);
}

// A card pulled in the middle of a long read: the read fails, the file
// delivers nothing more, and nothing waits for ever.
TEST_F(Driver, CardPulledMidTransferFailsTheRead) {
  // f_mount keeps the pointer it is given, so the file system object must outlive the call. Being
  // static also keeps the 8 KB buffer off the thread's stack.
  static FATFS fs;
  FRESULT open = FR_INT_ERR, first = FR_INT_ERR, second = FR_OK, reopen = FR_OK;
  // `br_second` starts at 1 so that the 0 expected later must have been stored by f_read.
  UINT br_first = 0, br_second = 1;
  DRESULT raw = RES_OK;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    f_mount(0, &fs);
    static FIL f;
    open = f_open(&f, "0:/FW/MAIN.BIN", FA_READ);
    static std::uint8_t buf[8192];
    first = f_read(&f, buf, 8192, &br_first);
    // 8192 bytes take about 8 ms on the bus: pull the card 2 ms in.
    hostport::post(hostport::now() + 2 * kMs, [&] { world.card.remove(); });
    second = f_read(&f, buf, 8192, &br_second);
    chThdSleep(MMC_POLLING_INTERVAL);  // the poll notices the empty slot
    raw = disk_read(0, buf, 0, 1);
    reopen = f_open(&f, "0:/FW/MAIN.BIN", FA_READ);
  }));
  EXPECT_EQ(open, FR_OK);
  EXPECT_EQ(first, FR_OK);
  EXPECT_EQ(br_first, 8192u);
  EXPECT_NE(second, FR_OK);
  EXPECT_EQ(br_second, 0u);
  EXPECT_EQ(raw, RES_NOTRDY);
  EXPECT_EQ(reopen, FR_NOT_READY);
}

TEST_F(Driver, StoppedDriverCanBeStartedAgain) {
  bool_t again = CH_FAILED;
  mmcstate_t stopped = MMC_UNINIT;
  ASSERT_TRUE(run([&] {
    ASSERT_TRUE(connect_card());
    mmcStop(&MMCD1);
    // Saved at once, because the restart below changes the state again. After it the card has to
    // pass its ten polls anew before the connect.
    stopped = MMCD1.state;
    chThdSleep(50);
    mmcStart(&MMCD1, nullptr);
    chThdSleep(101);
    again = mmcConnect(&MMCD1);
  }));
  EXPECT_EQ(stopped, MMC_STOP);
  EXPECT_EQ(again, CH_SUCCESS);
}

}  // namespace

namespace {

// An image file is mapped read-only: blocks the firmware writes are read back
// from memory and the file is left as it was.
TEST(MappedImage, TakesWritesInMemoryAndLeavesTheFileAlone) {
  // The process id keeps test programs running side by side from sharing a file. The test works on
  // a copy, never on the original image.
  const std::string path = testing::TempDir() + "tavrel-mapped-" + std::to_string(::getpid()) + ".img";
  const auto original = read_host_file(card_path("fat16.img"));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(original.data()), static_cast<std::streamsize>(original.size()));
  }
  {
    sim::World world(no_card());
    std::string error;
    ASSERT_TRUE(world.card.load_file(path, error)) << error;
    world.card.insert();
    std::vector<std::uint8_t> written(2 * 512, 0xA5), back(2 * 512);
    DRESULT wr = RES_ERROR, rd = RES_ERROR;
    static bool done;
    // The function given to power_on captures nothing, so it reaches the body and the flag through
    // statics. `body` holds references to this block's locals and must not be called once the
    // block has ended.
    static std::function<void()> body;
    done = false;
    body = [&] {
      ASSERT_TRUE(connect_card());
      wr = disk_write(0, written.data(), 100, 2);
      rd = disk_read(0, back.data(), 100, 2);
    };
    world.power_on([] {
      halInit();
      chSysInit();
      body();
      done = true;
      hostport::poke_world();
      for (;;) chThdSleep(1000);
    });
    ASSERT_TRUE(world.run_until([] { return done; }, 10'000 * kMs));
    EXPECT_EQ(wr, RES_OK);
    EXPECT_EQ(rd, RES_OK);
    EXPECT_EQ(back, written);
    EXPECT_EQ(world.card.image().bytes(100 * 512, written.size()), written);
    world.power_off();
  }
  EXPECT_TRUE(read_host_file(path) == original);
  std::remove(path.c_str());
}

// The image file cut short under a running card (it used to be mapped, and
// a read past the new end killed the simulator with SIGBUS): a block it no
// longer holds is a failed read, the rest reads on.
TEST(MappedImage, FileCutShortUnderTheCardFailsTheReadsPastItsEnd) {
  const std::string path = testing::TempDir() + "tavrel-cut-" + std::to_string(::getpid()) + ".img";
  const auto original = read_host_file(card_path("fat16.img"));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(original.data()), static_cast<std::streamsize>(original.size()));
  }
  sim::World world(no_card());
  std::string error;
  ASSERT_TRUE(world.card.load_file(path, error)) << error;
  world.card.insert();
  // Static for the captureless main thread below, and therefore set again by hand. `past` starts
  // at the very value expected of it, so it is `before` and `inside` being RES_OK that prove the
  // reads took place.
  static DRESULT before, past, inside;
  static std::uint8_t buf[512];
  static std::string cut;
  static bool done;
  before = past = inside = RES_ERROR;
  cut = path;
  done = false;
  world.power_on([] {
    halInit();
    chSysInit();
    if (connect_card()) {
      before = disk_read(0, buf, 300, 1);
      // Leaves 51200 bytes. Sector 300 starts at byte 153600 and is now gone, though it was just
      // read successfully; sector 0 is still there, and is read last to show that the failure does
      // not stick.
      std::filesystem::resize_file(cut, 100 * 512);
      past = disk_read(0, buf, 300, 1);
      inside = disk_read(0, buf, 0, 1);
    }
    done = true;
    hostport::poke_world();
    for (;;) chThdSleep(1000);
  });
  ASSERT_TRUE(world.run_until([] { return done; }, 10'000 * kMs));
  EXPECT_EQ(before, RES_OK);
  EXPECT_EQ(past, RES_ERROR);
  EXPECT_EQ(inside, RES_OK);
  EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 512), std::vector<std::uint8_t>(original.begin(), original.begin() + 512));
  world.power_off();
  std::remove(path.c_str());
}

}  // namespace

namespace {

// Byte addresses are 32 bits: on a byte-addressed card a sector past 4 GB
// is refused, not read from where the address wraps round to.
TEST(LargeImage, SectorsPastByteAddressesAreRefusedNotWrapped) {
  const std::string path = testing::TempDir() + "tavrel-5g-" + std::to_string(::getpid()) + ".img";
  {
    std::ofstream f(path, std::ios::binary);
    // Puts the marker at the start of sector 1, the sector a wrapped address would hit.
    f.seekp(512);
    f << "marker";
  }
  // Extends the file to 5 GiB, which reads as zeros past the marker. The `ull` is needed because 5
  // << 30 does not fit a 32-bit int.
  std::filesystem::resize_file(path, 5ull << 30);
  for (sim::CardKind kind : {sim::CardKind::Sdsc, sim::CardKind::Sdhc}) {
    SCOPED_TRACE(kind == sim::CardKind::Sdsc ? "SDSC" : "SDHC");
    sim::World world(no_card());
    std::string error;
    ASSERT_TRUE(world.card.load_file(path, error)) << error;
    world.card.set_kind(kind);
    world.card.insert();
    static DRESULT rd, low;
    static std::uint8_t buf[512], first[512];
    static bool done;
    done = false;
    world.power_on([] {
      halInit();
      chSysInit();
      if (connect_card()) {
        low = disk_read(0, first, 1, 1);
        // Sector 0x800000 times 512 is exactly 2^32, so this sector's byte address cut to 32 bits
        // is 512, the marker's. Sdsc must refuse it; Sdhc sends the sector number itself and reads
        // the zero found there, not the marker's "m".
        rd = disk_read(0, buf, 0x800000 + 1, 1);
      }
      done = true;
      hostport::poke_world();
      for (;;) chThdSleep(1000);
    });
    ASSERT_TRUE(world.run_until([] { return done; }, 10'000 * kMs));
    EXPECT_EQ(low, RES_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(first), 6), "marker");
    if (kind == sim::CardKind::Sdsc) {
      EXPECT_EQ(rd, RES_PARERR);
    } else {
      EXPECT_EQ(rd, RES_OK);
      EXPECT_EQ(buf[0], 0);
    }
    world.power_off();
  }
  std::remove(path.c_str());
}

}  // namespace
