/*
 * Checks the field, side and trade merges by running them on small hand-built records and
 * comparing the change lists and the stored values that result. Change lists are first flattened
 * into "group:field" strings, so an expected result is a list of literals whose order counts too.
 * The row tests merge a filled row into a new record, then merge it again or with one edit, so
 * that what remains in the list is due to the edit. The two randomised side tests keep a plain
 * vector as a model, update it by one-row insertion and compare it with the merged side after each
 * push.
 */
#include "engine/components/stock/stock_merge.h"

#include <gtest/gtest.h>

#include <random>

namespace engine::components::stock {
namespace {

// Calling value() on a failed parse throws, so a mistyped literal stops the test at once instead
// of comparing a wrong counter.
Counter counter(std::string_view text) { return parse_counter(text).value(); }
Decimal dec(std::string_view text) { return Decimal::parse(text).value(); }

// Keeps the order of the changes, so comparing the result also checks the order in which the merge
// met the fields. to_string turns the 8-bit group into digits; appended directly it would be taken
// as a character.
std::vector<std::string> names(const StockChanges& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(std::to_string(c.group) + ":" + std::string(c.field));
  return out;
}

// Builds a row whose values differ from those of a new record, so a first merge names each field
// in kAllStockEntries. It returns a new row per call because the merge takes the row's contents
// over.
StockFieldsRow full_stock_row() {
  StockFieldsRow row{counter("ST/US/AAPL"), "NASDAQ", {"a", "b"}, 2, true, true, StockFields{}};
  StockFields& f = *row.fields;
  f.trade_status = 105;
  f.stock_template = 3;
  int n = 1;
  // A decimal's value follows from its place in this list: the first is 1.01, the second 2.02, and
  // market_price, the eighth, is 8.08. Tests rely on these places, so a new field belongs at the
  // end; one put in earlier shifts the values after it.
  for (OptDecimal* d : {&f.last_done, &f.prev_close, &f.high, &f.low, &f.balance, &f.year_high, &f.year_low,
                        &f.market_price, &f.market_balance, &f.market_high, &f.market_low, &f.pretrade_close,
                        &f.volume_rate, &f.prev_year_close, &f.one_week_prev_close, &f.one_month_prev_close,
                        &f.six_month_prev_close, &f.one_year_prev_close, &f.three_year_prev_close, &f.inflow, &f.eps,
                        &f.eps_ttm, &f.eps_forecast, &f.bps, &f.dps_rate, &f.ten_day_prev_close,
                        &f.twenty_day_prev_close, &f.market_cap})
    *d = Decimal::from_scaled(n++ * 101, 2);
  // The count runs on from the 28 decimals above, so open becomes "t29" and dps, the eighth text,
  // "t36".
  for (std::string* s : {&f.open, &f.limit_up, &f.limit_down, &f.depth_rate, &f.lowest, &f.highest, &f.ipo_price,
                         &f.dps, &f.five_minutes_rise, &f.industry_name, &f.stock_name, &f.currency, &f.close})
    *s = "t" + std::to_string(n++);
  f.timestamp = 10, f.last_done_time = 11, f.market_timestamp = 12, f.rise = 13, f.fall = 14, f.flatline = 15;
  f.amount = 16, f.market_amount = 17, f.total_shares = 18, f.circulating_shares = 19, f.hk_shares = 20;
  f.unit = 21, f.sub_status = 22;
  f.bid_depths = {Depth{1, 1, 1, "1"}};
  f.ask_brokers = {BrokerDepth{-1, {"x"}}};
  f.ah_premium = NewAhPremium{counter("ST/SH/600000"), dec("1"), std::nullopt};
  f.period_backward_adj_factor = AdjustFactor{dec("1.1"), dec("0.2")};
  f.overnight_price = OvernightPrice{dec("1"), dec("2"), dec("0.5"), dec("1"), 5, dec("9"), 77};
  f.industry_counter_id = counter("BK/US/IT");
  return row;
}

// Listed in the order the merge visits the fields. The comparison is positional, so reordering
// merges in the code means reordering this list. Group 3 is the stock data, 5 the regular session,
// 6 pre/post-market and 7 overnight.
const std::vector<std::string> kAllStockEntries = {
    "2:trade_status", "3:latency", "3:sub_market", "3:tags", "3:amount_precision", "3:support_overnight",
    "3:year_high", "3:year_low", "3:limit_up", "3:limit_down", "3:depth_rate", "3:lowest", "3:highest",
    "3:prev_year_close", "3:one_week_prev_close", "3:one_month_prev_close", "3:six_month_prev_close",
    "3:one_year_prev_close", "3:three_year_prev_close", "3:ipo_price", "3:unit", "3:ah_premium", "3:eps",
    "3:eps_ttm", "3:eps_forecast", "3:total_shares", "3:circulating_shares", "3:dps", "3:bps", "3:dps_rate",
    "3:hk_shares", "3:stock_template", "3:ten_day_prev_close", "3:five_minutes_rise", "3:industry_counter_id",
    "3:industry_name", "3:stock_name", "3:twenty_day_prev_close", "3:market_cap", "3:currency", "3:close",
    "3:factor_a", "3:factor_b", "5:brokers", "5:depths", "5:last_done", "5:open", "5:prev_close", "5:high", "5:low",
    "5:timestamp", "5:amount", "5:balance", "5:last_done_time", "5:volume_rate", "5:inflow", "5:rise", "5:fall",
    "5:flatline", "5:sub_status", "6:last_done", "6:timestamp", "6:amount", "6:balance", "6:high", "6:low",
    "6:prev_close", "7:last_done", "7:high", "7:low", "7:prev_close", "7:amount", "7:balance", "7:timestamp"};

TEST(StockMerge, StockRowDifferentInEveryFieldThenEqualInEvery) {
  Stock s = new_stock_record(counter("ST/US/AAPL"));
  EXPECT_EQ(names(merge_stock_fields(full_stock_row(), s)), kAllStockEntries);
  EXPECT_EQ(s.trade_status, 105);
  EXPECT_EQ(s.stock_data.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.stock_data.total_shares, Decimal(18));
  EXPECT_EQ(s.stock_data.factor_b, dec("0.2"));
  EXPECT_EQ(s.trading.data.last_done, Decimal::from_scaled(101, 2));
  EXPECT_EQ(s.pre_post->data.last_done, Decimal::from_scaled(8 * 101, 2));  // market_price
  EXPECT_EQ(s.pre_post->data.timestamp, 12);
  EXPECT_EQ(s.over_night->data.timestamp, 77);
  EXPECT_EQ(s.trading.bid_depths.size(), 1u);
  EXPECT_EQ(s.stock_data.industry_counter_id, counter("BK/US/IT"));

  // The equal row leaves just the two side lists, which are named without regard to whether their
  // rows changed.
  EXPECT_EQ(names(merge_stock_fields(full_stock_row(), s)), (std::vector<std::string>{"5:brokers", "5:depths"}));
}

// The base already holds the full row, so merging a copy of that row with one edit reports the
// effect of that edit alone.
TEST(StockMerge, StockRowComparisonRules) {
  Stock base = new_stock_record(counter("ST/US/AAPL"));
  merge_stock_fields(full_stock_row(), base);
  struct Case {
    const char* name;
    void (*edit)(StockFieldsRow&);
    std::vector<std::string> extra;  // entries besides brokers and depths
  };
  // Absence has two meanings here. A missing year_high or ah_premium is a new value and is
  // recorded, while a missing adjust factor, overnight price or whole fields block means nothing
  // was sent and records nothing. Zero is an ordinary value: rise goes from 13 to 0 and is named.
  const Case cases[] = {
      {"1.01 as 1.010", [](StockFieldsRow& r) { r.fields->last_done = dec("1.010"); }, {}},
      {"text 1.50 vs 1.5", [](StockFieldsRow& r) { r.fields->dps = "t15.0"; }, {"3:dps"}},
      {"absent year high", [](StockFieldsRow& r) { r.fields->year_high.reset(); }, {"3:year_high"}},
      {"tags reordered", [](StockFieldsRow& r) { r.tags = {"b", "a"}; }, {"3:tags"}},
      {"ah premium prev close", [](StockFieldsRow& r) { r.fields->ah_premium->prev_close = dec("0"); },
       {"3:ah_premium"}},
      {"ah premium last done 1.00", [](StockFieldsRow& r) { r.fields->ah_premium->last_done = dec("1.00"); }, {}},
      {"ah premium absent", [](StockFieldsRow& r) { r.fields->ah_premium.reset(); }, {"3:ah_premium"}},
      {"no adjust factor", [](StockFieldsRow& r) { r.fields->period_backward_adj_factor.reset(); }, {}},
      {"no overnight price", [](StockFieldsRow& r) { r.fields->overnight_price.reset(); }, {}},
      {"zero count", [](StockFieldsRow& r) { r.fields->rise = 0; }, {"5:rise"}},
      {"no fields", [](StockFieldsRow& r) { r.fields.reset(); }, {}},
  };
  for (const auto& c : cases) {
    // Each case starts from its own snapshot, so an edit merged in one case cannot hide or add a
    // change in the next.
    Stock s = stock_snapshot(base);
    StockFieldsRow row = full_stock_row();
    c.edit(row);
    // Read before the move below, since the merge may leave the row's fields in any state.
    const bool has_fields = row.fields.has_value();
    auto got = names(merge_stock_fields(std::move(row), s));
    // These two entries appear for rows with fields whatever the edit, so they are dropped before
    // comparing; erasing an entry that is not there does nothing.
    std::erase(got, "5:brokers");
    std::erase(got, "5:depths");
    EXPECT_EQ(got, c.extra) << c.name;
    if (!has_fields) EXPECT_EQ(s.trading.data.last_done, base.trading.data.last_done);
  }
  // The loop shows that missing parts are not named; this shows that the stored values also
  // survive, with 1.1 and 77 still those of the base.
  Stock s = stock_snapshot(base);
  StockFieldsRow row = full_stock_row();
  row.fields->period_backward_adj_factor.reset();
  row.fields->overnight_price.reset();
  merge_stock_fields(std::move(row), s);
  EXPECT_EQ(s.stock_data.factor_a, dec("1.1"));
  EXPECT_EQ(s.over_night->data.timestamp, 77);
}

TEST(StockMerge, OptionRows) {
  // A lambda rather than one shared row, because each merge consumes the row it is given.
  auto row = [] {
    OptionFieldsRow r{counter("OP/US/X"), "OPRA", {"t"}, OptionFields{}};
    OptionFields& f = *r.fields;
    f.trade_status = 105;
    f.stock_template = 7;
    f.last_done = dec("1");
    f.open = "1";
    f.timestamp = 5;
    f.amount = 6;
    f.bid_depths = {Depth{2, 1, 1, "1"}};
    f.underlying_counter_id = counter("ST/US/X");
    f.strike_price = dec("10");
    f.open_interest = Decimal(9);
    f.direction = "C";
    f.day_to_expire = 3;
    return r;
  };
  Stock op = new_stock_record(counter("OP/US/X"));
  // The option fields of group 4 come after group 5: the list follows the merge order and is not
  // sorted by group.
  EXPECT_EQ(names(merge_option_fields(row(), op)),
            (std::vector<std::string>{"2:trade_status", "3:sub_market", "3:tags", "3:stock_template", "5:depths",
                                      "5:last_done", "5:open", "5:timestamp", "5:amount", "4:underlying_counter_id",
                                      "4:day_to_expire", "4:strike_price", "4:open_interest", "4:direction"}));
  EXPECT_EQ(names(merge_option_fields(row(), op)), (std::vector<std::string>{"5:depths"}));
  Stock st = new_stock_record(counter("ST/US/X"));
  const auto changes = names(merge_option_fields(row(), st));
  // Group 4 would come last, so a list ending in "5:amount" shows that a stock counter takes the
  // shared fields of an option row but none of the option ones.
  EXPECT_EQ(changes.back(), "5:amount");
  EXPECT_EQ(st.extra_data->index(), 0u);
}

TEST(StockMerge, ParseOptionalNumber) {
  struct Case {
    std::string text;
    std::expected<std::int64_t, std::string> want;
  };
  // Only the exact text "--" stands for zero, so "---" is a bad digit, as is a sign with no digits
  // after it. Spaces are not trimmed. Both int64 limits parse, and one step past either gives the
  // overflow text for its sign.
  const Case cases[] = {
      {"", 0},
      {"--", 0},
      {"+42", 42},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"007", 7},
      {"1.5", std::unexpected(std::string(kInvalidDigit))},
      {" 1", std::unexpected(std::string(kInvalidDigit))},
      {"+", std::unexpected(std::string(kInvalidDigit))},
      {"-", std::unexpected(std::string(kInvalidDigit))},
      {"---", std::unexpected(std::string(kInvalidDigit))},
      {"99999999999999999999", std::unexpected(std::string(kPosOverflow))},
      {"9223372036854775808", std::unexpected(std::string(kPosOverflow))},
      {"-9223372036854775809", std::unexpected(std::string(kNegOverflow))},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_optional_number(c.text), c.want) << c.text;
}

TEST(StockMerge, OptionalDecimalOrder) {
  const OptDecimal none;
  // A negative value is used because treating an absent one as zero would give the opposite
  // answer.
  EXPECT_TRUE(value_gt(dec("-5"), none));
  EXPECT_TRUE(value_lt(none, dec("0")));
  EXPECT_FALSE(value_gt(none, none));
  EXPECT_FALSE(value_lt(none, none));
  EXPECT_FALSE(value_gt(dec("2.50"), dec("2.5")));
  EXPECT_TRUE(value_lt(dec("-3"), dec("-2.9")));
  EXPECT_FALSE(value_lt(dec("-0.00"), dec("0")));
}

TEST(StockMerge, DepthAndBrokerSequencesAndOrder) {
  Quoting q;
  // Read as a signed 32-bit number this is -2147483647 and would sort before level 1, so finding
  // "bb" last proves the unsigned order.
  const std::uint32_t big = 0x80000001u;  // above 2^31: ordered unsigned
  ASSERT_TRUE(merge_depths(q, std::vector<Depth>{{3, 0, 0, "b3"}, {big, 0, 0, "bb"}, {1, 0, 0, "b1"}},
                           std::vector<Depth>{{2, 0, 0, "a2"}}, 9));
  EXPECT_EQ(q.depths_sequence, 9);
  ASSERT_EQ(q.bid_depths.size(), 3u);
  EXPECT_EQ(q.bid_depths[0].price, "b1");
  EXPECT_EQ(q.bid_depths[2].price, "bb");
  // Sequence 7 is below the stored 9, so the push is refused whole and level 1 keeps its old row.
  EXPECT_FALSE(merge_depths(q, std::vector<Depth>{{1, 0, 0, "x"}}, {}, 7));
  EXPECT_EQ(q.bid_depths[0].price, "b1");
  // Same sequence again: applied; a level given twice keeps its last row; missing levels stay.
  EXPECT_TRUE(merge_depths(q, std::vector<Depth>{{3, 0, 0, "x"}, {2, 0, 0, "n2"}, {3, 0, 0, "y"}}, {}, 9));
  // Level 3 goes from "b3" to "y", the later of its two rows, and level 2 is inserted between 1
  // and 3.
  std::vector<std::string> prices;
  for (const auto& d : q.bid_depths) prices.emplace_back(d.price.view());
  EXPECT_EQ(prices, (std::vector<std::string>{"b1", "n2", "y", "bb"}));
  // Zero passes although 9 is stored, and it becomes the stored sequence. That is why the next
  // push is accepted with 1, which 9 would have refused.
  EXPECT_TRUE(merge_depths(q, {}, {}, 0));
  EXPECT_EQ(q.depths_sequence, 0);
  EXPECT_TRUE(merge_depths(q, {}, {}, 1));

  Quoting b;
  // Broker levels compare signed; as an unsigned number -3 would sort last instead of first.
  ASSERT_TRUE(merge_brokers(b, std::vector<BrokerDepth>{{1, {"p"}}, {-3, {"n"}}, {0, {"z"}}}, {}, 4));
  std::vector<std::int32_t> levels;
  for (const auto& r : b.bid_brokers) levels.push_back(r.price_level);
  EXPECT_EQ(levels, (std::vector<std::int32_t>{-3, 0, 1}));
  EXPECT_FALSE(merge_brokers(b, {}, {}, 3));
  EXPECT_EQ(b.brokers_sequence, 4);
}

// Against inserting one row at a time with a binary search.
TEST(StockMerge, SideMergeMatchesOneAtATimeInsertion) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Quoting q;
    std::vector<Depth> reference;
    for (int push = 0; push < 3; ++push) {
      std::vector<Depth> rows(rng() % 20);
      // The product wraps at 32 bits, so twelve draws give only eight levels: 9 * 0x20000000 comes
      // out as 0x20000000, the same as for 1. Repeated levels within a push are therefore common,
      // and half of the levels lie at or above 2^31. The random price tells which of the repeated
      // rows won.
      for (auto& r : rows) r = Depth{static_cast<std::uint32_t>(rng() % 12) * 0x20000000u, 0, 0, std::to_string(rng())};
      for (const auto& r : rows) {
        // lower_bound gives the first row not below the level, so replacing on a match and
        // inserting there otherwise keeps the model ascending with one row per level.
        auto it = std::ranges::lower_bound(reference, r.price_level, {}, &Depth::price_level);
        if (it != reference.end() && it->price_level == r.price_level) {
          *it = r;
        } else {
          reference.insert(it, r);
        }
      }
      // Sequence 0 is accepted whatever is stored, so no push is skipped and the model stays in
      // step.
      merge_depths(q, rows, {}, 0);
      ASSERT_EQ(q.bid_depths, reference);
    }
  }
}

