// Reading a 1 MB account overview answer (1,000 stock holdings and their wrappers) through the
// portfolio records against boost::json::parse alone, measured in one run and printed as a ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "bench/ratio_reporter.h"
#include "engine/components/portfolio/api/account_overview.h"
#include "engine/util/json/parse.h"

namespace {

namespace json = engine::util::json;
namespace api = engine::components::portfolio::api;

// Amounts come as quoted decimals, as bare numbers such as `achieves_pl`, and as the empty and
// "--" texts, so each record makes the reader handle several forms of a value.
std::string holding(std::mt19937_64& rng, int i) {
  // Doubled braces print as single ones, and the arguments fill the other placeholders strictly in
  // order, so a new field needs its argument at the matching position. `{:02}` keeps the leading
  // zero of the cents: 12 and 7 give 12.07, not 12.7.
  return fmt::format(
      R"({{"achieves_diluted_pl":"{}.{:02}","achieves_diluted_pl_percent":"{}.{:02}%","achieves_pl":{}.5,)"
      R"("achieves_pl_percent":"{}%","available_quantity":"{}","average_cost":"{}.{:03}","counter_id":"ST/HK/{}",)"
      R"("currency":"HKD","diluted_avg_cost":{}.25,"last_done":"{}.{:02}","market":"HK","market_price":"{}.{:02}",)"
      R"("name":"Holding number {}","plevel":"1","pretrade_close":"--","pretrade_stock_invest_of_today":"0",)"
      R"("pretrade_today_pl":"","prev_close":"{}.{:02}","night_last_done":"0","night_prev_close":"0",)"
      R"("quantity":"{}","settled_unavailable":"0","unsettle_unavailable":"0","security_name":"SECURITY {}",)"
      R"("stock_invest_of_today":"0","sum_invest":"{}.00","today_pl":"{}.{}","trade_status":{},"position_sign":"1",)"
      R"("underlying_counter_id":"","underlying_counter_id_name":"","strike_price":"","expiry_date":"",)"
      R"("extra":{{"note":"{}","tags":["a","b"]}}}})",
      rng() % 1000, rng() % 100, rng() % 100, rng() % 100, rng() % 10000, rng() % 100, rng() % 100000,
      rng() % 1000, rng() % 1000, rng() % 100000, rng() % 1000, rng() % 1000, rng() % 100, rng() % 1000,
      rng() % 100, i, rng() % 1000, rng() % 100, rng() % 100000, i, rng() % 1000000, rng() % 1000, rng() % 100,
      rng() % 2 ? 108 : 105, std::string(160, 'n'));
}

// Built on the first call and kept until exit, so both benchmarks read the same bytes. Each of
// them calls it ahead of its loop, which keeps the building out of the timing.
const std::string& text() {
  static const std::string t = [] {
    // The fixed seed gives the same answer on each run of one build, so timings of separate runs
    // compare like with like.
    std::mt19937_64 rng(11);
    std::string holdings;
    for (int i = 0; i < 1000; ++i) {
      // JSON allows no comma before the first element, so only the later holdings get one.
      if (i) holdings += ',';
      holdings += holding(rng, i);
    }
    return fmt::format(
        R"({{"account_channel":"lb","account":{{"account_no":"A1","available_cash":"100.5","channel_currency":"HKD",)"
        R"("credit_limit":"0","credit_limit_update_time":"1700000000","f_indicator":"NO","initial_margin":"1",)"
        R"("interest_update_time":0,"maintenance_margin":"1","margin_call":"0","margin_within_day":"0",)"
        R"("max_purchase":"1000","t_times":2,"today_pl":"12.5","cash_balance":[{{"currency":"HKD",)"
        R"("total_amount":"1","balance":"1","external_amount":"0","frozen_buy_cash":"0"}}]}},"mmf":null,)"
        R"("liquidation":{{"list":[{{"market":"HK","start_at":"09:00","end_at":"16:00:00","next_close_end":0,)"
        R"("next_close_start":0}}]}},"stockhold":{{"holdings":[{}]}},"us_option":null,"crypto_hold":{{"holdings":[]}}}})",
        holdings);
  }();
  return t;
}

void boost_json_parse(benchmark::State& state) {
  const std::string& t = text();
  // The parsed value is a temporary, so its destruction is timed along with the parse.
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void overview_read(benchmark::State& state) {
  const std::string& t = text();
  std::size_t n = 0;
  // The text is parsed again on each pass, so the time covers the whole way from text to records,
  // not the record reading alone.
  for (auto _ : state) {
    auto parsed = json::parse(t);
    auto r = api::read_account_overview(*parsed);
    if (!r) {
      // SkipWithError marks the run as failed but does not leave the loop; the break does, before
      // `r` is dereferenced below.
      state.SkipWithError(r.error().c_str());
      break;
    }
    n = r->stockhold.holdings.size();
    benchmark::DoNotOptimize(r);
  }
  // `text()` writes 1000 holdings, so any other count here means the read lost or added some.
  state.counters["holdings"] = static_cast<double>(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

BENCHMARK(boost_json_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(overview_read)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("answer size %zu bytes\n", text().size());
  // Below 1 the whole read beats the plain parse: 3 ms against 4 ms prints 0.75x.
  if (double ratio = reporter.ratio("overview_read", "boost_json_parse"); ratio > 0)
    std::printf("ratio overview_read/boost_json_parse %6.2fx\n", ratio);
  benchmark::Shutdown();
  return 0;
}
