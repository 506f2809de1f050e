// The menu from power-on: greeting, table screens, navigation, error screen.
#include <gtest/gtest.h>

#include "menu.h"
#include "support/world_fixture.h"

using sim::Button;

class Menu : public WorldFixture {};

TEST_F(Menu, GreetsForOneSecondThenShowsTheMainMenu) {
  power_on();
  ASSERT_TRUE(wait_lcd(1, "   I'm Tavrel"));
  EXPECT_EQ(world->lcd.line(0), "    Hello !     ");
  const Time greeted = world->now();
  ASSERT_TRUE(wait_lcd(0, "   MAIN MENU"));
  EXPECT_GE(world->now() - greeted, 1000 * kMs);
  EXPECT_LT(world->now() - greeted, 1010 * kMs);
  ASSERT_TRUE(wait_lcd(1, "Connect to a rob"));
}
