#include "engine/helper/singleflight/singleflight.h"

#include <future>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/runtime/notify.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"

namespace engine::helper::singleflight {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using runtime::settle;
using Value = std::expected<int, std::string>;
using Flight = SingleFlight<Value>;

std::size_t count_of(const log::LogCapture& capture, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : capture.events())
    if (e.message == message) ++n;
  return n;
}

// A work that counts its runs, waits until released and notes whether it was dropped unfinished.
struct Probe {
  std::atomic<int> runs{0};
  std::atomic<int> dropped{0};
  runtime::Notify release;

  Task<Value> work(Value result) {
    struct Dropped {
      Probe* p;
      bool done = false;
      ~Dropped() {
        if (!done) ++p->dropped;
      }
    } guard{this};
    ++runs;
    co_await release.notified();
    guard.done = true;
    co_return result;
  }
};

// Collects the outcome of one call made on a private io_context.
struct Call {
  std::optional<Flight::Outcome> outcome;
  runtime::AbortHandle handle;
};

void start(boost::asio::io_context& ctx, Flight& flight, std::string key, Task<Value> work, Call& call) {
  call.handle = runtime::spawn(ctx.get_executor(), [](Flight& f, std::string k, Task<Value> w, Call& c) -> Task<void> {
    c.outcome = co_await f.work(std::move(k), std::move(w));
  }(flight, std::move(key), std::move(work), call));
}

TEST(SingleFlight, FiftyConcurrentCallersRunTheWorkOnce) {
  log::LogCapture capture;
  Flight flight(15s);
  Probe probe;
  std::vector<std::future<Flight::Outcome>> results;
  for (int i = 0; i < 50; ++i) {
    auto p = std::make_shared<std::promise<Flight::Outcome>>();
    results.push_back(p->get_future());
    runtime::spawn([](Flight& f, Probe& probe, std::shared_ptr<std::promise<Flight::Outcome>> p) -> Task<void> {
      p->set_value(co_await f.work("quote", probe.work(Value(42))));
    }(flight, probe, p))
        .detach();
  }
  // Everyone has joined once 49 callers logged that they were merged; the release is sent once
  // the leader's work waits for it too (a release sent before that wait began would be lost).
  for (int i = 0; i < 2000 && (count_of(capture, "deduplicated: quote") < 49 || runtime::parked_waits() < 50); ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(count_of(capture, "deduplicated: quote"), 49u);
  probe.release.notify_waiters();
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(r.get(), Flight::Outcome(Value(42)));
  }
  EXPECT_EQ(probe.runs, 1);
  EXPECT_EQ(flight.size(), 0u);
  EXPECT_EQ(count_of(capture, "start a fresh singleflight: quote"), 1u);
  EXPECT_EQ(count_of(capture, "leader success: quote"), 1u);
}

TEST(SingleFlight, DifferentKeysRunSeparatelyAndErrorsAreShared) {
  boost::asio::io_context ctx;
  Flight flight(15s);
  Probe a, b;
  Call a1, a2, b1;
  start(ctx, flight, "a", a.work(Value(std::unexpected("boom"))), a1);
  start(ctx, flight, "a", a.work(Value(1)), a2);
  start(ctx, flight, "b", b.work(Value(2)), b1);
  settle(ctx);
  EXPECT_EQ(flight.size(), 2u);
  a.release.notify_waiters();
  b.release.notify_waiters();
  settle(ctx);
  EXPECT_EQ(a.runs, 1);
  EXPECT_EQ(b.runs, 1);
  EXPECT_EQ(a1.outcome, Flight::Outcome(Value(std::unexpected("boom"))));
  EXPECT_EQ(a2.outcome, a1.outcome);  // the error value is copied to the follower
  EXPECT_EQ(b1.outcome, Flight::Outcome(Value(2)));
}

TEST(SingleFlight, TimeoutEndsLeaderAndFollowersAndCancelsTheWork) {
  runtime::ClockControl clock;
  boost::asio::io_context ctx;
  Flight flight(3s);
  Probe probe;
  Call leader, follower;
  start(ctx, flight, "host", probe.work(Value(1)), leader);
  start(ctx, flight, "host", probe.work(Value(2)), follower);
  settle(ctx);
  clock.advance(3s - 1ns);
  for (int i = 0; i < 20; ++i) settle(ctx), std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(leader.outcome);

  clock.advance(1ns);
  for (int i = 0; i < 2000 && !follower.outcome; ++i) settle(ctx), std::this_thread::sleep_for(1ms);
  EXPECT_EQ(leader.outcome, Flight::Outcome(std::unexpected(SingleFlightError::Timeout)));
  EXPECT_EQ(follower.outcome, Flight::Outcome(std::unexpected(SingleFlightError::Timeout)));
  EXPECT_EQ(probe.dropped, 1);
  EXPECT_EQ(flight.size(), 0u);

  // The key is free again.
  Probe next;
  Call again;
  start(ctx, flight, "host", next.work(Value(5)), again);
  settle(ctx);
  next.release.notify_waiters();
  settle(ctx);
  EXPECT_EQ(again.outcome, Flight::Outcome(Value(5)));
}

