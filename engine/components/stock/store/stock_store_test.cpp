#include "engine/components/stock/store/stock_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/log/capture.h"
#include "engine/runtime/fault.h"

namespace engine::components::stock {
namespace {

Counter counter(std::string_view text) { return parse_counter(text).value(); }
Decimal dec(std::string_view text) { return Decimal::parse(text).value(); }

StockStore::Merge set_last_done(std::string_view price) {
  return [p = dec(price)](Stock& s) {
    StockChanges changes;
    if (s.trading.data.last_done != p) {
      s.trading.data.last_done = p;
      push_changed_field(changes, change_group::trading, "last_done");
    }
    return changes;
  };
}

std::vector<StockChangeMessage> drain(runtime::BroadcastReceiver<StockChangeMessage>& rx) {
  std::vector<StockChangeMessage> out;
  while (auto m = rx.try_receive()) out.push_back(std::move(*m));
  return out;
}

TEST(StockStore, UnknownCounterGivesNothingAndATraceLine) {
  StockStore store;
  log::LogCapture capture;
  EXPECT_EQ(store.get(counter("ST/HK/700")), nullptr);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, log::Level::trace);
  EXPECT_EQ(capture.events()[0].target, "engine::components::stock::store");
  EXPECT_EQ(capture.events()[0].message, "empty quote for ST/HK/700");
}

TEST(StockStore, UpdatesSwapCopiesAndBroadcastTheirChanges) {
  StockStore store;
  const Counter x = counter("ST/HK/700");
  store.update_stock(x, set_last_done("1"));  // nobody listens: dropped
  auto rx = store.subscribe_stock_changes();
  const Counter y = counter("ST/HK/5");
  store.update_stock(y, set_last_done("2"));  // new: {1, ""} whatever the merge found
  const SharedStock before = store.get(x);
  store.update_stock(x, set_last_done("1.00"));  // equal: no message, still a new copy
  EXPECT_NE(store.get(x), before);
  store.update_stock(x, set_last_done("3"));
  EXPECT_EQ(before->trading.data.last_done, dec("1"));  // a reader keeps its version
  EXPECT_EQ(store.get(x)->trading.data.last_done, dec("3"));
  EXPECT_EQ(store.get(y)->trading.data.last_done, dec("2"));

  const auto messages = drain(rx);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].counter, y);
  EXPECT_EQ(messages[0].changes, (StockChanges{{1, ""}}));
  EXPECT_EQ(messages[1].counter, x);
  EXPECT_EQ(messages[1].changes, (StockChanges{{5, "last_done"}}));
}

TEST(StockStore, CountersDifferingInCaseAreTwoKeys) {
  StockStore store;
  store.update_stock(counter("ST/US/brk.b"), set_last_done("1"));
  store.update_stock(counter("ST/US/BRK.B"), set_last_done("2"));
  EXPECT_EQ(store.stock_count(), 2u);
}

TEST(StockStore, AReceiverMoreThanTheCapacityBehindIsToldItLagged) {
  StockStore store;
  auto rx = store.subscribe_stock_changes();
  const Counter x = counter("ST/HK/700");
  for (int i = 0; i < 1025; ++i) store.update_stock(x, set_last_done(std::to_string(i + 1)));
  auto first = rx.try_receive();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), runtime::TryBroadcastError::lagged);
  auto next = rx.try_receive();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->changes, (StockChanges{{5, "last_done"}}));
  EXPECT_EQ(drain(rx).size(), 1023u);
}

TEST(StockStore, AMergeLeavingByAnExceptionPoisonsTheStore) {
  StockStore store;
  const Counter x = counter("ST/HK/700");
  EXPECT_THROW(store.update_stock(x, [](Stock&) -> StockChanges { throw std::runtime_error("boom"); }),
               std::runtime_error);
  try {
    store.get(x);
    ADD_FAILURE() << "no fault";
  } catch (const engine::Fault& f) {
    EXPECT_STREQ(f.what(), "poison");
  }
}

TEST(StockStore, ConcurrentWritersAndReadersHoldingRecords) {
  StockStore store;
  const Counter x = counter("ST/HK/700");
  auto rx = store.subscribe_stock_changes();
  constexpr int kWriters = 3, kUpdates = 300;
  std::atomic<bool> bad = false;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kUpdates; ++i) {
        store.update_stock(x, [](Stock& s) {
          s.trading.data.amount += 1;
          s.trading.trades.push_back(Trade{.amount = s.trading.data.amount});
          return StockChanges{{5, "amount"}};
        });
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kUpdates; ++i) {
      const SharedStock held = store.get(x);
      if (!held) continue;
      const std::uint64_t amount = held->trading.data.amount;
      std::this_thread::yield();
      // A held record never changes under its reader, and is always whole.
      if (held->trading.data.amount != amount || held->trading.trades.size() != amount) bad = true;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(store.get(x)->trading.data.amount, std::uint64_t{kWriters * kUpdates});
  EXPECT_EQ(drain(rx).size(), std::size_t{kWriters * kUpdates});
}

TEST(StockStore, MarketClearCheck) {
  StockStore store;
  const Counter hk = counter("ST/HK/700"), us = counter("ST/US/AAPL"), bare = counter("ST/HK/5");
  for (const Counter& c : {hk, us}) {
    store.update_stock(c, [](Stock& s) {
      s.stock_data.sub_market = "HKMain";
      return StockChanges{};
    });
  }
  const std::vector<std::string> texts = {"HKMain", "HKGEM"};
  struct Case {
    std::vector<Counter> counters;
    std::vector<std::string> texts;
    std::vector<Counter> want;
  };
  const Case cases[] = {
      {{hk, us, bare}, texts, {hk}},
      {{us, bare, hk, hk}, texts, {hk, hk}},
      {{hk}, {"USX", "HKGEM"}, {}},  // the matching prefix's text is not the stored one, the other text is
      {{hk}, {"HKGEM", "USX", "HKMain"}, {hk}},
      {{hk}, {}, {}},
  };
  for (const auto& c : cases) {
    auto it = c.counters.begin();
    std::vector<Counter> got;
    while (auto next = store.market_clear_check(it, c.counters.end(), c.texts)) got.push_back(*next);
    EXPECT_EQ(got, c.want);
  }
}

TEST(StockStore, RemovingCountersSendsReleasedForEachStoredOrNot) {
  StockStore store;
  const Counter a = counter("ST/HK/700"), b = counter("ST/HK/5");
  store.update_stock(a, set_last_done("1"));
  store.register_kline(a, KlineSeries{});
  const SharedStock held = store.get(a);
  auto rx = store.subscribe_stock_changes();
  const Counter both[] = {a, b};
  store.remove_counters(both);
  EXPECT_EQ(store.stock_count(), 0u);
  EXPECT_EQ(store.registered_count(), 0u);
  EXPECT_EQ(held->trading.data.last_done, dec("1"));
  const auto messages = drain(rx);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].counter, a);
  EXPECT_EQ(messages[0].changes, (StockChanges{{0, ""}}));
  EXPECT_EQ(messages[1].counter, b);
}

}  // namespace
}  // namespace engine::components::stock
