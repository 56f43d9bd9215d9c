// Channel and broadcast against a plain mutex-and-deque baseline, measured in the same run.
//
// Three pairs:
// - same thread, batches of 64: the cost of the queue itself (try_send/try_receive against
//   push/pop under a mutex);
// - two threads, one producer and one consumer, bounded to 64: a coroutine producer and consumer
//   on two io_contexts against two threads with a mutex, a deque and condition variables;
// - fan-out to 4 receivers, batches of 64: a broadcast ring against one mutex-guarded deque per
//   receiver.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/runtime/broadcast.h"
#include "engine/runtime/channel.h"
#include "bench/ratio_reporter.h"

namespace {

namespace asio = boost::asio;
using engine::runtime::Broadcast;
using engine::runtime::Channel;
using engine::runtime::Receiver;
using engine::runtime::Sender;
using engine::runtime::Task;

constexpr std::size_t capacity = 64;
constexpr int batch = 64;
constexpr int fanout = 4;

// ---- same thread ----

void BM_channel_same_thread(benchmark::State& state) {
  auto [tx, rx] = Channel<std::int64_t>(capacity);
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) (void)tx.try_send(i);
    for (int i = 0; i < batch; ++i) sum += *rx.try_receive();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_channel_same_thread);

void BM_mutex_deque_same_thread(benchmark::State& state) {
  std::mutex m;
  std::deque<std::int64_t> q;
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      std::lock_guard lock(m);
      if (q.size() < capacity) q.push_back(i);
    }
    for (int i = 0; i < batch; ++i) {
      std::lock_guard lock(m);
      sum += q.front();
      q.pop_front();
    }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_mutex_deque_same_thread);

// ---- two threads ----

constexpr std::int64_t handoff_items = 200000;

void BM_channel_two_threads(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context producer_ctx, consumer_ctx;
    auto [tx, rx] = Channel<std::int64_t>(capacity);
    std::int64_t sum = 0;
    asio::co_spawn(producer_ctx, [](Sender<std::int64_t> tx) -> Task<void> {
      for (std::int64_t i = 0; i < handoff_items; ++i) co_await tx.send(i);
    }(std::move(tx)), asio::detached);
    asio::co_spawn(consumer_ctx, [](Receiver<std::int64_t> rx, std::int64_t& sum) -> Task<void> {
      while (auto v = co_await rx.receive()) sum += *v;
    }(std::move(rx), sum), asio::detached);
    std::thread producer([&] { producer_ctx.run(); });
    consumer_ctx.run();
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * handoff_items);
}
BENCHMARK(BM_channel_two_threads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_mutex_deque_two_threads(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable not_full, not_empty;
    std::deque<std::int64_t> q;
    bool done = false;
    std::int64_t sum = 0;
    std::thread producer([&] {
      for (std::int64_t i = 0; i < handoff_items; ++i) {
        std::unique_lock lock(m);
        not_full.wait(lock, [&] { return q.size() < capacity; });
        q.push_back(i);
        lock.unlock();
        not_empty.notify_one();
      }
      std::lock_guard lock(m);
      done = true;
      not_empty.notify_one();
    });
    for (;;) {
      std::unique_lock lock(m);
      not_empty.wait(lock, [&] { return !q.empty() || done; });
      if (q.empty()) break;
      sum += q.front();
      q.pop_front();
      lock.unlock();
      not_full.notify_one();
    }
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * handoff_items);
}
BENCHMARK(BM_mutex_deque_two_threads)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- fan-out ----

void BM_broadcast_fanout(benchmark::State& state) {
  auto [tx, rx0] = Broadcast<std::int64_t>(capacity);
  std::vector<engine::runtime::BroadcastReceiver<std::int64_t>> receivers;
  receivers.push_back(std::move(rx0));
  for (int r = 1; r < fanout; ++r) receivers.push_back(tx.subscribe());
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) (void)tx.send(i);
    for (auto& rx : receivers)
      for (int i = 0; i < batch; ++i) sum += *rx.try_receive();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * batch * fanout);
}
BENCHMARK(BM_broadcast_fanout);

void BM_mutex_deque_fanout(benchmark::State& state) {
  struct Queue {
    std::mutex m;
    std::deque<std::int64_t> q;
  };
  std::vector<Queue> queues(fanout);
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i)
      for (auto& q : queues) {
        std::lock_guard lock(q.m);
        q.q.push_back(i);
      }
    for (auto& q : queues)
      for (int i = 0; i < batch; ++i) {
        std::lock_guard lock(q.m);
        sum += q.q.front();
        q.q.pop_front();
      }
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * batch * fanout);
}
BENCHMARK(BM_mutex_deque_fanout);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter(bench::RatioReporter::Clock::real);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* label, const char* ours, const char* baseline) {
    if (double r = reporter.ratio(ours, baseline); r > 0)
      std::printf("ratio %-44s %.3f (time ours / time mutex-and-deque)\n", label, r);
  };
  ratio("channel send/receive, same thread:", "BM_channel_same_thread", "BM_mutex_deque_same_thread");
  ratio("channel send/receive, two threads:", "BM_channel_two_threads/real_time", "BM_mutex_deque_two_threads/real_time");
  ratio("broadcast fan-out to 4 receivers:", "BM_broadcast_fanout", "BM_mutex_deque_fanout");
  benchmark::Shutdown();
  return 0;
}
