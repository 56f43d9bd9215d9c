/*
 * Runs literal decimals through the display text, its JSON string form and the non-negative clamp,
 * comparing exact strings. Each display row goes through both the plain and the quoted writer, so
 * the two have to agree on every cut, pad and dash.
 */
#include "engine/util/display_decimal.h"

#include <gtest/gtest.h>

namespace engine::util {
namespace {

Decimal dec(std::string_view text) { return Decimal::from_literal(text); }

TEST(DisplayDecimal, CutsTowardZeroPadsAndDashes) {
  const std::tuple<std::string_view, std::int32_t, std::string_view> cases[] = {
      {"1.256", 2, "1.25"},    {"-1.256", 2, "-1.25"},  // toward zero, not down
      {"3", 2, "3.00"},        {"1.5", 3, "1.500"},     {"1.256", 0, "1.256"},  // no rounding at 0
      {"12.345", 2, "12.34"},  {"-12.349", 2, "-12.34"}, {"5", 2, "5.00"},
      {"-0.004", 2, "0.00"},   {"-0.001", 2, "0.00"},   // a cut to zero loses its sign
      {"100.00", 0, "100.00"}, {"2.50", 2, "2.50"},     {"0", 0, "0"},
      {"1.5", 30, "1.500000000000000000000000000000"},  // beyond the type's 28 places
      {"1.256", -1, "--"},     {"0", -5, "--"},
  };
  for (const auto& [value, precision, expected] : cases) {
    const DisplayDecimal d{dec(value), precision};
    EXPECT_EQ(display_decimal_text(d), expected) << value << " precision " << precision;
    EXPECT_EQ(json_value_dashed(d), "\"" + std::string(expected) + "\"");
  }
  // `none()` carries precision -1, so it takes the same path as the negative rows in the table.
  EXPECT_EQ(json_value_dashed(DisplayDecimal::none()), "\"--\"");
}

TEST(DecimalClamp, KeepsPositiveValuesAndTheScaleOfZero) {
  // The expected side is text because the kept scale shows there: -1.25 has two places and gives
  // 0.00, while -7 has none and gives 0.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2.50", "2.50"}, {"0.000", "0.000"}, {"-3.1", "0.0"}, {"-1.25", "0.00"}, {"-7", "0"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(decimal_clamp_non_negative(dec(value)).to_string(), expected) << value;
  }
}

}  // namespace
}  // namespace engine::util
