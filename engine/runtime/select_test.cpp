/*
 * Drives select over channels, a broadcast, watches, an interval, notifies and the receiver-gone
 * arm, checking which arm wins and what the losing sources still hold. Where the sources are ready
 * beforehand, block_on runs the select straight through. Where the wait itself is tested, a
 * spawned task is parked first by settle, then the test changes the sources and settles again so
 * the task can react. The contexts run on the test's own thread, so plain locals can carry results
 * out of the tasks.
 */
#include "engine/runtime/select.h"

#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/runtime/broadcast.h"
#include "engine/runtime/channel.h"
#include "engine/runtime/interval.h"
#include "engine/runtime/notify.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"
#include "engine/runtime/watch.h"

namespace engine::runtime {
namespace {

using namespace std::chrono_literals;

// Which arm wins when a given set of sources is ready, and that the losers keep their values.
TEST(SelectTest, FirstReadySourceInArgumentOrderWins) {
  struct Case {
    const char* name;
    bool a_ready, b_ready, notify_ready;
    std::size_t expected;
  };
  const Case cases[] = {
      {"all ready: the first", true, true, true, 0},
      {"second and third ready: the second", false, true, true, 1},
      {"only the last ready", false, false, true, 2},
      {"first and last ready: the first", true, false, true, 0},
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh sources for each case, since losing arms keep their values and a leftover would make
    // the next case's sources ready.
    auto [atx, arx] = Channel<int>(4);
    auto [btx, brx] = Broadcast<std::string>(4);
    Notify notify;
    if (c.a_ready) {
      ASSERT_TRUE(atx.try_send(1));
    }
    if (c.b_ready) {
      ASSERT_TRUE(btx.send("b"));
    }
    if (c.notify_ready) notify.notify_one();
    // The receivers are lvalues and so are used in place, which lets the checks below look at what
    // remains in them. Only the Arm is a temporary, moved into the coroutine frame. With b and
    // notify ready, arm 0 yields nothing and arm 1 wins, so the index is 1.
    auto r = block_on(ctx, select(arx, brx, Notify::Arm(notify)));
    EXPECT_EQ(r.index(), c.expected);
    if (r.index() == 0) {
      EXPECT_EQ(std::get<0>(r), std::optional<int>(1));
    }
    if (r.index() == 1) {
      EXPECT_EQ(std::get<1>(r).value(), "b");
    }
    // The sources that lost still hold what they had.
    if (c.a_ready && r.index() != 0) {
      ADD_FAILURE() << "the first source was ready and lost";
    }
    if (c.b_ready && r.index() != 1) {
      EXPECT_EQ(brx.try_receive().value(), "b");
    }
    if (c.notify_ready && r.index() != 2) {
      // Here the Arm is the sole source, hence index 0. Had the earlier select used up the permit,
      // nothing would make this one ready.
      auto again = block_on(ctx, select(Notify::Arm(notify)));
      EXPECT_EQ(again.index(), 0u) << "the permit is still there";
    }
  }
}

// A waiting select woken when several sources become ready at once takes exactly one value.
TEST(SelectTest, NoValueIsLostWhenSeveralBecomeReadyWhileWaiting) {
  asio::io_context ctx;
  auto [atx, arx] = Channel<int>(4);
  auto [btx, brx] = Channel<int>(4);
  std::vector<std::pair<std::size_t, int>> got;
  // The lambda captures nothing and takes the sources as parameters: the closure is a temporary
  // that dies at the end of this statement, while the coroutine runs on. The handle has to be kept
  // too, as dropping it cancels the task.
  auto h = spawn(ctx.get_executor(), [](Receiver<int>& a, Receiver<int>& b, auto& got) -> Task<void> {
    for (int i = 0; i < 4; ++i) {
      auto r = co_await select(a, b);
      // Dereferencing is valid because both senders outlive the loop; an ended channel would give
      // an empty optional.
      got.emplace_back(r.index(), r.index() == 0 ? *std::get<0>(r) : *std::get<1>(r));
    }
  }(arx, brx, got));
  settle(ctx);
  // All four sends happen without running the context, so the parked task polls again only once
  // both channels are full. It then takes 10 and 11 from a before 20 and 21 from b, although b was
  // sent to first.
  ASSERT_TRUE(btx.try_send(20));
  ASSERT_TRUE(atx.try_send(10));
  ASSERT_TRUE(btx.try_send(21));
  ASSERT_TRUE(atx.try_send(11));
  settle(ctx);
  // The first select was woken by b, but a is first in priority once both are ready.
  std::vector<std::pair<std::size_t, int>> expected = {{0, 10}, {0, 11}, {1, 20}, {1, 21}};
  EXPECT_EQ(got, expected);
}

TEST(SelectTest, EndedChannelAndWatchReportTheirEnd) {
  asio::io_context ctx;
  auto [tx, rx] = Channel<int>(1);
  auto [wtx, wrx] = Watch<int>(0);
  { auto gone = std::move(tx); }
  // An ended channel counts as ready: arm 0 wins with an empty optional instead of waiting for a
  // value that can no longer come.
  auto r = block_on(ctx, select(rx, wrx));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), std::nullopt);
  { auto gone = std::move(wtx); }
  auto w = block_on(ctx, select(wrx));
  // The watch arm yields what changed() would, so false means that the sender is gone.
  EXPECT_FALSE(std::get<0>(w));
}

