// Oneshot, Watch, Broadcast, Notify and AsyncMutex: their rules as tables, and cancellation of each
// wait.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/runtime/async_mutex.h"
#include "engine/runtime/broadcast.h"
#include "engine/runtime/channel.h"
#include "engine/runtime/notify.h"
#include "engine/runtime/oneshot.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"
#include "engine/runtime/watch.h"

namespace engine::runtime {
namespace {


// ---- Oneshot ----

TEST(OneshotTest, DeliveryAndDropRules) {
  // The scopes share one context. `block_on` restarts it before and after its loop, so a run that
  // stopped for lack of work does not keep the next one from running.
  asio::io_context ctx;
  {
    auto [tx, rx] = Oneshot<std::string>();
    ASSERT_TRUE(tx.send("answer"));
    EXPECT_EQ(block_on(ctx, rx.receive()), std::optional<std::string>("answer"));
    // The sender is still alive here, so the empty result comes from the value having been taken,
    // not from a drop.
    EXPECT_EQ(block_on(ctx, rx.receive()), std::nullopt) << "the value is handed out once";
  }
  {
    auto [tx, rx] = Oneshot<std::string>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(block_on(ctx, rx.receive()), std::nullopt) << "a sender dropped unsent ends the wait";
    EXPECT_EQ(rx.try_receive().error(), TryReceiveError::disconnected);
  }
  {
    auto [tx, rx] = Oneshot<std::string>();
    // An unsent value with a live sender gives `empty`; the scope above gives `disconnected` for
    // the same call once the sender is gone.
    EXPECT_EQ(rx.try_receive().error(), TryReceiveError::empty);
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // `block_on` throws when the context runs out of work before the task ends, so this passes
    // only if `closed()` completes for a receiver that left before the wait began.
    block_on(ctx, tx.closed());
    auto r = tx.send("lost?");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, "lost?") << "the value is handed back";
  }
}

TEST(OneshotTest, WaitingReceiverIsWokenAndACancelledOneTakesNothing) {
  asio::io_context ctx;
  auto [tx, rx] = Oneshot<int>();
  // The outer optional tells whether the coroutine got past its wait, the inner one what
  // `receive()` gave. A cancelled wait leaves the outer one empty, where a dropped sender would
  // fill it with an empty inner one.
  std::optional<std::optional<int>> got;
  // The lambda captures nothing and takes its state as parameters, which live in the coroutine
  // frame. Captures would live in the closure, a temporary that is gone before `settle` first runs
  // the body.
  auto first = spawn(ctx.get_executor(), [](OneshotReceiver<int>& rx, auto& got) -> Task<void> {
    got.emplace(co_await rx.receive());
  }(rx, got));
  // Runs the task up to its wait. Without this step the abort would reach a task that has not
  // started, and no parked wait would be cancelled.
  settle(ctx);
  // `abort` only posts the cancellation to the task's strand; it takes effect in the `settle` that
  // follows.
  first.abort();
  settle(ctx);
  EXPECT_FALSE(got);
  // The handle needs a name: dropped at the end of the statement, it would abort the task.
  auto second = spawn(ctx.get_executor(), [](OneshotReceiver<int>& rx, auto& got) -> Task<void> {
    got.emplace(co_await rx.receive());
  }(rx, got));
  settle(ctx);
  ASSERT_TRUE(tx.send(9));
  settle(ctx);
  EXPECT_EQ(got, std::optional<std::optional<int>>(9));
}

// ---- Watch ----

TEST(WatchTest, VersionRules) {
  asio::io_context ctx;
  auto [tx, rx] = Watch<int>(0);
  EXPECT_FALSE(rx.has_changed()) << "the initial value counts as seen";
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_TRUE(rx.has_changed());
  // One call catches up with the newest version, 2, so the next `has_changed()` is false although
  // two values were sent.
  EXPECT_TRUE(block_on(ctx, rx.changed())) << "sends in between are one change";
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_EQ(tx.version(), 2u);

  auto copy = rx;  // starts with the same seen version
  EXPECT_FALSE(copy.has_changed());
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed()) << "a new subscriber has seen the current value";

  // The seen mark can be moved by hand: this makes the current value count as new without a send,
  // and `mark_seen` undoes it without a read.
  late.mark_changed();
  EXPECT_TRUE(late.has_changed());
  late.mark_seen();
  EXPECT_FALSE(late.has_changed());

