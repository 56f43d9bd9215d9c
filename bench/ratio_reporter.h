// The console reporter of every benchmark program that prints ratios: it keeps the console output
// and remembers the time per iteration of each benchmark, so `main` can print our time over the
// baseline measured in the same run.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // CPU time by default; wall time for benchmarks whose cost is waiting on other threads.
  enum class Clock { cpu, real };
  explicit RatioReporter(Clock clock = Clock::cpu) : clock_(clock) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
      times_[run.benchmark_name()] = clock_ == Clock::cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      for (const auto& [key, counter] : run.counters) counters_[run.benchmark_name() + "/" + key] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // 0 when the benchmark did not run.
  double time(const std::string& name) const { return find(times_, name); }
  // Time of `ours` over time of `base`; 0 when either did not run.
  double ratio(const std::string& ours, const std::string& base) const {
    const double a = time(ours), b = time(base);
    return a > 0 && b > 0 ? a / b : 0;
  }
  // A user counter of a benchmark's run; `present` tells whether it was reported.
  double counter(const std::string& name, const std::string& key, bool* present = nullptr) const {
    auto it = counters_.find(name + "/" + key);
    if (present) *present = it != counters_.end();
    return it == counters_.end() ? 0 : it->second;
  }

 private:
  static double find(const std::map<std::string, double>& values, const std::string& name) {
    auto it = values.find(name);
    return it == values.end() ? 0 : it->second;
  }

  Clock clock_;
  std::map<std::string, double> times_;
  std::map<std::string, double> counters_;
};

}  // namespace bench
