// Test support for the portfolio run on the real transport: the back-end's JSON of an account's
// overview, built from a few stock holdings. For tests only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace engine_signal::portfolio::testing {

struct HoldingJson {
  std::string counter;   // "ST/US/H01"
  std::string currency;  // "USD"
  std::string quantity;
  std::string last_done;
};

// One entry of "stockhold" with every member the reader asks for (trade status: trading).
inline std::string stock_hold_json(const HoldingJson& h) {
  const auto q = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
  return R"({"achieves_diluted_pl":"0","achieves_diluted_pl_percent":"0","achieves_pl":"0",)"
         R"("achieves_pl_percent":"0","available_quantity":)" + q(h.quantity) +
         R"(,"average_cost":"1","counter_id":)" + q(h.counter) + R"(,"currency":)" + q(h.currency) +
         R"(,"diluted_avg_cost":"1","last_done":)" + q(h.last_done) + R"(,"market":"US","market_price":)" +
         q(h.last_done) + R"(,"name":"n","plevel":"","pretrade_close":"0","pretrade_stock_invest_of_today":"0",)"
         R"("pretrade_today_pl":"0","prev_close":)" + q(h.last_done) + R"(,"quantity":)" + q(h.quantity) +
         R"(,"security_name":"s","stock_invest_of_today":"0","sum_invest":"0","today_pl":"0","trade_status":105})";
}

// The overview's data: account "A1" of channel "zq" in HKD with the given stock holdings.
inline std::string overview_json(const std::vector<HoldingJson>& holdings) {
  std::string list;
  for (const auto& h : holdings) list += (list.empty() ? "" : ",") + stock_hold_json(h);
  return R"({"account_channel":"zq","stockhold":{"holdings":[)" + list + R"(]},"account":{)"
         R"("account_no":"A1","available_cash":"1000","channel_currency":"HKD","credit_limit":"0",)"
         R"("credit_limit_update_time":0,"f_indicator":false,"initial_margin":"0","interest_update_time":0,)"
         R"("maintenance_margin":"0","margin_call":"0","margin_within_day":"0","max_purchase":"0","t_times":0,)"
         R"("today_pl":"0","cash_balance":[]}})";
}

}  // namespace engine_signal::portfolio::testing
