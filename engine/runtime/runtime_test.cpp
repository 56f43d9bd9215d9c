// The engine runtime, its once-guard, tasks and their abort handles, blocking work, Guarded.
#include "engine/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/runtime/channel.h"
#include "engine/runtime/guarded.h"
#include "engine/runtime/notify.h"
#include "engine/runtime/once.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"

namespace engine::runtime {
namespace {


// ---- once-guard ----

TEST(OnceCellTest, ConcurrentFirstCallersShareOneBuild) {
  OnceCell<int> cell("counter");
  std::atomic<int> builds{0};
  std::vector<std::thread> threads;
  std::vector<int*> seen(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      seen[i] = &cell.get([&] {
        ++builds;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::make_unique<int>(42);
      });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(std::set<int*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(*seen[0], 42);
  delete cell.peek();  // the cell itself never frees its value
}

TEST(OnceCellTest, FailedBuildStaysFailed) {
  std::vector<std::string> reported;
  FaultHookScope scope([&](const FaultInfo& info) { reported.emplace_back(info.text); });
  OnceCell<int> cell("engine runtime");
  int builds = 0;
  auto failing = [&]() -> std::unique_ptr<int> {
    ++builds;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_THROW(cell.get(failing), Fault);
  EXPECT_THROW(cell.get([&] { return std::make_unique<int>(1); }), Fault);
  EXPECT_EQ(builds, 1) << "a failed build is never retried";
  EXPECT_TRUE(cell.failed());
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_TRUE(reported[0].starts_with("fail to build engine runtime: ")) << reported[0];
  EXPECT_EQ(reported[1], "engine runtime is unavailable: its creation failed earlier");
}

TEST(EngineRuntimeTest, BuiltOnceOnFirstUseFromAnyThread) {
  std::vector<Runtime*> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &engine_runtime(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<Runtime*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_TRUE(engine_runtime_built());
  EXPECT_GE(engine_runtime().worker_count(), 2u);
}

// State that an exit handler registered before the runtime tears down, as a host's TLS library
// registers its clean-up at start-up; a worker that still used it afterwards would crash there.
std::atomic<bool> library_torn_down{false};
std::atomic<int> library_uses{0};

void tear_down_library() {
  library_torn_down = true;
  // Give any worker still serving the time to trip over it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

void use_library(boost::asio::io_context& ctx) {
  if (library_torn_down) std::_Exit(3);
  ++library_uses;
  boost::asio::post(ctx, [&ctx] { use_library(ctx); });
}

// Registers the library's clean-up as an exit handler, then keeps every worker using it.
boost::asio::io_context& keep_every_worker_using_the_library() {
  std::atexit(tear_down_library);
  auto& ctx = engine_runtime().io_context();
  for (std::size_t i = 0; i < engine_runtime().worker_count(); ++i)
    boost::asio::post(ctx, [&ctx] { use_library(ctx); });
  return ctx;
}

TEST(EngineRuntimeTest, ExitStopsTheWorkersBeforeEarlierExitHandlersRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        keep_every_worker_using_the_library();
        while (library_uses < 1000) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The same when the exit starts on a worker: what that worker posts would stay in its own queue
// while it waits for the others to park.
TEST(EngineRuntimeTest, ExitOnAWorkerStopsTheOtherWorkersToo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto& ctx = keep_every_worker_using_the_library();
        boost::asio::post(ctx, [] {
          while (library_uses < 1000) std::this_thread::yield();
          std::exit(0);
        });
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(0), "");
}

// A table first made on a worker once the runtime exists: its destructor is registered after the
// runtime's exit handler, so it runs before that handler. Workers still using it would crash.
struct WorkerMadeTable {
  std::atomic<bool> alive{true};
  ~WorkerMadeTable() {
    alive = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
};

WorkerMadeTable& worker_made_table() {
  static WorkerMadeTable table;
  return table;
}

void use_worker_made_table(boost::asio::io_context& ctx) {
  if (!worker_made_table().alive) std::_Exit(3);
  ++library_uses;
  boost::asio::post(ctx, [&ctx] { use_worker_made_table(ctx); });
}

TEST(EngineRuntimeTest, ExitStopsTheWorkersBeforeStaticsMadeOnThemAreDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        park_workers_before_exit_handlers();
        auto& ctx = engine_runtime().io_context();
        for (std::size_t i = 0; i < engine_runtime().worker_count(); ++i)
          boost::asio::post(ctx, [&ctx] { use_worker_made_table(ctx); });
        while (library_uses < 1000) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Elsewhere than on the main thread it does nothing: a thread that ends is no process exit.
TEST(EngineRuntimeTest, ParkingBeforeExitHandlersIsArmedOnTheMainThreadOnly) {
  (void)engine_runtime();
  std::thread([] { park_workers_before_exit_handlers(); }).join();
  std::promise<void> ran;
  auto done = ran.get_future();
  spawn([](std::promise<void>& p) -> Task<void> {
    p.set_value();
    co_return;
  }(ran)).detach();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// ---- spawn and abort handles ----

TEST(SpawnTest, TaskRunsOnTheEngineRuntimeWorkers) {
  std::promise<std::thread::id> ran;
  auto where = ran.get_future();
  spawn([](std::promise<std::thread::id>& p) -> Task<void> {
    p.set_value(std::this_thread::get_id());
    co_return;
  }(ran)).detach();
  ASSERT_EQ(where.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(where.get(), std::this_thread::get_id());
}

TEST(SpawnTest, AbortDropAndDetach) {
  struct Case {
    const char* name;
    enum { abort, drop, detach } how;
    bool expect_cancelled;
  };
  const Case cases[] = {
      {"abort() cancels", Case::abort, true},
      {"dropping the handle cancels", Case::drop, true},
      {"a detached task runs on", Case::detach, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    Notify go;
    bool cancelled = false, completed = false;
    auto body = [](Notify& go, bool& cancelled, bool& completed) -> Task<void> {
      try {
        co_await go.notified();
        completed = true;
      } catch (const boost::system::system_error& e) {
        cancelled = e.code() == asio::error::operation_aborted;
        throw;
      }
    };
    {
      auto h = spawn(ctx.get_executor(), body(go, cancelled, completed));
      settle(ctx);
      EXPECT_FALSE(h.is_finished());
      if (c.how == Case::abort) {
        h.abort();
        settle(ctx);
        EXPECT_TRUE(h.is_finished());
      }
      if (c.how == Case::detach) h.detach();
    }
    settle(ctx);
    go.notify_one();
    settle(ctx);
    EXPECT_EQ(cancelled, c.expect_cancelled);
    EXPECT_EQ(completed, !c.expect_cancelled);
  }
}

TEST(SpawnTest, EscapingExceptionsGoToTheFaultHookOnce) {
  std::vector<std::string> reported;
  FaultHookScope scope([&](const FaultInfo& info) { reported.emplace_back(info.text); });
  asio::io_context ctx;

  auto h1 = spawn(ctx.get_executor(), []() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }());
  settle(ctx);
  EXPECT_TRUE(h1.is_finished());
  EXPECT_EQ(reported, std::vector<std::string>{"task failed: boom"});

  reported.clear();
  auto h2 = spawn(ctx.get_executor(), []() -> Task<void> {
    fault("invariant");
    co_return;
  }());
  settle(ctx);
  EXPECT_EQ(reported, std::vector<std::string>{"invariant"}) << "a fault is reported once, where it happened";

  reported.clear();
  Notify never;
  auto h3 = spawn(ctx.get_executor(), [](Notify& n) -> Task<void> { co_await n.notified(); }(never));
  settle(ctx);
  h3.abort();
  settle(ctx);
  EXPECT_TRUE(h3.is_finished());
  EXPECT_TRUE(reported.empty()) << "a cancellation is no fault";
}

// A task started on a context that one thread runs gets that context's own executor (no strand)
// and no cancellation slot; it runs to its end, and what escapes it is reported once, as for a
// spawned task.
TEST(SpawnTest, DetachedOnOneThreadRunsPlainAndReportsWhatEscapes) {
  enum class End { returns, throws, faults };
  struct Case {
    const char* name;
    End end;
    std::vector<std::string> reported;
  };
  const std::vector<Case> cases = {
      {"returns", End::returns, {}},
      {"throws", End::throws, {"task failed: boom"}},
      {"faults", End::faults, {"invariant"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> reported;
    FaultHookScope scope([&](const FaultInfo& info) { reported.emplace_back(info.text); });
    asio::io_context ctx(1);
    bool plain_executor = false;
    bool has_slot = true;
    bool reached_end = false;
    spawn_detached_on_one_thread(ctx.get_executor(), [](End end, bool& plain, bool& slot, bool& reached) -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      plain = ex.target<asio::io_context::executor_type>() != nullptr;
      auto state = co_await asio::this_coro::cancellation_state;
      slot = state.slot().is_connected();
      co_await asio::post(ex, asio::use_awaitable);  // a wait on the way
      if (end == End::throws) throw std::runtime_error("boom");
      if (end == End::faults) fault("invariant");
      reached = true;
    }(c.end, plain_executor, has_slot, reached_end));
    EXPECT_FALSE(plain_executor) << "starts only when the context runs";
    settle(ctx);
    EXPECT_TRUE(plain_executor);
    EXPECT_FALSE(has_slot);
    EXPECT_EQ(reached_end, c.end == End::returns);
    EXPECT_EQ(reported, c.reported);
  }
}

// Detached tasks started in bursts, from outside the workers (one hand-off starts a burst) and
// from a worker (each at once): every task runs exactly once, on a worker, whether it lands in a
// waiting burst or starts a new one.
TEST(SpawnTest, DetachedTasksRunExactlyOnceOnTheWorkers) {
  struct Case {
    const char* name;
    bool from_worker;
  };
  const Case cases[] = {{"from a test thread", false}, {"from a worker", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      std::mutex mutex;
      std::vector<int> order;
      bool off_worker = false;
      std::promise<void> all;
    };
    constexpr int count = 300;
    Seen seen;
    auto record = [](Seen& s, int i) -> Task<void> {
      std::lock_guard lock(s.mutex);
      s.order.push_back(i);
      if (!on_engine_worker()) s.off_worker = true;
      if (s.order.size() == static_cast<std::size_t>(count)) s.all.set_value();
      co_return;
    };
    auto start_all = [&] {
      for (int i = 0; i < count; ++i) {
        spawn_detached(record(seen, i));
        if (i % 50 == 49) std::this_thread::yield();  // let some bursts start meanwhile
      }
    };
    auto done = seen.all.get_future();
    if (c.from_worker) {
      spawn([](auto& start) -> Task<void> {
        start();
        co_return;
      }(start_all)).detach();
    } else {
      start_all();
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::vector<int> expected(count);
    std::iota(expected.begin(), expected.end(), 0);
    std::lock_guard lock(seen.mutex);
    std::sort(seen.order.begin(), seen.order.end());  // bursts may run side by side
    EXPECT_EQ(seen.order, expected);
    EXPECT_FALSE(seen.off_worker);
  }
}

TEST(SpawnTest, ExceptionOnAWorkerNeverTerminates) {
  std::atomic<int> reported{0};
  FaultHookScope scope([&](const FaultInfo&) { ++reported; });
  std::vector<AbortHandle> handles;
  for (int i = 0; i < 8; ++i)
    handles.push_back(spawn([]() -> Task<void> {
      throw std::logic_error("worker task failed");
      co_return;
    }()));
  for (int i = 0; i < 20000 && reported.load() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(reported.load(), 8);
}

TEST(SpawnBlockingTest, ResultExceptionAndCancellation) {
  asio::io_context ctx;
  EXPECT_EQ(block_on(ctx, spawn_blocking([] { return 6 * 7; })), 42);
  EXPECT_THROW(block_on(ctx, spawn_blocking([]() -> int { throw std::runtime_error("io"); })), std::runtime_error);

  // A cancelled wait completes at once; the blocking job finishes by itself later.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> job_done{false};
  auto h = spawn(ctx.get_executor(), [](std::shared_future<void> released, std::atomic<bool>& done) -> Task<void> {
    auto job = [released, &done] {
      released.wait();
      done = true;
    };
    co_await spawn_blocking(std::move(job));
  }(released, job_done));
  settle(ctx);
  h.abort();
  settle(ctx);
  EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(job_done.load());
  release.set_value();
  for (int i = 0; i < 20000 && !job_done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(job_done.load());
}

// ---- Guarded ----

TEST(GuardedTest, AccessOnlyUnderTheLock) {
  Guarded<std::vector<int>> values;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) values.lock()->push_back(i);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(values.lock()->size(), 4000u);
  EXPECT_EQ(values.with([](std::vector<int>& v) { return v.front(); }), 0);
  EXPECT_EQ(values.replace({}).size(), 4000u);
  EXPECT_TRUE(values.get().empty());

  Guarded<std::string, std::shared_mutex> text("en");
  {
    auto a = text.read();
    auto b = text.read();  // shared readers at once
    EXPECT_EQ(*a, *b);
  }
  *text.lock() = "zh-HK";
  EXPECT_EQ(text.get(), "zh-HK");
}

}  // namespace
}  // namespace engine::runtime
