/*
 * Pins down how strictly the margin records read: which spellings of a counter or decimal are
 * accepted, which error text a bad record gives, and how missing, null or repeated members behave.
 * The tables drive the two read functions with bare values, while the answer records are read with
 * their enclosing member.
 */
#include "engine/components/portfolio/api/margin.h"

#include <gtest/gtest.h>

#include "engine/components/portfolio/api/record_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;

// A record may be an object or an array of its fields in declaration order. An empty string and a
// plain number both read as a decimal, but null does not. In the three-entry case the first two
// are complete and the third lacks fm_factor, so the result is the error and not a list of two.
TEST(MarginRatio, StrictListOfFactors) {
  const struct {
    const char* json;
    std::string expected;  // entries read, or the error
  } cases[] = {
      {"[]", "0"},
      {R"([{"counter_id": "--", "im_factor": "", "mm_factor": "0.5", "fm_factor": 1}])", "1"},
      {R"([["ST/HK/700", "0.1", "0.2", "0.3"]])", "1"},
      {R"([{"counter_id": "--", "im_factor": null, "mm_factor": "0.5", "fm_factor": 1}])",
       "invalid type: null, expected a number or a string"},
      {R"([{"counter_id": "--", "im_factor": 1, "mm_factor": 1, "fm_factor": 1},
           {"counter_id": "--", "im_factor": 1, "mm_factor": 1, "fm_factor": 1},
           {"counter_id": "--", "im_factor": 1, "mm_factor": 1}])",
       "missing field `fm_factor`"},
      {R"([["ST/HK/700", "0.1", "0.2"]])", "invalid length 3, expected struct MarginRatio with 4 elements"},
      {"{}", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = read_margin_ratio(parsed(c.json));
    // Success and failure are folded into one string: "1" means one entry was read, anything
    // longer is the error text.
    EXPECT_EQ(r ? std::to_string(r->size()) : r.error(), c.expected) << c.json;
  }
  auto empty_counter = read_margin_ratio(parsed(R"([{"counter_id": "--", "im_factor": "", "mm_factor": "0.5", "fm_factor": 1}])"));
  EXPECT_TRUE((*empty_counter)[0].counter_id.is_default());
  EXPECT_TRUE((*empty_counter)[0].im_factor.is_zero());
  EXPECT_EQ(util::json::read_value<MarginRatioAnswer>(parsed("{}")).error(), "missing field `margin_ratios`");
}

TEST(Outstanding, MapOfTextAmountsWithDebitInterest) {
  // HKD appears twice, with trade_0 "1" and then "9": the map ends with two currencies, and "9"
  // shows that the later record replaced the earlier one.
  auto r = util::json::read_json<OutstandingAnswer>(R"({"out_standing_map": {
      "HKD": {"trade_0": "1", "trade_1": "2", "trade_2": "3", "trade_n": "4"},
      "USD": {"trade_0": "1", "trade_1": "2", "trade_2": "3", "trade_n": "4", "debit_interest": "0.5"},
      "HKD": {"trade_0": "9", "trade_1": "2", "trade_2": "3", "trade_n": "4"}}})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->out_standing_map.size(), 2u);
  EXPECT_EQ(r->out_standing_map.at("HKD").trade_0, "9");
  EXPECT_TRUE(r->out_standing_map.at("HKD").debit_interest.is_zero());
  EXPECT_EQ(r->out_standing_map.at("USD").debit_interest.to_string(), "0.5");

  // The array form may leave out the optional last field: four elements read, with debit_interest
  // missing. Three elements fail, and the message still names the full count of five.
  const struct {
    const char* json;
    std::string expected;
  } cases[] = {
      {"{}", "0"},
      {R"({"HKD": {"trade_0": 0, "trade_1": "2", "trade_2": "3", "trade_n": "4"}})",
       "invalid type: integer `0`, expected a string"},
      {R"({"HKD": ["1", "2", "3", "4"]})", "1"},
      {R"({"HKD": ["1", "2", "3"]})", "invalid length 3, expected struct Outstanding with 5 elements"},
      {"[]", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto m = read_outstanding(parsed(c.json));
    EXPECT_EQ(m ? std::to_string(m->size()) : m.error(), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace engine::components::portfolio::api
