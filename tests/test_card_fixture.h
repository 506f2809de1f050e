// A world with a card in the slot and a firmware thread that runs a test's
// body, for the storage tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ch.h"
#include "ff.h"
#include "hal.h"
#include "hostport.h"
#include "mmc.h"
#include "world.h"

namespace cardtest {

using hostport::kMs;
using hostport::Time;

inline std::string card_path(const std::string &name) { return std::string(TAVREL_TEST_CARDS) + "/" + name; }

inline std::vector<std::uint8_t> read_host_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline sim::WorldOptions no_card() {
  sim::WorldOptions o;
  o.card_source = sim::CardSource::None;
  return o;
}

class CardWorld : public ::testing::Test {
 protected:
  void TearDown() override { world.power_off(); }

  void load(const std::string &image) {
    world.card.load_bytes(read_host_file(card_path(image)), image);
    world.card.insert();
  }
  void load(std::vector<std::uint8_t> bytes) {
    world.card.load_bytes(std::move(bytes), "patched");
    world.card.insert();
  }

  // Powers on and runs `body` in the main thread until it returns (or the
  // limit passes); true when it returned.
  bool run(std::function<void()> body, Time limit = 60'000 * kMs) {
    static bool done;
    static std::function<void()> current;
    done = false;
    current = std::move(body);
    world.power_on([] {
      halInit();
      chSysInit();
      current();
      done = true;
      hostport::poke_world();
      for (;;) chThdSleep(1000);
    });
    return world.run_until([] { return done; }, world.now() + limit);
  }

  sim::World world{no_card()};
};

// In the firmware thread: starts the card driver, waits out the insertion
// debounce and connects.
inline bool connect_card() {
  mmcObjectInit(&MMCD1, &SPID2, &ls_spi2cfg, &hs_spi2cfg, mmc_is_protected, mmc_is_inserted);
  mmcStart(&MMCD1, nullptr);
  chThdSleep(MMC_POLLING_INTERVAL * MMC_POLLING_DELAY + 1);
  return mmcConnect(&MMCD1) == CH_SUCCESS;
}

// Whole file through f_read in chunks of `chunk` bytes; FR result of the
// first failure in `res`.
inline std::vector<std::uint8_t> read_file(const char *path, UINT chunk, FRESULT &res) {
  static FIL fil;
  std::vector<std::uint8_t> out;
  res = f_open(&fil, path, FA_READ);
  if (res != FR_OK) return out;
  std::vector<std::uint8_t> buf(chunk);
  for (;;) {
    UINT br = 12345;
    res = f_read(&fil, buf.data(), chunk, &br);
    if (res != FR_OK) {
      EXPECT_EQ(br, 0u);
      return out;
    }
    if (br == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + br);
  }
}

struct Listed {
  std::string name;
  BYTE attr;
  bool operator==(const Listed &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Listed &l) {
  return os << l.name << "/" << std::hex << int(l.attr) << std::dec;
}

// Every entry of a folder; res is the first failure (or FR_OK at the end).
// Stops after `limit` reads so a broken module cannot loop for ever.
inline std::vector<Listed> list_dir(const char *path, FRESULT &res, int limit = 70000) {
  static DIR dir;
  std::vector<Listed> out;
  res = f_opendir(&dir, path);
  for (int i = 0; i < limit; ++i) {
    FILINFO fno;
    FRESULT r = f_readdir(&dir, &fno);
    if (r != FR_OK) {
      if (res == FR_OK) res = r;
      return out;
    }
    if (!fno.fname[0]) return out;
    out.push_back({fno.fname, fno.fattrib});
  }
  ADD_FAILURE() << "directory read did not end";
  return out;
}

}  // namespace cardtest
