/*
 * Checks parseOptions from the outside: the defaults, a full layout, and arguments it must refuse.
 * Each test passes an argument list directly, so no process is started.
 */
#include "traybar/linux/options.h"

#include <gtest/gtest.h>

namespace traybar::stand_in {
namespace {

using Args = std::vector<std::string>;

TEST(Options, DefaultsAreOneScreenWithTheItemInItsMenuBar) {
  const auto o = parseOptions({});
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->screens, (std::vector<core::Rect>{{0, 0, 1440, 900}}));
  // The y of 876 is the screen height of 900 less the bar height of 24, which puts the window in
  // the top strip.
  EXPECT_EQ(o->itemWindowOrigin, (core::Point{1200, 876}));
  EXPECT_EQ(o->barHeight, 24);
  EXPECT_EQ(o->appearance, "NSAppearanceNameAqua");
  EXPECT_FALSE(o->headless);
}

TEST(Options, ReadsTheLayoutGiven) {
  // The item lies on the first screen, left of the origin: 1080 - 24 = 1056, and x may be negative
  // and fractional. The main screen is the other one, so the two settings are seen to be
  // independent.
  const auto o = parseOptions({"--screen", "-1920,0,1920,1080", "--screen", "0,0,1440,900", "--main-screen", "1", "--item-window",
                               "-300.5,1056", "--scale", "2", "--appearance", "dark", "--headless", "--png", "/tmp/x.png"});
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_EQ(o->screens.size(), 2u);
  EXPECT_EQ(o->screens[0], (core::Rect{-1920, 0, 1920, 1080}));
  EXPECT_EQ(o->mainScreen, 1u);
  EXPECT_EQ(o->itemWindowOrigin, (core::Point{-300.5, 1056}));
  EXPECT_EQ(o->scale, 2);
  EXPECT_EQ(o->appearance, "NSAppearanceNameDarkAqua");
  EXPECT_TRUE(o->headless);
  EXPECT_EQ(o->pngPath, "/tmp/x.png");
  EXPECT_FALSE(parseOptions({"--no-item-window"})->itemWindowOrigin.has_value());
  EXPECT_EQ(parseOptions({"--appearance", "NSAppearanceNameVibrantDark"})->appearance, "NSAppearanceNameVibrantDark");
}

TEST(Options, RefusesWhatItCannotUse) {
  // "--main-screen 1" is well formed but fails the final check, as only the default screen 0
  // exists. The lists of three and five numbers fall on either side of the four needed.
  for (const Args& args : {Args{"--scale", "3"}, Args{"--scale"}, Args{"--screen", "0,0,100"}, Args{"--screen", "0,0,0,10"},
                           Args{"--screen", "0,0,10,10,5"}, Args{"--main-screen", "1"}, Args{"--item-window", "x,1"},
                           Args{"--bar-height", "8"}, Args{"--png", ""}, Args{"--verbose"}}) {
    EXPECT_FALSE(parseOptions(args).has_value()) << testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace traybar::stand_in