TEST(SelectTest, CancelledSelectTakesNothing) {
  asio::io_context ctx;
  auto [atx, arx] = Channel<int>(4);
  auto [wtx, wrx] = Watch<int>(0);
  Notify notify;
  bool finished = false;
  auto h = spawn(ctx.get_executor(), [](Receiver<int>& a, WatchReceiver<int>& w, Notify& n, bool& done) -> Task<void> {
    co_await select(a, w, Notify::Arm(n));
    // Reached only if select returns normally; an abort leaves the co_await by an exception and
    // skips it.
    done = true;
  }(arx, wrx, notify, finished));
  settle(ctx);
  h.abort();
  settle(ctx);
  ASSERT_TRUE(h.is_finished());
  // The sources are filled only after the task has finished, so anything missing below would have
  // been taken by a wait that was already cancelled.
  ASSERT_TRUE(atx.try_send(1));
  wtx.send(2);
  notify.notify_one();
  settle(ctx);
  EXPECT_FALSE(finished);
  EXPECT_EQ(arx.try_receive().value(), 1);
  EXPECT_TRUE(wrx.has_changed());
  EXPECT_EQ(block_on(ctx, select(Notify::Arm(notify))).index(), 0u);
}

TEST(SelectTest, IntervalArmTicksByVirtualTime) {
  ClockControl clock;
  asio::io_context ctx;
  auto [tx, rx] = Channel<int>(1);
  Interval ticks(ctx.get_executor(), 10s);
  auto start = EngineClock::now();
  std::optional<std::size_t> winner;
  auto h = spawn(ctx.get_executor(), [](Receiver<int>& rx, Interval& ticks, auto& winner) -> Task<void> {
    auto r = co_await select(rx, ticks);
    winner = r.index();
  }(rx, ticks, winner));
  settle(ctx);
  // The interval is not ready on creation; its first tick is due a full period later.
  EXPECT_FALSE(winner);
  clock.advance(10s);
  // Bounded to 10000 turns of at most 1 ms, about ten seconds of real time, so a missing tick
  // fails the test instead of hanging it.
  for (int i = 0; i < 10000 && !winner; ++i) ctx.run_one_for(std::chrono::milliseconds(1));
  EXPECT_EQ(winner, std::optional<std::size_t>(1));
  // Exact equality works because the engine clock moves only through advance, however long the
  // loop above really took.
  EXPECT_EQ(EngineClock::now() - start, Duration(10s));
}

// The "receiver gone" arm: ready once the receiver is dropped or closed, never while it lives, and
// below a waiting value in priority like any other arm.
TEST(SelectTest, ReceiverGoneArmFollowsTheReceiver) {
  struct Case {
    const char* name;
    bool message_waiting;
    enum { alive, dropped, closed } receiver;
    std::size_t expected;  // 0: the message, 1: receiver gone, 2: nothing yet (the notify)
  };
  const Case cases[] = {
      {"receiver alive: not ready", false, Case::alive, 2},
      {"receiver dropped: ready", false, Case::dropped, 1},
      {"receiver closed: ready", false, Case::closed, 1},
      {"message waiting before the gone receiver: the message", true, Case::dropped, 0},
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [mtx, mrx] = Channel<int>(4);
    auto [etx, erx] = Channel<int>(4);
    // Held in an optional so that reset() can destroy the receiver midway, whereas close() leaves
    // the object in place.
    std::optional<Receiver<int>> events(std::move(erx));
    Notify fallback;
    // The stored permit keeps the last arm ready, so the select also returns when the receiver is
    // alive and no message waits.
    fallback.notify_one();
    if (c.message_waiting) {
      ASSERT_TRUE(mtx.try_send(7));
    }
    if (c.receiver == Case::dropped) events.reset();
    if (c.receiver == Case::closed) events->close();
    auto r = block_on(ctx, select(mrx, ReceiverGone(etx), Notify::Arm(fallback)));
    EXPECT_EQ(r.index(), c.expected);
    if (c.receiver != Case::alive) {
      // Still ready on the next turn: the arm consumes nothing.
      EXPECT_EQ(block_on(ctx, select(ReceiverGone(etx))).index(), 0u);
    }
  }
}

// A select parked on the arm is woken when the receiver goes away from another task.
TEST(SelectTest, ParkedReceiverGoneArmWakesWhenTheReceiverIsDropped) {
  asio::io_context ctx;
  auto [mtx, mrx] = Channel<int>(4);
  auto [etx, erx] = Channel<int>(4);
  std::optional<Receiver<int>> events(std::move(erx));
  std::vector<std::size_t> arms;
  // The sender is taken by value, so the frame owns the copy that ReceiverGone refers to for as
  // long as the task runs.
  auto h = spawn(ctx.get_executor(), [](Receiver<int>& m, Sender<int> e, auto& arms) -> Task<void> {
    for (;;) {
      auto r = co_await select(m, ReceiverGone(e));
      arms.push_back(r.index());
      // Leaving the loop is required: the arm stays ready once the receiver is gone, so another
      // round would win at once, without end.
      if (r.index() == 1) co_return;
    }
  }(mrx, etx, arms));
  settle(ctx);
  EXPECT_TRUE(arms.empty());
  // The message ends the first select through arm 0, so the later drop has to wake a second select
  // that parked on the arm anew.
  ASSERT_TRUE(mtx.try_send(1));
  settle(ctx);
  EXPECT_EQ(arms, (std::vector<std::size_t>{0}));
  events.reset();
  settle(ctx);
  EXPECT_EQ(arms, (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(h.is_finished());
}

}  // namespace
}  // namespace engine::runtime