// Pushes in level order over a side that already holds their levels change the rows where they
// lie, but only a list no other copy holds: a copy taken before the merge keeps its rows.
TEST(StockMerge, OrderedSideMergeLeavesHeldCopiesAlone) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    Quoting q;
    std::vector<Depth> reference;
    std::vector<BrokerDepth> broker_reference;
    for (int push = 0; push < 6; ++push) {
      std::vector<Depth> rows;
      std::vector<BrokerDepth> brokers;
      // Early pushes fill the levels; later ones mostly repeat them, ascending as the gateway sends.
      for (std::uint32_t level = 1; level <= 6; ++level) {
        // The first push carries all six levels, so later ones, which drop about a third of them,
        // only replace rows and never insert.
        if (push > 0 && rng() % 3 == 0) continue;
        rows.push_back(Depth{level, rng() % 9, rng() % 9, std::to_string(rng())});
        // The cast comes before the subtraction so that it is signed: levels 1 to 6 become -2 to
        // 3, which covers the broker order on both sides of zero.
        brokers.push_back(BrokerDepth{static_cast<std::int32_t>(level) - 3, {std::to_string(rng() % 1000)}});
      }
      for (const auto& r : rows) {
        auto it = std::ranges::lower_bound(reference, r.price_level, {}, &Depth::price_level);
        if (it != reference.end() && it->price_level == r.price_level) {
          *it = r;
        } else {
          reference.insert(it, r);
        }
      }
      for (const auto& r : brokers) {
        auto it = std::ranges::lower_bound(broker_reference, r.price_level, {}, &BrokerDepth::price_level);
        if (it != broker_reference.end() && it->price_level == r.price_level) {
          *it = r;
        } else {
          broker_reference.insert(it, r);
        }
      }
      // About half of the pushes merge while a copy is held and the rest without one, so both the
      // shared and the solely owned list are exercised. The copy ends with the push.
      const bool hold = rng() % 2 == 0;
      const Quoting held = hold ? q : Quoting();
      // Copied row by row into separate vectors, since a write into rows shared with the held copy
      // could not be seen by comparing that copy with itself.
      const std::vector<Depth> held_rows(held.bid_depths.begin(), held.bid_depths.end());
      const std::vector<BrokerDepth> held_brokers(held.bid_brokers.begin(), held.bid_brokers.end());
      merge_depths(q, rows, {}, 0);
      merge_brokers(q, brokers, {}, 0);
      ASSERT_EQ(q.bid_depths, reference);
      ASSERT_EQ(q.bid_brokers, broker_reference);
      ASSERT_EQ(held.bid_depths, held_rows);
      ASSERT_EQ(held.bid_brokers, held_brokers);
    }
  }
}

