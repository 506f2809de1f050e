// What the terminal UI shows of the far end: the flashing bar follows the
// whole file, and every row fits the pane of an 80-column terminal.
#include <gtest/gtest.h>

#include "scenario.h"
#include "tui.h"
#include "world.h"

namespace {

using hostport::kMs;

TEST(TuiView, FlashingBarFollowsTheWholeFileAndRowsFitThePane) {
  std::string error;
  const auto sc = sim::load_scenario(TAVREL_SOURCE_DIR "/tests/scenarios/flash_demo.scn", error);
  ASSERT_TRUE(sc) << error;
  sim::World w;
  sim::ScenarioRunner run(*sc, w);
  w.power_on();
  sim::FlashProgress fp;
  std::optional<unsigned> last;
  unsigned bar_moves = 0, sectors_seen = 0;
  std::optional<unsigned> last_sector;
  bool ram_block_restarted = false;
  std::uint32_t last_done = 0;
  // The body runs only after steps that leave the scenario running. The step that ends it is not
  // observed, so the 100% and sector 0 expected below must already show while it still runs.
  while (run.advance(w.now() + 20 * kMs) == sim::ScenarioRunner::State::Running) {
    fp.observe(w);
    for (const std::string &row : sim::robot_rows(w, fp)) ASSERT_LE(row.size(), 40u) << row;
    if (fp.percent) {
      // The first percentage has nothing to compare with. After that an equal value passes but
      // adds no move, so 20 ms steps without progress do not inflate the count.
      if (last) {
        ASSERT_GE(*fp.percent, *last) << "the bar ran backwards";
        bar_moves += *fp.percent > *last;
      }
      last = fp.percent;
    }
    // Counts changes of sector, so a sector returned to later counts again. A step without a
    // sector leaves last_sector as it was.
    if (fp.sector && fp.sector != last_sector) ++sectors_seen, last_sector = fp.sector;
    if (w.robot.flashing_done() < last_done) ram_block_restarted = true;
    last_done = w.robot.flashing_done();
  }
  ASSERT_EQ(run.state(), sim::ScenarioRunner::State::Passed) << run.failure();
  EXPECT_EQ(last, 100u);
  EXPECT_GT(bar_moves, 20u);
  EXPECT_GT(sectors_seen, 2u);
  EXPECT_EQ(last_sector, 0u) << "block 0, written last, is in sector 0";
  EXPECT_TRUE(ram_block_restarted);  // the robot's own figure starts again at each block: not the bar's
  const auto rows = sim::robot_rows(w, fp);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "Flashing [################] 100%"), rows.end());
  w.power_off();
}

TEST(TuiView, LongRowsWrapAtABlankInsteadOfBeingCut) {
  // The first row has 36 characters and stays whole. The second has 8 blanks and 72 characters of
  // text; with the indent repeated, 32 are left per row, so it breaks into 29, 31 and 10
  // characters: four rows in all.
  const auto rows = sim::wrap_rows({"Radio   real module on a serial line",
                                    "        LINE GONE: read /dev/ttyUSB0: Input/output error (the adapter went away)"},
                                   40);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto &r : rows) EXPECT_LE(r.size(), 40u) << r;
  std::string joined;
  // Each row loses its indent and gains one blank, hence the blank that ends the expected text. A
  // word cut in two would show up here with a blank inside it.
  for (std::size_t i = 1; i < rows.size(); ++i) joined += rows[i].substr(rows[i].find_first_not_of(' ')) + " ";
  EXPECT_EQ(joined, "LINE GONE: read /dev/ttyUSB0: Input/output error (the adapter went away) ");
  EXPECT_EQ(rows[2].rfind("        ", 0), 0u);  // carried on indented
}

// The status line's speed and engine, as people read them.
TEST(TuiView, SpeedsAndEnginesReadPlainly) {
  const std::pair<double, const char *> speeds[] = {
      {1.0 / 1024, "x1/1024"}, {0.5, "x1/2"}, {1, "x1"}, {2, "x2"}, {1000, "x1000"}};
  for (const auto &[v, text] : speeds) EXPECT_EQ(sim::speed_text(v), text);
  sim::Options o;
  EXPECT_EQ(sim::engine_text(o), "host port");
  // Only the file name is shown, without its directories.
  o.image = "build-target/tavrel.elf";
  EXPECT_EQ(sim::engine_text(o), "image tavrel.elf");
  o.no_crystal = true;
  EXPECT_EQ(sim::engine_text(o), "image tavrel.elf (no crystal)");
}

}  // namespace