  // The callback edits the value in place, and its result says whether that counts as a change.
  // Here 2 becomes 12.
  EXPECT_TRUE(tx.send_modify([](int& v) {
    v += 10;
    return true;
  }));
  EXPECT_FALSE(tx.send_modify([](int&) { return false; })) << "an unchanged value is no new version";
  // Reads 12 and marks it seen for `copy` alone; `rx` has its own mark and has still not seen this
  // version.
  EXPECT_EQ(copy.borrow_and_mark(), 12);
  EXPECT_FALSE(copy.has_changed());

  // The sender goes: an unseen value is still reported, then changed() yields false.
  tx.send(13);
  { auto gone = std::move(tx); }
  // `rx` has missed both 12 and 13, yet one `changed()` covers them. Only the next call, with
  // nothing unseen, reports that the sender is gone.
  EXPECT_TRUE(block_on(ctx, rx.changed()));
  EXPECT_FALSE(block_on(ctx, rx.changed()));
}

TEST(WatchTest, SendFailsWithoutReceiversButSendReplaceStores) {
  auto [tx, rx] = Watch<std::string>("a");
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_FALSE(tx.send("b"));
  EXPECT_EQ(tx.borrow(), "a");
  // Returns the value it displaces. Getting "a" shows again that the refused "b" was never stored.
  EXPECT_EQ(tx.send_replace("c"), "a");
  EXPECT_EQ(tx.borrow(), "c");
}

TEST(WatchTest, ChangedWaitsAndHonoursCancellation) {
  asio::io_context ctx;
  auto [tx, rx] = Watch<int>(0);
  // A value that is never sent, so it stays only if no coroutine got past its wait.
  int seen = -1;
  auto cancelled = spawn(ctx.get_executor(), [](WatchReceiver<int>& rx, int& seen) -> Task<void> {
    co_await rx.changed();
    seen = rx.borrow();
  }(rx, seen));
  settle(ctx);
  cancelled.abort();
  settle(ctx);
  tx.send(5);
  settle(ctx);
  EXPECT_EQ(seen, -1);
  EXPECT_TRUE(rx.has_changed()) << "a cancelled wait marks nothing seen";
  // Version 5 is already there and unseen when this wait starts, so it completes without another
  // send.
  auto h = spawn(ctx.get_executor(), [](WatchReceiver<int>& rx, int& seen) -> Task<void> {
    co_await rx.changed();
    seen = rx.borrow();
  }(rx, seen));
  settle(ctx);
  EXPECT_EQ(seen, 5);
}

// A wait parked on a heap receiver that is then moved away and freed: the wait must hold the
// shared state and cursor, not the receiver (AddressSanitizer reports the use after free).
TEST(WatchTest, ReceiverMovedWhileItsWaitIsParked) {
  asio::io_context ctx;
  auto [tx, first] = Watch<int>(0);
  // On the heap the receiver's memory can be freed while the wait is parked; a local would only be
  // left moved-from.
  auto heap = std::make_unique<WatchReceiver<int>>(std::move(first));
  bool changed = false;
  auto h = spawn(ctx.get_executor(), [](WatchReceiver<int>* rx, bool& changed) -> Task<void> {
    changed = co_await rx->changed();
  }(heap.get(), changed));
  settle(ctx);
  // The order matters: the wait is parked first, then the receiver is moved and its old storage
  // freed, and only then does a send wake the wait.
  WatchReceiver<int> moved = std::move(*heap);
  heap.reset();
  tx.send(7);
  settle(ctx);
  EXPECT_TRUE(changed);
  EXPECT_FALSE(moved.has_changed()) << "the parked wait marked the version seen on the moved receiver";
  EXPECT_EQ(moved.borrow(), 7);
}

// ---- Broadcast ----

TEST(BroadcastTest, EveryReceiverSeesEveryValue) {
  asio::io_context ctx;
  // Three values are sent into room for eight, so no receiver can lag here.
  auto [tx, rx] = Broadcast<int>(8);
  auto rx2 = tx.subscribe();
  // A successful send yields the number of receivers, here `rx` and `rx2`.
  EXPECT_EQ(tx.send(1).value(), 2u);
  EXPECT_EQ(tx.send(2).value(), 2u);
  auto late = tx.subscribe();
  ASSERT_TRUE(tx.send(3));
  // Each receiver has a cursor of its own: draining the first takes nothing from the second.
  for (auto* r : {&rx, &rx2}) {
    EXPECT_EQ(block_on(ctx, r->receive()).value(), 1);
    EXPECT_EQ(block_on(ctx, r->receive()).value(), 2);
    EXPECT_EQ(block_on(ctx, r->receive()).value(), 3);
  }
  EXPECT_EQ(block_on(ctx, late.receive()).value(), 3) << "a late subscriber sees only newer values";
}

