// Cost of a log call against fmt writing the same message to a null sink, measured in one run and
// printed as ratios:
//  - filtered out: a trace event (stopped by the most-verbose-level check) and a debug event of a
//    websocket target (stopped by the filter's directives), one thread;
//  - enabled: the 99th percentile of single calls from 8 threads at once into the installed
//    logger's queues, against the 99th percentile of fmt to a null sink from 8 threads.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/log/log.h"
#include "engine/log/logger.h"
#include "bench/ratio_reporter.h"

namespace {

// An output iterator that throws every character away.
struct NullSink {
  using iterator_category = std::output_iterator_tag;
  using value_type = void;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = void;
  NullSink& operator*() { return *this; }
  NullSink& operator=(char) { return *this; }
  NullSink& operator++() { return *this; }
  NullSink operator++(int) { return *this; }
};

void fmt_null_sink(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    auto out = fmt::format_to(NullSink{}, "fail to open websocket {} after {} ms", "wss://quote.example", ++i);
    benchmark::DoNotOptimize(out);
  }
}

void log_filtered_by_level(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) LOG_TRACE("engine::ws::connection", "fail to open websocket {} after {} ms", "wss://quote.example", ++i);
  benchmark::DoNotOptimize(i);
}

void log_filtered_by_directive(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) LOG_DEBUG("engine::ws::connection", "fail to open websocket {} after {} ms", "wss://quote.example", ++i);
  benchmark::DoNotOptimize(i);
}

BENCHMARK(fmt_null_sink);
BENCHMARK(log_filtered_by_level);
BENCHMARK(log_filtered_by_directive);

// Nanoseconds of each call, from `threads` threads started together.
template <class Call>
std::vector<std::int64_t> timed_calls(int threads, int calls_per_thread, Call call) {
  std::vector<std::vector<std::int64_t>> per_thread(static_cast<std::size_t>(threads));
  std::barrier start(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& samples = per_thread[static_cast<std::size_t>(t)];
      samples.reserve(static_cast<std::size_t>(calls_per_thread));
      start.arrive_and_wait();
      for (int i = 0; i < calls_per_thread; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        call(t, i);
        const auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count());
      }
    });
  }
  for (auto& w : workers) w.join();
  std::vector<std::int64_t> all;
  for (auto& s : per_thread) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  return all;
}

std::int64_t percentile(const std::vector<std::int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "mc-log-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;
  ::unsetenv("ENGINE_LOG");
  engine::log::install_logger(false, folder);  // "engine=debug,engine::ws=info"

  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double fmt_ns = reporter.time("fmt_null_sink");
  const double level_ns = reporter.time("log_filtered_by_level");
  const double directive_ns = reporter.time("log_filtered_by_directive");
  if (fmt_ns > 0) {
    std::printf("ratio filtered out by level / fmt to a null sink:     %.3f\n", level_ns / fmt_ns);
    std::printf("ratio filtered out by directive / fmt to a null sink: %.3f\n", directive_ns / fmt_ns);
  }

  constexpr int threads = 8;
  constexpr int calls = 20000;  // 160000 lines: the queues fill only if the writers fall behind
  auto fmt_call = [](int t, int i) {
    auto out = fmt::format_to(NullSink{}, "fail to open websocket {} after {} ms", t, i);
    benchmark::DoNotOptimize(out);
  };
  auto log_call = [](int t, int i) { LOG_INFO("engine::app", "fail to open websocket {} after {} ms", t, i); };
  // One round each first, unmeasured: the first lines of a process grow the heap (page faults),
  // which is start-up cost, not the cost of a log call.
  timed_calls(threads, calls, fmt_call);
  timed_calls(threads, calls, log_call);
  engine::log::flush_logs();
  const auto baseline = timed_calls(threads, calls, fmt_call);
  const auto logged = timed_calls(threads, calls, log_call);
  engine::log::flush_logs();
  const auto p99_fmt = percentile(baseline, 0.99);
  const auto p99_log = percentile(logged, 0.99);
  std::printf("8 threads, %d calls each: fmt to a null sink p50 %lld ns p99 %lld ns; log enabled p50 %lld ns p99 %lld ns\n",
              calls, static_cast<long long>(percentile(baseline, 0.5)), static_cast<long long>(p99_fmt),
              static_cast<long long>(percentile(logged, 0.5)), static_cast<long long>(p99_log));
  std::printf("lines dropped by full queues: %llu\n",
              static_cast<unsigned long long>(engine::log::installed_logger()->dropped_lines()));
  if (p99_fmt > 0) std::printf("ratio enabled p99 (8 threads) / fmt to a null sink p99: %.3f\n",
                               static_cast<double>(p99_log) / static_cast<double>(p99_fmt));

  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
