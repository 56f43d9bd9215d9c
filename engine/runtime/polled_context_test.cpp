// A polled context driven the way an outside event loop drives it: wait for its descriptor, then
// run what is ready. Every wake-up source must make the descriptor readable, and the context must
// go away cleanly with work parked on other threads' sources.
#include "engine/runtime/polled_context.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/oneshot.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/timeout.h"
#include "engine/runtime/timer.h"

namespace engine::runtime {
namespace {

using namespace std::chrono_literals;

bool readable(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN) != 0;
}

// The outside loop: waits (boundedly) for the descriptor and runs what is ready, until `done`.
template <class Done>
bool drive_until(PolledContext& polled, Done done, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (readable(polled.wait_fd(), 50)) polled.run_ready();
  }
  return true;
}

TEST(PolledContextTest, EveryPostMakesTheDescriptorReadable) {
  if (!PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  PolledContext polled;
  polled.run_ready();
  EXPECT_FALSE(readable(polled.wait_fd(), 0)) << "idle: nothing to run";

  struct Case {
    std::string name;
    bool from_other_thread;
  };
  const std::vector<Case> cases = {{"from another thread", true}, {"from the loop's thread, outside run_ready", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rounds: each run must leave the context ready to be woken again.
    for (int round = 0; round < 3; ++round) {
      int ran = 0;
      auto post = [&] { asio::post(polled.io_context(), [&] { ++ran; }); };
      if (c.from_other_thread)
        std::thread(post).join();
      else
        post();
      ASSERT_TRUE(readable(polled.wait_fd(), 1000)) << "round " << round;
      polled.run_ready();
      EXPECT_EQ(ran, 1);
      EXPECT_FALSE(readable(polled.wait_fd(), 0)) << "round " << round;
    }
  }
}

TEST(PolledContextTest, WorkMadeInsideRunsInTheSameCall) {
  if (!PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  PolledContext polled;
  std::vector<int> order;
  asio::post(polled.io_context(), [&] {
    order.push_back(1);
    asio::post(polled.io_context(), [&] {
      order.push_back(2);
      asio::post(polled.io_context(), [&] { order.push_back(3); });
    });
  });
  ASSERT_TRUE(readable(polled.wait_fd(), 1000));
  polled.run_ready();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(readable(polled.wait_fd(), 0));
}

// What the turn-end hooks of the test below saw.
std::vector<std::string> turn_log;
void log_turn_end() noexcept { turn_log.push_back(PolledContext::in_turn() ? "hook in turn" : "hook"); }
void second_hook() noexcept { turn_log.push_back("second hook"); }

// A hook registered by the turn's handlers runs once, after all of them (those they posted
// included), outside the turn; a turn that registers none runs none, and outside a turn
// registering does nothing.
TEST(PolledContextTest, TurnEndHooksRunOnceAfterTheTurnsHandlers) {
  if (!PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  PolledContext polled;
  turn_log.clear();
  EXPECT_FALSE(PolledContext::in_turn());
  PolledContext::at_turn_end(&log_turn_end);  // outside a turn: nothing
  auto handler = [&](std::string name) {
    return [&, name] {
      turn_log.push_back(name + (PolledContext::in_turn() ? " in turn" : ""));
      PolledContext::at_turn_end(&log_turn_end);
    };
  };
  asio::post(polled.io_context(), [&] {
    handler("a")();
    asio::post(polled.io_context(), handler("c"));
    PolledContext::at_turn_end(&second_hook);
  });
  asio::post(polled.io_context(), handler("b"));
  polled.run_ready();
  EXPECT_EQ(turn_log, (std::vector<std::string>{"a in turn", "b in turn", "c in turn", "hook", "second hook"}));
  EXPECT_FALSE(PolledContext::in_turn());

  turn_log.clear();
  asio::post(polled.io_context(), [] { turn_log.push_back("quiet"); });
  polled.run_ready();
  polled.run_ready();
  EXPECT_EQ(turn_log, (std::vector<std::string>{"quiet"}));

  // A turn widened by the host's loop ends with its scope: what runs after `run_ready()` inside
  // the scope is part of it.
  turn_log.clear();
  asio::post(polled.io_context(), handler("d"));
  {
    PolledContext::TurnScope scope;
    polled.run_ready();
    turn_log.push_back(PolledContext::in_turn() ? "after run_ready in turn" : "after run_ready");
    PolledContext::at_turn_end(&second_hook);
  }
  EXPECT_EQ(turn_log, (std::vector<std::string>{"d in turn", "after run_ready in turn", "hook", "second hook"}));
  EXPECT_FALSE(PolledContext::in_turn());
}

TEST(PolledContextTest, WakeUpsFromOtherThreadsResumeTasksOnTheLoop) {
  if (!PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  PolledContext polled;
  const auto loop_thread = std::this_thread::get_id();
  std::optional<std::thread::id> resumed_on;
  std::optional<int> got;
  auto [tx, rx] = Oneshot<int>();
  spawn(polled.io_context().get_executor(),
        [](OneshotReceiver<int>* rx, std::optional<int>* got, std::optional<std::thread::id>* on) -> Task<void> {
          *got = co_await rx->receive();
          *on = std::this_thread::get_id();
        }(&rx, &got, &resumed_on))
      .detach();
  polled.run_ready();
  ASSERT_FALSE(got);
  std::thread([tx = std::move(tx)]() mutable { (void)tx.send(7); }).join();
  ASSERT_TRUE(drive_until(polled, [&] { return got.has_value(); }));
  EXPECT_EQ(got, std::optional<int>(7));
  EXPECT_EQ(resumed_on, loop_thread);

  // A blocking job's result resumes its task on the loop too.
  std::optional<std::string> answer;
  spawn(polled.io_context().get_executor(), [](std::optional<std::string>* answer) -> Task<void> {
    auto job = [] { return std::string("from the pool"); };
    *answer = co_await spawn_blocking(std::move(job));
  }(&answer)).detach();
  ASSERT_TRUE(drive_until(polled, [&] { return answer.has_value(); }));
  EXPECT_EQ(answer, std::optional<std::string>("from the pool"));
}

TEST(PolledContextTest, TimersAndTimeOutsFollowTheTestClock) {
  if (!PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  PolledContext polled;
  ClockControl clock;
  bool slept = false;
  std::optional<bool> in_time;
  auto [tx, rx] = Oneshot<int>();
  spawn(polled.io_context().get_executor(), [](bool* slept) -> Task<void> {
    co_await sleep_for(30s);
    *slept = true;
  }(&slept)).detach();
  spawn(polled.io_context().get_executor(), [](OneshotReceiver<int>* rx, std::optional<bool>* in_time) -> Task<void> {
    auto wait = [](OneshotReceiver<int>* rx) -> Task<void> { (void)co_await rx->receive(); };
    *in_time = co_await timeout(10s, wait(rx));
  }(&rx, &in_time)).detach();
  polled.run_ready();
  EXPECT_FALSE(slept);
  EXPECT_FALSE(in_time);

  clock.advance(10s);
  ASSERT_TRUE(drive_until(polled, [&] { return in_time.has_value(); }));
  EXPECT_EQ(in_time, std::optional<bool>(false)) << "the time-out passed";
  EXPECT_FALSE(slept);

  clock.advance(20s);
  ASSERT_TRUE(drive_until(polled, [&] { return slept; }));
}

// Work that always makes more (a handler that posts its successor, a long chain) gets one turn's
// share per call, and the descriptor stays readable until all of it has run: the host's loop gets
// its turn in between instead of staying inside one call.
TEST(PolledContextTest, ATurnRunsItsShareAndComesBackForTheRest) {
  if (!PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  PolledContext polled;
  constexpr int chain = 3 * static_cast<int>(PolledContext::handlers_per_turn) + 10;
  int ran = 0;
  std::function<void()> next = [&] {
    if (++ran < chain) asio::post(polled.io_context(), next);
  };
  asio::post(polled.io_context(), next);
  std::vector<std::size_t> turns;
  while (ran < chain && turns.size() < 10) {
    ASSERT_TRUE(readable(polled.wait_fd(), 1000)) << "more is ready after turn " << turns.size();
    turns.push_back(polled.run_ready());
  }
  EXPECT_EQ(ran, chain);
  constexpr std::size_t share = PolledContext::handlers_per_turn;
  EXPECT_EQ(turns, (std::vector<std::size_t>{share, share, share, 10}));
  EXPECT_FALSE(readable(polled.wait_fd(), 0)) << "all done: idle again";
}

// Loopback datagram sockets on the context: a receive waits in the reactor until `send` has sent
// it a datagram.
struct Datagrams {
  explicit Datagrams(PolledContext& polled)
      : receiver(polled.io_context(), loopback()), sender(polled.io_context(), loopback()) {}
  static asio::ip::udp::endpoint loopback() { return {asio::ip::make_address_v4("127.0.0.1"), 0}; }
  void receive(std::function<void()> then) {
    receiver.async_receive(asio::buffer(buffer), [this, then = std::move(then)](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      ++received;
      then();
    });
  }
  void send() { sender.send_to(asio::buffer("ping", 4), receiver.local_endpoint()); }

  asio::ip::udp::socket receiver;
  asio::ip::udp::socket sender;
  char buffer[8];
  int received = 0;
};

// Within a turn the reactor is looked at again only once the handlers queued have run: a datagram
// that arrives while the handler of the first starts a chain of handlers is received after the
// whole chain, and still in the same turn, which then leaves nothing ready behind it.
TEST(PolledContextTest, ATurnRunsItsHandlersBeforeItLooksAgain) {
  if (!PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  PolledContext polled;
  Datagrams d(polled);
  std::vector<std::string> log;
  std::function<void(int)> chain = [&](int left) {
    log.push_back("chain " + std::to_string(left));
    if (left > 1) asio::post(polled.io_context(), [&, left] { chain(left - 1); });
  };
  d.receive([&] {
    log.push_back("first");
    d.receive([&] { log.push_back("second"); });
    d.send();
    asio::post(polled.io_context(), [&] { chain(3); });
  });
  polled.run_ready();
  d.send();
  ASSERT_TRUE(readable(polled.wait_fd(), 1000));
  polled.run_ready();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "chain 3", "chain 2", "chain 1", "second"}));
  EXPECT_FALSE(readable(polled.wait_fd(), 0));
}

// Handlers that never run dry do not keep sockets waiting: every turn still looks at the reactor,
// so a datagram is received in the first turn after it arrived, long before the chain ends.
TEST(PolledContextTest, ABusyChainStillLetsEveryTurnSeeTheSockets) {
  if (!PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  PolledContext polled;
  Datagrams d(polled);
  d.receive([] {});
  polled.run_ready();
  constexpr int chain = 5 * static_cast<int>(PolledContext::handlers_per_turn);
  int ran = 0;
  std::function<void()> next = [&] {
    if (++ran < chain) asio::post(polled.io_context(), next);
  };
  asio::post(polled.io_context(), next);
  polled.run_ready();  // the chain is under way
  d.send();
  ASSERT_TRUE(readable(polled.wait_fd(), 1000));
  polled.run_ready();
  EXPECT_EQ(d.received, 1);
  EXPECT_LT(ran, chain);
  ASSERT_TRUE(drive_until(polled, [&] { return ran == chain; }));
}

// Work started on the loop's thread and run at once (`StartAndRun`): the start makes nothing
// readable, the run runs it and what it posts, and the context is left as after a turn: idle and
// wakeable when nothing is left, readable at once when something is (a post from another thread
// during the hold, the rest of a chain longer than a turn's share).
TEST(PolledContextTest, WorkStartedAndRunInOneStepWakesNothing) {
  if (!PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  constexpr int share = static_cast<int>(PolledContext::handlers_per_turn);
  struct Case {
    std::string name;
    int chain;          // handlers a task started on the loop's thread runs, each posting the next
    bool other_thread;  // one more posted from another thread during the hold
    bool run;           // whether `run()` is called
    bool all_done;      // everything ran before the object ended (else the descriptor is readable)
  };
  const std::vector<Case> cases = {
      {"a chain started here", 3, false, true, true},
      {"a task started here, with a post from another thread", 1, true, true, true},
      {"a post from another thread, never run", 0, true, false, false},
      {"more than a turn's share", share + 5, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolledContext polled;
    polled.run_ready();
    const int total = c.chain + (c.other_thread ? 1 : 0);
    int ran = 0;
    std::function<void()> next = [&] {
      if (++ran < c.chain) asio::post(polled.io_context(), next);
    };
    {
      PolledContext::StartAndRun start(polled);
      if (c.chain > 0) {
        spawn(polled.io_context().get_executor(), [](std::function<void()>* next) -> Task<void> {
          (*next)();
          co_return;
        }(&next)).detach();
      }
      if (c.other_thread) std::thread([&] { asio::post(polled.io_context(), [&] { ++ran; }); }).join();
      EXPECT_FALSE(readable(polled.wait_fd(), 0)) << "the start woke the reactor";
      if (c.run) {
        EXPECT_GT(start.run(), 0u);
      }
    }
    if (c.all_done)
      EXPECT_EQ(ran, total);
    else
      EXPECT_LT(ran, total);
    EXPECT_EQ(readable(polled.wait_fd(), 0), !c.all_done);
    ASSERT_TRUE(drive_until(polled, [&] { return ran == total; }));
    // Idle again, and a post from another thread wakes the loop as it did before.
    EXPECT_FALSE(readable(polled.wait_fd(), 0));
    std::thread([&] { asio::post(polled.io_context(), [&] { ++ran; }); }).join();
    EXPECT_TRUE(readable(polled.wait_fd(), 1000));
  }
}

// The run leaves the reactor alone: a socket that became ready before it is not served in it, and
// keeps the descriptor readable for the loop's next turn, which serves it.
TEST(PolledContextTest, StartAndRunLeavesReadySocketsToTheNextTurn) {
  if (!PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  PolledContext polled;
  const asio::ip::udp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  asio::ip::udp::socket receiver(polled.io_context(), loopback);
  asio::ip::udp::socket sender(polled.io_context(), loopback);
  char buffer[8];
  bool received = false;
  receiver.async_receive(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t) { received = !ec; });
  polled.run_ready();
  ASSERT_FALSE(received);
  const char datagram[] = "ping";
  sender.send_to(asio::buffer(datagram), receiver.local_endpoint());
  ASSERT_TRUE(readable(polled.wait_fd(), 1000));

  bool started = false;
  {
    PolledContext::StartAndRun start(polled);
    asio::post(polled.io_context(), [&] { started = true; });
    EXPECT_EQ(start.run(), 1u);
  }
  EXPECT_TRUE(started);
  EXPECT_FALSE(received) << "the run asked the reactor";
  EXPECT_TRUE(readable(polled.wait_fd(), 0));
  polled.run_ready();
  EXPECT_TRUE(received);
  EXPECT_FALSE(readable(polled.wait_fd(), 0));
}

// Where what is started without an executor goes: beside its parent on a home, on the runtime from
// any other context's turn, and on the runtime again while JavaScript-like work steps out of the
// home (`NoHomeScope`). A home scope opened outside any turn (an export on the loop's thread)
// sends it to the home too, where it runs on the next turn.
TEST(PolledContextTest, AHomeStartsWhatItsTasksStartBesideThem) {
  if (!PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  enum class Start { spawn, detached };
  struct Case {
    std::string name;
    bool home;
    bool step_out;
    Start start;
    bool on_loop;  // where the child runs: the loop's thread, else a worker of the runtime
  };
  const std::vector<Case> cases = {
      {"home, spawn", true, false, Start::spawn, true},
      {"home, spawn_detached", true, false, Start::detached, true},
      {"home stepped out of, spawn", true, true, Start::spawn, false},
      {"home stepped out of, spawn_detached", true, true, Start::detached, false},
      {"plain context, spawn", false, false, Start::spawn, false},
      {"plain context, spawn_detached", false, false, Start::detached, false},
  };
  const auto loop_thread = std::this_thread::get_id();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolledContext polled;
    if (c.home) polled.make_home();
    EXPECT_EQ(polled.is_home(), c.home);
    std::atomic<bool> ran{false};
    std::atomic<bool> ran_on_loop{false};
    auto child = [](std::atomic<bool>* ran, std::atomic<bool>* on_loop, std::thread::id loop) -> Task<void> {
      on_loop->store(std::this_thread::get_id() == loop);
      ran->store(true);
      co_return;
    };
    asio::post(polled.io_context(), [&] {
      std::optional<NoHomeScope> away;
      if (c.step_out) away.emplace();
      switch (c.start) {
        case Start::spawn: spawn(child(&ran, &ran_on_loop, loop_thread)).detach(); break;
        case Start::detached: spawn_detached(child(&ran, &ran_on_loop, loop_thread)); break;
      }
    });
    ASSERT_TRUE(drive_until(polled, [&] { return ran.load(); }));
    EXPECT_EQ(ran_on_loop.load(), c.on_loop);
    EXPECT_FALSE(in_home_scope()) << "the scope ends with the turn";
  }

  // An export on the loop's thread, outside any turn.
  PolledContext polled;
  polled.make_home();
  std::atomic<bool> ran{false};
  std::atomic<bool> ran_on_loop{false};
  {
    HomeScope home(polled.io_context().get_executor());
    spawn([](std::atomic<bool>* ran, std::atomic<bool>* on_loop, std::thread::id loop) -> Task<void> {
      on_loop->store(std::this_thread::get_id() == loop);
      ran->store(true);
      co_return;
    }(&ran, &ran_on_loop, loop_thread)).detach();
  }
  EXPECT_FALSE(ran.load()) << "started on the loop's next turn";
  ASSERT_TRUE(drive_until(polled, [&] { return ran.load(); }));
  EXPECT_TRUE(ran_on_loop.load());
}

// The context goes while other threads still hold the sources its tasks wait on, and wake them
// during or after its teardown: nothing may be posted into it once it is gone (AddressSanitizer
// watches), and the parked tasks are destroyed, not run.
TEST(PolledContextTest, GoesAwayWithTasksParkedOnOtherThreadsSources) {
  if (!PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  for (int round = 0; round < 50; ++round) {
    auto polled = std::make_unique<PolledContext>();
    std::vector<OneshotSender<int>> senders;
    std::atomic<int> resumed{0};
    for (int i = 0; i < 8; ++i) {
      auto [tx, rx] = Oneshot<int>();
      senders.push_back(std::move(tx));
      spawn(polled->io_context().get_executor(), [](OneshotReceiver<int> rx, std::atomic<int>* resumed) -> Task<void> {
        (void)co_await rx.receive();
        resumed->fetch_add(1);
      }(std::move(rx), &resumed)).detach();
    }
    polled->run_ready();
    std::thread waker([&] {
      for (auto& tx : senders) (void)tx.send(1);
    });
    polled.reset();
    waker.join();
    EXPECT_EQ(resumed.load(), 0) << "round " << round;
  }

  // A blocking job still running when the context goes: its result finds its waiter gone.
  for (int round = 0; round < 20; ++round) {
    auto polled = std::make_unique<PolledContext>();
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::atomic<int> resumed{0};
    spawn(polled->io_context().get_executor(),
          [](std::shared_ptr<std::atomic<bool>> release, std::shared_ptr<std::atomic<bool>> finished,
             std::atomic<int>* resumed) -> Task<void> {
            auto job = [release, finished] {
              while (!release->load()) std::this_thread::yield();
              finished->store(true);
              return 1;
            };
            (void)co_await spawn_blocking(std::move(job));
            resumed->fetch_add(1);
          }(release, finished, &resumed))
        .detach();
    polled->run_ready();
    polled.reset();
    release->store(true);
    while (!finished->load()) std::this_thread::yield();
    EXPECT_EQ(resumed.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace engine::runtime
