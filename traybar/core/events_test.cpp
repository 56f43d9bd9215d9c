#include "traybar/core/events.h"

#include <gtest/gtest.h>

namespace traybar::core {
namespace {

TEST(Events, MenuItemClickCarriesTheIdAsIs) {
  EXPECT_EQ(menuItemClickLine("cmd:close-detail"), "menuItemClick|cmd:close-detail\n");
  EXPECT_EQ(menuItemClickLine("(null)"), "menuItemClick|(null)\n");
  EXPECT_EQ(menuItemClickLine(""), "menuItemClick|\n");
}

TEST(Events, OtherClickedRoundsToWholeNumbersTiesToEven) {
  const struct {
    double x, y;
    std::string_view line;
  } cases[] = {
      {1200, 0, "otherClicked|1200|0\n"},
      {0.5, 1.5, "otherClicked|0|2\n"},
      {2.5, 3.5, "otherClicked|2|4\n"},
      {-0.4, -0.5, "otherClicked|-0|-0\n"},  // the sign stays
      {-1.5, -2.6, "otherClicked|-2|-3\n"},
      {1199.4999, 24.5001, "otherClicked|1199|25\n"},
      {-0.0, 0.0, "otherClicked|-0|0\n"},
      {1e16, -3000, "otherClicked|10000000000000000|-3000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " " << c.y);
    EXPECT_EQ(otherClickedLine(c.x, c.y), c.line);
  }
}

TEST(Events, ReferenceScreenIsTheLastAtTheOriginElseTheMainOne) {
  const Rect main{100, 0, 800, 600};
  const Rect a{0, 0, 1440, 900}, b{1440, 0, 1920, 1080}, c{0, 0, 2560, 1440}, d{-1920, 200, 1920, 1080};
  EXPECT_EQ(referenceScreen({a}, main), a);
  EXPECT_EQ(referenceScreen({a, b}, main), a);
  EXPECT_EQ(referenceScreen({a, b, c}, main), c);  // the last one at (0, 0)
  EXPECT_EQ(referenceScreen({b, d}, main), main);   // none at the origin
  EXPECT_EQ(referenceScreen({}, main), main);
  EXPECT_EQ(referenceScreen({Rect{0, 0.5, 10, 10}}, main), main);  // exactly (0, 0) only
}

TEST(Events, PositionIsTheWindowsTopLeftInTopDownCoordinates) {
  // An item in the menu bar of a 900-point-high screen.
  EXPECT_EQ(itemPosition({1200, 876, 40, 24}, {0, 0, 1440, 900}), (Point{1200, 0}));
  // On a second screen above the first one, y is negative.
  EXPECT_EQ(itemPosition({300, 1956, 40, 24}, {0, 0, 1440, 900}), (Point{300, -1080}));
  // No window: all zeros.
  EXPECT_EQ(itemPosition({}, {0, 0, 1440, 900}), (Point{0, 900}));
}

}  // namespace
}  // namespace traybar::core
