/*
 * Runs cells, dispose signals and ordered maps against waiting coroutines and checks what each
 * waiter gets to see and when it ends. The single-threaded tests spawn a coroutine on a local
 * io_context, change the shared object from the test body, and call settle so that the coroutine
 * can react before the next expectation. A change made between two settle calls is therefore
 * invisible to the coroutine until the second one, which is how the tests stage merged changes.
 * One test uses worker threads and a writer thread instead, and relies on futures.
 */
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine-signal/reactive/cell.h"
#include "engine-signal/reactive/dispose_signal.h"
#include "engine-signal/reactive/ordered_map.h"
#include "engine/runtime/select.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"

namespace engine_signal::reactive {
namespace {

namespace asio = boost::asio;
using engine::runtime::block_on;
using engine::runtime::settle;
using engine::runtime::spawn;
using engine::runtime::Task;

// Drains a watcher into `seen` until it ends.
Task<void> collect(CellWatch<int> w, std::vector<int>& seen, bool& ended) {
  while (auto v = co_await w.next()) seen.push_back(*v);
  // Reached when next yields nothing, so a cancelled or still waiting collector leaves the flag
  // false. Both references point at locals of the test, which must outlive the task.
  ended = true;
}

TEST(CellTest, WatcherTakesTheValueAtOnceThenEachChangeAndEndsWithTheLastOwner) {
  asio::io_context ctx;
  Cell<int> cell(1);
  std::vector<int> seen;
  bool ended = false;
  auto task = spawn(ctx.get_executor(), collect(cell.watch(), seen, ended));
  settle(ctx);
  EXPECT_EQ(seen, std::vector<int>{1});

  cell.set(2);
  settle(ctx);
  // Changes made while the watcher is busy fold into one: it sees the newest value.
  cell.set(3);
  // There is no settle between the two sets, so the collector cannot run while the value is 3 and
  // takes 4 alone.
  cell.set(4);
  settle(ctx);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 4}));

  // An update that reports no change wakes nobody; one that does wakes once.
  EXPECT_FALSE(cell.update([](int& v) { return v == 0 ? (v = 9, true) : false; }));
  // The value is 4 here, so the lambda skips the assignment of 9 and returns false; seen keeps its
  // three entries.
  settle(ctx);
  EXPECT_EQ(seen.size(), 3u);
  // The comma expression raises 4 to 5 and then returns true, which reports the change.
  EXPECT_TRUE(cell.update([](int& v) { return ++v, true; }));
  settle(ctx);
  EXPECT_EQ(seen.back(), 5);

  // A write guard wakes only when it replaced the value.
  { auto g = cell.write(); }
  settle(ctx);
  EXPECT_EQ(seen.size(), 4u);
  {
    // The inner block destroys the guard before settle runs the watcher on this same thread.
    auto g = cell.write();
    g.replace(6);
    EXPECT_TRUE(g.replaced());
  }
  settle(ctx);
  EXPECT_EQ(seen.back(), 6);

  // A copy is another owner: the watcher ends only with the last one, after a pending change.
  auto copy = cell;
  // The collector's watch is still alive but not counted: the two owners are cell and copy.
  EXPECT_EQ(cell.owner_count(), 2u);
  { auto gone = std::move(cell); }
  settle(ctx);
  EXPECT_FALSE(ended);
  // The value is set and the last owner dropped before the watcher runs, so it must deliver 7
  // first and report the end on the following call.
  copy.set(7);
  { auto gone = std::move(copy); }
  settle(ctx);
  EXPECT_EQ(seen.back(), 7);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(task.is_finished());
}

TEST(CellTest, WatchersAreWokenInOrderAndGoneOnesAreDropped) {
  asio::io_context ctx;
  Cell<int> cell(0);
  std::vector<std::string> order;
  std::vector<engine::runtime::AbortHandle> tasks;
  std::vector<CellWatch<int>> kept;
  for (int i = 0; i < 4; ++i) {
    auto w = cell.watch();
    if (i == 1 || i == 3) {  // dropped before the first notification
      // Held until all four have registered, so that the gone watchers 1 and 3 lie between and
      // after the live ones 0 and 2.
      kept.push_back(std::move(w));
      continue;
    }
    // The lambda captures nothing and takes everything as parameters: the coroutine frame keeps
    // its parameters, while captures would die with the lambda object at the end of this
    // statement.
    tasks.push_back(spawn(ctx.get_executor(), [](CellWatch<int> w, int i, std::vector<std::string>& order) -> Task<void> {
      while (auto v = co_await w.next()) order.push_back(std::to_string(i) + ":" + std::to_string(*v));
    }(std::move(w), i, order)));
  }
  settle(ctx);
  kept.clear();
  EXPECT_EQ(cell.watcher_count(), 4u);
  // Removes the entries for the initial value 0, leaving just those caused by the set below.
  order.clear();
  cell.set(1);
  EXPECT_EQ(cell.watcher_count(), 2u);  // compacted during the notification
  settle(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"0:1", "2:1"}));
}

