/*
 * Checks the reading of fund, bond and other holdings at three levels: the whole answer, one group
 * and one holding. Inputs are built as JSON text, by group() around a list of holdings or by
 * with_key on a complete holding, and then parsed. The first test covers defaults and the errors
 * that fail the whole answer, the second the values of a holding that does read.
 */
#include "engine/components/portfolio/api/fund_bond.h"

#include <gtest/gtest.h>

#include "engine/components/portfolio/api/record_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using namespace testing;

// Has all 15 keys with valid values, so a case that changes one key can fail only because of that
// key.
constexpr std::string_view hold_json = R"({"counter_id": "UT/HK/X1", "name": "Fund", "currency": "HKD",
  "recent_trading_day": "2024-01-02", "amount": "100", "recent_profit": "1", "holding_profit": "2",
  "sum_recent_profit": "3", "holding_units": "10", "freeze_units": "0", "isin": "HK0000", "close_price": "1.23",
  "price_time": "t", "settled_unavailable": "0", "unsettle_unavailable": "0"})";

// The holdings text goes between the brackets unchanged: pass "" for an empty list, or several
// objects joined by commas.
std::string group(std::string_view holdings) {
  return "{\"list\": [" + std::string(holdings) +
         R"(], "pending_buy_orders": "", "recent_trading_day": "", "sold_pending_credit_orders": ""})";
}

TEST(UTGenerals, GroupsDefaultToEmptyAndTheHoldingListIsStrict) {
  // Also shows that the unknown key "x" is ignored, and that a group written out with empty values
  // equals one left out.
  auto fund_only = read_ut_generals(parsed("{\"fund_list\": " + group("") + ", \"x\": 1}"));
  ASSERT_TRUE(fund_only) << fund_only.error();
  EXPECT_EQ(*fund_only, UTGenerals{});
  auto empty = read_ut_generals(parsed("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, UTGenerals{});

  const struct {
    std::string data;
    // A default covers an absent group only, so null or an empty object in its place fails. In the
    // freeze_units case the first holding is complete and the second is not, yet nothing is
    // returned. Nine positional values fail because the tenth, freeze_units, is the last required
    // one.
    std::string error;
  } cases[] = {
      {R"({"fund_list": {}})", "missing field `list`"},
      {R"({"fund_list": null})", "invalid type: null, expected struct UTGeneral"},
      {R"({"bond_list": {"list": [], "pending_buy_orders": 1, "recent_trading_day": "", "sold_pending_credit_orders": ""}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"other_list": {"list": null, "pending_buy_orders": "", "recent_trading_day": "", "sold_pending_credit_orders": ""}})",
       "invalid type: null, expected a sequence"},
      {"{\"fund_list\": " + group(std::string(hold_json) + ", " +
                                  util::json::to_text(with_key(parsed(hold_json), "freeze_units", std::nullopt))) +
           "}",
       "missing field `freeze_units`"},
      {"{\"fund_list\": " + group(util::json::to_text(with_key(parsed(hold_json), "close_price", "1.23"))) + "}",
       "invalid type: floating point `1.23`, expected a string"},
      {"[" + group("") + ", " + group("") + ", " + group("") + ", " + group("") + "]",
       "invalid length 4, expected fewer elements in array"},
      {R"([[[], "b"]])", "invalid length 2, expected struct UTGeneral with 4 elements"},
      {"true", "invalid type: boolean `true`, expected struct UTGenerals"},
      {"{\"fund_list\": " + group("[\"UT/HK/X1\", \"n\", \"HKD\", \"d\", 1, 1, 1, 1, 1]") + "}",
       "invalid length 9, expected struct UTHold with 15 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ut_generals(parsed(c.data)).error(), c.error) << c.data;
}

TEST(UTHold, DefaultsAndValueRules) {
  auto bare = parsed(hold_json);
  // These five keys are the optional ones of the table; removing any other would fail the read.
  for (auto key : {"isin", "close_price", "price_time", "settled_unavailable", "unsettle_unavailable"})
    bare = with_key(std::move(bare), key, std::nullopt);
  bare = with_key(std::move(bare), "amount", R"("--")");
  // A code that is not known is kept as it was written and does not fail the holding.
  bare = with_key(std::move(bare), "currency", R"("QQQ")");
  auto list = read_ut_hold_list(parsed("[" + util::json::to_text(bare) + "]"));
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 1u);
  const UTHold& h = (*list)[0];
  EXPECT_EQ(h.amount.to_string(), "0");
  EXPECT_EQ(h.currency, markets::Currency::other("QQQ"));
  EXPECT_EQ(h.isin, "");
  EXPECT_EQ(h.unsettle_unavailable, "");

  // Two groups given positionally: fund and bond, the other group empty.
  auto positional = read_ut_generals(parsed("[" + group(hold_json) + ", " + group("") + "]"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->fund_list.list.size(), 1u);
  EXPECT_EQ(positional->fund_list.list[0].close_price, "1.23");
  EXPECT_EQ(positional->other_list, UTGeneral{});
  // Ten positional holding values are enough.
  auto ten = read_ut_hold_list(parsed(R"([["UT/HK/X1", "n", "HKD", "d", 1, 1, 1, 1, 1, 0]])"));
  // The tenth value is freeze_units; the five after it take their defaults, as price_time shows
  // below.
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ((*ten)[0].price_time, "");
  EXPECT_EQ(read_ut_general(parsed("null")).error(), "invalid type: null, expected struct UTGeneral");
}

}  // namespace
}  // namespace engine::components::portfolio::api
