// The live candle merge over one US trading day of one-minute bars (390 bars, 20 pushes each),
// with the bucket moved on the way the stock store's push handler does it, against a plain loop
// doing the same OHLC, volume and turnover arithmetic on a local array. Prints ours / plain.
#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "engine/components/markets/region.h"
#include "engine/components/quote/line/bucket.h"
#include "engine/components/quote/line/candle.h"

namespace {

using namespace engine::components::quote::line;
using engine::components::markets::OffsetDateTime;
using engine::components::markets::UtcTime;
using engine::util::Decimal;

constexpr int kBars = 390;
// Together with kBars this makes 7800 pushes a day. At 3 seconds apart the last push of a bar
// falls at second 57; a 21st would land in the next minute.
constexpr int kPushesPerBar = 20;
constexpr std::int64_t kOpen = 1'718'631'000;  // 2024-06-17 09:30 -04:00

// The input both benchmarks share, made in full before timing: the pushes in time order and the
// session hours that the bucket calculation needs.
struct Day {
  std::vector<KlineQuote> pushes;
  SessionHours hours;
  Day() {
    hours = SessionHours::from(*engine::components::markets::region_trading_hours(
        engine::components::markets::MarketRegion(engine::components::markets::MarketRegion::Code::US)));
    // Volume and turnover summed over the whole day, not per bar. Each push carries the sums
    // including itself.
    std::uint64_t total = 0;
    Decimal turnover;
    for (int bar = 0; bar < kBars; ++bar) {
      for (int i = 0; i < kPushesPerBar; ++i) {
        KlineQuote q;
        q.timestamp = kOpen + bar * 60 + i * 3;
        q.trade_status = TradeStatus::us_trading;
        // Prices run from 180.00 to 181.99 in a fixed pattern, so highs and lows change within a
        // bar. Bar 1, push 2 gives (7 + 26) % 200 = 33, which is 180.33; with its volume of 102
        // the turnover is 18393.66.
        q.price = Decimal::from_scaled(18000 + (bar * 7 + i * 13) % 200, 2);
        q.volume = {static_cast<std::uint64_t>(100 + i), q.price * Decimal(100 + i)};
        total += q.volume.volume;
        turnover = turnover + *q.volume.turnover;
        q.totals = {total, turnover};
        pushes.push_back(q);
      }
    }
  }
};

const Day& day() {
  static const Day d;
  return d;
}

// Turns a UTC second into local time at a fixed offset of -4 hours, the one kOpen is based on, and
// asks for the start of its one-minute bar.
KlineBucket bucket_at(std::int64_t t, const SessionHours& hours) {
  const OffsetDateTime local = OffsetDateTime::from_utc(UtcTime{std::chrono::seconds{t}}, std::chrono::hours{-4});
  return kline_period_start(KlineType::per_minute, local, hours);
}

void BM_MergeKlineCandle(benchmark::State& state) {
  const Day& d = day();
  for (auto _ : state) {
    // A new watcher for each pass, so the day starts without candles. A kept one would merge the
    // same day into the candles of the pass before.
    KlineWatcher watcher;
    watcher.line_type = KlineType::per_minute;
    // The bucket is kept from push to push, and recompute lets the advance step derive a new one
    // from local time and session hours. The first push supplies the starting bucket.
    KlineBucket bucket = bucket_at(d.pushes.front().timestamp, d.hours);
    auto recompute = [&](std::int64_t t) { return bucket_at(t, d.hours); };
    for (const KlineQuote& q : d.pushes) {
      // The key must come first, because the merge uses it to place the push.
      const std::int64_t key = advance_kline_bucket(bucket, q.timestamp, 60, recompute);
      auto update = merge_kline_candle(watcher, q, key);
      benchmark::DoNotOptimize(update);
    }
    benchmark::DoNotOptimize(watcher.klines.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(d.pushes.size()));
}
BENCHMARK(BM_MergeKlineCandle);

struct PlainBar {
  Decimal open, high, low, close;
  std::uint64_t amount = 0;
  Decimal balance;
  // Separates a bar without pushes from one whose values happen to be zero.
  bool used = false;
};

void BM_PlainOhlcLoop(benchmark::State& state) {
  const Day& d = day();
  std::vector<PlainBar> bars(kBars);
  for (auto _ : state) {
    // The vector is allocated once, but its bars are cleared in each pass; otherwise amount and
    // balance would keep growing and open would stay from the pass before.
    for (auto& b : bars) b = PlainBar{};
    for (const KlineQuote& q : d.pushes) {
      // The bar's index is the number of whole minutes since the open: 69 seconds gives 1, and the
      // day's last push at 23397 seconds gives 389, the last valid index.
      PlainBar& b = bars[static_cast<std::size_t>((q.timestamp - kOpen) / 60)];
      if (!b.used) {
        b = PlainBar{q.price, q.price, q.price, q.price, q.volume.volume, *q.volume.turnover, true};
        // The first push has already set the prices and the volume, so going on would count its
        // volume and turnover twice.
        continue;
      }
      b.close = q.price;
      if (b.high < q.price) b.high = q.price;
      if (b.low > q.price) b.low = q.price;
      b.amount += q.volume.volume;
      b.balance = b.balance + *q.volume.turnover;
    }
    benchmark::DoNotOptimize(bars.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(d.pushes.size()));
}
BENCHMARK(BM_PlainOhlcLoop);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double ratio = reporter.ratio("BM_MergeKlineCandle", "BM_PlainOhlcLoop");
  // Nothing is printed without a positive ratio, for instance when a filter on the command line
  // leaves one of the two benchmarks out.
  if (ratio > 0)
    std::printf("\nratio (merge_kline_candle / plain OHLC loop, lower is faster): %.3f   (%.0f ns vs %.0f ns per day)\n", ratio,
                reporter.time("BM_MergeKlineCandle"), reporter.time("BM_PlainOhlcLoop"));
  if (ratio > 0)
    std::printf("| bench/kline_merge_bench, K-line candle merge over a plain OHLC loop | %.0f ns a day | plain loop %.0f ns | "
                "%.2f× |\n",
                reporter.time("BM_MergeKlineCandle"), reporter.time("BM_PlainOhlcLoop"), ratio);
  return 0;
}
