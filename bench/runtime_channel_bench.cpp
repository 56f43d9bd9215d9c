// Channel and broadcast against a plain mutex-and-deque baseline, measured in the same run.
//
// Three pairs:
// - same thread, batches of 64: the cost of the queue itself (try_send/try_receive against
//   push/pop under a mutex);
// - two threads, one producer and one consumer, bounded to 64: a coroutine producer and consumer
//   on two io_contexts against two threads with a mutex, a deque and condition variables;
// - fan-out to 4 receivers, batches of 64: a broadcast ring against one mutex-guarded deque per
//   receiver.
//
// And the runtime's own cost per task turn, against the same work on bare Asio (a coroutine
// co_spawned straight onto the io_context, with no strand, no cancellation slot and no fault hook):
// - a task spawned and run to its end;
// - a ping-pong between two tasks over two channels of one slot, every wait parking;
// - a oneshot received by a parked task.
// Each of these also reports heap allocations per operation ("allocs/op"), counted by this
// program's own operator new.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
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
#include <boost/asio/post.hpp>

#include "engine/runtime/broadcast.h"
#include "engine/runtime/channel.h"
#include "engine/runtime/oneshot.h"
#include "engine/runtime/spawn.h"
#include "bench/ratio_reporter.h"

// Heap allocations made by this program, for the allocs/op counters. The replacements pair malloc
// with free on purpose; the compiler only sees them inlined into each other.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<std::uint64_t> heap_allocations{0};

// malloc may return null for a size of 0, but operator new must return a usable pointer, so at
// least one byte is requested. The counter is relaxed because it orders no other memory.
void* operator new(std::size_t size) {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Forwarding to the single-object form counts an array allocation once.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  heap_allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes at
  // alignment 64 become (100 + 63) / 64 * 64 = 128.
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
// free accepts memory from both malloc and aligned_alloc, so every delete overload can share it.
// Frees are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace asio = boost::asio;
using engine::runtime::Broadcast;
using engine::runtime::Channel;
using engine::runtime::Receiver;
using engine::runtime::Sender;
using engine::runtime::Task;

// Equal to `batch`, so a whole batch fits before the first read. If `batch` grew past it, the
// same-thread loops would drop sends and then read from an empty queue.
constexpr std::size_t capacity = 64;
constexpr int batch = 64;
constexpr int fanout = 4;

// ---- same thread ----

void BM_channel_same_thread(benchmark::State& state) {
  auto [tx, rx] = Channel<std::int64_t>(capacity);
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) (void)tx.try_send(i);
    // The dereference holds because the loop above has just queued exactly as many values as are
    // read here.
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
      // This mirrors the channel's bound. The test costs time but refuses nothing, since each
      // round empties the deque before the next one fills it.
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
    // Contexts, channel and thread are made anew each round and are part of the timed work, but
    // their cost is spread over 200000 items.
    asio::io_context producer_ctx, consumer_ctx;
    auto [tx, rx] = Channel<std::int64_t>(capacity);
    std::int64_t sum = 0;
    // The sender is passed as a parameter, which the coroutine frame keeps; a capture would die
    // with the temporary lambda. When the loop ends the frame drops the sender, and that ends the
    // consumer's loop.
    asio::co_spawn(producer_ctx, [](Sender<std::int64_t> tx) -> Task<void> {
      for (std::int64_t i = 0; i < handoff_items; ++i) co_await tx.send(i);
    }(std::move(tx)), asio::detached);
    asio::co_spawn(consumer_ctx, [](Receiver<std::int64_t> rx, std::int64_t& sum) -> Task<void> {
      while (auto v = co_await rx.receive()) sum += *v;
    }(std::move(rx), sum), asio::detached);
    std::thread producer([&] { producer_ctx.run(); });
    // The consumer runs on the benchmark's own thread. `sum` is a local of this round that the
    // coroutine holds by reference, so it is read only after run() has returned.
    consumer_ctx.run();
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * handoff_items);
}
// By default CPU time covers only the benchmark's own thread and would miss the producer, so wall
// time is used. It also adds "/real_time" to the name, which main has to spell out.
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
        // Unlocking before the notify lets the woken thread take the mutex without first blocking
        // on it.
        lock.unlock();
        not_empty.notify_one();
      }
      std::lock_guard lock(m);
      // Set under the mutex so that the consumer cannot test its condition, miss the change and
      // then sleep through the last notify.
      done = true;
      not_empty.notify_one();
    });
    for (;;) {
      std::unique_lock lock(m);
      not_empty.wait(lock, [&] { return !q.empty() || done; });
      // An empty deque after this wait means `done` is set, so every item has been consumed.
      // Testing `done` alone would lose items still queued.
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
  // The ring holds a full batch, so no receiver falls behind while all 64 values are sent before
  // the first is read.
  auto [tx, rx0] = Broadcast<std::int64_t>(capacity);
  std::vector<engine::runtime::BroadcastReceiver<std::int64_t>> receivers;
  receivers.push_back(std::move(rx0));
  // Starts at 1 because `rx0` is already the first of the four receivers. They all subscribe
  // before any send, so each one gets every value.
  for (int r = 1; r < fanout; ++r) receivers.push_back(tx.subscribe());
  std::int64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) (void)tx.send(i);
    for (auto& rx : receivers)
      for (int i = 0; i < batch; ++i) sum += *rx.try_receive();
  }
  benchmark::DoNotOptimize(sum);
  // Items are deliveries rather than sends: 64 values to 4 receivers make 256 a round. The
  // baseline counts the same way.
  state.SetItemsProcessed(state.iterations() * batch * fanout);
}
BENCHMARK(BM_broadcast_fanout);

