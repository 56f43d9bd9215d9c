/*
 * Feeds encoded gateway bodies to a `StockStore` through `apply_push_body` and checks the stored
 * record, the stock change messages and the K-line messages. The `PushApply` tests cover decoding,
 * conversion and merging. The `KlineDispatch` tests register series first and then push quotes
 * with mostly rising times, because a push older than the last one seen for its counter moves no
 * candle. Receivers exist before the push whose messages are counted, and are drained between
 * steps so that a count belongs to the latest push.
 */
#include "engine/components/stock/store/push_apply.h"

#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/proto/codec.h"
#include "engine/proto/messages_impl.h"

namespace engine::components::stock {
namespace {

namespace gw = zq::quote::gateway;
using quote::line::KlineType;

Counter counter(std::string_view text) { return parse_counter(text).value(); }
Decimal dec(std::string_view text) { return Decimal::parse(text).value(); }

// Takes what is already queued and does not wait. That is enough here because the store sends
// inside the push call, on this same thread.
template <class R>
std::vector<R> drain(runtime::BroadcastReceiver<R>& rx) {
  std::vector<R> out;
  while (auto m = rx.try_receive()) out.push_back(std::move(*m));
  return out;
}

gw::QuoteDetail detail(std::string_view ctr, std::int64_t t, std::int32_t status, std::string_view price) {
  gw::QuoteDetail m;
  m.set_counter_id(std::string(ctr));
  m.set_timestamp(t);
  m.set_trade_status(status);
  m.set_last_done(std::string(price));
  return m;
}

TEST(PushApply, BodiesDecodeConvertAndMerge) {
  StockStore store;
  auto rx = store.subscribe_stock_changes();
  gw::QuoteDetail m = detail("ST/HK/700", 5, 105, "300.2");
  // A dash in a count field does not fail the push, unlike the `1.5` used below.
  m.set_rise("--");
  ASSERT_TRUE(apply_push_body(store, 102, proto::encode(m)));
  EXPECT_EQ(store.get(counter("ST/HK/700"))->trading.data.last_done, dec("300.2"));

  struct Case {
    const char* name;
    std::uint32_t command;
    std::string body;
    std::string error;
  };
  // Carries a later time and the price 1, so a push applied in part would show up in the final
  // check for 300.2.
  gw::QuoteDetail bad_rise = detail("ST/HK/700", 6, 105, "1");
  bad_rise.set_rise("1.5");
  gw::QuoteList bad_fall;
  bad_fall.set_counter_id("ST/HK/700");
  // Twenty nines exceed even an unsigned 64-bit integer, whose limit is about 1.8e19, so the text
  // is all digits and still unreadable.
  bad_fall.set_fall("99999999999999999999");
  gw::QuoteDepth bad_counter;
  bad_counter.set_counter_id("nocounter");
  const Case failures[] = {
      {"unreadable rise", 102, proto::encode(bad_rise), "invalid digit found in string"},
      {"fall out of range", 103, proto::encode(bad_fall), "number too large to fit in target type"},
      {"bad counter", 104, proto::encode(bad_counter), "no prefix (nocounter)"},
  };
  for (const auto& c : failures) {
    auto r = apply_push_body(store, c.command, c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The byte 0xff has its continuation bit set and nothing follows it, so the body breaks off
  // inside its first varint and fails in decoding, before any conversion.
  EXPECT_FALSE(apply_push_body(store, 104, std::string("\xff", 1)));
  EXPECT_EQ(store.get(counter("ST/HK/700"))->trading.data.last_done, dec("300.2"));
  // The single message is the `created` change of the first push; none of the four failed bodies
  // sent one.
  EXPECT_EQ(drain(rx).size(), 1u);
  // Commands that change nothing in the store.
  for (std::uint32_t command : {100u, 101u, 109u, 110u, 1000u}) EXPECT_TRUE(apply_push_body(store, command, "\xff"));
}

// Every price push passes its state through the code table: a number that names no state is
// stored as nothing new and reported as no change, whichever of the four pushes carries it.
TEST(PushApply, PushedTradeStatusesGoThroughTheCodeTable) {
  const auto encode_with = [](std::uint32_t command, std::int32_t status) {
    switch (command) {
      case 102: {
        gw::QuoteDetail m;
        m.set_counter_id("ST/US/AAPL");
        m.set_trade_status(status);
        return proto::encode(m);
      }
      case 103: {
        gw::QuoteList m;
        m.set_counter_id("ST/US/AAPL");
        m.set_trade_status(status);
        return proto::encode(m);
      }
      case 106: {
        gw::QuoteOptionPrice m;
        m.set_counter_id("ST/US/AAPL");
        m.set_trade_status(status);
        return proto::encode(m);
      }
      // The loop below passes only 102, 103, 106 and 107, so this branch builds the body of 107.
      default: {
        gw::QuoteOptionListPrice m;
        m.set_counter_id("ST/US/AAPL");
        m.set_trade_status(status);
        return proto::encode(m);
      }
    }
  };
  // Compared as a whole list: a message that also named another change would not count as
  // reported.
  const StockChanges status_change{StockChange{change_group::trade_status, "trade_status"}};
  struct Case {
    std::int32_t code;
    std::int32_t stored;  // after a first push of 202
    bool reported;
  };
  // A code outside the table leaves the 202 of the first push in place. 208 lies between the known
  // 105 and 209, so a plain range test would wrongly let it through.
  const Case cases[] = {
      {105, 105, true}, {209, 209, true}, {1011, 1011, true},  // known states
      {103, 202, false}, {208, 202, false}, {999, 202, false}, {1012, 202, false}, {-7, 202, false},
  };
  for (std::uint32_t command : {102u, 103u, 106u, 107u}) {
    for (const auto& c : cases) {
      // Each case needs a new store: its first push creates the record with 202, and only the
      // second one merges into an existing record.
      StockStore store;
      ASSERT_TRUE(apply_push_body(store, command, encode_with(command, 202)));
      // Subscribed after the creating push, whose message says `created` and names no fields.
      auto rx = store.subscribe_stock_changes();
      ASSERT_TRUE(apply_push_body(store, command, encode_with(command, c.code)));
      EXPECT_EQ(store.get(counter("ST/US/AAPL"))->trade_status, c.stored) << command << " " << c.code;
      const auto sent = drain(rx);
      const bool reported = !sent.empty() && sent.front().changes == status_change;
      EXPECT_EQ(reported, c.reported) << command << " " << c.code;
    }
  }
  gw::QuoteDetail unknown;
  unknown.set_trade_status(208);
  // The conversion hands -1 to the merge for a number outside the table; the 208 case above shows
  // that this keeps the stored state.
  EXPECT_EQ(new_quote_detail(unknown)->trade_status, -1);
}

TEST(PushApply, EmptyCounterPushesGoToThatCountersRecord) {
  StockStore store;
  gw::QuoteTrades m;
  m.set_counter_id("");
  m.add_trades()->set_sequence(1);
  ASSERT_TRUE(apply_push_body(store, 108, proto::encode(m)));
  // Both texts give the default counter, so one record takes both pushes. The message still holds
  // its first trade, so sequence 1 arrives twice and both rows are kept.
  m.set_counter_id("--");
  ASSERT_TRUE(apply_push_body(store, 108, proto::encode(m)));
  ASSERT_NE(store.get(Counter()), nullptr);
  EXPECT_EQ(store.get(Counter())->trading.trades.size(), 2u);
}

TEST(PushApply, TradesPushCopiesOnlyTheNewestThousand) {
  gw::QuoteTrades m;
  m.set_counter_id("ST/HK/700");
  for (int i = 0; i < 1500; ++i) m.add_trades()->set_sequence(i);
  auto p = trades_push(m);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->trades.size(), 1000u);
  // Sequences run from 0 to 1499; the newest thousand are 500 to 1499, still with the oldest
  // first.
  EXPECT_EQ(p->trades.front().sequence_id, 500);
}

// 2024-03-04 (a Monday) 10:00:30 in Hong Kong.
constexpr std::int64_t kHkMorning = 1709517630;

class KlineDispatch : public ::testing::Test {
 protected:
  StockStore store;
  // Must stay below `store`: members are initialised in declaration order, and this one subscribes
  // to it.
  runtime::BroadcastReceiver<KlineUpdateMessage> rx = store.subscribe_kline_updates();

  // The time of the single candle decides which period the series starts in. Its prices are all 1,
  // so a pushed price of 2 shows as a new high.
  void register_series(const Counter& c, KlineType type, std::int64_t t) {
    quote::line::Kline k;
    k.timestamp = t;
    k.open = k.close = k.high = k.low = dec("1");
    store.register_kline(c, KlineSeries{type, 1, {k}});
  }
  void push(const gw::QuoteDetail& m) { ASSERT_TRUE(apply_push_body(store, 102, proto::encode(m))); }
  // `registered` returns a copy, so call this again after a push to see the moved period.
  quote::line::KlineBucket period(const Counter& c, std::size_t i = 0) {
    return store.registered(c)->klines.at(i).period;
  }
};

TEST_F(KlineDispatch, HongKongDay) {
  const Counter hk = counter("ST/HK/700");
  register_series(hk, KlineType::per_minute, kHkMorning);
  register_series(hk, KlineType::per_minute, kHkMorning);  // a duplicate stays
  ASSERT_EQ(store.registered(hk)->klines.size(), 2u);
  // Registering does not set the push time, so the first quote is not held to be old.
  EXPECT_EQ(store.registered(hk)->last_push_time, 0);
  const auto p = period(hk);
  ASSERT_LE(p.start, kHkMorning);
  ASSERT_LT(kHkMorning, p.end);

  push(detail("ST/HK/700", kHkMorning + 1, 105, "2"));
  auto messages = drain(rx);
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_EQ(messages[0].series.size(), 2u);
  EXPECT_EQ(messages[0].series[0].adjust_type, 1);
  // The bar is stamped with the key of its period, not with the time of the push.
  EXPECT_EQ(messages[0].series[0].candles.back().timestamp, p.key);
  EXPECT_EQ(messages[0].series[0].candles.back().high, dec("2"));

  push(detail("ST/HK/700", kHkMorning + 2, 108, "3"));  // not trading: no series moves
  EXPECT_TRUE(drain(rx).empty());

  gw::QuoteList list;
  list.set_counter_id("ST/HK/700");
  list.set_timestamp(kHkMorning + 20);
  list.set_trade_status(105);
  ASSERT_TRUE(apply_push_body(store, 103, proto::encode(list)));  // list pushes never move candles
  // A list push still advances the push time shared by the counter's series, which is why the
  // quote at +10 is dropped next.
  EXPECT_EQ(store.registered(hk)->last_push_time, kHkMorning + 20);
  push(detail("ST/HK/700", kHkMorning + 10, 105, "4"));  // older than the list push: ignored
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(store.get(hk)->trading.data.last_done, dec("4"));  // the Stock still merged it

  push(detail("ST/HK/700", p.end + 5, 105, "5"));  // the next minute
  messages = drain(rx);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].series[0].candles.back().timestamp, p.key + 60);
  EXPECT_EQ(period(hk).start, p.end);