TEST(SingleFlight, DroppedLeaderReleasesFollowersAndTheNextCallerLeads) {
  log::LogCapture capture;
  boost::asio::io_context ctx;
  Flight flight(15s);
  Probe probe;
  Call leader, follower;
  start(ctx, flight, "token", probe.work(Value(1)), leader);
  start(ctx, flight, "token", probe.work(Value(2)), follower);
  settle(ctx);
  leader.handle.abort();
  settle(ctx);
  EXPECT_FALSE(leader.outcome);
  EXPECT_EQ(follower.outcome, Flight::Outcome(std::unexpected(SingleFlightError::LeaderDropped)));
  EXPECT_EQ(flight.size(), 0u);  // the follower removed the dropped flight

  // A dropped leader without followers leaves its entry; the next caller logs and leads.
  Call lone, next;
  start(ctx, flight, "token", probe.work(Value(3)), lone);
  settle(ctx);
  lone.handle.abort();
  settle(ctx);
  EXPECT_EQ(flight.size(), 1u);
  Probe fresh;
  start(ctx, flight, "token", fresh.work(Value(4)), next);
  settle(ctx);
  EXPECT_TRUE(capture.contains("leader failed: token"));
  fresh.release.notify_waiters();
  settle(ctx);
  EXPECT_EQ(next.outcome, Flight::Outcome(Value(4)));
  EXPECT_EQ(fresh.runs, 1);
}

TEST(SingleFlight, StaleFlightIsTakenOverOnlyAfterTheTimeout) {
  log::LogCapture capture;
  runtime::ClockControl clock;
  // The old leader runs on a context nobody drives: it stalls, and so does its timer.
  boost::asio::io_context stalled, ctx;
  Flight flight(10s);
  Probe old_work;
  Call old_leader;
  start(stalled, flight, "renew", old_work.work(Value(1)), old_leader);
  settle(stalled);
  ASSERT_EQ(old_work.runs, 1);

  clock.advance(10s);  // age equal to the time-out: still joined
  Call joiner;
  Probe unused;
  start(ctx, flight, "renew", unused.work(Value(9)), joiner);
  settle(ctx);
  EXPECT_EQ(count_of(capture, "deduplicated: renew"), 1u);
  EXPECT_EQ(unused.runs, 0);

  clock.advance(1ns);  // now strictly older: taken over
  Probe new_work;
  Call taker;
  start(ctx, flight, "renew", new_work.work(Value(2)), taker);
  settle(ctx);
  EXPECT_EQ(count_of(capture, "singleflight timeout: renew"), 1u);
  EXPECT_EQ(new_work.runs, 1);

  // The old leader ending late (with its result, or with its long-due time-out) must not remove
  // the new flight's entry; the old flight's follower gets the old flight's outcome.
  old_work.release.notify_waiters();
  for (int i = 0; i < 2000 && !old_leader.outcome; ++i) settle(stalled), std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(old_leader.outcome);
  EXPECT_EQ(flight.size(), 1u);
  settle(ctx);
  EXPECT_EQ(joiner.outcome, old_leader.outcome);

  Call late;
  Probe late_work;
  start(ctx, flight, "renew", late_work.work(Value(3)), late);
  settle(ctx);
  EXPECT_EQ(late_work.runs, 0);  // joined the new flight
  new_work.release.notify_waiters();
  settle(ctx);
  EXPECT_EQ(taker.outcome, Flight::Outcome(Value(2)));
  EXPECT_EQ(late.outcome, Flight::Outcome(Value(2)));
  EXPECT_EQ(flight.size(), 0u);
}

TEST(SingleFlight, CopiesStartEmptyAndErrorsHaveNames) {
  log::LogCapture capture;
  boost::asio::io_context ctx;
  Flight flight(15s);
  EXPECT_EQ(error_name(SingleFlightError::LeaderDropped), "LeaderDropped");
  EXPECT_EQ(error_name(SingleFlightError::Timeout), "Timeout");
  // A copy has the time-out and no flights.
  Flight copy(flight);
  EXPECT_EQ(copy.timeout(), 15s);
  EXPECT_EQ(copy.size(), 0u);
  Probe probe;
  Call c;
  start(ctx, flight, "k", probe.work(Value(7)), c);
  settle(ctx);
  probe.release.notify_waiters();
  settle(ctx);
  EXPECT_EQ(c.outcome, Flight::Outcome(Value(7)));
  EXPECT_TRUE(capture.contains("leader success: k"));
}

// The steps of `work` taken with the key copied in by `enter_copy` (`copy_key`) or handed over.
Task<Flight::Outcome> run_call(Flight& flight, std::string key, bool copy_key, Task<Value> work) {
  auto call = copy_key ? flight.enter_copy(key) : flight.enter(std::move(key));
  if (call.leads()) {
    auto end = co_await call.run(std::move(work));
    co_return call.finish(std::move(end).take());
  }
  const auto end = co_await call.wait();
  co_return call.followed(end);
}

