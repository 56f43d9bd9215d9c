// The `main` of a benchmark program whose summary is a list of pairs: it runs the benchmarks
// through a RatioReporter, then prints a heading and one line per pair that ran, our time over
// the baseline's with both times in nanoseconds.
#pragma once

#include <cstdio>
#include <span>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

namespace bench {

struct RatioPair {
  const char* ours;
  const char* base;
};

// `name_width` pads the benchmark names so the ratios line up.
inline int run_with_ratio_summary(int argc, char** argv, const char* heading, std::span<const RatioPair> pairs,
                                  int name_width) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%s:\n", heading);
  for (const auto& [ours, base] : pairs) {
    const double ratio = reporter.ratio(ours, base);
    if (ratio == 0) continue;
    std::printf("  %-*s %6.3f   (%.0f ns vs %.0f ns)\n", name_width, ours, ratio, reporter.time(ours),
                reporter.time(base));
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench
