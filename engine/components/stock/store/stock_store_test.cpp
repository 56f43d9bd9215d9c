/*
 * Drives `StockStore` through its public calls and checks the stored records, the broadcast
 * messages and the log lines that result. Where a test subscribes decides which updates it can
 * count, since a receiver gets only what is sent afterwards. Whether it holds a `SharedStock`
 * across an update decides between a copy and a merge in place. The threaded tests check rules
 * that hold under any interleaving.
 */
#include "engine/components/stock/store/stock_store.h"

#include "engine/components/stock/store/answer_merge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/log/capture.h"
#include "engine/runtime/fault.h"

namespace engine::components::stock {
namespace {

Counter counter(std::string_view text) { return parse_counter(text).value(); }
Decimal dec(std::string_view text) { return Decimal::parse(text).value(); }

// Builds a merge that reports the price only when its decimal value differs: going from "1" to
// "1.00" returns an empty list, so an already stored record sends nothing.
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

// A lag report ends this loop just as an empty channel does, so a test that has fallen behind must
// take that report itself before it counts the rest.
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
  // Holding this version is what forces the next update to copy; unheld, the record would be
  // merged in place and keep its address.
  const SharedStock before = store.get(x);
  store.update_stock(x, set_last_done("1.00"));  // equal: no message, still a new copy
  EXPECT_NE(store.get(x), before);
  store.update_stock(x, set_last_done("3"));
  EXPECT_EQ(before->trading.data.last_done, dec("1"));  // a reader keeps its version
  EXPECT_EQ(store.get(x)->trading.data.last_done, dec("3"));
  EXPECT_EQ(store.get(y)->trading.data.last_done, dec("2"));

  const auto messages = drain(rx);
  // Only two of the four updates show: x was created before the subscription, and the merge to
  // 1.00 changed nothing.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].counter, y);
  EXPECT_EQ(messages[0].changes, (StockChanges{{1, ""}}));
  EXPECT_EQ(messages[1].counter, x);
  EXPECT_EQ(messages[1].changes, (StockChanges{{5, "last_done"}}));
}

// The form that writes into a list kept per thread: each message carries that update's changes
// alone (none left from the one before), an update without changes sends nothing, and nothing is
// sent while nobody listens.
TEST(StockStore, UpdatesIntoAKeptListSendOnlyTheirOwnChanges) {
  StockStore store;
  const Counter x = counter("ST/HK/700");
  // The merge appends to `out` without clearing it, so a field left from an earlier update would
  // turn up in a later message and fail the exact comparisons below.
  const auto set = [](std::string_view price, std::int64_t sequence) -> StockStore::MergeInto {
    return [p = dec(price), sequence](Stock& s, StockChanges& out) {
      if (s.trading.data.last_done != p) {
        s.trading.data.last_done = p;
        push_changed_field(out, change_group::trading, "last_done");
      }
      if (s.trading.data.sequence != sequence) {
        s.trading.data.sequence = sequence;
        push_changed_field(out, change_group::trading, "sequence");
      }
    };
  };
  store.update_stock(x, set("1", 1));  // new
  store.update_stock(x, set("2", 2));  // nobody listens: dropped
  auto rx = store.subscribe_stock_changes();
  store.update_stock(x, set("3", 3));
  store.update_stock(x, set("3", 4));
  store.update_stock(x, set("3", 4));  // no change: no message
  {
    const SharedStock held = store.get(x);  // merged into a copy
    store.update_stock(x, set("5", 4));
    EXPECT_EQ(held->trading.data.last_done, dec("3"));
  }
  EXPECT_EQ(store.get(x)->trading.data.last_done, dec("5"));

  const auto messages = drain(rx);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].changes, (StockChanges{{5, "last_done"}, {5, "sequence"}}));
  EXPECT_EQ(messages[1].changes, (StockChanges{{5, "sequence"}}));
  EXPECT_EQ(messages[2].changes, (StockChanges{{5, "last_done"}}));
}

// A version no reader holds is merged where it lies; one a reader holds is copied first. Either
// way the change goes out and the next reader sees the merged record.
TEST(StockStore, AnUnheldVersionIsMergedInPlaceAHeldOneCopied) {
  StockStore store;
  const Counter x = counter("ST/HK/700");
  store.update_stock(x, set_last_done("1"));
  auto rx = store.subscribe_stock_changes();
  // The temporary `SharedStock` is gone at the end of this statement, so the store is the sole
  // holder again. The raw pointer is kept only to compare addresses.
  const Stock* first = store.get(x).get();
  store.update_stock(x, set_last_done("2"));
  EXPECT_EQ(store.get(x).get(), first);
  EXPECT_EQ(store.get(x)->trading.data.last_done, dec("2"));
  {
    const SharedStock held = store.get(x);
    store.update_stock(x, set_last_done("3"));
    EXPECT_EQ(held->trading.data.last_done, dec("2"));
    EXPECT_NE(store.get(x).get(), held.get());
  }
  const Stock* copied = store.get(x).get();
  store.update_stock(x, set_last_done("4"));
  EXPECT_EQ(store.get(x).get(), copied);
  EXPECT_EQ(store.get(x)->trading.data.last_done, dec("4"));
  EXPECT_EQ(drain(rx).size(), 3u);
}