TEST(CellTest, CompactionSurvivesAFaultInTheVisit) {
  struct W {
    int id;
  };
  std::vector<std::shared_ptr<W>> live{std::make_shared<W>(0), std::make_shared<W>(2), std::make_shared<W>(4)};
  // The temporaries holding 1 and 3 die at the end of this statement, so the list alternates: 0,
  // gone, 2, gone, 4.
  std::vector<std::weak_ptr<W>> list{live[0], std::make_shared<W>(1), live[1], std::make_shared<W>(3), live[2]};
  std::vector<int> visited;
  EXPECT_THROW(detail::visit_and_compact(list,
                                         [&](W& w) {
                                           visited.push_back(w.id);
                                           if (w.id == 2) throw std::runtime_error("cut short");
                                         }),
               std::runtime_error);
  EXPECT_EQ(visited, (std::vector<int>{0, 2}));
  // The gone entry before the fault is dropped; the rest is kept, in order.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].lock()->id, 0);
  EXPECT_EQ(list[1].lock()->id, 2);
  // Entry 3 lies behind the throw at 2 and was never examined, so it stays although expired. Five
  // entries minus the gone 1 make the four expected above.
  EXPECT_TRUE(list[2].expired());
  EXPECT_EQ(list[3].lock()->id, 4);
}

TEST(CellTest, AFaultUnderTheWriteLockPoisonsTheCell) {
  engine::runtime::FaultHookScope quiet;
  Cell<int> cell(1);
  EXPECT_THROW(cell.update([](int&) -> bool { throw std::runtime_error("boom"); }), std::runtime_error);
  for (auto op : std::vector<std::function<void()>>{[&] { cell.get(); }, [&] { cell.set(2); },
                                                    [&] { cell.update([](int&) { return true; }); }}) {
    try {
      op();
      // Reached only when the operation returned normally; reads must fail on a poisoned cell just
      // as writes do.
      ADD_FAILURE() << "no fault";
    } catch (const engine::Fault& f) {
      EXPECT_STREQ(f.what(), "poison");
    }
  }
}

TEST(CellTest, CancelledWaitTakesNothingAndSelectSeesTheChange) {
  asio::io_context ctx;
  Cell<int> cell(1);
  auto w = cell.watch();
  // Takes the initial value, so that the next wait really has to suspend.
  EXPECT_EQ(block_on(ctx, w.next()), std::optional<int>(1));
  bool got = false;
  // The watch is passed by reference, so it survives the aborted task and the same subscription
  // can be tried again below.
  auto waiting = spawn(ctx.get_executor(), [](CellWatch<int>& w, bool& got) -> Task<void> {
    co_await w.next();
    got = true;
  }(w, got));
  settle(ctx);
  waiting.abort();
  settle(ctx);
  EXPECT_TRUE(waiting.is_finished());
  EXPECT_FALSE(got);
  cell.set(5);
  auto picked = block_on(ctx, engine::runtime::select(w));
  EXPECT_EQ(std::get<0>(picked), std::optional<int>(5));
}

// Watchers on the runtime's worker threads against a writer thread: none misses the last change.
TEST(CellTest, NoWatcherMissesTheLastChangeAcrossThreads) {
  constexpr int last = 20000;
  Cell<int> cell(0);
  std::vector<std::future<int>> seen;
  for (int i = 0; i < 8; ++i)
    seen.push_back(engine::runtime::start([](CellWatch<int> w) -> Task<int> {
      int v = 0;
      while (v != last) {
        auto next = co_await w.next();
        // Ending early gives -1, which can't equal the last value. Skipped intermediate values are
        // fine, since the loop runs until it sees 20000.
        if (!next) co_return -1;
        v = *next;
      }
      co_return v;
    }(cell.watch())));
  std::thread writer([&] {
    for (int v = 1; v <= last; ++v) cell.set(v);
  });
  writer.join();
  for (auto& f : seen) {
    // A lost wake-up would leave the coroutine waiting forever; the time limit turns that into a
    // failure instead of a hang in get.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get(), last);
  }
}