// Flights one after the other on one instance, as a service makes them: a flight that follows one
// nobody joined (whose record the instance keeps for the next) starts with nothing of the old one:
// a shorter key matches only itself, and after a time-out the next flight is pending again.
TEST(SingleFlight, EachFlightStartsFreshAfterOneNobodyFollowed) {
  for (const bool copy_key : {true, false}) {
    SCOPED_TRACE(copy_key ? "key copied" : "key handed over");
    runtime::ClockControl clock;
    boost::asio::io_context ctx;
    Flight flight(3s);
    auto begin = [&](std::string key, Probe& probe, int value, Call& call) {
      call.handle = runtime::spawn(ctx.get_executor(), [](Flight& f, std::string k, bool copy, Task<Value> w, Call& c) -> Task<void> {
        c.outcome = co_await run_call(f, std::move(k), copy, std::move(w));
      }(flight, std::move(key), copy_key, probe.work(Value(value)), call));
    };

    Probe alone;
    Call first;
    begin("quote:a-key-longer-than-any-small-text", alone, 1, first);
    settle(ctx);
    alone.release.notify_waiters();
    settle(ctx);
    EXPECT_EQ(first.outcome, Flight::Outcome(Value(1)));

    // A leader and a follower of `key`: one run, whose value both get.
    auto lead_and_follow = [&](const std::string& key, int led, int followed) {
      Probe shared;
      Call leader, follower;
      begin(key, shared, led, leader);
      begin(key, shared, followed, follower);
      settle(ctx);
      shared.release.notify_waiters();
      settle(ctx);
      EXPECT_EQ(shared.runs, 1) << key;
      EXPECT_EQ(leader.outcome, Flight::Outcome(Value(led))) << key;
      EXPECT_EQ(follower.outcome, Flight::Outcome(Value(led))) << key;
    };
    lead_and_follow("quote", 2, 3);

    Probe stalled;
    Call timed_out;
    begin("q", stalled, 4, timed_out);
    settle(ctx);
    clock.advance(3s);
    ASSERT_TRUE(runtime::run_until(ctx, [&] { return timed_out.outcome.has_value(); }));
    EXPECT_EQ(timed_out.outcome, Flight::Outcome(std::unexpected(SingleFlightError::Timeout)));

    lead_and_follow("q", 5, 6);
    EXPECT_EQ(flight.size(), 0u);
  }
}

// A value that counts its copies (moves are free).
struct Counted {
  int value = 0;
  std::shared_ptr<std::atomic<int>> copies = std::make_shared<std::atomic<int>>(0);
  Counted() = default;
  explicit Counted(int v) : value(v) {}
  Counted(const Counted& other) : value(other.value), copies(other.copies) { ++*copies; }
  Counted(Counted&&) noexcept = default;
  Counted& operator=(const Counted& other) {
    value = other.value;
    copies = other.copies;
    ++*copies;
    return *this;
  }
  Counted& operator=(Counted&&) noexcept = default;
};

// The leader's value reaches its caller by move; one copy is kept for the followers only when some
// joined, and each follower copies it once. Followers never make the work.
TEST(SingleFlight, LeaderMovesItsValueAndFollowersNeverMakeTheWork) {
  struct Case {
    int followers;
    int copies;
  } cases[] = {{0, 0}, {1, 2}, {3, 4}};
  for (const auto& c : cases) {
    boost::asio::io_context ctx;
    SingleFlight<Counted> flight(15s);
    runtime::Notify release;
    Counted produced(7);
    auto copies = produced.copies;
    int made = 0;
    std::vector<std::optional<SingleFlight<Counted>::Outcome>> outcomes(static_cast<std::size_t>(c.followers) + 1);
    for (auto& outcome : outcomes) {
      runtime::spawn(ctx.get_executor(), [](SingleFlight<Counted>& f, runtime::Notify& release, Counted& produced, int& made,
                                            std::optional<SingleFlight<Counted>::Outcome>& out) -> Task<void> {
        out = co_await f.work("k", [&]() -> Task<Counted> {
          ++made;
          return [](runtime::Notify& release, Counted& produced) -> Task<Counted> {
            co_await release.notified();
            co_return std::move(produced);
          }(release, produced);
        });
      }(flight, release, produced, made, outcome))
          .detach();
    }
    settle(ctx);
    release.notify_waiters();
    settle(ctx);
    EXPECT_EQ(made, 1) << c.followers;
    for (const auto& outcome : outcomes) {
      ASSERT_TRUE(outcome && *outcome) << c.followers;
      EXPECT_EQ((*outcome)->value, 7) << c.followers;
    }
    EXPECT_EQ(copies->load(), c.copies) << c.followers;
    EXPECT_EQ(flight.size(), 0u);
  }
}

}  // namespace
}  // namespace engine::helper::singleflight
