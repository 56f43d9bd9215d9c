// Runs a benchmark program's benchmarks in several rounds, each with its own RatioReporter, and
// hands back the reporters. A ratio is then taken from the round whose ratio is the median: on a
// shared machine a burst of load during one side of a single round would otherwise decide it.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

namespace bench {

inline std::vector<std::unique_ptr<RatioReporter>> run_rounds(int rounds) {
  std::vector<std::unique_ptr<RatioReporter>> out;
  for (int i = 0; i < rounds; ++i) {
    out.push_back(std::make_unique<RatioReporter>());
    benchmark::RunSpecifiedBenchmarks(out.back().get());
  }
  return out;
}

// The round with the median ratio of `ours` over `base`; null when the pair did not run.
inline const RatioReporter* median_round(const std::vector<std::unique_ptr<RatioReporter>>& rounds,
                                         const std::string& ours, const std::string& base) {
  std::vector<const RatioReporter*> ran;
  for (const auto& r : rounds)
    if (r->ratio(ours, base) > 0) ran.push_back(r.get());
  if (ran.empty()) return nullptr;
  std::sort(ran.begin(), ran.end(),
            [&](const RatioReporter* a, const RatioReporter* b) { return a->ratio(ours, base) < b->ratio(ours, base); });
  return ran[ran.size() / 2];
}

}  // namespace bench
