// Push application into the stock store: a list push and a detail push merged into a stored
// `Stock` through the copy-on-write update (one receiver on the change channel), against the
// floor of that protocol, a plain copy of the same record per push. Measured for a typical record
// (one list row and one detail: 10 depth levels a side, brokers, no trades) and for one holding
// 1000 trades in each session. Also prints the heap bytes of one stored typical record.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "engine/components/stock/detail_merge.h"
#include "engine/components/stock/stock_merge.h"
#include "engine/components/stock/store/push_apply.h"

namespace {

// Live heap bytes, by the allocator's own block sizes.
std::atomic<std::int64_t> g_live{0};

}  // namespace

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Counts the block's usable size instead of the requested one, because the matching delete can ask
// the allocator for the same figure and needs no stored size. A zero request becomes one byte:
// malloc(0) may return null, which would be reported here as out of memory. Relaxed order is
// enough, since the counter is only a sum and publishes no other data.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) {
    g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
// The size has to be read before the block is freed; afterwards the pointer may no longer be
// queried.
void operator delete(void* p) noexcept {
  if (p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
// Forwards to the counting delete, so that sized deallocations are subtracted too and the live
// total does not drift upwards.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace engine::components::stock;

Counter hk() { return parse_counter("ST/HK/700").value(); }
Decimal price(int cents) { return Decimal::from_scaled(cents, 2); }

// Builds the record through the same merge functions that handle list rows and details, so its
// heap layout comes from them and not from a hand-filled `Stock`. The trades are added last,
// directly in the sessions.
Stock typical_stock(bool with_trades) {
  Stock s = new_stock_record(hk());
  StockFieldsRow row{hk(), "MAIN", {"hsi", "hot"}, 0, false, false, StockFields{}};
  StockFields& f = *row.fields;
  f.trade_status = 105;
  f.last_done = price(32040);
  f.prev_close = price(31800);
  f.high = price(32200);
  f.low = price(31700);
  f.stock_name = "Tencent";
  f.currency = "HKD";
  f.total_shares = 9'000'000'000;
  // Prices step away from the last price by 0.20 a level: level 1 is 320.20 bid and 320.60 ask,
  // level 10 is 318.40 and 322.40.
  for (std::uint32_t level = 1; level <= 10; ++level) {
    f.bid_depths.push_back(Depth{level, level * 3, level * 1000, price(32040 - static_cast<int>(level) * 20).to_string()});
    f.ask_depths.push_back(Depth{level, level * 2, level * 900, price(32040 + static_cast<int>(level) * 20).to_string()});
    f.bid_brokers.push_back(BrokerDepth{static_cast<std::int32_t>(level), {"1234", "5678", "9012"}});
    f.ask_brokers.push_back(BrokerDepth{static_cast<std::int32_t>(level), {"2345", "6789"}});
  }
  // `f` refers into `row`, so it must not be used after this move.
  merge_stock_fields(std::move(row), s);
  StockDetailFields detail;
  detail.trade_status = 105;
  detail.stock_name = "Tencent";
  detail.exchange = "SEHK";
  detail.channel_info = {{"HK", ChannelItem{1, true, 0, "open"}}};
  detail.available_levels = {"L1", "L2"};
  merge_stock_detail(std::move(detail), s);
  if (with_trades) {
    // `edit()` gives write access to the two sessions and to each trade list; the resize then
    // fills the list with equal copies of one trade.
    for (Quoting* q : {&s.trading, &s.pre_post.edit(), &s.over_night.edit()}) {
      q->trades.edit().resize(kMaxTrades, Trade{1, 1, "320.40", 100, 1709517630, 1, "", 0});
    }
  }
  return s;
}

// Pushes prepared outside the timed loop, so building them costs the measurement nothing. List and
// detail of the same index agree in price, time, sequence and amount; from one index to the next
// the price rises a cent, from 320.00 to 320.63.
struct Pushes {
  std::vector<NewQuoteList> lists;
  std::vector<NewQuoteDetail> details;
  Pushes() {
    for (int i = 0; i < 64; ++i) {
      NewQuoteList l;
      l.counter_id = hk();
      l.last_done = price(32000 + i);
      l.trade_status = 105;
      l.timestamp = 1709517630 + i;
      l.sequence = i + 1;
      l.total_amount = 1000u + static_cast<std::uint64_t>(i);
      l.total_balance = price(3200000 + i);
      lists.push_back(l);
      NewQuoteDetail d;
      d.counter_id = hk();
      d.last_done = price(32000 + i);
      d.trade_status = 105;
      d.timestamp = 1709517630 + i;
      d.sequence = i + 1;
      d.open = "320.00";
      d.high = price(32200 + i);
      d.low = price(31700 - i);
      d.total_amount = 1000u + static_cast<std::uint64_t>(i);
      d.avg_price = price(32010);
      details.push_back(d);
    }
  }
};

void BM_ApplyPushes(benchmark::State& state) {
  const bool with_trades = state.range(0) != 0;
  StockStore store;
  // The record is built in the capture, before the update is entered; the callback then overwrites
  // the whole stored record and reports an empty change set.
  store.update_stock(hk(), [s = typical_stock(with_trades)](Stock& into) {
    into = s;
    return StockChanges{};
  });
  auto receiver = store.subscribe_stock_changes();
  const Pushes pushes;
  std::size_t i = 0;
  for (auto _ : state) {
    apply_push(store, pushes.lists[i % pushes.lists.size()]);
    apply_push(store, pushes.details[i % pushes.details.size()]);
    ++i;
    // Emptied in each iteration so that changes do not pile up in the channel; the draining is
    // part of the measured time.
    while (receiver.try_receive()) {
    }
  }
  // Two pushes an iteration: the item rate is per push, while the reported time covers the pair.
  state.SetItemsProcessed(state.iterations() * 2);
}
// The arguments become the name suffixes "/0" (no trades) and "/1" (with trades), by which `main`
// looks the results up.
BENCHMARK(BM_ApplyPushes)->Arg(0)->Arg(1);

// The floor: the copy every update makes, twice per iteration.
void BM_PlainCopy(benchmark::State& state) {
  const bool with_trades = state.range(0) != 0;
  std::shared_ptr<const Stock> stored = std::make_shared<const Stock>(typical_stock(with_trades));
  for (auto _ : state) {
    // The old record is released only once its copy exists, so each line times one allocation with
    // its copy and one release.
    stored = std::make_shared<const Stock>(*stored);
    stored = std::make_shared<const Stock>(*stored);
    benchmark::DoNotOptimize(stored.get());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_PlainCopy)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* arg : {"0", "1"}) {
    const std::string ours = std::string("BM_ApplyPushes/") + arg, base = std::string("BM_PlainCopy/") + arg;
    const double ratio = reporter.ratio(ours, base);
    // Without a positive ratio, for instance when a filter left one of the two benchmarks out, the
    // line is skipped.
    if (ratio > 0)
      std::printf("\nratio (push application / plain copy, %s, lower is faster): %.3f   (%.0f ns vs %.0f ns per two pushes)",
                  arg[0] == '0' ? "typical record" : "1000 trades per session", ratio, reporter.time(ours),
                  reporter.time(base));
  }
  // Everything the stored record owns alone: the shared block and its row lists.
  const std::int64_t before = g_live.load();
  // The temporary `Stock` is gone at the end of this statement, so the difference taken next holds
  // just what stays alive with `stored`.
  auto stored = std::make_shared<const Stock>(typical_stock(false));
  const std::int64_t bytes = g_live.load() - before;
  std::printf("\nbytes per stored typical Stock: %lld (sizeof(Stock) %zu; goal 4096)\n", static_cast<long long>(bytes),
              sizeof(Stock));
  const double apply = reporter.ratio("BM_ApplyPushes/0", "BM_PlainCopy/0");
  if (apply > 0)
    std::printf("| bench/stock_store_bench, push application (list + detail push, typical record) | %.0f ns | plain record copy "
                "%.0f ns | %.2f× |\n",
                reporter.time("BM_ApplyPushes/0"), reporter.time("BM_PlainCopy/0"), apply);
  // The last column is the size over the goal: 6144 bytes would print as 1.50×.
  std::printf("| bench/stock_store_bench, bytes per stored typical Stock | %lld (sizeof %zu) | goal 4096 | %.2f× |\n",
              static_cast<long long>(bytes), sizeof(Stock), static_cast<double>(bytes) / 4096.0);
  return 0;
}
