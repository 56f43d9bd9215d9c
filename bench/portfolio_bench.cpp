// A mounted portfolio under a burst of quote pushes: 10,000 price pushes, half of them to 20 held
// counters, go through the stock store, the fan-out into the change map and the watch task's
// filter; then one tick's render of the whole account and its JSON. The baseline recomputes the
// account's totals in a plain decimal loop after every push (the naive way to keep a view
// current). Also printed: the cost of one push at 50 and at 500 holdings, which must not grow with
// the portfolio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "bench/ratio_reporter.h"
#include "engine-signal/portfolio/render.h"
#include "engine-signal/portfolio/stock_fanout.h"
#include "engine-signal/portfolio/view.h"
#include "engine-signal/portfolio/watch.h"

namespace {

namespace portfolio = engine_signal::portfolio;
namespace app = engine_signal::app;
namespace api = engine::components::portfolio::api;
namespace stock = engine::components::stock;
using engine::components::exchange_rates::ExchangeRate;
using engine::components::exchange_rates::ExchangeRates;
using engine::components::markets::Currency;
using engine::util::Decimal;

constexpr int kPushes = 10'000;
constexpr int kHeldPushed = 20;
constexpr int kUnheldPushed = 200;
constexpr int kTakeEvery = 100;  // the watch task takes what is pending now and then

const Currency hkd(Currency::Code::HKD);
const Currency usd(Currency::Code::USD);
const Currency cnh(Currency::Code::CNH);

Currency currency_of(int i) { return i % 3 == 0 ? hkd : i % 3 == 1 ? usd : cnh; }
Decimal price_of(int push) { return Decimal::from_scaled(1000 + push % 97, 2); }

// An account of `n` stock holdings over HKD, USD and CNH, with a private quote store and change
// map, and the held set of its watch task.
struct Account {
  app::Props props{"zq", "A1", false};
  api::AccountOverview overview;
  std::vector<stock::Counter> held_list;
  std::unordered_set<stock::Counter> held;
  std::vector<stock::Counter> unheld;
  stock::StockStore store;
  portfolio::StockChangesMap changes;
  std::shared_ptr<const ExchangeRates> rates = std::make_shared<const ExchangeRates>(
      std::vector<ExchangeRate>{{7.85, hkd, 7.8, 7.9, usd}, {1.08, hkd, 1.07, 1.09, cnh}});

  explicit Account(int n) {
    static const char* const markets[] = {"HK", "US", "SH"};
    for (int i = 0; i < n; ++i) {
      api::StockHold h;
      h.counter_id = *stock::parse_counter(fmt::format("ST/{}/{}", markets[i % 3], 600000 + i));
      h.currency = currency_of(i);
      h.quantity = Decimal(100 + i);
      h.last_done = Decimal(10 + i % 50);
      h.prev_close = h.last_done;
      h.diluted_avg_cost = h.last_done;
      h.trade_status = stock::TradeStatus::trading;
      overview.stockhold.holdings.push_back(h);
      held_list.push_back(h.counter_id);
      held.insert(h.counter_id);
    }
    for (int i = 0; i < kUnheldPushed; ++i) unheld.push_back(*stock::parse_counter(fmt::format("ST/US/X{}", i)));
  }

  // Even pushes go to the first 20 holdings, odd ones to counters the account does not hold.
  const stock::Counter& pushed(int push) const {
    return push % 2 ? unheld[(push / 2) % unheld.size()] : held_list[(push / 2) % kHeldPushed];
  }

