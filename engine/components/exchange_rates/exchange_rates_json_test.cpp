/*
 * Feeds JSON text to the record readers and checks the values read and the exact wording of
 * failures. Results expected to succeed are asserted with `has_value()` before they are
 * dereferenced, so a failed read ends the test with its message. The cases move from one rate
 * record, in object and array form, up through the list and session records to the whole answer
 * keyed by account channel.
 */
#include "engine/components/exchange_rates/exchange_rates_json.h"

#include <gtest/gtest.h>

namespace engine::components::exchange_rates {
namespace {

namespace json = util::json;

TEST(ExchangeRateJson, ReadsObjectsAndArrays) {
  // The integer `7` is accepted for a double, the unknown key `extra` is skipped together with its
  // array value, and the unrecognised code `XYZ` survives as the text of an other currency.
  auto rate = json::read_json<ExchangeRate>(
      R"({"average_rate": 7.85, "base_currency": "HKD", "bid_rate": 7, "offer_rate": 7.9, "other_currency": "XYZ", "extra": [1]})");
  ASSERT_TRUE(rate.has_value()) << rate.error();
  EXPECT_EQ(rate->bid_rate, 7.0);
  EXPECT_EQ(rate->offer_rate, 7.9);
  EXPECT_EQ(rate->base_currency, markets::Currency(markets::Currency::Code::HKD));
  EXPECT_EQ(rate->other_currency, markets::Currency::other("XYZ"));

  // Elements are matched by declared field order, so this reads average 1, base USD, bid -2, offer
  // 3 and other CNH. The negative bid is kept as it is.
  auto from_array = json::read_json<ExchangeRate>(R"([1, "USD", -2, 3, "CNH"])");
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(from_array->bid_rate, -2.0);
  EXPECT_EQ(from_array->other_currency, markets::Currency(markets::Currency::Code::CNH));
}

TEST(ExchangeRateJson, Errors) {
  // Too few and too many array elements fail with different messages: three elements name the five
  // expected, six say fewer were expected.
  struct Case {
    std::string_view json;
    std::string_view error;
  } cases[] = {
      {R"({"average_rate": 1, "base_currency": "HKD", "bid_rate": "7.8", "offer_rate": 1, "other_currency": "USD"})",
       "invalid type: string \"7.8\", expected f64"},
      {R"({"average_rate": 1, "base_currency": "HKD", "bid_rate": 1, "offer_rate": 1})",
       "missing field `other_currency`"},
      {R"({"average_rate": 1, "base_currency": 5, "bid_rate": 1, "offer_rate": 1, "other_currency": "USD"})",
       "invalid type: integer `5`, expected a string"},
      {R"([1, "HKD", 1])", "invalid length 3, expected struct ExchangeRate with 5 elements"},
      {R"([1, "HKD", 1, 1, "USD", 9])", "invalid length 6, expected fewer elements in array"},
      {R"("rate")", "invalid type: string \"rate\", expected struct ExchangeRate"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::read_json<ExchangeRate>(c.json).error(), c.error) << c.json;

  EXPECT_EQ(json::read_json<SpecExchanges>("{}").error(), "missing field `exchanges`");
  EXPECT_EQ(json::read_json<ApiExchangeRatesUniversalExchangesSpecExchanges>("1").error(),
            "invalid type: integer `1`, expected struct ApiExchangeRatesUniversalExchangesSpecExchanges");
  // Null counts as none for the optional sessions, not for a record read at the top.
  EXPECT_EQ(json::read_json<ApiExchangeRates>("null").error(), "invalid type: null, expected struct ApiExchangeRates");
  // One bad element fails the whole list.
  EXPECT_FALSE(json::read_json<SpecExchanges>(R"({"exchanges": [[1, "HKD", 1, 1, "USD"], [1]]})").has_value());
}

// A record of one field names "1 element" (singular) in the length error.
TEST(ExchangeRateJson, ShortArraysOfSingleFieldRecords) {
  EXPECT_EQ(json::read_json<SpecExchanges>("[]").error(), "invalid length 0, expected struct SpecExchanges with 1 element");
  EXPECT_EQ(json::read_json<ApiExchangeRates>("[]").error(),
            "invalid length 0, expected struct ApiExchangeRates with 1 element");
  EXPECT_EQ(json::read_json<ApiExchangeRatesUniversalExchanges>("[]").error(),
            "invalid length 0, expected struct ApiExchangeRatesUniversalExchanges with 1 element");
}

TEST(ExchangeRateJson, OptionalSessionsAndTheWholeAnswer) {
  // Null `am` and absent `pm` both read as none, while `reference` with an empty list is present,
  // so no session and a session without rates stay distinct.
  auto sessions = json::read_json<ApiExchangeRatesUniversalExchangesSpecExchanges>(
      R"({"am": null, "reference": {"exchanges": []}})");
  ASSERT_TRUE(sessions.has_value()) << sessions.error();
  EXPECT_FALSE(sessions->am.has_value());
  EXPECT_FALSE(sessions->pm.has_value());
  ASSERT_TRUE(sessions->reference.has_value());
  EXPECT_TRUE(sessions->reference->exchanges.empty());
  // An optional member may be left out, but one given as an object must be complete, so `{}` fails
  // on its required list.
  EXPECT_EQ(json::read_json<ApiExchangeRatesUniversalExchangesSpecExchanges>(R"({"pm": {}})").error(),
            "missing field `exchanges`");

  auto answer = json::read_json<ApiExchangeRates>(R"({"universal_exchanges": {"zq": {"spec_exchanges": {
      "am": {"exchanges": [{"average_rate": 7.85, "base_currency": "HKD", "bid_rate": 7.8, "offer_rate": 7.9,
                            "other_currency": "USD"}]},
      "pm": {"exchanges": []}}}, "lb": {"spec_exchanges": {}}}})");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_EQ(answer->universal_exchanges.size(), 2u);
  const auto& am = answer->universal_exchanges.at("zq").spec_exchanges.am;
  ASSERT_TRUE(am.has_value());
  ASSERT_EQ(am->exchanges.size(), 1u);
  EXPECT_EQ(am->exchanges[0].offer_rate, 7.9);
  EXPECT_FALSE(answer->universal_exchanges.at("zq").spec_exchanges.reference.has_value());
  // An empty `spec_exchanges` is enough for `lb`: that object is required, its three members are
  // not.
  EXPECT_FALSE(answer->universal_exchanges.at("lb").spec_exchanges.am.has_value());
  // The channels' member must be an object.
  EXPECT_EQ(json::read_json<ApiExchangeRates>(R"({"universal_exchanges": []})").error(),
            "invalid type: sequence, expected a map");
  // The error names the innermost record that failed, `SpecExchanges`, without the channel or key
  // leading to it.
  EXPECT_EQ(json::read_json<ApiExchangeRates>(R"({"universal_exchanges": {"zq": {"spec_exchanges": {"am": 1}}}})").error(),
            "invalid type: integer `1`, expected struct SpecExchanges");
  EXPECT_EQ(json::read_json<ApiExchangeRates>("{}").error(), "missing field `universal_exchanges`");
}

}  // namespace
}  // namespace engine::components::exchange_rates
