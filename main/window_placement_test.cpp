/*
 * Table-driven check of bottomRightPlacement's chosen screen, corner and clamping, plus no
 * placement for an empty list.
 */
#include "window_placement.h"

#include <gtest/gtest.h>

namespace veltrano::app {
namespace {

// Worked numbers: 1920 − 398 = 1522 and 1080 − 756 = 324. For the narrow screen, 300 − 398 is
// negative, so x becomes 8. An exact fit gives 0, which is not negative and stays.
TEST(WindowPlacementTest, BottomRightOfThePrimaryScreen) {
  struct Case {
    const char* name;
    std::vector<shell::Screen> screens;
    int x, y, w, h;
  } cases[] = {
      {"full HD", {{1920, 1080, true}}, 1522, 324, 1920, 1080},
      {"second entry primary", {{1280, 1024, false}, {2560, 1440, true}}, 2162, 684, 2560, 1440},
      {"none marked primary", {{1280, 1024, false}, {2560, 1440, false}}, 882, 268, 1280, 1024},
      {"narrow", {{300, 1080, true}}, 8, 324, 300, 1080},
      {"low", {{1920, 700, true}}, 1522, 8, 1920, 700},
      {"exactly fits", {{398, 756, true}}, 0, 0, 398, 756},
  };
  for (const auto& c : cases) {
    auto p = bottomRightPlacement(c.screens);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->x, c.x) << c.name;
    EXPECT_EQ(p->y, c.y) << c.name;
    EXPECT_EQ(p->screenWidth, c.w) << c.name;
    EXPECT_EQ(p->screenHeight, c.h) << c.name;
  }
  EXPECT_FALSE(bottomRightPlacement({}));
}

}  // namespace
}  // namespace veltrano::app