TEST(BroadcastTest, SlowReceiverIsToldHowManyItMissed) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t lagged;  // 0: no lag
    std::vector<int> then;
  };
  // A full buffer drops its oldest value rather than refusing the send, so the lag is `sent -
  // capacity`. With capacity 2 and the values 0 to 6 sent, 5 are lost and 5 and 6 remain.
  const Case cases[] = {
      {4, 4, 0, {0, 1, 2, 3}},
      {4, 5, 1, {1, 2, 3, 4}},
      {2, 7, 5, {5, 6}},
      {1, 3, 2, {2}},
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
    auto [tx, rx] = Broadcast<int>(c.capacity);
    for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(tx.send(i));
    // The lag is reported once, in place of a value; after it the receiver goes on from the oldest
    // value still kept.
    if (c.lagged) {
      auto r = block_on(ctx, rx.receive());
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().lagged());
      EXPECT_EQ(r.error().skipped, c.lagged);
    }
    for (int v : c.then) EXPECT_EQ(block_on(ctx, rx.receive()).value(), v);
    EXPECT_EQ(rx.try_receive().error(), TryBroadcastError::empty);
  }
}

TEST(BroadcastTest, CloseAndDropRules) {
  asio::io_context ctx;
  {
    auto [tx, rx] = Broadcast<int>(4);
    ASSERT_TRUE(tx.send(1));
    // A copied sender keeps the channel open after the first is gone, so the end is reported only
    // once both are dropped and both values are read.
    auto copy = tx;
    { auto gone = std::move(tx); }
    ASSERT_TRUE(copy.send(2));
    { auto gone = std::move(copy); }
    EXPECT_EQ(block_on(ctx, rx.receive()).value(), 1) << "values outlive the senders";
    EXPECT_EQ(block_on(ctx, rx.receive()).value(), 2);
    auto end = block_on(ctx, rx.receive());
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().closed());
  }
  {
    auto [tx, rx] = Broadcast<std::string>(4);
    { auto gone = std::move(rx); }
    auto r = tx.send("nobody");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, "nobody");
  }
}

