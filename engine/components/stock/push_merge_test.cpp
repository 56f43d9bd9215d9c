/*
 * Checks the push merges on small in-memory stocks. Each test fills a push record, runs one merge
 * and compares the returned change list, as ordered "group:field" texts, with the expected one,
 * then looks at the stock where the list alone would not show which value was kept. The stocks
 * start from fixed prices, so an entry appears or stays away because of a comparison that can be
 * done by hand. Several tests reuse one stock for successive pushes, and there the order of the
 * calls is part of the test.
 */
#include "engine/components/stock/push_merge.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/log/capture.h"

namespace engine::components::stock {
namespace {

Counter counter(std::string_view text) { return parse_counter(text).value(); }
Decimal dec(std::string_view text) { return Decimal::parse(text).value(); }

// Keeps order and duplicates, so a comparison also fixes the sequence of the entries. The groups
// met below are 2 for the trade status, 3 stock data, 4 option data, 5 trading, 6 `pre_post` and 7
// `over_night`.
std::vector<std::string> names(const StockChanges& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(std::to_string(c.group) + ":" + std::string(c.field));
  return out;
}

// The year's range 5 to 20 encloses the day's range 9 to 11, so a price can cross one bound
// without the other: 8 is a new day low but not a year low, while 21 is above both highs.
Stock us_stock(std::int32_t status) {
  Stock s = new_stock_record(counter("ST/US/AAPL"));
  s.trade_status = status;
  s.trading.data.last_done = dec("10");
  s.trading.data.high = dec("11");
  s.trading.data.low = dec("9");
  s.stock_data.year_high = dec("20");
  s.stock_data.year_low = dec("5");
  return s;
}

TEST(PushMerge, ListPushes) {
  // `fill` gets a push with only its counter set, `want` is the whole change list, and a null
  // `check` means that the list says enough.
  struct Case {
    const char* name;
    std::int32_t state;
    std::function<void(NewQuoteList&)> fill;
    std::vector<std::string> want;
    std::function<void(const Stock&)> check;
  };
  const Case cases[] = {
      {"status 0 and -1 ignored, equal status no entry", 105,
       [](NewQuoteList& p) { p.trade_status = 105; }, {}, nullptr},
      {"status -1", 105, [](NewQuoteList& p) { p.trade_status = -1; }, {}, nullptr},
      {"new status", 105, [](NewQuoteList& p) { p.trade_status = 108; }, {"2:trade_status"},
       [](const Stock& s) { EXPECT_EQ(s.trade_status, 108); }},
      {"regular session, high and year high", 105,
       [](NewQuoteList& p) {
         // 21 passes both the day high 11 and the year high 20, so this one price adds two entries
         // after those of the pushed fields.
         p.last_done = dec("21");
         p.timestamp = 7;
         p.total_amount = 3;
         p.rise = 2;
       },
       {"5:last_done", "5:timestamp", "5:amount", "5:rise", "5:high", "3:year_high"},
       [](const Stock& s) {
         EXPECT_EQ(s.trading.data.high, dec("21"));
         EXPECT_EQ(s.stock_data.year_high, dec("21"));
         EXPECT_EQ(s.trading.data.amount, 3u);
       }},
      {"low below the stored low only", 105, [](NewQuoteList& p) { p.last_done = dec("8.0"); },
       {"5:last_done", "5:low"}, [](const Stock& s) { EXPECT_EQ(s.stock_data.year_low, dec("5")); }},
      {"equal value at another scale", 105, [](NewQuoteList& p) { p.last_done = dec("10.00"); }, {}, nullptr},
      {"no last done leaves highs and lows", 105, [](NewQuoteList& p) { p.timestamp = 1; }, {"5:timestamp"},
       [](const Stock& s) { EXPECT_EQ(s.trading.data.high, dec("11")); }},
      {"overnight source", 105,
       [](NewQuoteList& p) {
         // The source outweighs state 105: 30 goes to the overnight session and leaves the trading
         // high at 11, while the market price still goes to `pre_post`.
         p.quote_src = 21;
         p.last_done = dec("30");
         p.market_price = dec("2");
       },
       {"7:last_done", "6:last_done"},
       [](const Stock& s) {
         EXPECT_EQ(s.over_night->data.last_done, dec("30"));
         EXPECT_EQ(s.trading.data.high, dec("11"));
         EXPECT_EQ(s.pre_post->data.last_done, dec("2"));
       }},
      {"market price in the regular branch", 105, [](NewQuoteList& p) { p.market_price = dec("3"); },
       {"6:last_done"}, nullptr},
      {"after hours: market price, pre-trade close and the last done check", 203,
       [](NewQuoteList& p) {
         // `6:last_done` is expected twice: once for 12 stored in `pre_post`, and once for 10.5
         // replacing the trading last done of 10, which is also reported under group 6. The
         // trading high stays 11.
         p.market_price = dec("12");
         p.pretrade_close = dec("10");
         p.last_done = dec("10.5");
       },
       {"6:last_done", "6:prev_close", "6:last_done"},
       [](const Stock& s) {
         EXPECT_EQ(s.pre_post->data.last_done, dec("12"));
         EXPECT_EQ(s.trading.data.last_done, dec("10.5"));
         EXPECT_EQ(s.trading.data.high, dec("11"));
       }},
      {"pre-market: an absent last done clears the trading one", 201, [](NewQuoteList&) {}, {"6:last_done"},
       [](const Stock& s) { EXPECT_FALSE(s.trading.data.last_done); }},
      {"state becomes 206 in the push itself", 105,
       [](NewQuoteList& p) {
         // The sequence lands in group 6 although the stock began at 105, so the pushed status has
         // to be merged before the session is chosen. The last done of 10 equals the stored one
         // and adds nothing.
         p.trade_status = 206;
         p.last_done = dec("10");
         p.sequence = 4;
       },
       {"2:trade_status", "6:sequence"}, nullptr},
  };
  for (const auto& c : cases) {
    // A new stock for each case, since the merge changes it.
    Stock s = us_stock(c.state);
    NewQuoteList p;
    p.counter_id = s.counter;
    c.fill(p);
    log::LogCapture capture;
    EXPECT_EQ(names(convert_push_list(p, s)), c.want) << c.name;
    if (c.check) c.check(s);
  }
}

TEST(PushMerge, MismatchLines) {
  log::LogCapture capture;
  Stock s = us_stock(203);
  NewQuoteList p;
  p.counter_id = s.counter;
  p.last_done = dec("10.5");
  p.rise = -1;
  convert_push_list(p, s);
  // Exactly one line: the last done differs (10 against 10.5), and the absent market price logs
  // nothing.
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, log::Level::error);
  EXPECT_EQ(capture.events()[0].target, "engine::ws::binary::proto");
  EXPECT_EQ(capture.events()[0].message,
            "last done mismatched( Some(10) ): NewQuoteList { counter_id: ST/US/AAPL, last_done: Some(10.5), "
            "trade_status: 0, market_price: None, timestamp: 0, sequence: 0, pretrade_close: None, total_amount: 0, "
            "total_balance: None, rise: -1, fall: 0, flatline: 0, sub_status: 0, inflow: None, prev_close: None, "
            "quote_src: 0 }");
  // Drops the first line, so the next check can only match what the detail push logs.
  capture.clear();
  Stock t = us_stock(105);
  NewQuoteDetail d;
  // `pre_post` has no last done yet, so the stored side of the line prints as None.
  d.market_price = dec("1.5");
  d.sequence = 3;
  d.timestamp = 4;
  convert_push_detail(d, t);
  EXPECT_TRUE(capture.contains("market price mismatched( None ): Some(1.5) sequence 3 timestamp 4"));
}

TEST(PushMerge, DetailPushes) {
  Stock s = us_stock(105);
  s.trading.data.update_kline = true;
  NewQuoteDetail p;
  p.open = "9.9";
  // 25 and 4 lie outside the year's range of 5 to 20, so the pushed high and low move the year's
  // bounds even though this push has no last done.
  p.high = dec("25");
  p.low = dec("4");
  p.avg_price = dec("10");
  p.update_kline = false;
  EXPECT_EQ(names(convert_push_detail(p, s)),
            (std::vector<std::string>{"5:open", "5:high", "5:low", "5:avg_price", "3:year_high", "3:year_low"}));
  EXPECT_TRUE(s.trading.data.update_kline);  // never cleared by a push

  Stock pre = us_stock(201);
  NewQuoteDetail q;
  // In state 201 the `market_` values fill `pre_post`, and so do the average price and the sub
  // status.
  q.market_price = dec("1");
  q.market_amount = 5;
  q.market_high = dec("2");
  q.avg_price = dec("1.5");
  // Equal to the stored trading price, so there is no mismatch to log; the empty capture below
  // depends on it.
  q.last_done = dec("10");
  q.sub_status = 3;
  log::LogCapture capture;
  EXPECT_EQ(names(convert_push_detail(q, pre)),
            (std::vector<std::string>{"6:last_done", "6:amount", "6:high", "6:avg_price", "6:sub_status"}));
  EXPECT_TRUE(capture.events().empty());

  Stock off = us_stock(105);
  NewQuoteDetail r;
  r.update_kline = true;
  r.quote_src = 21;
  // 99 becomes the overnight high only; the year high must stay 20.
  r.high = dec("99");
  EXPECT_EQ(names(convert_push_detail(r, off)), (std::vector<std::string>{"7:high", "7:update_kline"}));
  EXPECT_EQ(off.stock_data.year_high, dec("20"));
}

TEST(PushMerge, OptionPushes) {
  OptionPricePush p;
  p.trade_status = 105;
  p.last_done = dec("1");
  p.total_amount = 7;
  p.amount = 99;  // the session's own volume is not what the stock keeps
  p.open_interest = Decimal(12);
  p.implied_volatility = dec("0.3");
  Stock op = new_stock_record(counter("OP/US/X"));
  EXPECT_EQ(names(merge_push_quote(p, op)), (std::vector<std::string>{"2:trade_status", "5:last_done", "5:amount",
                                                                       "4:open_interest", "4:implied_volatility"}));
  EXPECT_EQ(op.trading.data.amount, 7u);
  // The same push on a stock without option data: open interest and implied volatility have no
  // place to go and give no entry.
  Stock st = new_stock_record(counter("ST/US/X"));
  EXPECT_EQ(names(merge_push_quote(p, st)),
            (std::vector<std::string>{"2:trade_status", "5:last_done", "5:amount"}));

  OptionListPricePush l;
  l.bid_volume = 1;
  l.ask_price = dec("2");
  // `op` already holds 12 from the push above, so no entry is expected for it.
  l.open_interest = Decimal(12);
  l.sequence = 5;
  EXPECT_EQ(names(merge_push_option_quote(l, op)),
            (std::vector<std::string>{"5:sequence", "4:bid_volume", "4:ask_price"}));
}

TEST(PushMerge, DepthBrokerAndTradePushes) {
  Stock s = us_stock(105);
  DepthPush d{s.counter, {Depth{1, 1, 1, "1"}}, {}, 9, 0};
  EXPECT_EQ(names(apply_depths_push(d, s)), (std::vector<std::string>{"5:depths"}));
  // 7 is older than the stored 9, so the push is refused and the change list is empty.
  d.sequence = 7;
  EXPECT_TRUE(apply_depths_push(d, s).empty());
  // The overnight session keeps a sequence of its own, so the 7 that was stale for trading is
  // accepted here.
  d.quote_src = 21;
  EXPECT_EQ(names(apply_depths_push(d, s)), (std::vector<std::string>{"7:depths"}));
  EXPECT_EQ(s.over_night->bid_depths.size(), 1u);

  BrokerPush b{s.counter, {}, {BrokerDepth{-2, {"a"}}}, 3};
  EXPECT_EQ(names(apply_brokers_push(b, s)), (std::vector<std::string>{"5:brokers"}));
  b.sequence = 2;
  EXPECT_TRUE(apply_brokers_push(b, s).empty());

  struct Case {
    std::int32_t state;
    std::int32_t quote_src;
    std::string want;
  };
  // Source 21 wins over state 201. State 207 with source 0 stays with trading, unlike in
  // `merge_trades_by_session`, which sends 207 to `over_night`.
  for (const auto& c : {Case{201, 0, "6:trades"}, Case{201, 21, "7:trades"}, Case{105, 0, "5:trades"},
                        Case{207, 0, "5:trades"}, Case{206, 0, "6:trades"}}) {
    Stock t = us_stock(c.state);
    // The push has no trades, yet the entry is still reported.
    EXPECT_EQ(names(apply_trades_push(TradesPush{t.counter, {}, c.quote_src}, t)), std::vector<std::string>{c.want});
  }
  Stock t = us_stock(105);
  TradesPush many{t.counter, std::vector<Trade>(1200), 0};
  // Numbering the trades by index makes the first kept one tell how many were dropped: 1200 less
  // 1000 leaves 200 at the front.
  for (std::size_t i = 0; i < many.trades.size(); ++i) many.trades[i].sequence_id = static_cast<std::int64_t>(i);
  apply_trades_push(many, t);
  ASSERT_EQ(t.trading.trades.size(), 1000u);
  EXPECT_EQ(t.trading.trades.front().sequence_id, 200);
}

}  // namespace
}  // namespace engine::components::stock
