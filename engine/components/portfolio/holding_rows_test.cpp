/*
 * Builds rows from hand-made holdings and checks the displayed texts: which prices win for a trade
 * status and switch setting, how profit, cost, margin and settlement come out, when the day profit
 * is cleared, and what an overflow leaves behind. Each test passes its own StockStore through
 * RowInputs, so the process-wide store plays no part in the quotes. The builders give an ordinary
 * position and a test changes just the fields it is about, while put_live adds a live record where
 * a case needs one.
 */
#include "engine/components/portfolio/holding_rows.h"

#include <chrono>

#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/runtime/clock.h"

namespace engine::components::portfolio {
namespace {

using util::Decimal;

Decimal d(const char* text) { return Decimal::from_literal(text); }
// The result is dereferenced unchecked, so the text must be a counter that parses.
stock::Counter counter(const char* text) { return *stock::parse_counter(text); }
std::string shown(const DisplayDecimal& v) { return util::display_decimal_text(v); }

// The price fields all hold different numbers (10, 9, 11, 8, 12, 7), so a row's prices tell which
// fields they came from. The two costs differ as well, which tells average from diluted.
api::StockHold stock_hold(const char* id = "ST/US/AAPL") {
  api::StockHold h;
  h.counter_id = counter(id);
  h.name = "Apple";
  h.currency = markets::Currency(markets::Currency::Code::USD);
  h.last_done = d("10");
  h.prev_close = d("9");
  h.market_price = d("11");
  h.pretrade_close = d("8");
  h.night_last_done = d("12");
  h.night_prev_close = d("7");
  h.quantity = d("100");
  h.available_quantity = d("100");
  h.average_cost = d("8");
  h.diluted_avg_cost = d("6");
  h.today_pl = d("5");
  h.pretrade_today_pl = d("3");
  h.stock_invest_of_today = d("1000");
  h.pretrade_stock_invest_of_today = d("500");
  h.trade_status = stock::TradeStatus::trading;
  return h;
}

// One contract times the multiplier 100 gives the same factor of 100 as the other builders, so the
// price table can use one formula for the three kinds.
api::UsOption option_hold() {
  api::UsOption h;
  h.counter_id = counter("OP/US/AAPL250117C150000");
  h.currency = markets::Currency(markets::Currency::Code::USD);
  h.last_done = d("10");
  h.prev_close = d("9");
  h.quantity = d("1");
  h.contract_multiplier = d("100");
  h.trade_status = stock::TradeStatus::trading;
  return h;
}

api::CryptoHold crypto_hold() {
  api::CryptoHold h;
  h.counter_id = counter("VA/VAHK/BTCUSD");
  h.currency = markets::Currency(markets::Currency::Code::USD);
  h.last_done = d("10");
  h.prev_close = d("9");
  h.market_price = d("11");
  h.pretrade_close = d("8");
  h.quantity = d("100");
  h.trade_status = stock::TradeStatus::trading;
  return h;
}

// Live quotes: regular 20/19, pre/post 21/18, overnight 22/17.
void put_live(stock::StockStore& store, const stock::Counter& c, std::int32_t status, bool with_last = true,
              bool with_pre_last = true) {
  // Without with_last the regular last price stays unset, which makes live_prices give up on the
  // whole record; without with_pre_last only the pre/post last price is absent. latency is set so
  // that a row can show the live record reached it.
  store.update_stock(c, [&](stock::Stock& s) {
    s.trade_status = status;
    if (with_last) s.trading.data.last_done = d("20");
    s.trading.data.prev_close = d("19");
    if (with_pre_last) s.pre_post.edit().data.last_done = d("21");
    s.pre_post.edit().data.prev_close = d("18");
    s.over_night.edit().data.last_done = d("22");
    s.over_night.edit().data.prev_close = d("17");
    s.stock_data.latency = true;
    return stock::StockChanges{{stock::change_group::trade_status, "trade_status"}};
  });
}

enum class Kind { stock, option, crypto };

TEST(HoldingRows, PricesByKindStatusAndSwitches) {
  constexpr std::int32_t none = -2;  // no live record
  const struct {
    Kind kind;
    std::int32_t live;   // live trade status, or none
    std::int32_t own;    // the holding's trade status
    bool prepost, overnight;
    const char *p, *q, *r;
    // Both default to true, so a case names them only when it leaves a live price out.
    bool live_last = true, live_pre_last = true;
  } cases[] = {
      {Kind::stock, none, 105, false, false, "10", "9", "10"},
      {Kind::stock, 105, 105, false, false, "20", "19", "20"},
      {Kind::stock, 202, 105, false, false, "20", "19", "20"},
      {Kind::stock, 201, 105, true, false, "21", "18", "20"},
      {Kind::stock, 206, 105, true, false, "21", "18", "20"},
      // pre-market without the switch: the holding's own figures by its own status
      {Kind::stock, 201, 201, false, false, "8", "8", "8"},
      {Kind::stock, 207, 105, false, true, "22", "17", "20"},
      // overnight without its switch, holding at US_NIGHT with pre/post: market price over previous close
      {Kind::stock, 207, 207, true, false, "11", "9", "9"},
      {Kind::stock, none, 207, false, true, "12", "7", "10"},
      {Kind::stock, 203, 105, true, false, "21", "19", "20"},
      {Kind::stock, 203, 203, true, false, "11", "9", "9", true, false},  // no post-market last price
      {Kind::stock, 203, 105, false, false, "10", "9", "10"},
      {Kind::stock, 108, 105, true, true, "10", "9", "10"},
      {Kind::stock, 121, 105, true, true, "10", "9", "10"},
      {Kind::stock, 204, 105, true, true, "10", "9", "10"},
      {Kind::stock, 205, 105, true, true, "10", "9", "10"},
      {Kind::stock, 209, 105, true, true, "10", "9", "10"},
      {Kind::stock, 50, 105, true, true, "10", "9", "10"},
      {Kind::stock, 1000, 105, true, true, "10", "9", "10"},
      {Kind::stock, 105, 105, false, false, "10", "9", "10", false},  // no regular last price
      {Kind::stock, none, 201, true, false, "11", "8", "8"},
      {Kind::stock, none, 206, false, false, "8", "8", "8"},
      {Kind::stock, none, 204, true, false, "11", "9", "9"},
      // options and crypto have no night price: never the night figures
      {Kind::option, none, 207, false, true, "10", "9", "10"},
      {Kind::crypto, none, 207, false, true, "10", "9", "10"},
      // options have no market price or pre-market close
      {Kind::option, none, 201, true, false, "0", "0", "0"},
      {Kind::crypto, none, 201, true, false, "11", "8", "8"},
      {Kind::option, 105, 105, false, false, "20", "19", "20"},
  };
  for (const auto& c : cases) {
    // A fresh store for each case keeps the live record of an earlier case, written for the same
    // counter, from leaking in.
    stock::StockStore store;
    RowInputs in;
    in.store = &store;
    in.config.use_prepost_price = c.prepost;
    in.config.use_overnight_price = c.overnight;
    HoldingRow row;
    auto status = static_cast<stock::TradeStatus>(c.own);
    if (c.kind == Kind::stock) {
      auto h = stock_hold();
      h.trade_status = status;
      if (c.live != none) put_live(store, h.counter_id, c.live, c.live_last, c.live_pre_last);
      row = stock_holding_row(h, in);
    } else if (c.kind == Kind::option) {
      auto h = option_hold();
      h.trade_status = status;
      if (c.live != none) put_live(store, h.counter_id, c.live, c.live_last, c.live_pre_last);
      row = option_holding_row(h, in);
    } else {
      auto h = crypto_hold();
      h.trade_status = status;
      if (c.live != none) put_live(store, h.counter_id, c.live, c.live_last, c.live_pre_last);
      row = crypto_holding_row(h, in);
    }
    // Reads as kind/live/own/switches: 0/207/105/01 is a stock with live status 207, own status
    // 105 and only the overnight switch on.
    const std::string label = std::to_string(static_cast<int>(c.kind)) + "/" + std::to_string(c.live) + "/" +
                              std::to_string(c.own) + "/" + std::to_string(c.prepost) + std::to_string(c.overnight);
    EXPECT_EQ(row.last_done.to_string(), c.p) << label;
    EXPECT_EQ(row.prev_close.to_string(), c.q) << label;
    // r has no field of its own in the row, so it is checked through the equity value, which is r
    // times the factor 100 shared by the builders.
    EXPECT_EQ(shown(row.equity_value), (d(c.r) * d("100")).to_string()) << label;
    EXPECT_EQ(shown(row.market_value), (d(c.p) * d("100")).to_string()) << label;
    // This holds even when the live record gave no usable prices, because latency is read from the
    // record itself.
    EXPECT_EQ(row.latency, c.live != none) << label;
    EXPECT_FALSE(row.overflowed) << label;
  }
}

TEST(HoldingRows, ProfitCostAndDayValues) {
  stock::StockStore store;
  RowInputs in;
  in.store = &store;
  in.config.use_average_cost = true;

  // At average cost 8 the 100 units cost 800, and (10 - 8) × 100 = 200 is 25% of that. The day
  // profit of 105 is measured against the invested 1000 instead.
  auto row = stock_holding_row(stock_hold(), in);
  EXPECT_EQ(row.name, "Apple");
  EXPECT_EQ(row.cost_price, d("8"));
  EXPECT_EQ(shown(row.cost_value), "800");
  EXPECT_EQ(shown(row.finally_unrealized_pl), "200.00");
  EXPECT_EQ(row.finally_unrealized_pl_percent, "25.00%");
  EXPECT_EQ(shown(row.today_pl), "105.00");  // (10 - 9) × 100 + 5
  EXPECT_EQ(row.today_pl_percent, "10.50%");
  EXPECT_EQ(shown(row.today_invest), "1000");
  // With no margin ratio a long position reads 0.00%, while the margin value stays without a
  // value.
  EXPECT_EQ(row.margin_percent, "0.00%");
  EXPECT_EQ(shown(row.margin_value), "--");

  // The diluted cost when the switch is off.
  in.config.use_average_cost = false;
  // (10 - 6) × 100 = 400 over a cost of 600 is 0.6666..., which is cut, not rounded, to 66.66%.
  row = stock_holding_row(stock_hold(), in);
  EXPECT_EQ(shown(row.finally_unrealized_pl), "400.00");
  EXPECT_EQ(row.finally_unrealized_pl_percent, "66.66%");

  // Pre-market by the holding's status: the pre-market day values, the carried profit only with the switch.
  auto pre = stock_hold();
  pre.trade_status = stock::TradeStatus::us_prev;
  pre.pretrade_close = d("9.5");
  // With P equal to Q the price change is 0 and the carried 3 is left out, yet the invested amount
  // is already the pre-market 500.
  row = stock_holding_row(pre, in);  // P = Q = 9.5, X none
  EXPECT_EQ(shown(row.today_pl), "0.00");
  EXPECT_EQ(row.today_pl_percent, "0.00%");
  EXPECT_EQ(shown(row.today_invest), "500");
  in.config.use_prepost_price = true;
  // (11 - 9.5) × 100 + 3 = 153, and 153 over the pre-market 500 is 30.60%.
  row = stock_holding_row(pre, in);  // P = 11, Q = 9.5, X = 3
  EXPECT_EQ(shown(row.today_pl), "153.00");
  EXPECT_EQ(row.today_pl_percent, "30.60%");
}

TEST(HoldingRows, EdgeCasesOfProfitMarginAndSettlement) {
  // The capture has to exist before the rows are built, since it is asked below for a message
  // logged during the build.
  log::LogCapture logs;
  stock::StockStore store;
  RowInputs in;
  in.store = &store;
  in.config.use_average_cost = true;

  // Market price 0: computed profit 0 / "0.00%", no day profit.
  auto zero = stock_hold();
  zero.last_done = d("0");
  auto row = stock_holding_row(zero, in);
  // The fixed zero for a price of 0 shows as "0", unlike a computed zero, which shows as "0.00" in
  // the pre-market case above.
  EXPECT_EQ(shown(row.finally_unrealized_pl), "0");
  EXPECT_EQ(row.finally_unrealized_pl_percent, "0.00%");
  EXPECT_EQ(shown(row.today_pl), "--");
  EXPECT_EQ(row.today_pl_percent, "--");
  EXPECT_TRUE(logs.contains("skip today_pl due to uninitialized data"));

  // Server figures: with the switch, or a quantity of 0; an empty percentage is "--".
  auto server = stock_hold();
  server.achieves_pl = d("12.5");
  server.achieves_pl_percent = "";
  server.achieves_diluted_pl = d("7");
  server.achieves_diluted_pl_percent = "3.00%";
  in.config.server_achieves_pl = true;
  // use_average_cost is still on, so the average figures are taken: 12.5 and its empty percentage.
  row = stock_holding_row(server, in);
  EXPECT_EQ(shown(row.finally_unrealized_pl), "12.5");
  EXPECT_EQ(row.finally_unrealized_pl_percent, "--");
  in.config.server_achieves_pl = false;
  in.config.use_average_cost = false;
  // Both switches are off now, so the zero quantity alone leads to the server figures, and the
  // diluted pair, 7 and 3.00%, is the one taken.
  server.quantity = d("0");
  row = stock_holding_row(server, in);
  EXPECT_EQ(shown(row.finally_unrealized_pl), "7");
  EXPECT_EQ(row.finally_unrealized_pl_percent, "3.00%");
  EXPECT_EQ(row.margin_percent, "0.00%");

  // No cost.
  auto no_cost = stock_hold();
  // use_average_cost stays off from the case above, so the diluted cost is the one read; the
  // average cost of 8 does not step in for it.
  no_cost.diluted_avg_cost.reset();
  row = stock_holding_row(no_cost, in);
  EXPECT_FALSE(row.cost_price);
  EXPECT_EQ(shown(row.cost_value), "--");
  EXPECT_EQ(shown(row.finally_unrealized_pl), "--");
  EXPECT_EQ(row.finally_unrealized_pl_percent, "--");

  // Short position: cost by |M|, margin "--" without a ratio; with one, 1 - im_factor.
  auto short_pos = stock_hold();
  short_pos.quantity = d("-100");
  row = stock_holding_row(short_pos, in);
  EXPECT_EQ(shown(row.cost_value), "600");
  EXPECT_EQ(row.margin_percent, "--");
  MarginRatioMap ratios{{short_pos.counter_id, api::MarginRatio{short_pos.counter_id, d("0.25"), d("0"), d("0")}}};
  in.margin_ratios = &ratios;
  // 10 × -100 is a market value of -1000, and 1 - 0.25 = 0.75 of it is -750: the margin value
  // keeps the sign of the position.
  row = stock_holding_row(short_pos, in);
  EXPECT_EQ(row.margin_percent, "75.00%");
  EXPECT_EQ(shown(row.margin_value), "-750.00");

  // Settlement texts.
  const struct {
    const char* counter;
    bool outstanding;
    const char* t_0;
    const char* t_1;
  } settlements[] = {
      {"ST/US/AAPL", false, "0", "0"},   {"ETF/US/SPY", false, "0", "0"}, {"OP/US/X", false, "0", "0"},
      {"WT/HK/12345", false, "0", "0"},  {"VA/VAHK/BTC", false, "0", "0"}, {"IX/US/DJI", false, "--", "--"},
      {"BD/US/T1", false, "--", "--"},   {"IX/US/DJI", true, "5", "0"},
  };
  for (const auto& s : settlements) {
    auto h = stock_hold(s.counter);
    // The map is passed in even when it is empty, so the cases without an entry go through the
    // lookup and miss.
    api::OutstandingMap out;
    // The key is the counter's text. The empty second text must come out as "0" even for IX, a
    // product that shows "--" when it has no entry.
    if (s.outstanding) out[s.counter] = api::Outstanding{"5", "", "1", "2", d("0")};
    in.outstanding = &out;
    row = stock_holding_row(h, in);
    EXPECT_EQ(row.t_0, s.t_0) << s.counter;
    EXPECT_EQ(row.t_1, s.t_1) << s.counter;
    EXPECT_EQ(row.t_n, s.outstanding ? "2" : s.t_0) << s.counter;
    // out ends with this iteration, so the pointer is cleared before the row after the loop is
    // built.
    in.outstanding = nullptr;
  }

  // Empty name.
  auto unnamed = stock_hold();
  unnamed.name.clear();
  EXPECT_EQ(stock_holding_row(unnamed, in).name, "--");
}

TEST(HoldingRows, LiquidationWindowAtUtcPlusEight) {
  using namespace std::chrono;
  runtime::ClockControl clock;
  stock::StockStore store;
  RowInputs in;
  in.store = &store;
  api::LiquidationMap windows;
  // 09:30 to 16:00 at UTC+08:00; the next close interval [1000, 2000) in Unix seconds.
  windows["US"] = api::AccountOverviewLiquidationList{"US", api::TimeOfDay::of(9, 30), api::TimeOfDay::of(16, 0),
                                                      2000, 1000};
  // The inputs hold a pointer to the map, so the later edits to windows reach the next row without
  // setting it again.
  in.liquidation = &windows;
  const auto day = sys_days(year{2026} / 3 / 2);
  // The close interval lies decades before the clock's day, so these cases turn on the time of day
  // alone. 01:30 UTC is 09:30 local, the first cleared moment.
  const struct {
    runtime::WallTime now;  // UTC
    const char* today_pl;
  } cases[] = {
      {day + hours(1) + minutes(29) + seconds(59), "105.00"},  // 09:29:59 local
      {day + hours(1) + minutes(30), "0"},
      {day + hours(7) + minutes(59) + seconds(59), "0"},
      {day + hours(8), "105.00"},  // 16:00 local: the end is outside
  };
  log::LogCapture logs;
  for (const auto& c : cases) {
    clock.set_wall_time(c.now);
    // The holding stays at the trading status throughout, so a zero here can come only from the
    // window.
    EXPECT_EQ(shown(stock_holding_row(stock_hold(), in).today_pl), c.today_pl);
  }
  EXPECT_TRUE(logs.contains("skip today_pl due to clean"));

  // Inside the time window but within the next close interval: not cleared.
  windows["US"].next_close_start = 0;
  windows["US"].next_close_end = std::numeric_limits<std::int64_t>::max();
  clock.set_wall_time(day + hours(2));
  EXPECT_EQ(shown(stock_holding_row(stock_hold(), in).today_pl), "105.00");

  // A market without a window is cleared only at CLEAN.
  auto hk = stock_hold("ST/HK/700");
  // The map has an entry for US only, so the trade status decides this row.
  EXPECT_EQ(shown(stock_holding_row(hk, in).today_pl), "105.00");
  hk.trade_status = stock::TradeStatus::clean;
  EXPECT_EQ(shown(stock_holding_row(hk, in).today_pl), "0");
}

TEST(HoldingRows, OutOfRangeAmountsNeverStopTheRow) {
  stock::StockStore store;
  RowInputs in;
  in.store = &store;
  in.config.use_average_cost = true;
  auto big = stock_hold();
  // The range ends near 7.92e28. The market value 7.9e27 × 11 = 8.69e28 is outside, the cost
  // 7.9e27 × 8 = 6.32e28 fits, and the day change 7.9e27 × 10.5 = 8.295e28 is outside again, so
  // one row shows both outcomes.
  big.quantity = d("7900000000000000000000000000");  // 7.9e27 × 10 still fits, × 11 does not
  big.last_done = d("11");
  big.prev_close = d("0.5");
  auto row = stock_holding_row(big, in);
  EXPECT_TRUE(row.overflowed);
  EXPECT_EQ(shown(row.market_value), "--");
  EXPECT_EQ(shown(row.cost_value), "63200000000000000000000000000");
  EXPECT_EQ(shown(row.today_pl), "--");

  auto option = option_hold();
  // This is the largest decimal, so the option gets no quantity factor at all and the values built
  // on it are missing, where the stock above lost only some of its products.
  option.quantity = d("79228162514264337593543950335");  // × multiplier leaves the range
  row = option_holding_row(option, in);
  EXPECT_TRUE(row.overflowed);
  EXPECT_EQ(shown(row.market_value), "--");
  EXPECT_EQ(row.extra.size(), 19u);  // the entries are still there
}

}  // namespace
}  // namespace engine::components::portfolio
