/*
 * Checks how an asset distribution is read from JSON. Most cases take one valid fixture, replace
 * or remove a single key, and compare the outcome with "ok" or the exact error text. The checks
 * after the table look at the values that were read and at inputs that are no object, where null
 * and arrays of the wrong length must fail.
 */
#include "engine/components/portfolio/api/asset_distribution.h"

#include <gtest/gtest.h>

#include "engine/components/portfolio/api/record_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;

// The two charts cover both forms of an element: an object with keys, and an array in the order
// amount, color, name, pre.
constexpr std::string_view distribution_json = R"({"currency": "HKD", "last_update_at": 1700000000,
  "currency_chart": [{"amount": "1.5", "color": "#fff", "name": "HKD", "pre": "50%"}],
  "pie_chart": [["", "#000", "Stocks", "50%"]]})";

TEST(AssetsDistribution, FieldRules) {
  const struct {
    std::string_view key;
    // JSON text that replaces the value, so a JSON string needs its own quotes; nullopt removes
    // the key.
    std::optional<std::string_view> value;
    std::string expected;  // "ok" or the error
  } cases[] = {
      {"currency", std::nullopt, "ok"},
      {"currency", "1", "invalid type: integer `1`, expected a string"},
      {"currency_chart", "[]", "ok"},
      {"currency_chart", std::nullopt, "missing field `currency_chart`"},
      {"pie_chart", R"([{"amount": "1", "name": "a", "pre": "b"}])", "missing field `color`"},
      {"pie_chart", R"([{"amount": null, "color": "c", "name": "a", "pre": "b"}])",
       "invalid type: null, expected a number or a string"},
      {"last_update_at", R"("1700000001")", "ok"},
      {"last_update_at", R"("1.5")", "cannot convert string 1.5 to i64 with error invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = read_assets_distribution(with_key(parsed(distribution_json), c.key, c.value));
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.key;
  }
  // The table only shows that a missing currency reads; this shows which value it gets.
  auto absent = read_assets_distribution(with_key(parsed(distribution_json), "currency", std::nullopt));
  EXPECT_EQ(absent->currency, markets::currency_default());
  auto whole = read_assets_distribution(parsed(distribution_json));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(whole->pie_chart[0].amount.is_zero());
  EXPECT_EQ(whole->currency_chart[0].pre, "50%");
  auto text_time = read_assets_distribution(with_key(parsed(distribution_json), "last_update_at", R"("1700000001")"));
  EXPECT_EQ(text_time->last_update_at, 1700000001);
  EXPECT_EQ(read_assets_distribution(parsed("null")).error(), "invalid type: null, expected struct AssetsDistribution");
  EXPECT_EQ(read_assets_distribution(parsed(R"(["HKD", [], 1, [], 5])")).error(),
            "invalid length 5, expected fewer elements in array");
  // The reported length is the position of the first required value that is missing. Currency, at
  // 0, has a default, so an empty array fails at 1.
  EXPECT_EQ(read_assets_distribution(parsed("[]")).error(),
            "invalid length 1, expected struct AssetsDistribution with 4 elements");
}

}  // namespace
}  // namespace engine::components::portfolio::api
