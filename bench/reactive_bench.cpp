// The reactive cells and the App's poll against the runtime kit's own pieces, measured in the same
// run:
// - `Cell::set` with 1, 100 and 1000 watchers against `Watch<T>` sends to as many receivers (the
//   cost of replacing the value and marking every watcher changed);
// - a poll of 1024 queued error events (taking them, writing each as JSON and joining the array)
//   against draining a bare `Channel<std::string>` of the same texts and joining them.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "bench/ratio_reporter.h"
#include "engine-signal/app/app.h"
#include "engine-signal/reactive/cell.h"
#include "engine/runtime/channel.h"
#include "engine/runtime/test_support.h"
#include "engine/runtime/watch.h"

namespace {

namespace app = engine_signal::app;
namespace reactive = engine_signal::reactive;
namespace rt = engine::runtime;

// The watchers live in the vector for the whole run and nothing reads from them, so only the set
// itself is timed. One item is one set, however many watchers there are.
void BM_cell_set(benchmark::State& state) {
  reactive::Cell<std::int64_t> cell(0);
  std::vector<reactive::CellWatch<std::int64_t>> watchers;
  for (int i = 0; i < state.range(0); ++i) watchers.push_back(cell.watch());
  std::int64_t n = 0;
  for (auto _ : state) cell.set(++n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_cell_set)->Arg(1)->Arg(100)->Arg(1000);

void BM_watch_send(benchmark::State& state) {
  auto [tx, rx] = rt::Watch<std::int64_t>(0);
  std::vector<rt::WatchReceiver<std::int64_t>> receivers;
  // Counting starts at 1 because `rx` is already a receiver: an argument of 100 adds 99 copies,
  // and an argument of 1 adds none.
  for (int i = 1; i < state.range(0); ++i) receivers.push_back(rx);
  std::int64_t n = 0;
  for (auto _ : state) (void)tx.send(++n);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_watch_send)->Arg(1)->Arg(100)->Arg(1000);

constexpr int batch = 1024;

// Both poll benchmarks take their input from here, so they handle the same texts. The account part
// repeats every seven events: event(8) carries "limit 8" and "aaid-1".
app::ErrorEvent event(int i) {
  return app::ErrorEvent{app::ErrorKind::trade_account_limited, "limit " + std::to_string(i),
                         app::Props{"zq", "aaid-" + std::to_string(i % 7), false}};
}

void BM_app_poll(benchmark::State& state) {
  boost::asio::io_context ctx;
  auto a = app::create_app(ctx.get_executor());
  auto tx = a->signal().message_sender();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The queue is refilled off the clock, since each poll takes messages out of it; only the poll
    // and the join are timed.
    state.PauseTiming();
    for (int i = 0; i < batch; ++i) (void)tx.try_send(event(i));
    state.ResumeTiming();
    auto elements = rt::block_on(ctx, app::poll_app_messages(a));
    bytes += app::join_poll_result(elements).size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_app_poll);

// The JSON is written while the clock is stopped, whereas BM_app_poll pays for it inside the poll,
// so the ratio of the two includes that cost.
void BM_channel_drain(benchmark::State& state) {
  boost::asio::io_context ctx;
  // The capacity equals the batch, so all 1024 sends fit before anything is read.
  auto [tx, rx] = rt::Channel<std::string>(batch);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < batch; ++i) (void)tx.try_send(app::error_event_json(event(i)));
    state.ResumeTiming();
    std::vector<std::string> texts;
    // Room for 16 texts means the vector still regrows on its way to 1024, and that is timed too.
    texts.reserve(16);
    // Only the first text goes through the io_context; the others are taken directly. The
    // dereference below relies on the queue having just been filled.
    auto first = rt::block_on(ctx, rx.receive());
    texts.push_back(std::move(*first));
    while (texts.size() < batch) {
      auto next = rx.try_receive();
      if (!next) break;
      texts.push_back(std::move(*next));
    }
    bytes += app::join_poll_result(texts).size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_channel_drain);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The library names each run after its argument, as in "BM_cell_set/100". A name that matches no
  // run gives a ratio of 0, and its line is left out.
  for (const char* n : {"1", "100", "1000"}) {
    std::string ours = std::string("BM_cell_set/") + n, base = std::string("BM_watch_send/") + n;
    if (double r = reporter.ratio(ours, base); r > 0)
      std::printf("ratio %-44s %.3f (time ours / time Watch send)\n", ("cell set, " + std::string(n) + " watchers:").c_str(), r);
  }
  if (double r = reporter.ratio("BM_app_poll", "BM_channel_drain"); r > 0)
    std::printf("ratio %-44s %.3f (time ours / time bare channel drain and join)\n", "poll of 1024 messages:", r);
  benchmark::Shutdown();
  return 0;
}