void BM_mutex_deque_fanout(benchmark::State& state) {
  struct Queue {
    std::mutex m;
    std::deque<std::int64_t> q;
  };
  // The vector gets its full size here because a Queue holds a mutex and cannot be moved, so it
  // could not be grown later.
  std::vector<Queue> queues(fanout);
  std::int64_t sum = 0;
  for (auto _ : state) {
    // Each value is pushed once per receiver, taking four locks, where the broadcast makes a
    // single send.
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

// ---- task turns ----

// Reports the heap allocations made since `before`, per operation.
void report_allocations(benchmark::State& state, std::uint64_t before, std::int64_t operations) {
  // The counter covers the whole program, so allocations on other threads are included as well.
  const auto made = heap_allocations.load(std::memory_order_relaxed) - before;
  // main looks the counter up by this exact key, so a change here must be made there too.
  state.counters["allocs/op"] = static_cast<double>(made) / static_cast<double>(operations);
}

constexpr int tasks_per_round = 64;

// The increment gives the task a visible effect; beyond that, only the cost of starting and
// finishing it is measured.
Task<void> empty_task(std::int64_t& ran) {
  ++ran;
  co_return;
}

void BM_task_spawn(benchmark::State& state) {
  asio::io_context ctx(1);
  const asio::any_io_executor ex = ctx.get_executor();
  std::int64_t ran = 0;
  // Read after the context is built, so its setup is not charged to the tasks.
  const auto before = heap_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    // Started from a handler, as the workers start tasks.
    asio::post(ctx, [&] {
      for (int i = 0; i < tasks_per_round; ++i) engine::runtime::spawn(ex, empty_task(ran)).detach();
    });
    ctx.run();
    // run() leaves the context stopped once it has no more work. Without the restart, the next
    // round's run() would return at once and its tasks would not run.
    ctx.restart();
  }
  report_allocations(state, before, state.iterations() * tasks_per_round);
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations() * tasks_per_round);
}
BENCHMARK(BM_task_spawn);

void BM_asio_co_spawn(benchmark::State& state) {
  asio::io_context ctx(1);
  std::int64_t ran = 0;
  const auto before = heap_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    // Posted from a handler just as in BM_task_spawn, so that step costs both sides the same.
    asio::post(ctx, [&] {
      for (int i = 0; i < tasks_per_round; ++i) asio::co_spawn(ctx, empty_task(ran), asio::detached);
    });
    ctx.run();
    ctx.restart();
  }
  report_allocations(state, before, state.iterations() * tasks_per_round);
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations() * tasks_per_round);
}
BENCHMARK(BM_asio_co_spawn);

constexpr std::int64_t ping_pongs = 256;

// At most one value is in flight, and each comes back one higher, so a round adds 1 + 2 + ... +
// 256 = 32896 to `sum`. Returning drops `tx`, which is what lets ponger stop.
Task<void> pinger(Sender<std::int64_t> tx, Receiver<std::int64_t> rx, std::int64_t& sum) {
  for (std::int64_t i = 0; i < ping_pongs; ++i) {
    co_await tx.send(i);
    auto back = co_await rx.receive();
    sum += *back;
  }
}

Task<void> ponger(Receiver<std::int64_t> rx, Sender<std::int64_t> tx) {
  for (;;) {
    auto v = co_await rx.receive();
    // An empty result means pinger has finished and its sender is gone. Without this exit ponger
    // would have no way to end.
    if (!v) break;
    co_await tx.send(*v + 1);
  }
}

