// Volumes damaged at random places (fixed seeds): every operation ends, and
// none reads or writes out of bounds (the sanitizer build checks that).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "test_card_fixture.h"

namespace {

using cardtest::CardWorld;

FATFS fs;
DIR dirs[4];
FILINFO fno;
FIL fil;
std::uint8_t buf[4096];
bool runaway;  // an operation that never ends on its own

void walk(const char *path, int depth) {
  char sub[128];
  if (f_opendir(&dirs[depth], path) != FR_OK) return;
  for (int n = 0;; ++n) {
    if (n > 70000) {
      runaway = true;
      return;
    }
    if (f_readdir(&dirs[depth], &fno) != FR_OK || fno.fname[0] == '\0') return;
    if (std::snprintf(sub, sizeof sub, "%s/%s", path, fno.fname) >= static_cast<int>(sizeof sub)) continue;
    if (fno.fattrib & AM_DIR) {
      if (depth < 3) walk(sub, depth + 1);
    } else if (f_open(&fil, sub, FA_READ) == FR_OK) {
      DWORD total = 0;
      UINT br = 0;
      while (f_read(&fil, buf, sizeof buf, &br) == FR_OK && br > 0) {
        total += br;
        if (total > fil.fsize) {
          runaway = true;
          return;
        }
      }
    }
  }
}

class RandomDamage : public CardWorld, public ::testing::WithParamInterface<const char *> {};

TEST_P(RandomDamage, EveryOperationEnds) {
  const auto clean = cardtest::read_host_file(cardtest::card_path(GetParam()));
  std::mt19937 rng(1234);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    auto img = clean;
    // The boot sector, the FATs and the first folders hold what can mislead.
    std::uniform_int_distribution<std::size_t> where(0, std::min<std::size_t>(img.size(), 512 * 1024) - 1);
    std::uniform_int_distribution<int> value(0, 255);
    int hits = 1 + round % 8;
    for (int i = 0; i < hits; ++i) img[where(rng) % (round % 2 ? 512 : img.size())] = static_cast<std::uint8_t>(value(rng));
    world.power_off();
    load(std::move(img));
    runaway = false;
    ASSERT_TRUE(run(
        [] {
          if (!cardtest::connect_card()) return;
          f_mount(0, &fs);
          walk("0:", 0);
        },
        600'000 * cardtest::kMs));
    EXPECT_FALSE(runaway);
  }
}

INSTANTIATE_TEST_SUITE_P(Images, RandomDamage, ::testing::Values("fat12.img", "fat16.img", "mbr.img"));

}  // namespace