TEST(BroadcastTest, WaitingReceiverIsWokenAndACancelledOneTakesNothing) {
  asio::io_context ctx;
  auto [tx, rx] = Broadcast<int>(4);
  std::vector<int> got;
  auto cancelled = spawn(ctx.get_executor(), [](BroadcastReceiver<int>& rx, std::vector<int>& got) -> Task<void> {
    got.push_back((co_await rx.receive()).value());
  }(rx, got));
  settle(ctx);
  cancelled.abort();
  settle(ctx);
  ASSERT_TRUE(tx.send(1));
  settle(ctx);
  EXPECT_TRUE(got.empty());
  auto h = spawn(ctx.get_executor(), [](BroadcastReceiver<int>& rx, std::vector<int>& got) -> Task<void> {
    // Reads on until the test ends. It starts with 1, sent after the cancelled wait had ended,
    // which shows that wait did not advance the cursor.
    for (;;) got.push_back((co_await rx.receive()).value());
  }(rx, got));
  settle(ctx);
  ASSERT_TRUE(tx.send(2));
  settle(ctx);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(BroadcastTest, ReceiverMovedWhileItsWaitIsParked) {
  asio::io_context ctx;
  auto [tx, first] = Broadcast<int>(4);
  auto heap = std::make_unique<BroadcastReceiver<int>>(std::move(first));
  std::optional<int> got;
  auto h = spawn(ctx.get_executor(), [](BroadcastReceiver<int>* rx, std::optional<int>& got) -> Task<void> {
    got = (co_await rx->receive()).value();
  }(heap.get(), got));
  settle(ctx);
  BroadcastReceiver<int> moved = std::move(*heap);
  heap.reset();
  ASSERT_TRUE(tx.send(1));
  // The second value shows where the cursor stands: had the parked wait advanced one of its own,
  // `moved` would read 1 again.
  ASSERT_TRUE(tx.send(2));
  settle(ctx);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(moved.try_receive().value(), 2) << "the parked wait advanced the moved receiver's cursor";
}

// ---- Notify ----

TEST(NotifyTest, PermitAndWakeRules) {
  asio::io_context ctx;
  Notify n;
  n.notify_one();
  n.notify_one();
  block_on(ctx, n.notified());  // the stored permit
  int woken = 0;
  auto waiter = [](Notify& n, int& woken) -> Task<void> {
    co_await n.notified();
    ++woken;
  };
  auto a = spawn(ctx.get_executor(), waiter(n, woken));
  // The two early notifications left one permit and `block_on` used it, so this waiter has to
  // park.
  settle(ctx);
  EXPECT_EQ(woken, 0) << "permits do not add up";
  auto b = spawn(ctx.get_executor(), waiter(n, woken));
  settle(ctx);
  n.notify_one();
  settle(ctx);
  EXPECT_EQ(woken, 1) << "notify_one wakes one waiter";
  n.notify_one();
  settle(ctx);
  EXPECT_EQ(woken, 2);

  auto c = spawn(ctx.get_executor(), waiter(n, woken));
  auto d = spawn(ctx.get_executor(), waiter(n, woken));
  settle(ctx);
  n.notify_waiters();
  settle(ctx);
  EXPECT_EQ(woken, 4) << "notify_waiters wakes everyone waiting";
  // Starts waiting after `notify_waiters`; a permit left behind would let it through at once.
  auto e = spawn(ctx.get_executor(), waiter(n, woken));
  settle(ctx);
  EXPECT_EQ(woken, 4) << "notify_waiters leaves no permit";
}

// The woken waiter has not run yet when the second notify_one comes: both must count.
TEST(NotifyTest, TwoNotifiesBeforeTheWokenWaiterRunsPassTwoWaits) {
  asio::io_context ctx;
  Notify n;
  int passed = 0;
  auto h = spawn(ctx.get_executor(), [](Notify& n, int& passed) -> Task<void> {
    co_await n.notified();
    ++passed;
    co_await n.notified();
    ++passed;
  }(n, passed));
  settle(ctx);
  // No `settle` between the two calls, so the coroutine is still at its first wait when the second
  // comes. Merged into one, they would leave `passed` at 1.
  n.notify_one();
  n.notify_one();
  settle(ctx);
  EXPECT_EQ(passed, 2);
  // The first task has ended, so nobody waits now and the two calls leave a single permit: `later`
  // reaches 1 and the second wait parks.
  n.notify_one();
  n.notify_one();
  int later = 0;
  auto again = spawn(ctx.get_executor(), [](Notify& n, int& later) -> Task<void> {
    co_await n.notified();
    ++later;
    co_await n.notified();
    ++later;
  }(n, later));
  settle(ctx);
  EXPECT_EQ(later, 1) << "with nobody waiting, permits still do not add up";
}

// The same window on the sources that carry data: two sends before the woken receiver runs.
TEST(WakeWindowTest, TwoSendsBeforeTheWokenReceiverRunsAreBothSeen) {
  asio::io_context ctx;
  {
    auto [tx, rx] = Channel<int>(4);
    std::vector<int> got;
    auto h = spawn(ctx.get_executor(), [](Receiver<int>& rx, std::vector<int>& got) -> Task<void> {
      for (int i = 0; i < 2; ++i) got.push_back(*co_await rx.receive());
    }(rx, got));
    settle(ctx);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    settle(ctx);
    EXPECT_EQ(got, (std::vector<int>{1, 2})) << "channel";
  }
  {
    auto [tx, rx] = Broadcast<int>(4);
    std::vector<int> got;
    auto h = spawn(ctx.get_executor(), [](BroadcastReceiver<int>& rx, std::vector<int>& got) -> Task<void> {
      for (int i = 0; i < 2; ++i) got.push_back((co_await rx.receive()).value());
    }(rx, got));
    settle(ctx);
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx.send(2));
    settle(ctx);
    EXPECT_EQ(got, (std::vector<int>{1, 2})) << "broadcast";
  }
  {
    auto [tx, rx] = Watch<int>(0);
    std::vector<int> got;
    auto h = spawn(ctx.get_executor(), [](WatchReceiver<int>& rx, std::vector<int>& got) -> Task<void> {
      while (co_await rx.changed()) got.push_back(rx.borrow());
    }(rx, got));
    settle(ctx);
    // The receiver reads the value only when it runs, after both sends, so it never sees 1. Its
    // loop then parks again, as the sender is still alive.
    tx.send(1);
    tx.send(2);
    settle(ctx);
    EXPECT_EQ(got, (std::vector<int>{2})) << "watch: the newest value, once";
  }
  {
    auto [tx, rx] = Oneshot<int>();
    std::optional<std::optional<int>> got;
    auto h = spawn(ctx.get_executor(), [](OneshotReceiver<int>& rx, auto& got) -> Task<void> {
      got.emplace(co_await rx.receive());
    }(rx, got));
    settle(ctx);
    // The value and the drop are both pending when the receiver runs. If the drop won, the inner
    // optional would be empty.
    ASSERT_TRUE(tx.send(1));
    { auto gone = std::move(tx); }
    settle(ctx);
    EXPECT_EQ(got, std::optional<std::optional<int>>(1)) << "oneshot: the value, not the drop";
  }
}