// One round of `ping_pongs` round trips between two coroutines started by `start`.
template <class Start>
void ping_pong_rounds(benchmark::State& state, Start start) {
  asio::io_context ctx(1);
  std::int64_t sum = 0;
  const auto before = heap_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    // New channels each round, because the previous pair closed when its tasks ended. Their
    // allocations are counted, spread over 256 round trips.
    auto [to_tx, to_rx] = Channel<std::int64_t>(1);
    auto [back_tx, back_rx] = Channel<std::int64_t>(1);
    start(ctx, ponger(std::move(to_rx), std::move(back_tx)));
    // `sum` is passed by reference and outlives the task, since run() below finishes the round
    // before the function goes on.
    start(ctx, pinger(std::move(to_tx), std::move(back_rx), sum));
    ctx.run();
    ctx.restart();
  }
  report_allocations(state, before, state.iterations() * ping_pongs);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * ping_pongs);
}

// The rounds are shared with BM_asio_ping_pong, so the two differ only in how the coroutines are
// started.
void BM_task_ping_pong(benchmark::State& state) {
  ping_pong_rounds(state, [](asio::io_context& ctx, Task<void> t) {
    engine::runtime::spawn(ctx.get_executor(), std::move(t)).detach();
  });
}
BENCHMARK(BM_task_ping_pong);

void BM_asio_ping_pong(benchmark::State& state) {
  ping_pong_rounds(state, [](asio::io_context& ctx, Task<void> t) { asio::co_spawn(ctx, std::move(t), asio::detached); });
}
BENCHMARK(BM_asio_ping_pong);

Task<void> oneshot_waiter(engine::runtime::OneshotReceiver<std::int64_t> rx, std::int64_t& sum) {
  auto v = co_await rx.receive();
  // A sender dropped without sending would leave no value; that counts as 0 instead of being
  // dereferenced.
  sum += v.value_or(0);
}

Task<void> oneshot_sender(engine::runtime::OneshotSender<std::int64_t> tx, std::int64_t value) {
  (void)tx.send(value);
  co_return;
}

// Each round starts 64 waiter and sender pairs from one handler. `start` is the only part that
// differs between the runtime's version and the bare Asio one.
template <class Start>
void oneshot_rounds(benchmark::State& state, Start start) {
  asio::io_context ctx(1);
  std::int64_t sum = 0;
  const auto before = heap_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    asio::post(ctx, [&] {
      for (int i = 0; i < tasks_per_round; ++i) {
        engine::runtime::Oneshot<std::int64_t> pair;
        // The waiter is started before its sender so that it is already parked when the value
        // arrives. In the other order the value could be ready first, and the wake-up would not be
        // measured.
        start(ctx, oneshot_waiter(std::move(pair.receiver), sum));
        start(ctx, oneshot_sender(std::move(pair.sender), i));
      }
    });
    ctx.run();
    ctx.restart();
  }
  report_allocations(state, before, state.iterations() * tasks_per_round);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * tasks_per_round);
}

void BM_task_oneshot(benchmark::State& state) {
  oneshot_rounds(state, [](asio::io_context& ctx, Task<void> t) {
    engine::runtime::spawn(ctx.get_executor(), std::move(t)).detach();
  });
}
BENCHMARK(BM_task_oneshot);

void BM_asio_oneshot(benchmark::State& state) {
  oneshot_rounds(state, [](asio::io_context& ctx, Task<void> t) { asio::co_spawn(ctx, std::move(t), asio::detached); });
}
BENCHMARK(BM_asio_oneshot);

// ---- telemetry-sized records ----
//
// 64-byte messages, the size of a telemetry record's message, in a bounded channel of the
// telemetry channel's size and in an unbounded one, each with its heap allocations per message:
// - same thread, batches of 64 sends then 64 receives;
// - two threads: a plain thread sends without waiting (retrying while full) to a coroutine that
//   receives on an io_context, so what the sender allocates the receiver frees on its own thread.

struct Record {
  // Eight words of 8 bytes make the 64. Only the first carries a value; `Record{{i}}` sets the
  // others to zero.
  std::int64_t words[8];
};
static_assert(sizeof(Record) == 64);

// Well above `batch`, so the same-thread run never finds the channel full; only the two-thread
// producer can meet the limit.
constexpr std::size_t record_capacity = 1001;

