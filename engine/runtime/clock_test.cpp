// The engine clock under test control, and everything that waits on it: timers, intervals and
// time-outs, all driven by virtual time.
#include "engine/runtime/clock.h"

#include <atomic>
#include <future>
#include <map>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "engine/runtime/channel.h"
#include "engine/runtime/interval.h"
#include "engine/runtime/oneshot.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"
#include "engine/runtime/timeout.h"
#include "engine/runtime/timer.h"

namespace engine::runtime {
namespace {

using namespace std::chrono_literals;

// Lets the reactor go round a few times without moving virtual time.
void idle(asio::io_context& ctx) {
  ctx.restart();
  ctx.run_for(5ms);
  ctx.restart();
}

TEST(ClockTest, ControlFreezesAndMovesBothClocks) {
  ClockControl clock;
  auto mono = EngineClock::now();
  auto wall = wall_now();
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(EngineClock::now(), mono) << "time stands still under control";
  EXPECT_EQ(wall_now(), wall);
  clock.advance(90s);
  EXPECT_EQ(EngineClock::now() - mono, Duration(90s));
  EXPECT_EQ(wall_now() - wall, std::chrono::system_clock::duration(90s));

  // Roll-over tests set the wall clock just before midnight and move on.
  auto before_midnight = std::chrono::sys_days(std::chrono::year(2026) / 3 / 8) - 1s;
  clock.set_wall_time(before_midnight);
  EXPECT_EQ(wall_now(), before_midnight);
  EXPECT_EQ(EngineClock::now() - mono, Duration(90s)) << "the monotonic clock is untouched";
  clock.advance(2s);
  EXPECT_EQ(std::chrono::floor<std::chrono::days>(wall_now()), std::chrono::sys_days(std::chrono::year(2026) / 3 / 8));
}

TEST(ClockTest, TimeNeverRunsBackwardsWhenControlEnds) {
  Instant during;
  {
    ClockControl clock;
    clock.advance(1h);
    during = EngineClock::now();
  }
  EXPECT_GE(EngineClock::now(), during);
  EXPECT_FALSE(clock_controlled());
}

TEST(ClockTest, OneControlAtATimeAndNoMovingBackwards) {
  FaultHookScope quiet;
  ClockControl clock;
  EXPECT_THROW(ClockControl second, Fault);
  EXPECT_THROW(clock.advance(-1s), Fault);
}

// Tests ask how many timer waits are armed and how many waits are parked before they move the
// clock or act, instead of sleeping for the task to get there.
TEST(ClockTest, ArmedTimersAndParkedWaitsAreCounted) {
  ClockControl clock;
  asio::io_context ctx;
  const std::size_t timers = armed_timers();
  const std::size_t parked = parked_waits();
  auto [tx, rx] = Channel<int>(1);
  int stage = 0;
  auto h = spawn(ctx.get_executor(), [](Receiver<int>& rx, int& stage) -> Task<void> {
    co_await sleep_for(1s);
    stage = 1;
    (void)co_await timeout(5s, rx.receive());
    stage = 2;
    auto tick = Interval(co_await asio::this_coro::executor, 1s);
    co_await tick.tick();
    stage = 3;
  }(rx, stage));
  struct Step {
    std::size_t timers, parked;
  } expected[] = {
      {1, 0},  // the sleep
      {1, 1},  // the time limit's timer, and the receive parked under it
      {1, 1},  // the interval's timer, and its tick parked
  };
  for (int i = 0; i < 3; ++i) {
    settle(ctx);
    EXPECT_EQ(stage, i);
    EXPECT_EQ(armed_timers() - timers, expected[i].timers) << i;
    EXPECT_EQ(parked_waits() - parked, expected[i].parked) << i;
    if (i == 1) ASSERT_TRUE(tx.try_send(7));
    else clock.advance(1s);
    EXPECT_TRUE(run_until(ctx, [&] { return stage == i + 1; })) << i;
  }
  settle(ctx);
  EXPECT_EQ(armed_timers(), timers);
  EXPECT_EQ(parked_waits(), parked);
}

// A 30 s timer fires when the test clock moves 30 s, in milliseconds of real time.
TEST(ClockTest, TimerFiresByVirtualTime) {
  ClockControl clock;
  asio::io_context ctx;
  bool fired = false;
  auto h = spawn(ctx.get_executor(), [](bool& fired) -> Task<void> {
    co_await sleep_for(30s);
    fired = true;
  }(fired));
  idle(ctx);
  clock.advance(29s);
  idle(ctx);
  EXPECT_FALSE(fired);
  clock.advance(1s);
  EXPECT_TRUE(run_until(ctx, [&] { return fired; }));
}

// The same on the engine runtime's worker threads, which wait in their own reactor.
TEST(ClockTest, TimerOnTheEngineRuntimeFiresByVirtualTime) {
  ClockControl clock;
  std::promise<void> fired;
  auto done = fired.get_future();
  // The deadline is taken here: the task may start on a worker only after the clock has moved.
  auto deadline = EngineClock::now() + 30s;
  auto h = spawn([](std::promise<void>& fired, Instant deadline) -> Task<void> {
    co_await sleep_until(deadline);
    fired.set_value();
  }(fired, deadline));
  EXPECT_EQ(done.wait_for(5ms), std::future_status::timeout);
  clock.advance(30s);
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
}


// A timer armed on the engine runtime before the test clock took over (left running by earlier
// work) must not hold the reactor asleep for its real-time wait past a later timer that `advance`
// made due.
TEST(ClockTest, TimerArmedBeforeTheControlDoesNotHoldBackOneMadeDue) {
  auto earlier = std::make_shared<Timer>(engine_executor(), EngineClock::now() + 60s);
  earlier->async_wait([earlier](boost::system::error_code) {});
  // Let the reactor take up that 60 s wait before the control begins.
  std::this_thread::sleep_for(20ms);
  {
    ClockControl clock;
    const std::size_t timers = armed_timers();
    std::promise<void> fired;
    auto done = fired.get_future();
    // Later than `earlier`: arming it does not make the reactor set its wake-up again.
    auto deadline = EngineClock::now() + 90s;
    auto h = spawn([](std::promise<void>& fired, Instant deadline) -> Task<void> {
      co_await sleep_until(deadline);
      fired.set_value();
    }(fired, deadline));
    EXPECT_TRUE(wait_for_armed_timers(timers + 1));
    clock.advance(90s);
    EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
  }
  earlier->cancel();
}
// ---- interval ----

TEST(IntervalTest, ZeroPeriodIsAFault) {
  FaultHookScope quiet;
  asio::io_context ctx;
  try {
    Interval bad(ctx.get_executor(), 0s);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_STREQ(f.what(), "`period` must be non-zero.");
  }
}

// Each row: move the clock by `advance`, then take every tick that is ready; the instants taken
// are relative to the interval's creation.
TEST(IntervalTest, MissedTicksAreDelayedNotCaughtUp) {
  struct Step {
    Duration advance;
    std::vector<Duration> ticks;
  };
  struct Case {
    const char* name;
    Duration period;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"no tick at once; the first one period after creation",
       10s,
       {{0s, {}}, {9s, {}}, {1s, {10s}}}},
      {"ticks taken on time stay one period apart",
       10s,
       {{10s, {10s}}, {10s, {20s}}, {10s, {30s}}}},
      {"a late tick: the next is one period after it was taken, no burst",
       10s,
       {{35s, {10s}}, {9s, {}}, {1s, {45s}}, {10s, {55s}}}},
      {"a very late caller sees one tick, not the missed ones",
       1s,
       {{100s, {1s}}, {0s, {}}, {1s, {101s}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockControl clock;
    asio::io_context ctx;
    Interval interval(ctx.get_executor(), c.period);
    auto origin = EngineClock::now();
    for (const auto& step : c.steps) {
      clock.advance(step.advance);
      std::vector<Duration> taken;
      while (auto t = interval.poll_select(nullptr)) taken.push_back(*t - origin);
      EXPECT_EQ(taken, step.ticks) << "after moving to " << std::chrono::duration_cast<std::chrono::seconds>(EngineClock::now() - origin).count() << " s";
    }
  }
}

TEST(IntervalTest, TickWaitsForTheTimerAndCancelTakesNoTick) {
  ClockControl clock;
  asio::io_context ctx;
  Interval interval(ctx.get_executor(), 15s);
  auto origin = EngineClock::now();
  std::vector<Duration> ticks;
  auto cancelled = spawn(ctx.get_executor(), [](Interval& i, auto& ticks, Instant origin) -> Task<void> {
    ticks.push_back(co_await i.tick() - origin);
  }(interval, ticks, origin));
  idle(ctx);
  cancelled.abort();
  idle(ctx);
  clock.advance(15s);
  idle(ctx);
  EXPECT_TRUE(ticks.empty());
  auto h = spawn(ctx.get_executor(), [](Interval& i, auto& ticks, Instant origin) -> Task<void> {
    for (;;) ticks.push_back(co_await i.tick() - origin);
  }(interval, ticks, origin));
  EXPECT_TRUE(run_until(ctx, [&] { return ticks.size() == 1; }));
  clock.advance(15s);
  EXPECT_TRUE(run_until(ctx, [&] { return ticks.size() == 2; }));
  EXPECT_EQ(ticks, (std::vector<Duration>{15s, 30s}));
}

TEST(IntervalTest, ResetMovesTheNextTick) {
  ClockControl clock;
  asio::io_context ctx;
  Interval interval(ctx.get_executor(), 10s);
  auto origin = EngineClock::now();
  clock.advance(8s);
  interval.reset();
  clock.advance(9s);
  EXPECT_FALSE(interval.poll_select(nullptr));
  clock.advance(1s);
  EXPECT_EQ(interval.poll_select(nullptr), std::optional<Instant>(origin + 18s));
}

// ---- timeout ----

// Both forms: the task (`timeout`) and the operation awaited at once (`timeout_op`).
TEST(TimeoutTest, DeadlineByVirtualTime) {
  using Form = Task<std::optional<std::optional<int>>> (*)(Duration, Task<std::optional<int>>);
  const std::pair<const char*, Form> forms[] = {
      {"task", [](Duration d, Task<std::optional<int>> op) { return timeout(d, std::move(op)); }},
      {"awaited at once", [](Duration d, Task<std::optional<int>> op) -> Task<std::optional<std::optional<int>>> {
         auto end = co_await timeout_op(d, std::move(op));
         co_return std::move(end).take();
       }},
  };
  for (const auto& [name, form] : forms) {
    SCOPED_TRACE(name);
    ClockControl clock;
    asio::io_context ctx;
    auto [tx, rx] = Channel<int>(1);

    // The operation finishes first: its value.
    ASSERT_TRUE(tx.try_send(7));
    EXPECT_EQ(block_on(ctx, form(5s, rx.receive())), std::optional<std::optional<int>>(7));

    // The deadline passes first: empty, and the operation took nothing.
    std::optional<std::optional<std::optional<int>>> result;
    auto h = spawn(ctx.get_executor(), [](Form form, Receiver<int>& rx, auto& result) -> Task<void> {
      result.emplace(co_await form(5s, rx.receive()));
    }(form, rx, result));
    idle(ctx);
    clock.advance(4s);
    idle(ctx);
    EXPECT_FALSE(result);
    clock.advance(1s);
    ASSERT_TRUE(run_until(ctx, [&] { return result.has_value(); }));
    EXPECT_EQ(*result, std::nullopt);
    ASSERT_TRUE(tx.try_send(8));
    EXPECT_EQ(rx.try_receive().value(), 8);
  }
}

// The time-outs of one context share one timer, set for the earliest deadline: a deadline earlier
// than the one it is set for, one that was never the earliest, and the ones left after an earlier
// one passed or its work ended in time each end at their own instant, no sooner and no later; of
// time-outs with the same deadline, one that ended in time leaves the others due; the largest
// duration is no deadline at all.
TEST(TimeoutTest, DeadlinesOfOneContextEachEndAtTheirOwnTime) {
  ClockControl clock;
  asio::io_context ctx;
  const std::size_t timers = armed_timers();
  std::map<std::string, std::optional<bool>> ended;  // in time or not, once the time-out ended
  auto start = [&](const std::string& name, Duration limit, Duration work) {
    spawn(ctx.get_executor(), [](Duration limit, Duration work, std::optional<bool>& out) -> Task<void> {
      out.emplace(co_await timeout(limit, sleep_for(work)));
    }(limit, work, ended[name]))
        .detach();
  };
  auto ended_now = [&] {
    std::string names;
    for (const auto& [name, result] : ended)
      if (result) names += name + (*result ? "+ " : "- ");
    return names;
  };
  start("a", 10s, 1h);
  start("b", 3s, 1h);   // earlier than the timer's time
  start("q", 20s, 1s);  // ends in time
  start("z", Duration::max(), 1s);  // no deadline at all
  start("e", 10s, 5s);  // the deadline of "a", ends in time
  start("f", 10s, 1h);  // the deadline of "a" as well
  settle(ctx);
  struct Step {
    Duration advance;
    std::string start;  // a time-out started after the move: "c", 4 s
    std::string ended;  // every time-out ended so far ("+" in time, "-" after its deadline)
  };
  const Step steps[] = {
      {999ms, "", ""},          {1ms, "", "q+ z+ "},
      {2s, "c", "b- q+ z+ "},   {3s, "", "b- e+ q+ z+ "},
      {1s, "", "b- c- e+ q+ z+ "}, {2s, "", "b- c- e+ q+ z+ "},
      {999ms, "", "b- c- e+ q+ z+ "}, {1ms, "", "a- b- c- e+ f- q+ z+ "},
  };
  Duration at{};
  for (const Step& step : steps) {
    clock.advance(step.advance);
    at += step.advance;
    idle(ctx);
    if (!step.start.empty()) start(step.start, 4s, 1h);
    idle(ctx);
    EXPECT_EQ(ended_now(), step.ended) << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(at).count() << " ms";
  }
  settle(ctx);
  EXPECT_EQ(armed_timers(), timers);
}

TEST(TimeoutTest, ExceptionOfTheOperationIsRethrownAndVoidFormReportsInTime) {
  asio::io_context ctx;
  auto failing = []() -> Task<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  EXPECT_THROW(block_on(ctx, timeout(5s, failing())), std::runtime_error);
  auto quick = []() -> Task<void> { co_return; };
  EXPECT_TRUE(block_on(ctx, timeout(5s, quick())));
}

// Both forms: the task (`timeout`) and the operation awaited at once (`timeout_op`).
TEST(TimeoutTest, OuterCancellationCancelsBoth) {
  using Wait = Task<void> (*)(Receiver<int>&);
  const std::pair<const char*, Wait> forms[] = {
      {"task", [](Receiver<int>& rx) -> Task<void> { co_await timeout(5s, rx.receive()); }},
      {"awaited at once", [](Receiver<int>& rx) -> Task<void> {
         auto end = co_await timeout_op(5s, rx.receive());
         (void)std::move(end).take();
       }},
  };
  for (const auto& [name, wait] : forms) {
    SCOPED_TRACE(name);
    ClockControl clock;
    asio::io_context ctx;
    auto [tx, rx] = Channel<int>(1);
    bool finished = false;
    auto h = spawn(ctx.get_executor(), [](Wait wait, Receiver<int>& rx, bool& finished) -> Task<void> {
      co_await wait(rx);
      finished = true;
    }(wait, rx, finished));
    idle(ctx);
    h.abort();
    EXPECT_TRUE(run_until(ctx, [&] { return h.is_finished(); }));
    EXPECT_FALSE(finished);
    ASSERT_TRUE(tx.try_send(1));
    EXPECT_EQ(rx.try_receive().value(), 1);
  }
}


// The form awaited at once ends as the task form does (its value in time, its deadline and an outer
// cancellation are checked with the task form's above): the work's exception, the void form, and
// nothing left behind by a context destroyed under a pending one.
TEST(TimeoutTest, AwaitedAtOnceFormEndsAsTheTaskForm) {
  ClockControl clock;
  asio::io_context ctx;
  const std::size_t timers = armed_timers();

  auto failing = []() -> Task<int> {
    throw std::runtime_error("broken");
    co_return 0;
  };
  EXPECT_THROW(block_on(ctx, [](Task<int> op) -> Task<std::optional<int>> {
                 auto end = co_await timeout_op(5s, std::move(op));
                 co_return std::move(end).take();
               }(failing())),
               std::runtime_error);
  EXPECT_TRUE(block_on(ctx, []() -> Task<bool> {
    auto end = co_await timeout_op(5s, []() -> Task<void> { co_return; }());
    co_return std::move(end).take();
  }()));

  {
    asio::io_context doomed;
    auto [tx2, rx2] = Channel<int>(1);
    spawn(doomed.get_executor(), [](Receiver<int> rx) -> Task<void> {
      auto end = co_await timeout_op(5s, rx.receive());
      (void)std::move(end).take();
    }(std::move(rx2))).detach();
    settle(doomed);
  }
  settle(ctx);
  EXPECT_EQ(armed_timers(), timers);
}

// The edges of the time-out's short path: the work and the timer ending at the same instant, work
// that turns the deadline's cancellation into a value or an error of its own, the void form, and
// a context destroyed while a time-out is pending.
TEST(TimeoutTest, DeadlineEdges) {
  ClockControl clock;
  asio::io_context ctx;
  const std::size_t timers = armed_timers();

  // The work's own 5 s wait ends in the same instant as the 5 s deadline: its value counts.
  std::optional<std::optional<int>> same_instant;
  auto a = spawn(ctx.get_executor(), [](auto& out) -> Task<void> {
    out.emplace(co_await timeout(5s, []() -> Task<int> {
      co_await sleep_for(5s);
      co_return 42;
    }()));
  }(same_instant));
  settle(ctx);
  clock.advance(5s);
  ASSERT_TRUE(run_until(ctx, [&] { return same_instant.has_value(); }));
  EXPECT_EQ(*same_instant, std::optional<int>(42));

  // Work that answers the deadline's cancellation: a value it still makes is returned, an error
  // it raises instead is the time-out's (empty), and the void form reports false.
  auto [tx, rx] = Channel<int>(1);
  auto catches = [](Receiver<int>& rx, bool with_value) -> Task<int> {
    try {
      (void)co_await rx.receive();
    } catch (const boost::system::system_error&) {
      if (!with_value) throw std::runtime_error("gave up");
    }
    co_return 9;
  };
  std::optional<std::optional<int>> late_value, late_error;
  std::optional<bool> in_time;
  auto b = spawn(ctx.get_executor(), [](auto& catches, Receiver<int>& rx, auto& late_value, auto& late_error,
                                         std::optional<bool>& in_time) -> Task<void> {
    late_value.emplace(co_await timeout(5s, catches(rx, true)));
    late_error.emplace(co_await timeout(5s, catches(rx, false)));
    in_time.emplace(co_await timeout(5s, [](Receiver<int>& rx) -> Task<void> { (void)co_await rx.receive(); }(rx)));
  }(catches, rx, late_value, late_error, in_time));
  settle(ctx);
  clock.advance(5s);
  ASSERT_TRUE(run_until(ctx, [&] { return late_value.has_value(); }));
  clock.advance(5s);
  ASSERT_TRUE(run_until(ctx, [&] { return late_error.has_value(); }));
  clock.advance(5s);
  ASSERT_TRUE(run_until(ctx, [&] { return in_time.has_value(); }));
  EXPECT_EQ(*late_value, std::optional<int>(9));
  EXPECT_EQ(*late_error, std::nullopt);
  EXPECT_FALSE(*in_time);
  settle(ctx);
  EXPECT_EQ(armed_timers(), timers);

  // A context destroyed under a pending time-out takes the time-out's state with it (the leak
  // checker of the sanitizer build would report it otherwise).
  {
    asio::io_context doomed;
    auto [tx2, rx2] = Channel<int>(1);
    auto h = spawn(doomed.get_executor(), [](Receiver<int> rx) -> Task<void> {
      (void)co_await timeout(5s, rx.receive());
    }(std::move(rx2)));
    h.detach();
    settle(doomed);
  }
  EXPECT_EQ(armed_timers(), timers);
}

// A context made where an earlier one was destroyed (the same address, on the same thread) keeps
// its time-outs in a list of its own: the deadline still passes, and nothing of the earlier
// context is touched (the sanitizer build would report that).
TEST(TimeoutTest, ContextMadeWhereAnEarlierOneWas) {
  ClockControl clock;
  alignas(asio::io_context) unsigned char storage[sizeof(asio::io_context)];
  for (int round = 0; round < 3; ++round) {
    auto* ctx = new (storage) asio::io_context;
    auto [tx, rx] = Channel<int>(1);
    std::optional<std::optional<std::optional<int>>> result;
    auto h = spawn(ctx->get_executor(), [](Receiver<int>& rx, auto& result) -> Task<void> {
      result.emplace(co_await timeout(5s, rx.receive()));
    }(rx, result));
    idle(*ctx);
    clock.advance(5s);
    ASSERT_TRUE(run_until(*ctx, [&] { return result.has_value(); })) << "round " << round;
    EXPECT_EQ(*result, std::nullopt) << "round " << round;
    h.detach();
    ctx->~io_context();
  }
}

// Many time-outs on the engine runtime's workers, their work woken from other tasks: every value
// arrives and every timer wait is gone afterwards.
TEST(TimeoutTest, ManyOnTheEngineRuntime) {
  const std::size_t timers = armed_timers();
  constexpr int n = 200;
  std::vector<std::future<int>> results;
  std::vector<OneshotSender<int>> senders;
  for (int i = 0; i < n; ++i) {
    auto [tx, rx] = Oneshot<int>();
    senders.push_back(std::move(tx));
    results.push_back(start([](OneshotReceiver<int> rx) -> Task<int> {
      std::optional<std::optional<int>> got = co_await timeout(1h, rx.receive());
      co_return got && *got ? **got : -1;
    }(std::move(rx))));
  }
  for (int i = 0; i < n; ++i) {
    auto sender = std::move(senders[static_cast<std::size_t>(i)]);
    spawn([](OneshotSender<int> tx, int i) -> Task<void> {
      (void)tx.send(i);
      co_return;
    }(std::move(sender), i)).detach();
  }
  for (int i = 0; i < n; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)].get(), i);
  EXPECT_TRUE(eventually([&] { return armed_timers() == timers; }));
}

}  // namespace
}  // namespace engine::runtime
