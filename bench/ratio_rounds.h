// Runs a benchmark program's benchmarks in several rounds, each with its own RatioReporter, and
// hands back the reporters. A ratio is then taken from the round whose ratio is the median: on a
// shared machine a burst of load during one side of a single round would otherwise decide it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

namespace bench {

inline std::vector<std::unique_ptr<RatioReporter>> run_rounds(int rounds,
                                                              RatioReporter::Clock clock = RatioReporter::Clock::cpu) {
  std::vector<std::unique_ptr<RatioReporter>> out;
  for (int i = 0; i < rounds; ++i) {
    out.push_back(std::make_unique<RatioReporter>(clock));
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

// One pair of a median summary: our benchmark, its baseline, and the label of its table row.
struct MedianRow {
  const char* ours;
  const char* base;
  const char* label;
};

// The `main` of a benchmark program summarised by the median of three rounds: a heading, one
// aligned ratio line per pair that ran (`name_width` pads the names), then one table row per pair
// as "| bench/<what>, <label> | ours | <base_what> base | ratio |".
inline int run_with_median_summary(int argc, char** argv, const char* heading, std::span<const MedianRow> rows,
                                   int name_width, const char* what, const char* base_what) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto rounds = run_rounds(3);
  std::printf("\n%s:\n", heading);
  for (const MedianRow& r : rows)
    if (const RatioReporter* round = median_round(rounds, r.ours, r.base))
      std::printf("  %-*s %6.3f   (%.0f ns vs %.0f ns)\n", name_width, r.ours, round->ratio(r.ours, r.base),
                  round->time(r.ours), round->time(r.base));
  for (const MedianRow& r : rows)
    if (const RatioReporter* round = median_round(rounds, r.ours, r.base))
      std::printf("| bench/%s, %s | %.0f ns | %s %.0f ns | %.2f× |\n", what, r.label, round->time(r.ours), base_what,
                  round->time(r.base), round->ratio(r.ours, r.base));
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
