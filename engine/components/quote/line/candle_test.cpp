/*
 * Drives `merge_kline_candle` with hand-built watchers and quote pushes, then compares the
 * returned update and the watcher left behind. Small builders supply bars, points and pushes, so a
 * case states just the figures it turns on. The bar key is passed apart from the push, which lets
 * a case choose the same bar, a later one or an older one. Where log events matter, a `LogCapture`
 * is created before the merge so that it sees them. K-line watchers come first, then time-share
 * watchers, which treat totals that run backwards differently.
 */
#include "engine/components/quote/line/candle.h"

#include <limits>

#include <gtest/gtest.h>

#include "engine/log/capture.h"

namespace engine::components::quote::line {
namespace {

Decimal d(const char* text) { return Decimal::from_literal(text); }

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t t1015 = 1'700'000'100 / 60 * 60;  // a minute boundary
constexpr std::int64_t t1016 = t1015 + kMinute;

// Builds a flat bar with four equal prices, so a later change of high, low or close comes from the
// push. Without `mark` the bar cannot serve as a reference for day totals.
Kline bar(std::int64_t ts, std::uint64_t amount, const char* balance, const char* price,
          std::optional<KlineTotals> mark = std::nullopt) {
  Kline k;
  k.open = k.close = k.high = k.low = d(price);
  k.amount = amount;
  k.balance = d(balance);
  k.timestamp = ts;
  k.factor_a = Decimal(1);
  k.last_totals = mark;
  return k;
}

// `volume` and `turnover` are the push's own, the two totals are the day's. Leaving out
// `total_turnover` selects the own-volume path. The quote's timestamp stays 0 because the key
// passed to the merge decides the bar.
KlineQuote push(const char* price, std::uint64_t volume, std::optional<Decimal> turnover = std::nullopt,
                std::uint64_t total_volume = 0, std::optional<Decimal> total_turnover = std::nullopt,
                TradeStatus status = TradeStatus::trading) {
  KlineQuote q;
  q.trade_status = status;
  q.price = d(price);
  q.volume = {volume, turnover};
  q.totals = {total_volume, total_turnover};
  return q;
}

// The per-minute type makes the merge step 60 seconds between bars, which the fill counts below
// rely on.
KlineWatcher minutes(std::vector<Kline> items) {
  KlineWatcher w;
  w.kind = KlineKind::kline;
  w.line_type = KlineType::per_minute;
  w.klines = std::move(items);
  return w;
}

std::vector<std::int64_t> stamps(const std::vector<Kline>& items) {
  std::vector<std::int64_t> out;
  for (const auto& k : items) out.push_back(k.timestamp);
  return out;
}

// Each key equals the last bar's, so the merge changes that bar in place. With a usable mark the
// amount is replaced by the difference of day totals, 5300 - 5000 = 300, and the old 100 is
// dropped. Without one the push's own volume is added, 100 + 20 = 120.
TEST(KlineMerge, SameBar) {
  struct Case {
    std::string name;
    std::vector<Kline> items;
    KlineQuote quote;
    std::uint64_t amount;
    const char* balance;
    bool out_of_order;  // the error event
  } cases[] = {
      // No totals: the push's own volume is added.
      {"own volume", {bar(t1015, 100, "1000", "10")}, push("10.5", 20, d("210")), 120, "1210", false},
      {"own volume, no turnover", {bar(t1015, 100, "1000", "10")}, push("9.5", 20), 120, "1000", false},
      // Two bars: the previous bar's mark measures the current bar.
      {"two-bar mark",
       {bar(t1015 - kMinute, 1, "1", "10", KlineTotals{5000, d("1000000")}), bar(t1015, 100, "1000", "10")},
       push("10.2", 7, d("70"), 5300, d("1030000")), 300, "30000", false},
      // Totals running backwards: error event, then the own volume.
      {"totals backwards",
       {bar(t1015 - kMinute, 1, "1", "10", KlineTotals{5000, d("1000000")}), bar(t1015, 100, "1000", "10")},
       push("10.2", 7, d("70"), 4000, d("900000")), 107, "1070", true},
      // One bar: its own mark is the reference (pinned behaviour).
      {"one-bar own mark", {bar(t1015, 100, "1000", "10", KlineTotals{5000, d("1000000")})},
       push("10", 7, d("70"), 5300, d("1030000")), 300, "30000", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::LogCapture capture;
    KlineWatcher w = minutes(c.items);
    auto update = merge_kline_candle(w, c.quote, t1015);
    ASSERT_TRUE(update.has_value());
    ASSERT_EQ(update->klines.size(), 1u);
    const Kline& k = w.klines.back();
    EXPECT_EQ(update->klines[0], k);
    EXPECT_EQ(w.klines.size(), c.items.size());
    EXPECT_EQ(k.amount, c.amount);
    EXPECT_EQ(k.balance, d(c.balance));
    EXPECT_EQ(k.close, c.quote.price);
    EXPECT_EQ(k.open, d("10"));
    EXPECT_EQ(k.high, std::max(d("10"), c.quote.price));
    EXPECT_EQ(k.low, std::min(d("10"), c.quote.price));
    // A push with a total turnover leaves a mark on the bar. In the cases without one the bar
    // started with no mark, so none is expected.
    EXPECT_EQ(k.last_totals.has_value(), c.quote.totals.turnover.has_value());
    // The text spells out the new and old totals of the one backwards case, so it must be absent
    // in the others.
    EXPECT_EQ(capture.contains("kline amount/balance out of order: 4000 vs 5000 / 900000 vs 1000000"), c.out_of_order);
  }
}

// The bar's high and low follow the price whatever the scales and signs of the two.
TEST(KlineMerge, HighAndLowAcrossScalesAndSigns) {
  struct Case {
    const char* high;
    const char* low;
    const char* price;
    const char* new_high;
    const char* new_low;
  } cases[] = {
      {"10.50", "9.50", "10.51", "10.51", "9.50"},   // same scale
      {"10.50", "9.50", "10.6", "10.6", "9.50"},     // fewer places, higher
      {"10.50", "9.50", "10.499", "10.50", "9.50"},  // more places, inside
      {"10.50", "9.50", "9.4999", "10.50", "9.4999"},
      {"10.50", "9.50", "-10.50", "10.50", "-10.50"},  // the same digits below zero
      {"-1.20", "-1.50", "-1.10", "-1.10", "-1.50"},   // both below zero
      {"-1.20", "-1.50", "-1.60", "-1.20", "-1.60"},
      {"-1.20", "-1.50", "-1.30", "-1.20", "-1.50"},
      {"-1.20", "-1.50", "-1.5", "-1.20", "-1.50"},    // equal at another scale
      {"0", "-0.5", "0.01", "0.01", "-0.5"},
      {"0.5", "0", "-0.01", "0.5", "-0.01"},
      {"0.5", "0", "0", "0.5", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.high) + " " + c.low + " " + c.price);
    Kline k = bar(t1015, 1, "1", "10");
    k.high = d(c.high);
    k.low = d(c.low);
    KlineWatcher w = minutes({k});
    ASSERT_TRUE(merge_kline_candle(w, push(c.price, 1), t1015));
    EXPECT_EQ(w.klines.back().high, d(c.new_high));
    EXPECT_EQ(w.klines.back().low, d(c.new_low));
    // The scale shows which value was stored: a price of -1.5 against a low of -1.50 must leave
    // the old low with its two places.
    EXPECT_EQ(w.klines.back().high.scale(), d(c.new_high).scale());
    EXPECT_EQ(w.klines.back().low.scale(), d(c.new_low).scale());
  }
}

// The watcher starts with two bars and ends with the former last bar and the new one; fill bars
// appear in the update alone. A gap of four minutes gives fills at +1, +2 and +3. Three days would
// need 4319 fills, but the limit of 1440 records leaves 1439 beside the new bar.
TEST(KlineMerge, NewBarsFillGaps) {
  struct Case {
    std::string name;
    std::int64_t key;
    std::size_t fills;
    std::vector<std::int64_t> list_after;
  } cases[] = {
      {"next bar", t1016, 0, {t1015, t1016}},
      {"four-minute gap", t1015 + 4 * kMinute, 3, {t1015, t1015 + 4 * kMinute}},
      {"three days", t1015 + 3 * 86400, 1439, {t1015, t1015 + 3 * 86400}},
      {"older key", t1015 - 10 * kMinute, 0, {t1015, t1015 - 10 * kMinute}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KlineWatcher w = minutes({bar(t1015 - kMinute, 5, "50", "10"), bar(t1015, 100, "1000", "11", KlineTotals{8000, d("80000")})});
    auto update = merge_kline_candle(w, push("12", 3, d("36"), 8100, d("81200")), c.key);
    ASSERT_TRUE(update.has_value());
    ASSERT_EQ(update->klines.size(), c.fills + 1);
    // For the older key this list is out of time order, because such a bar is appended and not
    // sorted in.
    EXPECT_EQ(stamps(w.klines), c.list_after);
    for (std::size_t i = 0; i < c.fills; ++i) {
      // A fill is the last bar whole, with its amount, balance and mark; only the timestamp moves
      // on, by a minute per step.
      Kline want = bar(t1015, 100, "1000", "11", KlineTotals{8000, d("80000")});
      want.timestamp = t1015 + static_cast<std::int64_t>(i + 1) * kMinute;
      ASSERT_EQ(update->klines[i], want) << i;
    }
    const Kline& fresh = update->klines.back();
    EXPECT_EQ(fresh, w.klines.back());
    EXPECT_EQ(fresh.timestamp, c.key);
    EXPECT_EQ(fresh.open, d("12"));
    EXPECT_EQ(fresh.factor_a, Decimal(1));
    EXPECT_EQ(fresh.factor_b, Decimal(0));
    EXPECT_EQ(fresh.last_totals, (KlineTotals{8100, d("81200")}));
    // After fill bars the last fill's mark measures the new bar; the next bar takes its own volume.
    if (c.fills > 0) {
      // 8100 - 8000 = 100 and 81200 - 80000 = 1200, measured from the mark the fill copied from
      // the old bar.
      EXPECT_EQ(fresh.amount, 100u);
      EXPECT_EQ(fresh.balance, d("1200"));
    } else {
      // Without fills the push's own 3 and 36 are expected, although the old last bar carries a
      // mark.
      EXPECT_EQ(fresh.amount, 3u);
      EXPECT_EQ(fresh.balance, d("36"));
    }
  }

  // A one-bar list becomes the new bar alone; an empty one gets its first bar.
  KlineWatcher one = minutes({bar(t1015, 1, "1", "1")});
  ASSERT_TRUE(merge_kline_candle(one, push("2", 1), t1016));
  EXPECT_EQ(stamps(one.klines), std::vector<std::int64_t>{t1016});
  KlineWatcher empty = minutes({});
  auto first = merge_kline_candle(empty, push("2", 4, d("8")), t1016);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(empty.klines, first->klines);
  EXPECT_EQ(empty.klines.at(0).amount, 4u);

  // The new bar's mark: totals below it give the push's own volume.
  KlineWatcher gap = minutes({bar(t1015, 1, "1", "1", KlineTotals{9000, d("90000")})});
  auto backwards = merge_kline_candle(gap, push("2", 6, d("12"), 100, d("200")), t1015 + 3 * kMinute);
  ASSERT_TRUE(backwards.has_value());
  // The day total of 100 is below the copied mark of 9000, where an unsigned difference would
  // wrap, so the push's own 6 is used.
  EXPECT_EQ(backwards->klines.back().amount, 6u);
  EXPECT_EQ(backwards->klines.back().balance, d("12"));
}

// An empty watcher makes the merge open a bar, so the session comes straight from the push's
// status.
TEST(KlineMerge, TradeSessions) {
  struct Case {
    TradeStatus status;
    std::int32_t session;
    // Null means that the merge must log nothing.
    const char* warning;
  } cases[] = {
      {TradeStatus::trading, 0, nullptr},          {TradeStatus::us_trading, 0, nullptr},
      {TradeStatus::us_after_market_clean, 0, nullptr}, {TradeStatus::us_prev, 2, nullptr},
      {TradeStatus::us_clean, 2, nullptr},        {TradeStatus::us_after, 3, nullptr},
      {TradeStatus::us_night, 4, nullptr},        {TradeStatus::us_stop, 0, "unknown trade session for US_STOP"},
      {TradeStatus::unknown, 0, "unknown trade session for UNKNOWN"},
  };
  for (const auto& c : cases) {
    log::LogCapture capture;
    KlineWatcher w = minutes({});
    auto update = merge_kline_candle(w, push("1", 1, std::nullopt, 0, std::nullopt, c.status), t1015);
    ASSERT_TRUE(update.has_value());
    EXPECT_EQ(w.klines.at(0).trade_session, c.session) << trade_status_name(c.status);
    if (c.warning) {
      ASSERT_EQ(capture.events().size(), 1u);
      EXPECT_EQ(capture.events()[0].message, c.warning);
      EXPECT_EQ(capture.events()[0].level, log::Level::warn);
      EXPECT_EQ(capture.events()[0].target, "engine::components::quote::line");
    } else {
      EXPECT_TRUE(capture.events().empty());
    }
  }
}

TEST(KlineMerge, TurnoverOverflowLeavesTheWatcherUnchanged) {
  // This is 2^96 - 1. Adding it to itself, or subtracting its negative, doubles it and leaves the
  // decimal range.
  const Decimal huge = Decimal::from_literal("79228162514264337593543950335");
  log::LogCapture capture;
  // Same bar, adding the push's own turnover.
  KlineWatcher same = minutes({bar(t1015, 1, "79228162514264337593543950335", "1")});
  const auto before = same.klines;
  EXPECT_FALSE(merge_kline_candle(same, push("2", 1, huge), t1015).has_value());
  EXPECT_EQ(same.klines, before);
  // A new bar measured from a fill bar's mark.
  KlineWatcher gap = minutes({bar(t1015, 1, "1", "1", KlineTotals{1, Decimal(-1) * huge})});
  const auto gap_before = gap.klines;
  // The five-minute gap matters: it creates fill bars, so the new bar is measured from the copied
  // mark and huge - (-huge) overflows.
  EXPECT_FALSE(merge_kline_candle(gap, push("2", 1, std::nullopt, 5, huge), t1015 + 5 * kMinute).has_value());
  EXPECT_EQ(gap.klines, gap_before);
  std::size_t errors = 0;
  // The condition counts as 1 for each error event with this prefix, and other events are passed
  // over. Two failed merges must give two.
  for (const auto& e : capture.events()) errors += e.level == log::Level::error && e.message.starts_with("kline balance overflowed");
  EXPECT_EQ(errors, 2u);
  // A mark difference that overflows on the same bar is only "out of order".
  capture.clear();
  // The same mark and day totals as in the gap case, but with the old bar's own key. Here the
  // failed difference does not end the merge: the push's own 4 and 8 are added to 1 and 1, giving
  // 5 and 9.
  KlineWatcher marked = minutes({bar(t1015, 1, "1", "1", KlineTotals{1, Decimal(-1) * huge})});
  auto update = merge_kline_candle(marked, push("2", 4, d("8"), 5, huge), t1015);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(marked.klines[0].amount, 5u);
  EXPECT_EQ(marked.klines[0].balance, d("9"));
}

// The distance from the lowest to the highest key is 2^64 - 1, so a plain signed subtraction would
// overflow, which is undefined in C++. The merge must still stop at 1440 records and end on the
// key asked for.
TEST(KlineMerge, TimestampsAtTheEndsOfTheRange) {
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  KlineWatcher w = minutes({bar(lo, 1, "1", "1")});
  auto update = merge_kline_candle(w, push("2", 1), hi);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->klines.size(), 1440u);
  EXPECT_EQ(update->klines.back().timestamp, hi);
  KlineWatcher back = minutes({bar(hi, 1, "1", "1")});
  update = merge_kline_candle(back, push("2", 1), lo);
  ASSERT_TRUE(update.has_value());
  EXPECT_EQ(update->klines.size(), 1u);
}

MinutePoint point(std::int64_t ts, std::uint64_t amount, std::optional<Decimal> balance, std::uint64_t total,
                  std::optional<Decimal> total_balance) {
  MinutePoint p;
  p.price = d("10");
  p.amount = amount;
  p.balance = balance;
  p.total_amount = total;
  p.total_balance = total_balance;
  p.timestamp = ts;
  return p;
}

TEST(TimeshareMerge, SamePointAndFills) {
  KlineWatcher w;
  w.kind = KlineKind::timeshare;
  // Session 1014 selects ten-minute points, and the fill times further down depend on it.
  w.session = 1014;
  // This is a multiple of 600 seconds, so it fits the ten-minute grid.
  const std::int64_t t1010 = t1015 - 5 * kMinute;
  w.points = {point(t1010, 50, d("500"), 1000, d("10000"))};

  // Same point with totals: measured from the first point's totals.
  auto same = merge_kline_candle(w, push("11", 5, d("55"), 1200, d("12100")), t1010);
  ASSERT_TRUE(same.has_value());
  // 1200 - 1000 = 200 and 12100 - 10000 = 2100; the push's own 5 and 55 are not used.
  EXPECT_EQ(w.points[0].amount, 200u);
  EXPECT_EQ(w.points[0].balance, d("2100"));
  EXPECT_EQ(w.points[0].total_amount, 1200u);
  EXPECT_EQ(w.points[0].total_balance, d("12100"));
  EXPECT_EQ(w.points[0].price, d("11"));
  // Totals below the first point's: amount 0, no event.
  log::LogCapture capture;
  ASSERT_TRUE(merge_kline_candle(w, push("11", 5, d("55"), 10, d("12100")), t1010));
  // The point's total is 1200 by now and the push says 10. Unlike a K-line bar, the point does not
  // fall back to the push's own 5.
  EXPECT_EQ(w.points[0].amount, 0u);
  EXPECT_TRUE(capture.events().empty());

  // Ten-minute points: 10:10 then 10:40 gives fills at 10:20 and 10:30.
  w.points = {point(t1010, 50, d("500"), 1000, d("10000"))};
  auto gap = merge_kline_candle(w, push("12", 5, d("60"), 1300, d("13000")), t1010 + 30 * kMinute);
  ASSERT_TRUE(gap.has_value());
  ASSERT_EQ(gap->points.size(), 3u);
  EXPECT_EQ(gap->points[0].timestamp, t1010 + 10 * kMinute);
  EXPECT_EQ(gap->points[1].timestamp, t1010 + 20 * kMinute);
  EXPECT_EQ(gap->points[0].amount, 50u);
  const MinutePoint& fresh = gap->points[2];
  EXPECT_EQ(fresh.timestamp, t1010 + 30 * kMinute);
  EXPECT_EQ(fresh.amount, 300u);
  EXPECT_EQ(fresh.balance, d("3000"));
  EXPECT_EQ(fresh.line_no, 0);
  // The list held one point, so the new point replaces it.
  EXPECT_EQ(w.points.size(), 1u);

  // Without totals: own volume; a point without balance keeps none.
  w.points = {point(t1010, 50, std::nullopt, 0, std::nullopt)};
  ASSERT_TRUE(merge_kline_candle(w, push("12", 5, d("60")), t1010));
  EXPECT_EQ(w.points[0].amount, 55u);
  // The balance stays missing even though the push brings a turnover of 60, since a sum started
  // here would leave out the turnover of the first 50.
  EXPECT_FALSE(w.points[0].balance.has_value());

  // One-minute points for any other session.
  w.session = 1012;
  w.points = {point(t1010, 1, d("1"), 0, std::nullopt)};
  auto minute_gap = merge_kline_candle(w, push("12", 5), t1010 + 3 * kMinute);
  ASSERT_TRUE(minute_gap.has_value());
  EXPECT_EQ(minute_gap->points.size(), 3u);
}

}  // namespace
}  // namespace engine::components::quote::line