  // 11:45 is inside the midday break: the candle collapses onto the break's start.
  const std::int64_t noon_break = kHkMorning - 30 + 105 * 60;
  push(detail("ST/HK/700", noon_break, 105, "6"));
  // The period now has no length, so no later time counts as inside it and the next push has to
  // place it again.
  const auto in_break = period(hk);
  EXPECT_EQ(in_break.key, in_break.start);
  EXPECT_EQ(in_break.start, in_break.end);
  drain(rx);
  // 13:05: past the break the series starts afresh.
  push(detail("ST/HK/700", kHkMorning - 30 + 185 * 60, 105, "7"));
  messages = drain(rx);
  ASSERT_EQ(messages.size(), 1u);
  // The earlier bars were cleared before the merge, so the one left is the bar this push made.
  EXPECT_EQ(store.registered(hk)->klines[0].watcher.klines.size(), 1u);
  EXPECT_GT(period(hk).start, in_break.start);

  store.clear_registered_klines();
  push(detail("ST/HK/700", kHkMorning - 30 + 190 * 60, 105, "8"));
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(KlineDispatch, RegistrationPlacesThePeriod) {
  const Counter us = counter("ST/US/AAPL");
  // 2024-03-04 10:00:00 New York (UTC-5) = 15:00 UTC, a 15-minute boundary.
  const std::int64_t boundary = 1709564400;
  // A 15-minute candle stamped 10:00:00 is placed by 09:59:59, in the period that ends at the
  // boundary. The 10-minute type is placed by 10:00:00 itself, in the period that starts there.
  register_series(us, KlineType::per15_minute, boundary);
  register_series(us, KlineType::per10_minute, boundary);
  const auto fifteen = period(us, 0), ten = period(us, 1);
  EXPECT_LT(fifteen.start, boundary);
  EXPECT_LE(boundary, fifteen.end);
  EXPECT_LE(ten.start, boundary);
  EXPECT_LT(boundary, ten.end);

  log::LogCapture capture;
  store.register_kline(counter("ST/JP/7203"), KlineSeries{});
  EXPECT_TRUE(capture.contains("counter has not quote: ST/JP/7203"));
  EXPECT_FALSE(store.registered(counter("ST/JP/7203")));
  store.register_kline(counter("ST/SG/D05"), KlineSeries{});  // no candle: the current time
  EXPECT_EQ(store.registered(counter("ST/SG/D05"))->klines.size(), 1u);
}

TEST_F(KlineDispatch, AnOverflowingTurnoverMovesNoSeriesAndTheNextPushApplies) {
  const Counter hk = counter("ST/HK/700");
  register_series(hk, KlineType::per_minute, kHkMorning);
  gw::QuoteDetail first = detail("ST/HK/700", kHkMorning, 105, "2");
  first.set_balance("79228162514264337593543950335");
  push(first);
  drain(rx);
  // A copy, so the next push cannot change what it is compared with.
  const auto before = store.registered(hk)->klines[0].watcher.klines;
  log::LogCapture capture;
  gw::QuoteDetail absurd = detail("ST/HK/700", kHkMorning + 1, 105, "3");
  // The record and the candles part ways here: the record takes the price 3, while the candle
  // merge yields no update, so no message goes out and the bars stay equal to the copy.
  absurd.set_balance("79228162514264337593543950335");
  push(absurd);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(store.registered(hk)->klines[0].watcher.klines, before);
  EXPECT_EQ(store.get(hk)->trading.data.last_done, dec("3"));
  EXPECT_FALSE(capture.events().empty());

  // One second past the current period, so this quote opens a new bar and shows that the failed
  // merge did not block the series.
  gw::QuoteDetail next = detail("ST/HK/700", period(hk).end + 1, 105, "4");
  next.set_balance("1000");
  push(next);
  EXPECT_EQ(drain(rx).size(), 1u);
  EXPECT_EQ(store.get(hk)->trading.data.last_done, dec("4"));
}

}  // namespace
}  // namespace engine::components::stock
