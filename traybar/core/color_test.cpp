#include "traybar/core/color.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace traybar::core {
namespace {

TEST(FloatValue, ReadsTheLongestNumericPrefix) {
  const struct {
    std::string_view text;
    float value;
  } cases[] = {
      {"255", 255},   {" 0", 0},       {"  12.5px", 12.5f}, {"\t-3", -3},    {"+4", 4},     {".5", 0.5f},
      {"5.", 5},      {"1e2", 100},    {"1e", 1},           {"1e+", 1},      {"2E-1", 0.2f}, {"ff", 0},
      {"", 0},        {"-", 0},        {".", 0},            {"x1", 0},       {"0x10", 0},   {"1e-60", 0},
      {"0.30000001", 0.3f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(floatValue(c.text), c.value);
  }
  // Out of the float's range: an infinity above it, zero below it.
  const float inf = std::numeric_limits<float>::infinity();
  const std::string zeros(60, '0');
  EXPECT_EQ(floatValue("1e60"), inf);
  EXPECT_EQ(floatValue("-1e60"), -inf);
  EXPECT_EQ(floatValue("1" + zeros), inf);
  EXPECT_EQ(floatValue("100e40"), inf);
  EXPECT_EQ(floatValue("0.0001e+50"), inf);
  EXPECT_EQ(floatValue("1e99999999999999999999"), inf);
  EXPECT_EQ(floatValue("0." + zeros + "1"), 0);
  EXPECT_EQ(floatValue("0.001e-50"), 0);
  EXPECT_EQ(floatValue("1000e-60"), 0);
  EXPECT_EQ(floatValue("-1e-99999999999999999999"), 0);
}

TEST(ColorFromRGBAString, FourPiecesOrOpaqueBlack) {
  const Color black{0, 0, 0, 1};
  const struct {
    std::string_view text;
    Color color;
  } cases[] = {
      {"rgba(255,0,0,1)", {1, 0, 0, 1}},
      {"rgba(255, 0, 0, 1)", {1, 0, 0, 1}},  // spaces after the commas are skipped by the reading
      {"255,0,0,1", {1, 0, 0, 1}},           // no wrapper needed
      {"rgb(255,0,0)", black},               // three pieces
      {"rgba(ff,0,0,1)", {0, 0, 0, 1}},      // unreadable pieces are 0
      {"rgba(0,0,255,0.5)", {0, 0, 1, 0.5}}, // the opacity is not divided
      {"rgba(0,0,0,255)", {0, 0, 0, 255}},
      {"rgba(0,0,0,0)", {0, 0, 0, 0}},
      {"", black},
      {"rgba(1,2,3,4,5)", black},
      {"rgba(,,,)", {0, 0, 0, 0}},
      {"rgba(rgba(51,102,153,1))", {0.2, 0.4, 0.6, 1}},  // every wrapper is removed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Color got = colorFromRGBAString(c.text);
    EXPECT_DOUBLE_EQ(got.red, c.color.red);
    EXPECT_DOUBLE_EQ(got.green, c.color.green);
    EXPECT_DOUBLE_EQ(got.blue, c.color.blue);
    EXPECT_DOUBLE_EQ(got.alpha, c.color.alpha);
  }
}

TEST(ColorFromRGBAString, ComponentsAreFloatsDividedAsDoubles) {
  // 0.3 is read as the float nearest to it, and the opacity keeps that float's value exactly.
  const Color c = colorFromRGBAString("rgba(59,0,0,0.3)");
  EXPECT_EQ(c.red, static_cast<double>(59.0f) / 255.0);
  EXPECT_EQ(c.alpha, static_cast<double>(0.3f));
  EXPECT_NE(c.alpha, 0.3);
}

}  // namespace
}  // namespace traybar::core