TEST(DisposeSignalTest, NotifyNeedsAListenerAndListenersEndWithTheLastSender) {
  asio::io_context ctx;
  DisposeSignal signal;
  // The move leaves signal.sender without state, so it no longer counts. Otherwise it would live
  // to the end of the test and the last sender would never go.
  auto tx = std::move(signal.sender);
  signal.listener = {};  // start without a listener
  EXPECT_EQ(tx.listener_count(), 0u);
  tx.notify();
  EXPECT_EQ(tx.version(), 0u);

  auto l = tx.subscribe();
  // The copy takes over the seen version 0, so the notify below, which raises the version to 1, is
  // news to it as well.
  auto copy = l;
  EXPECT_EQ(tx.listener_count(), 2u);
  bool done = false;
  auto waiting = spawn(ctx.get_executor(), [](DisposeListener& l, bool& done) -> Task<void> {
    co_await l.wait();
    done = true;
  }(l, done));
  settle(ctx);
  EXPECT_FALSE(done);
  tx.notify();
  settle(ctx);
  EXPECT_TRUE(done);
  EXPECT_EQ(tx.version(), 1u);

  // The copy has not looked yet: it completes at once. A fresh subscriber waits for the senders.
  block_on(ctx, copy.wait());
  // Subscribes at version 1, which equals the current one, so nothing is pending for it.
  auto late = tx.subscribe();
  done = false;
  auto waiting2 = spawn(ctx.get_executor(), [](DisposeListener& l, bool& done) -> Task<void> {
    co_await l.wait();
    done = true;
  }(late, done));
  // Copying makes two senders; dropping tx leaves one and wakes nobody, and dropping tx2 reaches
  // zero and wakes the listener.
  auto tx2 = tx;
  { auto gone = std::move(tx); }
  settle(ctx);
  EXPECT_FALSE(done);
  { auto gone = std::move(tx2); }
  settle(ctx);
  EXPECT_TRUE(done);
}

using Diff = MapDiff<std::string, int>;

std::vector<std::string> describe(const std::vector<Diff>& diffs) {
  std::vector<std::string> out;
  for (const auto& d : diffs) {
    if (d.kind == Diff::Kind::replace) {
      std::string s = "replace";
      for (const auto& [k, v] : d.entries) s += " " + k + "=" + std::to_string(v);
      out.push_back(s);
    } else {
      out.push_back(std::string(d.kind == Diff::Kind::insert ? "insert " : "update ") + d.key + "=" +
                    std::to_string(d.value));
    }
  }
  return out;
}

TEST(OrderedMapTest, DiffsStartWithTheWholeMapAndStayBoundedPerKey) {
  asio::io_context ctx;
  // Held by pointer so that the test can destroy the map while subscriptions are still alive.
  auto map = std::make_unique<OrderedMap<std::string, int>>();
  auto empty_start = map->subscribe();
  map->insert("b", 1);
  map->insert("a", 1);
  // The map already holds a and b, so this subscription starts with a pending replace, and the
  // inserts below are folded into that snapshot.
  auto late = map->subscribe();
  for (int i = 2; i <= 1000; ++i) map->insert("b", i);
  map->insert("c", 1);

  // One take collects everything ready; 999 updates of one key are one pending diff.
  EXPECT_EQ(empty_start.pending_count(), 3u);
  // Key order puts a before b although b came first. The merged b stays an insert because this
  // subscriber has not yet taken it.
  EXPECT_EQ(describe(*block_on(ctx, empty_start.next())),
            (std::vector<std::string>{"insert a=1", "insert b=1000", "insert c=1"}));
  // The previous take emptied the pending diffs, so with a already in the map both changes arrive
  // as updates and merge into one.
  map->insert("a", 2);
  map->insert("a", 3);
  EXPECT_EQ(describe(*block_on(ctx, empty_start.next())), (std::vector<std::string>{"update a=3"}));

  // A late subscriber's first diff replaces everything, later changes folded in.
  EXPECT_EQ(describe(*block_on(ctx, late.next())), (std::vector<std::string>{"replace a=3 b=1000 c=1"}));

  // Waiting: nothing ready until an insert; the stream ends with the map.
  std::optional<std::vector<Diff>> got;
  bool ended = false;
  auto waiting = spawn(ctx.get_executor(), [](MapDiffs<std::string, int>& d, std::optional<std::vector<Diff>>& got,
                                               bool& ended) -> Task<void> {
    got = co_await d.next();
    ended = !(co_await d.next()).has_value();
  }(late, got, ended));
  settle(ctx);
  EXPECT_FALSE(got);
  map->insert("d", 4);
  settle(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(describe(*got), (std::vector<std::string>{"insert d=4"}));
  // The destructor marks the live subscribers as ended and wakes them, so the second next yields
  // nothing.
  map.reset();
  settle(ctx);
  EXPECT_TRUE(ended);
}

TEST(OrderedMapTest, ASubscriberMergeFunctionDecidesWhatStays) {
  asio::io_context ctx;
  OrderedMap<std::string, int> map;
  // Sums the pending values instead of keeping the newest.
  auto sums = map.subscribe([](Diff pending, Diff incoming) {
    // Insert 1 with update 2 gives update 3, and with update 3 gives update 6. The result has the
    // incoming kind, hence update for a key never delivered as an insert.
    incoming.value += pending.value;
    return incoming;
  });
  map.insert("x", 1);
  map.insert("x", 2);
  map.insert("x", 3);
  EXPECT_EQ(describe(*block_on(ctx, sums.next())), (std::vector<std::string>{"update x=6"}));
  { auto gone = std::move(sums); }
  // Dropping the subscription only expires the map's weak pointer; this insert is what removes it
  // from the list.
  map.insert("y", 1);
  EXPECT_EQ(map.subscriber_count(), 0u);
}

}  // namespace
}  // namespace engine_signal::reactive
