// Runs the jobs of one large list on a few short-lived threads beside the caller's. The caller
// still sees one synchronous call: it returns once every job has run.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace engine_search::parquet {

// Below this many rows a list is read or written on the caller's thread alone: the threads would
// cost more than they save.
inline constexpr std::uint64_t rows_worth_threads = 20000;

// How many threads `jobs` jobs over `rows` rows are worth: 1 for a small list, else up to 4.
inline std::size_t threads_for(std::uint64_t rows, std::size_t jobs) {
  if (rows < rows_worth_threads) return 1;
  return std::min<std::size_t>({jobs, 4, std::max(1u, std::thread::hardware_concurrency())});
}

// Calls `job(i)` once for each i below `jobs`, on the caller's thread and up to `threads - 1`
// helpers, each taking the next job as it finishes one. A helper that cannot be started leaves its
// share to the others. `job` must not throw.
template <class Job>
void run_jobs(std::size_t jobs, std::size_t threads, Job&& job) {
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < jobs;) job(i);
  };
  std::vector<std::jthread> helpers;
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones started and this one do the rest
    }
  }
  worker();
}

}  // namespace engine_search::parquet
