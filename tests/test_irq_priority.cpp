// The board's interrupt priority order in the host port: device interrupts
// (here radio bytes on USART2) are served at their own time while a
// button's debounce holds the EXTI handler; another EXTI line waits for it.
#include <gtest/gtest.h>

#include <vector>

#include "buttons.h"
#include "ch.h"
#include "hal.h"
#include "support/world_fixture.h"

using hostport::kUs;
using sim::Button;

namespace {

constexpr Time at_read(std::uint32_t k) { return (k + 1) * hostport::kPinReadCost; }

class IrqPriority : public WorldFixture {
 protected:
  void SetUp() override {
    sim::WorldOptions opt;
    opt.card_source = sim::CardSource::None;
    opt.radio.present = false;
    power_on_with(
        [] {
          buttons_init();
          sdStart(&SD2, NULL);
        },
        opt);
    ASSERT_TRUE(run_body());
  }
};

}  // namespace

TEST_F(IrqPriority, RadioBytesEnterTheQueueOnTimeDuringADebounce) {
  const Time t0 = world->now();
  world->buttons.press(Button::Left, 100 * kMs);
  std::vector<Time> seen;
  for (int i = 0; i < 16; ++i)
    hostport::post(t0 + 1 * kMs + i * 174 * kUs, [i, &seen] {
      seen.push_back(hostport::now());
      hostport::uart_rx(2, static_cast<std::uint8_t>('a' + i));
    });
  Time handler_end = 0;
  hostport::post(t0 + 1, [&] { handler_end = hostport::now(); }, hostport::IrqLevel::Ext);
  run_for(200 * kMs);

  EXPECT_EQ(handler_end - t0, at_read(BUTTON_HOLD_READS));  // the debounce held the CPU
  ASSERT_EQ(seen.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(seen[i], t0 + 1 * kMs + i * 174 * kUs) << "byte " << i;
  EXPECT_EQ(SD2.lost, 0u);
  ASSERT_EQ(SD2.iqueue.count, 16);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(SD2.iqueue.buf[(SD2.iqueue.head + i) % SERIAL_BUFFERS_SIZE], 'a' + i);
  EXPECT_EQ(input_button, 1);
}

TEST_F(IrqPriority, SecondButtonWaitsForTheFirstOnesHandler) {
  input_button = 0;
  const Time t0 = world->now();
  world->buttons.press(Button::Left, 200 * kMs);
  const Time t1 = t0 + 10 * kMs;
  hostport::post(t1, [this] { world->buttons.press(Button::Up, 200 * kMs); });
  Time device_at = 0, ext_at = 0;
  hostport::post(t1 + 1, [&] { device_at = hostport::now(); });
  hostport::post(t1 + 1, [&] { ext_at = hostport::now(); }, hostport::IrqLevel::Ext);
  run_for(400 * kMs);

  EXPECT_EQ(device_at, t1 + 1);
  // LEFT's handler ends at its hold read, then UP's handler runs its own.
  EXPECT_EQ(ext_at, t0 + at_read(BUTTON_HOLD_READS) + at_read(BUTTON_HOLD_READS));
  EXPECT_EQ(input_button, 3);
}
