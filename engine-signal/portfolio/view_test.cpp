/*
 * Pins the JSON text of a portfolio view, including the order of its members, and that of the
 * props value. The empty view is compared as a whole, while the filled view is checked by
 * searching for fragments of its text and then by parsing all of it. The inputs are chosen so that
 * each rule for absent, cut, escaped or extra values shows up in some fragment. A member added,
 * renamed or moved in the writer therefore needs the same change in the expected strings.
 */
#include "engine-signal/portfolio/view.h"

#include <gtest/gtest.h>

#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"

namespace engine_signal::portfolio {
namespace {

namespace stock = engine::components::stock;
namespace api = engine::components::portfolio::api;

// The scale of the literal matters: d("100.00") is written as "100.00" and d("5") as "5".
Decimal d(const char* text) { return Decimal::from_literal(text); }
const Currency usd(Currency::Code::USD);
const Currency hkd(Currency::Code::HKD);

// Starts from an empty string, so what the writer appends is the whole text.
std::string json_of(const PortfolioView& v) {
  std::string out;
  write_portfolio_view_json(v, out);
  return out;
}

// The members of leverage and overview when every value is zero or empty.
const char* const kEmptyLeverage =
    R"({"total_equity_balance":"0","init_margin":"0","maintenance_margin":"0","force_margin":"--",)"
    R"("margin_call":"0","dismiss":"0","risk_level":"safe","lever":"0","status":"unused_and_no_value",)"
    R"("credit_limit":"0","used_credit_limit":"0","remain_credit_limit":"0","used_credit_limit_ratio":"0",)"
    R"("used_credit_limit_percent":"","used_finance_list":[],"update_at":0,"trade_credit":"0",)"
    R"("trade_credit_expired_at":"","allow_adjust":false,"is_wait_review":false,"min_finance_amount":"0",)"
    R"("max_finance_amount":"0","main_currency":"","max_credit_amount":"0","available_buy_limit":"--",)"
    R"("max_buy_limit":"0"})";
// Both constants are complete objects with their braces, so a test can splice them in right after
// the key.
const char* const kEmptyOverview =
    R"({"total_fortune":"0","total_debt":"0","total_cash":"0","total_withdraw_cash":"--",)"
    R"("total_market_value":"0","total_stock_option_warrant_market_value":"0","total_stock_market_value":"0",)"
    R"("total_option_market_value":"0","total_warrant_market_value":"0","total_fund_market_value":"0",)"
    R"("total_bond_market_value":"0","total_other_market_value":"0","total_va_market_value":"0",)"
    R"("total_margin_value":"0","total_debit_interest":"0","total_hold_pl":"0",)"
    R"("total_stock_option_warrant_pl":"0","total_stock_pl":"0","total_option_pl":"0","total_warrant_pl":"0",)"
    R"("total_fund_pl":"0","total_bond_pl":"0","total_other_pl":"0","total_va_pl":"0",)"
    R"("total_stock_option_warrant_pl_percent":"","total_fund_income":"0","total_bond_income":"0",)"
    R"("total_other_income":"0","total_today_pl":"0","total_stock_option_warrant_today_pl":"0",)"
    R"("total_stock_today_pl":"0","total_option_today_pl":"0","total_warrant_today_pl":"0",)"
    R"("total_fund_today_pl":"0","total_bond_today_pl":"0","total_other_today_pl":"0","total_va_today_pl":"0",)"
    R"("total_stock_option_warrant_today_pl_percent":"","available_cash":"0","max_purchase":"0",)"
    R"("credit_limit":"0","risk_level":"safe","margin_call":"0","lever":"0",)"
    R"("leverage_status":"unused_and_no_value","t_times":0})";

// Only the props are set. The exact comparison shows that no top-level member is dropped when
// empty: maps become {}, lists become [] and the missing distribution becomes null.
TEST(PortfolioViewJson, EmptyView) {
  PortfolioView v;
  v.props = {"zq", "A1", "HKD"};
  // The first piece is wrapped in std::string because two character pointers cannot be joined with
  // +. From there on each + appends to a string.
  const std::string expected = std::string(R"({"props":{"account_channel":"zq","aaid":"A1","currency":"HKD"},)") +
                               R"("stock_hold":{},"fund_hold":[],"bond_hold":[],"other_hold":[],)" +
                               R"("market_portfolio":{},"cash_balance":[],"leverage":)" + kEmptyLeverage +
                               R"(,"overview":)" + kEmptyOverview + R"(,"assets_distribution":null})";
  EXPECT_EQ(json_of(v), expected);
}

TEST(PortfolioViewJson, RowsCashAndCharts) {
  PortfolioView v;
  v.props = {"zq", "A1", "USD"};
  StockHoldRow r;
  // The parse result is dereferenced unchecked, so this text has to be a valid counter. The id is
  // written back as "ST/HK/700", while the display code is expected as "00700".
  r.row.counter_id = *stock::parse_counter("ST/HK/700");
  // The quotes and the line break check that strings are escaped in the output.
  r.row.name = "Tencent \"T\"\n";
  r.row.security_name = "TC";
  r.row.currency = hkd;
  r.row.last_done = d("300.0");
  r.row.prev_close = d("290");
  r.row.quantity = d("100.00");
  r.row.available_quantity = d("0");
  // With 0 places the text is not cut and stays "12.345". The same decimal with 2 places, in the
  // next line, becomes "12.34".
  r.row.market_value = {d("12.345"), 0};
  r.row.equity_value = {d("12.345"), 2};
  // Cutting -0.004 to 2 places leaves only zeros, and the expected text is "0.00" without a minus
  // sign.
  r.row.today_invest = {d("-0.004"), 2};
  r.row.cost_price = std::nullopt;
  r.row.average_cost = d("5");
  r.row.finally_unrealized_pl = DisplayDecimal::none();
  r.row.finally_unrealized_pl_percent = "--";
  // Shows that digits are cut and not rounded: -12.349 becomes "-12.34", where rounding would give
  // "-12.35". The margin value 5 below shows the other direction, filled up to "5.00".
  r.row.today_pl = {d("-12.349"), 2};
  r.row.today_pl_percent = "1.00%";
  r.row.margin_percent = "0.00%";
  r.row.margin_value = {d("5"), 2};
  r.row.t_0 = r.row.t_1 = r.row.t_2 = r.row.t_n = "0";
  r.row.latency = true;
  // Two extra members, to check that they follow "latency" in the order added and that one holding
  // null is written as null and not skipped.
  r.row.extra.emplace_back("underlying_counter_id", engine::util::json::Value("ST/HK/9988"));
  r.row.extra.emplace_back("held_null", engine::util::json::Value());
  r.market_value_exchanged = d("1.50");
  r.hold_ratio = "10.00%";
  r.market_ratio = "--";
  v.stock_hold["HK"].push_back(r);

  GeneralHoldRow g;
  // Has a third slash, so the code must come out as "123/X". The ISIN is still empty here, so this
  // row must have no "isin" member.
  g.counter_id = "FD/SH/123/X";
  g.currency = usd;
  g.market_value = {d("1"), 2};
  g.finally_unrealized_pl = DisplayDecimal::none();
  g.today_pl = {d("0"), 0};
  v.fund_hold.push_back(g);
  // The vector holds its own copy of the first row, so g can be changed and used again. This id
  // has no slash, which leaves market, code and region empty.
  g.counter_id = "ABC";
  g.isin = "LU0001";
  v.other_hold.push_back(g);

  CashBalanceView c;
  c.currency = usd;
  c.t_0 = c.t_1 = c.t_2 = c.t_n = "0";
  // The first cash row has none of its optional values set and the second has three of them.
  // Together they show which members vanish and which turn into "--".
  v.cash_balance.push_back(c);
  c.withdraw_cash = d("1.00");
  c.withdraw_cash_ex_mmf = d("2");
  c.outstanding = "3";
  v.cash_balance.push_back(c);

  v.leverage.risk_level = RiskLevel::Warning;
  v.leverage.used_finance_list.push_back({hkd, d("10.5")});
  v.overview.t_times = -3;
  // One item in the currency chart and none in the pie chart, so a filled and an empty chart are
  // both covered.
  v.assets_distribution = api::AssetsDistribution{usd, {{d("1.10"), "#fff", "Stocks", "/"}}, 1700000000, {}};

  const std::string text = json_of(v);
  const std::string row =
      R"({"counter_id":"ST/HK/700","prefix":"ST","market":"HK","code":"00700","region":"HK",)"
      R"("name":"Tencent \"T\"\n","security_name":"TC","currency":"HKD","last_done":"300.0","prev_close":"290",)"
      R"("quantity":"100.00","available_quantity":"0","market_value":"12.345","equity_value":"12.34",)"
      R"("today_invest":"0.00","cost_price":"--","average_cost":"5","diluted_avg_cost":"--",)"
      R"("finally_unrealized_pl":"--","finally_unrealized_pl_percent":"--","today_pl":"-12.34",)"
      R"("today_pl_percent":"1.00%","margin_percent":"0.00%","margin_value":"5.00","t_0":"0","t_1":"0",)"
      R"("t_2":"0","t_n":"0","settled_unavailable":"","unsettle_unavailable":"","latency":true,)"
      R"("underlying_counter_id":"ST/HK/9988","held_null":null,"market_value_exchanged":"1.50",)"
      R"("finally_unrealized_pl_exchanged":"0","today_pl_exchanged":"0","hold_ratio":"10.00%","market_ratio":"--"})";
  // The closing "]}" is part of the search, so it also proves that this row is the only one in
  // "HK" and that "HK" is the only region.
  EXPECT_NE(text.find(R"("stock_hold":{"HK":[)" + row + "]}"), std::string::npos) << text;
  // The market "SH" is expected to give the region "CN", so the region is not simply a copy of the
  // market piece.
  EXPECT_NE(text.find(R"("fund_hold":[{"counter_id":"FD/SH/123/X","prefix":"FD","market":"SH","code":"123/X",)"
                      R"("region":"CN","name":"","currency":"USD","quantity":"0","available_quantity":"0",)"
                      R"("freeze_quantity":"","market_value":"1.00","finally_unrealized_pl":"--","today_pl":"0",)"
                      R"("income":"0","recent_trading_day":"","close_price":"","price_time":"",)"
                      R"("settled_unavailable":"","unsettle_unavailable":"","hold_ratio":""}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("other_hold":[{"counter_id":"ABC","prefix":"ABC","market":"","code":"","region":"",)"
                      R"("name":"","isin":"LU0001","currency":"USD")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("cash_balance":[{"currency":"USD","balance":"0","external_amount":"0",)"
                      R"("frozen_buy_cash":"0","withdraw_cash_ex_mmf":"--","total_amount":"0",)"
                      R"("financing_amount":"0","t_0":"0","t_1":"0","t_2":"0","t_n":"0","debit_interest":"0"},)"
                      R"({"currency":"USD","balance":"0","external_amount":"0","outstanding":"3",)"
                      R"("frozen_buy_cash":"0","withdraw_cash":"1.00","withdraw_cash_ex_mmf":"2",)"),
            std::string::npos)
      << text;
  // Can match only in the leverage object, because in the overview "margin_call" stands between
  // "risk_level" and "lever".
  EXPECT_NE(text.find(R"("risk_level":"warning","lever":"0","status":"unused_and_no_value")"), std::string::npos);
  EXPECT_NE(text.find(R"("used_finance_list":[{"currency":"HKD","used_finance":"10.5"}],"update_at":0)"),
            std::string::npos);
  // The brace after -3 shows that "t_times" closes the overview, and the bare number that it is
  // not written as a string.
  EXPECT_NE(text.find(R"("t_times":-3})"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("assets_distribution":{"currency":"USD","currency_chart":[{"amount":"1.10",)"
                             R"("color":"#fff","name":"Stocks","pre":"/"}],"last_update_at":1700000000,)"
                             R"("pie_chart":[]}})"))
      << text;
  // The searches see only parts of the text. Parsing all of it catches a missing comma or bracket
  // between them.
  EXPECT_TRUE(engine::util::json::parse(text).has_value());

  // A row without a position sign has no such member; with one, it sits before "margin_percent".
  EXPECT_EQ(text.find("position_sign"), std::string::npos);
  // Changes the row stored in the view, since r was copied into it and no longer has any effect.
  // The text must then be written again.
  v.stock_hold["HK"][0].row.position_sign = "long";
  EXPECT_NE(json_of(v).find(R"("today_pl_percent":"1.00%","position_sign":"long","margin_percent")"),
            std::string::npos);
}

// Compares the serialized text, so the order of the members is checked along with their values.
// The quote in the aaid checks escaping on this path too.
TEST(PortfolioViewJson, PropsValueKeepsItsOrder) {
  const auto value = props_to_json_value(app::Props{"zq", "A\"1", true});
  EXPECT_EQ(engine::util::json::to_text(value), R"({"account_channel":"zq","aaid":"A\"1","disable_cashes":true})");
}

}  // namespace
}  // namespace engine_signal::portfolio
