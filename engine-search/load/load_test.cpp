#include "engine-search/load/load.h"

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "engine-search/index/search_index.h"
#include "engine/log/log_test_support.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/runtime.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"

namespace engine_search {
namespace {

namespace asio = boost::asio;
using request::SecurityItem;
using request::SyncResult;

std::vector<SecurityItem> list_of(int n, std::string_view prefix) {
  std::vector<SecurityItem> out;
  for (int i = 0; i < n; ++i) {
    SecurityItem it;
    it.counter_id = *engine::components::stock::parse_counter(fmt::format("ST/US/{}{}", prefix, i));
    it.name = it.name_en = fmt::format("{} {}", prefix, i);
    out.push_back(it);
  }
  return out;
}

TEST(LoadTest, OutcomesKeepOrReplaceTheIndex) {
  index::reset_search_index_for_tests();
  EXPECT_EQ(apply_security_list(std::unexpected(std::string("boom"))).error(), "boom");
  EXPECT_EQ(index::current_search_index(), nullptr);
  EXPECT_TRUE(apply_security_list(SyncResult(std::nullopt)).has_value());
  EXPECT_TRUE(apply_security_list(SyncResult(std::vector<SecurityItem>{})).has_value());
  EXPECT_EQ(index::current_search_index(), nullptr);
  ASSERT_TRUE(apply_security_list(SyncResult(list_of(3, "A"))).has_value());
  const auto first = index::current_search_index();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->doc_count(), 3u);
  // Nothing newer, empty or failing: the index stays.
  apply_security_list(SyncResult(std::nullopt));
  apply_security_list(SyncResult(std::vector<SecurityItem>{}));
  apply_security_list(std::unexpected(std::string("later failure")));
  EXPECT_EQ(index::current_search_index(), first);
  index::reset_search_index_for_tests();
}

// Loads started together run one after the other in the order they took the lock, so the last
// started list is the one that stays; readers racing the swaps always see a whole index.
TEST(LoadTest, ConcurrentLoadsRunInTurnAndReadersSeeWholeIndexes) {
  index::reset_search_index_for_tests();
  asio::thread_pool pool(3);
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      if (auto idx = index::current_search_index()) {
        const auto n = idx->doc_count();
        ASSERT_TRUE(n == 10 || n == 20 || n == 30 || n == 40);
        ASSERT_EQ(idx->column(index::Field::score).size(), n);
        ASSERT_EQ(idx->stored(n - 1).counter_id.empty(), false);
      }
    }
  });
  std::vector<std::future<LoadResult>> done;
  for (int round = 1; round <= 4; ++round) {
    std::function<request::SyncTask()> refresh = [&, round]() -> request::SyncTask {
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --inside;
      co_return SyncResult(list_of(10 * round, "R"));
    };
    std::promise<LoadResult> p;
    done.push_back(p.get_future());
    asio::co_spawn(pool, load_security_index_with(std::move(refresh)),
                   [p = std::move(p)](std::exception_ptr, LoadResult r) mutable { p.set_value(std::move(r)); });
  }
  for (auto& f : done) EXPECT_TRUE(f.get().has_value());
  stop = true;
  reader.join();
  EXPECT_EQ(most.load(), 1);
  ASSERT_NE(index::current_search_index(), nullptr);
  pool.join();
  index::reset_search_index_for_tests();
}