// `make` builds the channel, so the bounded and unbounded variants share the same loop.
template <class Made>
void records_same_thread(benchmark::State& state, Made make) {
  auto [tx, rx] = make();
  std::int64_t sum = 0;
  // Taken after the channel is made, so what it allocates at creation is left out and the figure
  // reflects sending and receiving.
  const auto before = heap_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) (void)tx.try_send(Record{{i}});
    for (int i = 0; i < batch; ++i) sum += rx.try_receive()->words[0];
  }
  report_allocations(state, before, state.iterations() * batch);
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * batch);
}

void BM_channel_records_bounded_same_thread(benchmark::State& state) {
  records_same_thread(state, [] { return Channel<Record>(record_capacity); });
}
BENCHMARK(BM_channel_records_bounded_same_thread);

void BM_channel_records_unbounded_same_thread(benchmark::State& state) {
  records_same_thread(state, [] { return Channel<Record>(engine::runtime::unbounded); });
}
BENCHMARK(BM_channel_records_unbounded_same_thread);

template <class Made>
void records_two_threads(benchmark::State& state, Made make) {
  // Taken before the rounds, so each round's context, channel, coroutine and thread are counted
  // too. Divided by 200000 messages, they add little to the figure.
  const auto before = heap_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    asio::io_context consumer_ctx(1);
    auto [tx, rx] = make();
    std::int64_t sum = 0;
    asio::co_spawn(consumer_ctx, [](Receiver<Record> rx, std::int64_t& sum) -> Task<void> {
      while (auto v = co_await rx.receive()) sum += v->words[0];
    }(std::move(rx), sum), asio::detached);
    // The sender moves into the thread's function and is destroyed with it; that closes the
    // channel and lets the consumer's run() return. A sender left in this scope would keep the
    // consumer waiting. `mutable` allows try_send on the captured object.
    std::thread producer([tx = std::move(tx)]() mutable {
      for (std::int64_t i = 0; i < handoff_items; ++i)
        while (!tx.try_send(Record{{i}})) std::this_thread::yield();
    });
    consumer_ctx.run();
    // join comes after run() because the consumer has to keep draining: with a bounded channel,
    // the producer could otherwise retry forever.
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  report_allocations(state, before, state.iterations() * handoff_items);
  state.SetItemsProcessed(state.iterations() * handoff_items);
}

void BM_channel_records_bounded_two_threads(benchmark::State& state) {
  records_two_threads(state, [] { return Channel<Record>(record_capacity); });
}
BENCHMARK(BM_channel_records_bounded_two_threads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_channel_records_unbounded_two_threads(benchmark::State& state) {
  records_two_threads(state, [] { return Channel<Record>(engine::runtime::unbounded); });
}
BENCHMARK(BM_channel_records_unbounded_two_threads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Wall time applies to every pair here, because the two-thread ones spend much of theirs waiting
  // on another thread.
  bench::RatioReporter reporter(bench::RatioReporter::Clock::real);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* label, const char* ours, const char* baseline) {
    // A ratio of 0 means one side did not run, for example under a benchmark filter, so nothing is
    // printed. Above 1 means ours was slower.
    if (double r = reporter.ratio(ours, baseline); r > 0)
      std::printf("ratio %-44s %.3f (time ours / time mutex-and-deque)\n", label, r);
  };
  ratio("channel send/receive, same thread:", "BM_channel_same_thread", "BM_mutex_deque_same_thread");
  // These names need the suffix that UseRealTime adds; without it the lookup finds nothing and the
  // line silently disappears.
  ratio("channel send/receive, two threads:", "BM_channel_two_threads/real_time", "BM_mutex_deque_two_threads/real_time");
  ratio("broadcast fan-out to 4 receivers:", "BM_broadcast_fanout", "BM_mutex_deque_fanout");
  // Also prints both sides' allocation counts, which only benchmarks that call report_allocations
  // provide; for others the reporter returns 0. The record benchmarks have no baseline, so their
  // figures appear only in the console table.
  auto task_ratio = [&](const char* label, const char* ours, const char* baseline) {
    if (double r = reporter.ratio(ours, baseline); r > 0)
      std::printf("ratio %-44s %.3f (time ours / time bare co_spawn), allocs/op %.1f against %.1f\n", label, r,
                  reporter.counter(ours, "allocs/op"), reporter.counter(baseline, "allocs/op"));
  };
  task_ratio("task spawned and run to its end:", "BM_task_spawn", "BM_asio_co_spawn");
  task_ratio("ping-pong between two tasks:", "BM_task_ping_pong", "BM_asio_ping_pong");
  task_ratio("oneshot to a parked task:", "BM_task_oneshot", "BM_asio_oneshot");
  benchmark::Shutdown();
  return 0;
}
