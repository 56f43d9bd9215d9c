// Test support for the portfolio records: fixture answers and the one-key changes the tables make.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/value.h"

namespace engine::components::portfolio::api::testing {

namespace json = util::json;

// Throws on a bad fixture, so a typing mistake ends the test with the offending text and is not
// taken for a reader's error.
inline json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad fixture: " + std::string(text));
  return *v;
}

// `base` with every member named `key` replaced by the JSON text `value` (added when absent), or
// removed when `value` is none.
inline json::Value with_key(json::Value base, std::string_view key, std::optional<std::string_view> value) {
  // The base must be an object. It was taken by value, so the caller's fixture stays as it was and
  // can be changed again for the next case.
  auto& object = base.as_object();
  // Erasing comes first, so no duplicate of the key survives. The replacement goes to the end,
  // which means the order of the members may change.
  std::erase_if(object, [&](const json::Member& m) { return m.key == key; });
  // The value is JSON, not bare text: a string needs its own quotes. "null" leaves the key present
  // with a null value, while none leaves it out.
  if (value) object.push_back(json::Member{std::string(key), parsed(*value)});
  return base;
}

// The messages of the tolerant readers' lines, each checked for its target and level.
inline std::vector<std::string> decode_lines(const log::LogCapture& capture, log::Level level) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    // Lines logged by other parts of the engine during the capture are passed over, so they can
    // neither fail the level check nor appear in the result.
    if (e.target != "engine::helper::decode::de") continue;
    // A wrong level marks the test as failed but the message is still collected, so the caller's
    // comparison of the list stays meaningful.
    EXPECT_EQ(e.level, level) << e.message;
    out.push_back(e.message);
  }
  return out;
}

// Only the start of a line: it ends in ": ", and a test adds the expected error text to get the
// whole message.
inline constexpr std::string_view skip_line = "skip element due to deserializing error: ";
inline constexpr std::string_view fallback_line = "fail to deserialize and fallback to default: ";

// Fixture elements: one readable record of each kind, every key given.
inline constexpr std::string_view stock_hold_json = R"({
  "achieves_diluted_pl": "1.5", "achieves_diluted_pl_percent": "1.2%", "achieves_pl": 2,
  "achieves_pl_percent": "2%", "available_quantity": "100", "average_cost": "10.5", "counter_id": "ST/HK/700",
  "currency": "HKD", "diluted_avg_cost": 10.25, "last_done": "11", "market": "HK", "market_price": "11.1",
  "name": "Tencent", "plevel": "1", "pretrade_close": "10", "pretrade_stock_invest_of_today": "0",
  "pretrade_today_pl": "--", "prev_close": "10.9", "night_last_done": "0", "night_prev_close": "0",
  "quantity": "100", "settled_unavailable": "0", "unsettle_unavailable": "0", "security_name": "TENCENT",
  "stock_invest_of_today": "0", "sum_invest": "1000", "today_pl": "", "trade_status": 108, "position_sign": "1",
  "underlying_counter_id": "", "underlying_counter_id_name": "", "strike_price": "", "expiry_date": ""})";

// Mixes forms the tolerant readers must take: trade_status is a text here but a number in the
// other two fixtures, and several amounts are empty. The figures partly depend on each other, as
// in 0.5 × 30000 = 15000 for sum_invest and 0.5 × (41000 - 40000) = 500 for today_pl.
inline constexpr std::string_view crypto_hold_json = R"({
  "counter_id": "VA/US/BTCUSD", "name": "Bitcoin", "plevel": "0", "quantity": "0.5", "available_quantity": "0.5",
  "currency": "USD", "average_cost": "30000", "prev_close": "40000", "last_done": "41000", "achieves_pl": "5000",
  "achieves_pl_percent": "33%", "security_name": "BTC", "market": "US", "today_pl": "500", "sum_invest": "15000",
  "diluted_avg_cost": "30000", "stock_invest_of_today": "0", "achieves_diluted_pl": "5000",
  "achieves_diluted_pl_percent": "33%", "trade_status": "202", "market_price": "41000", "pretrade_close": "0",
  "pretrade_stock_invest_of_today": "0", "pretrade_today_pl": "0.0", "unsettle_unavailable": "",
  "settled_unavailable": "", "position_sign": "", "security_type": "crypto", "timestamp": "1700000000"})";

// All 28 keys of the record are present, so removing one with with_key tests that key alone. The
// amounts include the multiplier: 2 × 1.5 × 100 = 300 for sum_invest and 2 × (2 - 1.8) × 100 = 40
// for today_pl.
inline constexpr std::string_view us_option_json = R"({
  "achieves_diluted_pl": "1", "achieves_diluted_pl_percent": "1%", "achieves_pl": "1", "achieves_pl_percent": "1%",
  "available_quantity": "2", "average_cost": "1.5", "contract_multiplier": "100",
  "counter_id": "OP/US/AAPL240119C150000", "currency": "USD", "diluted_avg_cost": "1.5", "due_date": "2024-01-19",
  "last_done": "2", "market": "US", "name": "AAPL 240119 150.0 Call", "prev_close": "1.8", "quantity": "2",
  "settled_unavailable": "0", "unsettle_unavailable": "0", "security_name": "AAPL C", "stock_invest_of_today": "0",
  "strike_price": "150", "sum_invest": "300", "today_pl": "40.0", "trade_status": 202, "type": "call",
  "underlying_stock_code": "AAPL", "underlying_counter_id": "ST/US/AAPL", "underlying_counter_id_name": "Apple"})";

}  // namespace engine::components::portfolio::api::testing
