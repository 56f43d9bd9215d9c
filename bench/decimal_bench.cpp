// Decimal add, multiply and to-text against the same work done on plain unsigned 128-bit
// integers (the mantissas alone, already aligned), measured in one run and printed as ratios.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/util/decimal.h"
#include "bench/ratio_reporter.h"

namespace {

using engine::util::Decimal;
using engine::util::uint128;

// One benchmark iteration runs over all 4096 pairs, so the loop overhead is spread out and a
// single easily predicted value does not decide the result.
constexpr std::size_t kCount = 4096;

// Amounts as a portfolio holds them: prices with 2 to 4 places, quantities with 0 to 2.
struct Data {
  // The four vectors share one index: entry i of each comes from the same random draw.
  std::vector<Decimal> a, b;
  std::vector<uint128> ma, mb;  // the same values as mantissas at one common scale
};

// The fixed seed and the single build give all six benchmarks the same operands in the same order,
// so a ratio does not depend on the draw.
const Data& data() {
  static const Data d = [] {
    Data out;
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < kCount; ++i) {
      // x stays below 100 million and y below 1 million, while sx is 2 to 4 and sy is 0 to 2. An x
      // of 12345 with sx 2 is 123.45.
      const auto x = static_cast<std::int64_t>(rng() % 100'000'000);
      const auto y = static_cast<std::int64_t>(rng() % 1'000'000);
      const auto sx = static_cast<std::uint32_t>(2 + rng() % 3);
      const auto sy = static_cast<std::uint32_t>(rng() % 3);
      out.a.push_back(Decimal::from_scaled(x, sx));
      out.b.push_back(Decimal::from_scaled(y, sy));
      // After these factors both mantissas are below 10^10, so a sum fits easily and a product
      // stays below 10^20. That product can exceed 64 bits but is far inside 128.
      out.ma.push_back(static_cast<uint128>(x) * 100);
      out.mb.push_back(static_cast<uint128>(y) * 10'000);
    }
    return out;
  }();
  return d;
}

void decimal_add(benchmark::State& state) {
  // Fetching the data before the loop keeps its one-time construction out of the measured time.
  const Data& d = data();
  for (auto _ : state) {
    // The two operands have the same number of places only when both have 2, so most pairs bring
    // different scales to the addition.
    for (std::size_t i = 0; i < kCount; ++i) benchmark::DoNotOptimize(d.a[i] + d.b[i]);
  }
  // Counting kCount items per iteration makes the reported rate one of single operations, not of
  // passes over the data.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

void u128_add(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCount; ++i) benchmark::DoNotOptimize(d.ma[i] + d.mb[i]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

void decimal_mul(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCount; ++i) benchmark::DoNotOptimize(d.a[i] * d.b[i]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

void u128_mul(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCount; ++i) benchmark::DoNotOptimize(d.ma[i] * d.mb[i]);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

void decimal_to_text(benchmark::State& state) {
  const Data& d = data();
  // The string lives outside the loop and clear normally keeps its capacity, so after the first
  // texts the loop measures formatting and not allocation. The integer version does the same.
  std::string out;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCount; ++i) {
      out.clear();
      d.a[i].append_to(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

// Digits of the mantissa only: no sign, no decimal point.
void u128_to_text(benchmark::State& state) {
  const Data& d = data();
  std::string out;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kCount; ++i) {
      out.clear();
      uint128 m = d.ma[i];
      char buf[48];
      char* end = buf;
      // 10^19 is the largest power of ten that fits in 64 bits, so a larger mantissa is written as
      // an upper part and a lower part of 19 digits.
      constexpr std::uint64_t e19 = 10'000'000'000'000'000'000ULL;
      if (m >= e19) {
        end = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(m / e19)).ptr;
        const auto low = static_cast<std::uint64_t>(m % e19);
        char low_buf[20];
        const char* low_end = std::to_chars(low_buf, low_buf + sizeof low_buf, low).ptr;
        const auto n = static_cast<std::size_t>(low_end - low_buf);
        // The lower part needs its leading zeros back. For 10^19 + 5 the upper part is 1 and the
        // lower is 5, so 18 zeros go between them to give 10000000000000000005.
        for (std::size_t z = n; z < 19; ++z) *end++ = '0';
        for (std::size_t k = 0; k < n; ++k) *end++ = low_buf[k];
      } else {
        end = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(m)).ptr;
      }
      out.append(buf, end);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kCount));
}

BENCHMARK(decimal_add);
BENCHMARK(u128_add);
BENCHMARK(decimal_mul);
BENCHMARK(u128_mul);
BENCHMARK(decimal_to_text);
BENCHMARK(u128_to_text);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each pair is found by joining a prefix and an operation, such as decimal_add and u128_add, so
  // the function names above must keep this pattern.
  for (const char* op : {"add", "mul", "to_text"})
    if (double ratio = reporter.ratio(std::string("decimal_") + op, std::string("u128_") + op); ratio > 0)
      std::printf("ratio decimal/u128 %-8s %6.2fx\n", op, ratio);
  benchmark::Shutdown();
  return 0;
}