TEST(StockStore, GetManyReadsSeveralCountersAtOneMoment) {
  StockStore store;
  const Counter a = counter("OP/US/AAPL261218C10000"), b = counter("ST/US/AAPL"), none = counter("ST/HK/5");
  store.update_stock(a, set_last_done("1"));
  store.update_stock(b, set_last_done("2"));
  {
    log::LogCapture capture;
    // A repeated counter and one without a record: the result must keep all four positions, with
    // null in the second.
    const Counter wanted[] = {b, none, a, b};
    const auto found = store.get_many(wanted);
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0], store.get(b));
    EXPECT_EQ(found[1], nullptr);
    EXPECT_EQ(found[2], store.get(a));
    EXPECT_EQ(found[3], found[0]);
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].message, "empty quote for ST/HK/5");
  }
  EXPECT_TRUE(store.get_many({}).empty());

  // A writer moves a, then b, to the same amount: one read of both never sees b ahead of a.
  constexpr std::uint64_t kUpdates = 2000;
  std::atomic<bool> b_ahead = false;
  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= kUpdates; ++i)
      for (const Counter& c : {a, b})
        store.update_stock(c, [i](Stock& s) {
          // a is written first in each round, so at any moment it equals b or is one ahead.
          s.trading.data.amount = i;
          return StockChanges{{5, "amount"}};
        });
  });
  const Counter pair[] = {a, b};
  // Ends once b shows 2000, the writer's last round. With two separate reads, a could be read at
  // 5, the writer could then move both to 6, and b would be read at 6 and seem ahead; one lock
  // around both reads rules that out.
  for (std::uint64_t seen = 0; seen < kUpdates;) {
    const auto found = store.get_many(pair);
    if (found[1]->trading.data.amount > found[0]->trading.data.amount) b_ahead = true;
    seen = found[1]->trading.data.amount;
  }
  writer.join();
  EXPECT_FALSE(b_ahead);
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
  // The first update creates the record and the other 1024 change its price, so 1025 messages
  // enter a channel that keeps 1024 and the creation message is the one lost.
  for (int i = 0; i < 1025; ++i) store.update_stock(x, set_last_done(std::to_string(i + 1)));
  auto first = rx.try_receive();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), runtime::TryBroadcastError::lagged);
  // After the lag report the receiver resumes at the oldest message still kept, the first price
  // change; taking it leaves 1023.
  auto next = rx.try_receive();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->changes, (StockChanges{{5, "last_done"}}));
  EXPECT_EQ(drain(rx).size(), 1023u);
}

TEST(StockStore, AMergeLeavingByAnExceptionPoisonsTheStore) {
  StockStore store;
  const Counter x = counter("ST/HK/700");
  // The exception leaves through the store's write guard, which marks the store poisoned, and
  // still reaches the caller. The lambda names its return type because a body that only throws
  // would deduce void and not fit `Merge`.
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
  // Three writers with 300 updates each send 900 messages, below the channel's 1024, so the
  // receiver cannot lag although nothing drains it until the threads end. Raising these past that
  // limit would break the final count.
  constexpr int kWriters = 3, kUpdates = 300;
  std::atomic<bool> bad = false;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kUpdates; ++i) {
        store.update_stock(x, [](Stock& s) {
          // Amount and trade list grow by one in the same merge, so in a whole record the list's
          // size equals the amount; the reader uses this to spot a half-merged version.
          s.trading.data.amount += 1;
          s.trading.trades.edit().push_back(Trade{.amount = s.trading.data.amount});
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
  // Both records get the same sub-market text, the US one too, so the cases show that a matching
  // text alone does not select a counter. `bare` never gets a record.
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
    // The check takes the iterator by reference and moves it past each counter it looks at, so the
    // next call resumes after the last match.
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
  // Removal drops only the store's own reference, so this reader's record stays readable
  // afterwards.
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

TEST(StockStore, AnswersGoThroughTheUpdate) {
  StockStore store;
  auto rx = store.subscribe_stock_changes();
  const Counter x = counter("ST/HK/700");
  // No record exists yet, so this answer creates it and the message is the creation one, whatever
  // fields were filled.
  merge_stock_list_item(store, x, StockFieldsRow{x, "MAIN", {}, 0, false, false, StockFields{}});
  StockDetailFields detail;
  detail.stock_name = "T";
  merge_stock_detail_answer(store, x, std::move(detail));
  const std::vector<Trade> trades(3);
  merge_trades_answer(store, x, trades);
  const auto messages = drain(rx);
  // One message per answer: the three trades go out together as a single "trades" change.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].changes, (StockChanges{{1, ""}}));
  EXPECT_EQ(messages[2].changes, (StockChanges{{5, "trades"}}));
  EXPECT_EQ(store.get(x)->stock_data.sub_market, "");  // the detail answer's own value
  EXPECT_EQ(store.get(x)->stock_data.stock_name, "T");
  EXPECT_EQ(store.get(x)->trading.trades.size(), 3u);
}

}  // namespace
}  // namespace engine::components::stock
