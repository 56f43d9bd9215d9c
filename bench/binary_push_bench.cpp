// The binary socket's price push (102) through its whole step: reflective decode, conversion, the
// JSON form, the event on a push channel, the store merge and the K-line update, against decoding
// the same bodies alone with the generated class. Goals: at most 3x the bare decode's time, and at
// least 500,000 pushes per second on one core. The breakdown benchmarks show where the time goes:
// the step without the send and merge (BM_PrepareOnly), the checked decode alone (BM_WalkerDecode),
// and, for comparison, the library's JSON printer that the price pushes no longer go through
// (BM_JsonOnly).
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "engine/proto/codec.h"
#include "engine/proto/descriptors.h"
#include "engine/proto/messages_impl.h"
#include "engine/runtime/channel.h"
#include "engine/ws/binary/push.h"
#include "engine/ws/binary/wire.h"

namespace {

namespace gw = ::zq::quote::gateway;
using namespace engine::ws::binary;

// Detail pushes of one counter whose prices move, as the gateway sends them while a market trades.
std::vector<std::string> bodies() {
  std::vector<std::string> out;
  for (int i = 0; i < 512; ++i) {
    gw::QuoteDetail m;
    m.set_counter_id("ST/HK/700");
    m.set_last_done(std::to_string(300 + i % 50) + "." + std::to_string(i % 10));
    m.set_trade_status(108);
    m.set_market_price("300.4");
    m.set_timestamp(1709517630000 + i);
    m.set_sequence(1000 + i);
    m.set_pretrade_close("299.8");
    m.set_total_amount(12'000'000 + i);
    m.set_total_balance("3612345678.9");
    m.set_rise("12");
    m.set_fall("7");
    m.set_flatline("3");
    m.set_sub_status(1);
    m.set_open("299.6");
    m.set_high("302.4");
    m.set_low("298.2");
    m.set_amount(100 + i);
    m.set_balance("30040");
    m.set_inflow("-1234567.8");
    m.set_avg_price("300.12");
    m.set_volume_rate("1.02");
    m.set_prev_close("298.8");
    m.set_quote_src(7);
    out.push_back(engine::proto::encode(m));
  }
  return out;
}

void BM_PushPrice(benchmark::State& state) {
  const auto inputs = bodies();
  engine::proto::ensure_descriptor_pool();
  engine::components::stock::StockStore store;
  engine::runtime::Channel<PushEvent> channel(push_channel_capacity);
  MarketClearSeen seen;
  std::size_t i = 0;
  for (auto _ : state) {
    std::string body = inputs[i++ % inputs.size()];
    auto prepared = prepare_push(Command::PushPrice, body, seen);
    if (!prepared) state.SkipWithError("push refused");
    PushEvent event = std::move(prepared->event);
    event.body = std::move(body);
    (void)channel.sender.try_send(std::move(event));
    apply_prepared_push(store, *prepared);
    benchmark::DoNotOptimize(channel.receiver.try_receive());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_BareDecode(benchmark::State& state) {
  const auto inputs = bodies();
  std::size_t i = 0;
  for (auto _ : state) {
    std::string body = inputs[i++ % inputs.size()];
    gw::QuoteDetail m;
    benchmark::DoNotOptimize(m.ParseFromString(body));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_PrepareOnly(benchmark::State& state) {
  const auto inputs = bodies();
  MarketClearSeen seen;
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(prepare_push(Command::PushPrice, inputs[i++ % inputs.size()], seen));
}
void BM_JsonOnly(benchmark::State& state) {
  const auto inputs = bodies();
  gw::QuoteDetail m;
  m.ParseFromString(inputs[0]);
  for (auto _ : state) benchmark::DoNotOptimize(engine::proto::dynamic_message_to_json(m));
}
void BM_WalkerDecode(benchmark::State& state) {
  const auto inputs = bodies();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(engine::proto::decode<gw::QuoteDetail>(inputs[i++ % inputs.size()]));
}
BENCHMARK(BM_PrepareOnly);
BENCHMARK(BM_JsonOnly);
BENCHMARK(BM_WalkerDecode);
BENCHMARK(BM_PushPrice);
BENCHMARK(BM_BareDecode);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double ratio = reporter.ratio("BM_PushPrice", "BM_BareDecode");
  const double ns = reporter.time("BM_PushPrice");
  if (ratio > 0)
    std::printf("\nratio (push step / bare decode, lower is faster): %.3f (goal 3)   %.0f pushes per second (goal 500000)\n",
                ratio, 1e9 / ns);
  if (ratio > 0)
    std::printf("| bench/binary_push_bench, push step (decode, JSON, event, merge, K-line) over bare decode | %.0f ns, %.0f "
                "pushes/s | bare decode %.0f ns | %.2f× |\n",
                ns, 1e9 / ns, reporter.time("BM_BareDecode"), ratio);
  return 0;
}