TEST(NotifyTest, CancelledWaitLeavesTheNotificationForTheNext) {
  asio::io_context ctx;
  Notify n;
  int woken = 0;
  auto waiter = [](Notify& n, int& woken) -> Task<void> {
    co_await n.notified();
    ++woken;
  };
  auto first = spawn(ctx.get_executor(), waiter(n, woken));
  settle(ctx);
  first.abort();
  settle(ctx);
  // Nobody is parked at this point, so the notification has to be kept for `second`. Given to the
  // cancelled wait it would be lost, and `woken` would stay 0.
  n.notify_one();
  auto second = spawn(ctx.get_executor(), waiter(n, woken));
  settle(ctx);
  EXPECT_EQ(woken, 1);
}

// ---- AsyncMutex ----

// Waiters are let in one at a time, each once the holder before it let go; moving a guard hands
// the lock on, and the end of a guard's life lets go like `unlock`.
TEST(AsyncMutexTest, OneHolderAtATime) {
  asio::io_context ctx;
  AsyncMutex m;
  std::vector<int> entered;
  // Keeps the guards alive after their coroutines end. Without it each waiter would let go on
  // finishing, and one unlock would let both in.
  std::vector<AsyncMutex::Guard> held;
  auto waiter = [](AsyncMutex& m, int id, std::vector<int>& entered,
                   std::vector<AsyncMutex::Guard>& held) -> Task<void> {
    auto guard = co_await m.lock();
    entered.push_back(id);
    held.push_back(std::move(guard));
  };

  auto first = m.try_lock();
  ASSERT_TRUE(first && first->owns_lock());
  EXPECT_FALSE(m.try_lock()) << "held";
  auto a = spawn(ctx.get_executor(), waiter(m, 1, entered, held));
  auto b = spawn(ctx.get_executor(), waiter(m, 2, entered, held));
  settle(ctx);
  EXPECT_TRUE(entered.empty()) << "both wait while the lock is held";

  AsyncMutex::Guard moved = std::move(*first);
  EXPECT_FALSE(first->owns_lock());
  // Destroys a guard that no longer owns the lock, which must not release it.
  first.reset();
  settle(ctx);
  EXPECT_TRUE(entered.empty()) << "a moved guard still holds the lock";

  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());
  settle(ctx);
  ASSERT_EQ(entered.size(), 1u) << "one unlock lets one waiter in";

  held.clear();  // the end of the guard's life lets go
  settle(ctx);
  ASSERT_EQ(entered.size(), 2u);
  // Checks that both waiters got in, without fixing which came first.
  EXPECT_NE(entered[0], entered[1]);
  EXPECT_FALSE(m.try_lock());

  held.clear();
  // The guard returned here is a temporary, so the lock is free again after this statement.
  EXPECT_TRUE(m.try_lock()) << "free once the last holder let go";
}

// A waiter cancelled before its turn takes nothing: the next one gets the lock. A guard may
// outlive its mutex.
TEST(AsyncMutexTest, CancelledWaitTakesNothingAndGuardOutlivesTheMutex) {
  asio::io_context ctx;
  auto m = std::make_unique<AsyncMutex>();
  auto first = m->try_lock();
  ASSERT_TRUE(first);
  // Needed besides `next`: had the cancelled task got the lock, its guard would let go as the
  // coroutine ended and `next` would be filled all the same.
  bool cancelled_entered = false;
  auto cancelled = spawn(ctx.get_executor(), [](AsyncMutex& m, bool& entered) -> Task<void> {
    auto guard = co_await m.lock();
    entered = true;
  }(*m, cancelled_entered));
  // Takes the guard out of the coroutine, so that the lock is still held when the mutex is
  // destroyed.
  std::optional<AsyncMutex::Guard> next;
  auto waiting = spawn(ctx.get_executor(), [](AsyncMutex& m, std::optional<AsyncMutex::Guard>& out) -> Task<void> {
    out.emplace(co_await m.lock());
  }(*m, next));
  settle(ctx);
  cancelled.abort();
  settle(ctx);
  first->unlock();
  settle(ctx);
  EXPECT_FALSE(cancelled_entered);
  ASSERT_TRUE(next && next->owns_lock());

  // Both tasks have ended by now, so no coroutine still uses its reference to the mutex; only the
  // guard in `next` remains.
  m.reset();
  next->unlock();  // the mutex is gone; its state lives on with the guard
  EXPECT_FALSE(next->owns_lock());
}

}  // namespace
}  // namespace engine::runtime