  portfolio::RenderInputs inputs() const {
    portfolio::RenderInputs in;
    in.props = &props;
    in.setting.currency = hkd;
    in.overview = &overview;
    in.rates = rates;
    in.store = &store;
    return in;
  }
};

void push_price(stock::StockStore& store, const stock::Counter& c, const Decimal& price) {
  store.update_stock(c, [&](stock::Stock& s) {
    s.trade_status = 105;
    s.trading.data.last_done = price;
    return stock::StockChanges{{stock::change_group::trading, "last_done"}};
  });
}

// The burst as the engine carries it: store, broadcast, fan-out into the change map, and the
// watch task's filter over what is pending each time it takes. True when the view became stale.
bool run_burst(Account& a, engine::runtime::BroadcastReceiver<stock::StockChangeMessage>& rx,
               engine_signal::reactive::MapDiffs<stock::Counter, stock::StockChanges>& diffs) {
  bool dirty = false;
  for (int push = 0; push < kPushes; ++push) {
    push_price(a.store, a.pushed(push), price_of(push));
    while (auto message = rx.try_receive()) portfolio::apply_fanout_message(a.changes, std::move(*message));
    if ((push + 1) % kTakeEvery == 0) {
      if (auto batch = diffs.poll_select(nullptr); batch && *batch)
        dirty = portfolio::batch_marks_dirty(**batch, a.held) || dirty;
    }
  }
  return dirty;
}

void burst_render_json(benchmark::State& state) {
  Account a(static_cast<int>(state.range(0)));
  auto rx = a.store.subscribe_stock_changes();
  auto diffs = a.changes.subscribe(&portfolio::merge_stock_change_diffs);
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!run_burst(a, rx, diffs)) {
      state.SkipWithError("the burst left the view clean");
      break;
    }
    std::string text;
    portfolio::write_portfolio_view_json(portfolio::render_portfolio(a.inputs()), text);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

// The pushes alone, per push: must stay flat from 50 to 500 holdings.
void burst_only(benchmark::State& state) {
  Account a(static_cast<int>(state.range(0)));
  auto rx = a.store.subscribe_stock_changes();
  auto diffs = a.changes.subscribe(&portfolio::merge_stock_change_diffs);
  for (auto _ : state) {
    bool dirty = run_burst(a, rx, diffs);
    benchmark::DoNotOptimize(dirty);
  }
}

// The baseline: every push stores its price, then the account's totals (market value and day
// profit in the base currency) are summed again over every holding.
void recompute_per_push(benchmark::State& state) {
  Account a(static_cast<int>(state.range(0)));
  const auto& holdings = a.overview.stockhold.holdings;
  std::vector<Decimal> prices;
  std::vector<Decimal> rates;
  for (const auto& h : holdings) {
    prices.push_back(h.last_done);
    rates.push_back(h.currency == hkd ? Decimal(1) : h.currency == usd ? Decimal::from_scaled(78, 1)
                                                                       : Decimal::from_scaled(107, 2));
  }
  std::vector<std::size_t> index_of_pushed(kHeldPushed);
  for (int i = 0; i < kHeldPushed; ++i) index_of_pushed[i] = static_cast<std::size_t>(i);
  for (auto _ : state) {
    Decimal market_value, day_pl;
    for (int push = 0; push < kPushes; ++push) {
      if (push % 2 == 0) prices[index_of_pushed[(push / 2) % kHeldPushed]] = price_of(push);
      market_value = Decimal();
      day_pl = Decimal();
      for (std::size_t i = 0; i < holdings.size(); ++i) {
        market_value += holdings[i].quantity * prices[i] * rates[i];
        day_pl += holdings[i].quantity * (prices[i] - holdings[i].prev_close) * rates[i];
      }
    }
    benchmark::DoNotOptimize(market_value);
    benchmark::DoNotOptimize(day_pl);
  }
}

BENCHMARK(burst_render_json)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(recompute_per_push)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(burst_only)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (double ratio = reporter.ratio("burst_render_json/500", "recompute_per_push/500"); ratio > 0)
    std::printf("ratio burst_render_json/recompute_per_push (500 holdings) %6.3fx\n", ratio);
  const double small = reporter.time("burst_only/50"), large = reporter.time("burst_only/500");
  if (small > 0 && large > 0) {
    std::printf("per push: %8.1f ns at 50 holdings, %8.1f ns at 500 holdings\n", small / kPushes * 1e6,
                large / kPushes * 1e6);
    std::printf("ratio burst_only 500/50 holdings %6.2fx (flat means O(changed holdings))\n", large / small);
  }
  benchmark::Shutdown();
  return 0;
}
