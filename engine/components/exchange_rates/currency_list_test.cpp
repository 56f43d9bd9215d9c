/*
 * Feeds JSON text to the currency-list reader and compares the decoded fields or the exact error
 * text. A builder produces a complete valid item that each case varies in one place, and a helper
 * wraps it in a one-element list, so every case passes through list, item and field reading. The
 * last test goes on from a decoded list to the region index.
 */
#include "engine/components/exchange_rates/currency_list.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine/components/exchange_rates/exchange_rates.h"

namespace engine::components::exchange_rates {
namespace {

namespace json = util::json;

// An item in object form; `override` replaces members ("key": value, …) or, starting with "-",
// removes the named key.
std::string item(std::string_view overrides = "", std::string_view drop = "") {
  // Values are raw JSON source, so strings carry their own quotes. The two minimum amounts differ
  // on purpose in form, one a number and one a string, so the plain item covers both.
  std::vector<std::pair<std::string, std::string>> members = {
      {"currency", R"("HKD")"},          {"currency_iso", R"("HKD")"},  {"symbol", R"("$")"},
      {"icon", R"("i")"},                {"logo", R"("l")"},            {"abbreviation_multi_name", R"("hk")"},
      {"multi_name", R"("Hong Kong")"},  {"min_exchange_amount", "1"}, {"min_withdrawal_amount", R"("0.5")"},
      {"exchange_rate_precision", "4"},  {"amount_precision", "2"},    {"amount_round_mode", R"("down")"},
      {"account_channel", R"("zq")"},    {"json_config", R"("{}")"}};
  std::string out = "{";
  for (const auto& [k, v] : members) {
    if (k == drop) continue;
    // Looks at what has been written rather than at the loop position, so dropping the first
    // member leaves no stray comma.
    if (out.size() > 1) out += ", ";
    out += "\"" + k + "\": " + v;
  }
  // An override is appended after the defaults, so its key occurs twice, for example
  // "amount_precision": 2 and later 300. The cases count on the later value being the one read.
  if (!overrides.empty()) out += ", " + std::string(overrides);
  return out + "}";
}

// Passes the list reader's error on unchanged, which lets the table compare whole messages.
std::expected<CurrencyItem, std::string> read_item(const std::string& text) {
  auto list = json::read_json<CurrencyListResponse>(R"({"configs": [)" + text + "]}");
  if (!list) return std::unexpected(list.error());
  EXPECT_EQ(list->configs.size(), 1u);
  return list->configs.at(0);
}

TEST(CurrencyListTest, ItemTable) {
  // An empty error means the item must be read and then satisfy check; otherwise check is unused
  // and the message must match in full.
  struct Case {
    std::string item;
    std::function<void(const CurrencyItem&)> check;
    std::string error;
  };
  // Positions in the json_config errors count within the inner text, not the outer document. In
  // {"app_show": null} column 17 is the last letter of null; in [1, 0, 0, 0, 1] column 14 is the
  // fifth element, one more than the four switches. An array fills the switches in declared order,
  // so [true] sets app_show alone.
  std::vector<Case> cases = {
      {item(), [](const CurrencyItem& i) {
         EXPECT_EQ(i.currency, markets::Currency(markets::Currency::Code::HKD));
         EXPECT_EQ(i.min_exchange_amount.to_string(), "1");
         EXPECT_EQ(i.min_withdrawal_amount.to_string(), "0.5");
         EXPECT_EQ(i.json_config, CurrencyConfig{});
       }, ""},
      {item(R"("min_exchange_amount": "")"), [](const CurrencyItem& i) { EXPECT_TRUE(i.min_exchange_amount.is_zero()); }, ""},
      {item(R"("min_exchange_amount": "--")"), [](const CurrencyItem& i) { EXPECT_TRUE(i.min_exchange_amount.is_zero()); }, ""},
      {item(R"("min_exchange_amount": null)"), nullptr, "invalid type: null, expected a number or a string"},
      {item(R"("min_withdrawal_amount": "1.5e3")"), [](const CurrencyItem& i) { EXPECT_EQ(i.min_withdrawal_amount.to_string(), "1500"); }, ""},
      {item(R"("min_exchange_amount": -3)"), [](const CurrencyItem& i) { EXPECT_EQ(i.min_exchange_amount.to_string(), "-3"); }, ""},
      {item(R"("amount_precision": 300)"), [](const CurrencyItem& i) { EXPECT_EQ(i.amount_precision, 255); }, ""},
      {item(R"("amount_precision": -1)"), nullptr, "invalid value: integer `-1`, expected a non-negative integer"},
      {item(R"("amount_precision": 2.0)"), nullptr, "invalid type: floating point `2.0`, expected a non-negative integer"},
      {item(R"("json_config": "{\"app_show\": \"YES\", \"support_deposit\": 1}")"),
       [](const CurrencyItem& i) { EXPECT_EQ(i.json_config, (CurrencyConfig{true, false, false, true})); }, ""},
      {item(R"("json_config": "[true]")"), [](const CurrencyItem& i) { EXPECT_EQ(i.json_config, (CurrencyConfig{true, false, false, false})); }, ""},
      {item(R"("json_config": "{\"app_show\": null}")"), nullptr,
       "invalid type: null, expected bool, number or string at line 1 column 17"},
      {item(R"("json_config": "[1, 0, 0, 0, 1]")"), nullptr, "trailing characters at line 1 column 14"},
      {item(R"("json_config": "{} x")"), nullptr, "trailing characters at line 1 column 4"},
      {item(R"("json_config": {})"), nullptr, "invalid type: map, expected a string"},
      {item(R"("currency": "XYZW")"), [](const CurrencyItem& i) { EXPECT_TRUE(i.currency.is_other()); }, ""},
      {item("", "account_channel"), nullptr, "missing field `account_channel`"},
      {item(R"("symbol": 5)"), nullptr, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto r = read_item(c.item);
    if (c.error.empty()) {
      // Stops the whole test on failure, since the next line dereferences the result; later cases
      // are then not run.
      ASSERT_TRUE(r.has_value()) << r.error();
      c.check(*r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // 200 open brackets exceed the nesting limit of 128. They sit inside a string, so only the
  // second parse, of the json_config content, sees them as nesting.
  std::string deep(200, '[');
  auto r = read_item(item(R"("json_config": ")" + deep + R"(")"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
}

TEST(CurrencyListTest, ListAndRegions) {
  EXPECT_EQ(json::read_json<CurrencyListResponse>("{}").error(), "missing field `configs`");
  // The struct name in this message is the label given to the response's JSON record, not its C++
  // type name.
  EXPECT_EQ(json::read_json<CurrencyListResponse>("1").error(), "invalid type: integer `1`, expected struct CurrencyConfig");
  auto list = json::read_json<CurrencyListResponse>(R"({"configs": [)" + item(R"("currency": "CNH")") + "," +
                                                     item(R"("currency": "CNY")") + "," + item() + "]}");
  ASSERT_TRUE(list.has_value()) << list.error();
  auto regions = index_by_region(list->configs);
  // Three currencies give two regions, and CN must hold CNY even though CNH comes first in the
  // list.
  EXPECT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions.at(markets::parse_market_region("CN")), markets::Currency(markets::Currency::Code::CNY));
}

}  // namespace
}  // namespace engine::components::exchange_rates