TEST(StockMerge, TradesKeepTheNewestThousand) {
  auto rows = [](int from, int n) {
    std::vector<Trade> out;
    for (int i = 0; i < n; ++i) out.push_back(Trade{.sequence_id = from + i});
    return out;
  };
  struct Case {
    std::vector<int> pushes;  // sizes
    std::size_t size;
    std::int64_t first;
  };
  // With a limit of 1000, ids 0 to 1199 keep 200 to 1199 whether they arrive in one push or two,
  // and one row after a full thousand drops only id 0. The -1 of the empty case is not compared.
  for (const auto& c : {Case{{1200}, 1000, 200}, Case{{600, 600}, 1000, 200}, Case{{0}, 0, -1},
                        Case{{1000, 1}, 1000, 1}, Case{{3, 4}, 7, 0}}) {
    SharedRows<Trade> trades;
    // Ids run on across pushes, so the newest kept row must be next - 1.
    int next = 0;
    for (int n : c.pushes) {
      append_trades_keep_latest(trades, rows(next, n));
      next += n;
    }
    ASSERT_EQ(trades.size(), c.size);
    // front and back need at least one row.
    if (c.size) {
      EXPECT_EQ(trades.front().sequence_id, c.first);
      EXPECT_EQ(trades.back().sequence_id, next - 1);
    }
  }
}

TEST(StockMerge, TradesBySession) {
  struct Case {
    std::int32_t status;
    std::string want;
  };
  // 105 and -1 are in none of the special sets and fall back to the regular session.
  for (const auto& c : {Case{201, "6:trades"}, Case{203, "6:trades"}, Case{206, "6:trades"}, Case{207, "7:trades"},
                        Case{105, "5:trades"}, Case{-1, "5:trades"}}) {
    Stock s = new_stock_record(counter("ST/US/X"));
    s.trade_status = c.status;
    EXPECT_EQ(names(merge_trades_by_session(std::vector<Trade>(2), s)), std::vector<std::string>{c.want});
    // The sum over the three sessions is 2 only if the rows were stored once; a second session
    // receiving them too would make it 4.
    EXPECT_EQ(s.trading.trades.size() + s.pre_post->trades.size() + s.over_night->trades.size(), 2u);
  }
}

}  // namespace
}  // namespace engine::components::stock
