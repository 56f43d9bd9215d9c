/*
 * Tests the path from a store's broadcast to an observer's pending notices, using a local store
 * and map in place of the process-wide ones. Messages are received and applied by hand, one call
 * at a time, so the tests control when the observer reads. The last test checks the rule for stale
 * views on its own.
 */
#include "engine-signal/portfolio/stock_fanout.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/runtime/test_support.h"

namespace engine_signal::portfolio {
namespace {

namespace asio = boost::asio;
namespace group = stock::change_group;
using engine::runtime::block_on;

stock::Counter counter(const std::string& text) { return *stock::parse_counter(text); }

// The callback leaves the stock untouched and only reports `changes`, so a test chooses the
// broadcast list freely; for a new counter the store reports the creation.
void push(stock::StockStore& store, const stock::Counter& c, stock::StockChanges changes) {
  store.update_stock(c, [&](stock::Stock&) { return changes; });
}

TEST(StockFanout, ChangesReachTheMapAndItsObservers) {
  asio::io_context ctx;
  stock::StockStore store;
  StockChangesMap map;
  auto rx = store.subscribe_stock_changes();
  auto diffs = map.subscribe(&merge_stock_change_diffs);
  const auto aapl = counter("ST/US/AAPL");
  push(store, aapl, {});  // a new record: {created, ""}
  push(store, aapl, {{group::trading, "volume_rate"}});
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(apply_fanout_message(map, block_on(ctx, rx.receive())));
  EXPECT_EQ(map.size(), 1u);
  // The map holds the latest list only; the `created` entry is found just in the observer's notice
  // below.
  EXPECT_EQ(map.get(aapl), (stock::StockChanges{{group::trading, "volume_rate"}}));
  // One pending notice: the insert joined with the update.
  auto batch = block_on(ctx, diffs.next());
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].kind, StockChangesDiff::Kind::insert);
  EXPECT_EQ((*batch)[0].value,
            (stock::StockChanges{{group::created, ""}, {group::trading, "volume_rate"}}));
}

// Overruns the broadcast buffer: of 1100 messages the last 1024 are kept, so the first receive
// reports 1100 - 1024 = 76 skipped.
TEST(StockFanout, LagIsLoggedOnceAndTheNextMessagesGoOn) {
  asio::io_context ctx;
  engine::log::LogCapture logs;
  stock::StockStore store;
  StockChangesMap map;
  auto rx = store.subscribe_stock_changes();
  for (int i = 0; i < 1100; ++i) push(store, counter("ST/US/C" + std::to_string(i)), {});
  EXPECT_TRUE(apply_fanout_message(map, block_on(ctx, rx.receive())));
  EXPECT_TRUE(logs.contains("fail to receive stock: lagged by 76 messages"));
  // Exactly the kept messages are read; one more receive would wait for a message that never
  // comes.
  for (int i = 0; i < 1024; ++i) EXPECT_TRUE(apply_fanout_message(map, block_on(ctx, rx.receive())));
  // The counters are all different, so the size equals the number of messages applied and the 76
  // skipped ones are absent.
  EXPECT_EQ(map.size(), 1024u);
  int lines = 0;
  for (const auto& e : logs.events())
    if (e.message.starts_with("fail to receive stock")) ++lines;
  EXPECT_EQ(lines, 1);
}

// A watcher that stops reading keeps one pending notice per counter, and a qualifying change
// followed by one that does not qualify still marks the view.
TEST(StockFanout, PendingNoticesOfABlockedObserverStayBounded) {
  asio::io_context ctx;
  StockChangesMap map;
  auto diffs = map.subscribe(&merge_stock_change_diffs);
  const int counters = 37;
  // Nothing reads `diffs` during the loop, so 100000 inserts have to fold into 37 notices. The two
  // alternating lists make each merge meet known and new fields.
  for (int i = 0; i < 100000; ++i) {
    const auto c = counter("ST/HK/" + std::to_string(i % counters));
    map.insert(c, i % 3 == 0 ? stock::StockChanges{{group::trading, "volume_rate"}}
                             : stock::StockChanges{{group::trading, "volume_rate"}, {group::trading, "amount"}});
  }
  EXPECT_EQ(diffs.pending_count(), static_cast<std::size_t>(counters));
  const auto held = counter("ST/HK/0");
  // This change marks the view and the next does not. If the newer list replaced the pending one,
  // the mark would be lost.
  map.insert(held, {{group::trade_status, "trade_status"}});
  map.insert(held, {{group::trading, "volume_rate"}});
  EXPECT_EQ(diffs.pending_count(), static_cast<std::size_t>(counters));
  auto batch = block_on(ctx, diffs.next());
  ASSERT_TRUE(batch);
  bool marked = false;
  for (const auto& d : *batch)
    if (d.key == held) {
      marked = changes_mark_dirty(d.value);
      // The union for this counter can hold `volume_rate`, `amount` and `trade_status` and nothing
      // else, however many inserts came before.
      EXPECT_LE(d.value.size(), 3u);
    }
  EXPECT_TRUE(marked);
}

// The false cases include an empty list and a released record. The `over_night` and `pre_post`
// cases are true through the field name alone, and one qualifying entry is enough for a list.
TEST(StockFanout, WhichChangesMarkTheView) {
  const struct {
    stock::StockChanges changes;
    bool dirty;
  } cases[] = {
      {{{group::trading, "volume_rate"}}, false},
      {{{group::trading, "amount"}, {group::pre_post, "balance"}}, false},
      {{}, false},
      {{{group::released, ""}}, false},
      {{{group::created, ""}}, true},
      {{{group::trade_status, "trade_status"}}, true},
      {{{group::stock_data, "latency"}}, true},
      {{{group::option_data, "implied_volatility"}}, true},
      {{{group::trading, "volume_rate"}, {group::over_night, "last_done"}}, true},
      {{{group::pre_post, "prev_close"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(changes_mark_dirty(c.changes), c.dirty) << c.changes.size();
}

}  // namespace
}  // namespace engine_signal::portfolio