// Keeps every thread of the runtime's blocking pool busy, with more holders queued behind them,
// until released: a job posted meanwhile waits.
class BlockingPoolHold {
 public:
  BlockingPoolHold() {
    auto& runtime = engine::runtime::engine_runtime();
    for (std::size_t i = 0; i < 4 * runtime.worker_count() + 16; ++i)
      asio::post(runtime.blocking_pool(), [open = open_] { open.wait(); });
  }
  ~BlockingPoolHold() { release(); }
  void release() {
    if (!released_) gate_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> gate_;
  std::shared_future<void> open_ = gate_.get_future().share();
  bool released_ = false;
};

std::function<request::SyncTask()> refresh_with(int rows, std::string_view prefix) {
  return [rows, prefix]() -> request::SyncTask { co_return SyncResult(list_of(rows, prefix)); };
}

engine::runtime::Task<void> load_into(std::function<request::SyncTask()> refresh, std::optional<LoadResult>* out) {
  auto task = load_security_index_with(std::move(refresh));
  *out = co_await std::move(task);
}

engine::runtime::Task<void> set_flag(bool* flag) {
  *flag = true;
  co_return;
}

// The index is built off the worker: while the build waits for the blocking pool, another task
// on the same single-threaded context runs to its end, and the old index stays until the swap.
TEST(LoadTest, BuildLeavesTheWorkerFree) {
  index::reset_search_index_for_tests();
  asio::io_context ctx;
  BlockingPoolHold hold;
  std::optional<LoadResult> loaded;
  bool other = false;
  auto load = engine::runtime::spawn(ctx.get_executor(), load_into(refresh_with(3, "H"), &loaded));
  engine::runtime::settle(ctx);
  auto side = engine::runtime::spawn(ctx.get_executor(), set_flag(&other));
  engine::runtime::settle(ctx);
  EXPECT_TRUE(other);
  EXPECT_FALSE(loaded.has_value());
  EXPECT_EQ(index::current_search_index(), nullptr);
  hold.release();
  ASSERT_TRUE(engine::runtime::run_until(ctx, [&] { return loaded.has_value(); }));
  EXPECT_TRUE(loaded->has_value());
  ASSERT_NE(index::current_search_index(), nullptr);
  EXPECT_EQ(index::current_search_index()->doc_count(), 3u);
  index::reset_search_index_for_tests();
}

// A load cancelled during its build swaps nothing in and lets the next load run; the next load's
// index stays even though the cancelled build (started first, on a larger list) ends later.
TEST(LoadTest, LoadCancelledInItsBuildPublishesNothing) {
  index::reset_search_index_for_tests();
  asio::io_context ctx;
  BlockingPoolHold hold;
  std::optional<LoadResult> first, second;
  auto a = engine::runtime::spawn(ctx.get_executor(), load_into(refresh_with(20000, "A"), &first));
  engine::runtime::settle(ctx);
  a.abort();
  engine::runtime::settle(ctx);
  EXPECT_FALSE(first.has_value());
  auto b = engine::runtime::spawn(ctx.get_executor(), load_into(refresh_with(5, "B"), &second));
  engine::runtime::settle(ctx);
  EXPECT_FALSE(second.has_value());  // its build waits for the pool too
  hold.release();
  ASSERT_TRUE(engine::runtime::run_until(ctx, [&] { return second.has_value(); }));
  EXPECT_TRUE(second->has_value());
  ASSERT_NE(index::current_search_index(), nullptr);
  EXPECT_EQ(index::current_search_index()->doc_count(), 5u);
  EXPECT_FALSE(first.has_value());
  index::reset_search_index_for_tests();
}

}  // namespace
}  // namespace engine_search

namespace engine_search {
namespace {

using namespace std::chrono_literals;

// The reload waits one full tick before its first load, loads once per tick, keeps going after a
// failed load, and stops for good when aborted; a replacement with another tick takes over.
TEST(ReloadTest, TicksFailuresAndReplacement) {
  engine::runtime::ClockControl clock;
  asio::io_context ctx;
  int first = 0, second = 0;
  auto counting = [](int& n, bool fail) {
    return std::function<engine::runtime::Task<LoadResult>()>([&n, fail]() -> engine::runtime::Task<LoadResult> {
      ++n;
      if (fail) co_return std::unexpected(std::string("refresh failed"));
      co_return LoadResult();
    });
  };
  auto a = engine::runtime::spawn(ctx.get_executor(), reload_security_index(10min, counting(first, true), "test"));
  engine::runtime::settle(ctx);
  clock.advance(10min - 1s);
  engine::runtime::settle(ctx);
  EXPECT_EQ(first, 0);
  clock.advance(1s);
  ASSERT_TRUE(engine::runtime::run_until(ctx, [&] { return first == 1; }));
  clock.advance(10min);
  ASSERT_TRUE(engine::runtime::run_until(ctx, [&] { return first == 2; }));  // a failure does not stop it

  auto b = engine::runtime::spawn(ctx.get_executor(), reload_security_index(1min, counting(second, false), "test"));
  a.abort();
  engine::runtime::settle(ctx);
  for (int i = 1; i <= 3; ++i) {
    clock.advance(1min);
    ASSERT_TRUE(engine::runtime::run_until(ctx, [&] { return second == i; }));
  }
  clock.advance(10min);
  engine::runtime::settle(ctx);
  EXPECT_EQ(first, 2);
  b.abort();
  engine::runtime::settle(ctx);
}

}  // namespace
}  // namespace engine_search
