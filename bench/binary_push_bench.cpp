// The binary socket's price push (102) through its whole step: checked decode, conversion, the
// JSON text, the event on a push channel, the store merge and the K-line update, against decoding
// the same bodies alone with the generated class. Goals: at most 3x the bare decode's time, and at
// least 500,000 pushes per second on one core. The breakdown benchmarks show where the time goes:
// the step without the send and merge (BM_PrepareOnly), and its stages one by one on the same
// bodies (BM_Stage_*: the walker, the parse into a kept message, the conversion, the JSON text
// fresh and into a kept string, the event through the channel); BM_EventText and BM_EventDocumentText are the event's whole text
// as the JavaScript side takes it, written directly or through the document; BM_JsonPrinter is the library's JSON printer with a read back
// into a document, the way the price pushes used to make their JSON. BM_DepthText and
// BM_DepthDocumentText are a depth push's JSON text, direct and through its document, and
// BM_PushDepth a depth push's whole step.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_rounds.h"
#include "engine/proto/codec.h"
#include "engine/proto/descriptors.h"
#include "engine/proto/messages_impl.h"
#include "engine/proto/push_json.h"
#include "engine/runtime/channel.h"
#include "engine/util/json/write.h"
#include "engine/components/stock/store/push_apply.h"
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

// A push's whole step over `inputs`, one body an iteration: prepare, the event through a push
// channel, the store merge.
void run_push_steps(benchmark::State& state, std::uint32_t command, const std::vector<std::string>& inputs) {
  engine::components::stock::StockStore store;
  engine::runtime::Channel<PushEvent> channel(push_channel_capacity);
  MarketClearSeen seen;
  std::size_t i = 0;
  for (auto _ : state) {
    std::string body = inputs[i++ % inputs.size()];
    auto prepared = prepare_push(command, body, seen);
    if (!prepared) {
      state.SkipWithError("push refused");
      break;
    }
    PushEvent event = std::move(prepared->event);
    event.body = std::move(body);
    (void)channel.sender.try_send(std::move(event));
    apply_prepared_push(store, *prepared);
    benchmark::DoNotOptimize(channel.receiver.try_receive());
  }
}

void BM_PushPrice(benchmark::State& state) {
  const auto inputs = bodies();
  engine::proto::ensure_descriptor_pool();
  run_push_steps(state, Command::PushPrice, inputs);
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
void BM_JsonPrinter(benchmark::State& state) {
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

// The stages of BM_PrepareOnly.
void BM_Stage_Walk(benchmark::State& state) {
  const auto inputs = bodies();
  const auto& type = *gw::QuoteDetail::descriptor();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(engine::proto::walk_message(type, inputs[i++ % inputs.size()]));
}
void BM_Stage_ParseKept(benchmark::State& state) {
  const auto inputs = bodies();
  gw::QuoteDetail m;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& body = inputs[i++ % inputs.size()];
    benchmark::DoNotOptimize(m.ParsePartialFromArray(body.data(), static_cast<int>(body.size())));
  }
}
std::vector<gw::QuoteDetail> parsed() {
  std::vector<gw::QuoteDetail> out;
  for (const auto& body : bodies()) out.emplace_back().ParseFromString(body);
  return out;
}
void BM_Stage_Convert(benchmark::State& state) {
  const auto inputs = parsed();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(engine::components::stock::new_quote_detail(inputs[i++ % inputs.size()]));
}
void BM_Stage_JsonText(benchmark::State& state) {
  const auto inputs = parsed();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(engine::proto::push_json_text(inputs[i++ % inputs.size()]));
}
// The same text written into one string kept from push to push, as the push step does.
void BM_Stage_JsonTextKept(benchmark::State& state) {
  const auto inputs = parsed();
  std::string kept;
  std::size_t i = 0;
  for (auto _ : state) {
    engine::proto::quote_detail_json_text(inputs[i++ % inputs.size()], kept);
    benchmark::DoNotOptimize(kept.data());
  }
}
void BM_Stage_Event(benchmark::State& state) {
  const auto inputs = bodies();
  MarketClearSeen seen;
  std::vector<PushEvent> events;
  for (const auto& body : inputs) events.push_back(prepare_push(Command::PushPrice, body, seen)->event);
  engine::runtime::Channel<PushEvent> channel(push_channel_capacity);
  std::size_t i = 0;
  // Each event goes through the channel and back into its place.
  for (auto _ : state) {
    PushEvent& slot = events[i++ % events.size()];
    (void)channel.sender.try_send(std::move(slot));
    slot = std::move(*channel.receiver.try_receive());
  }
}
// What the JavaScript side's step pays for one event's text: written directly, and through the
// document form (which reads the data text back first).
std::vector<PushEvent> price_events() {
  MarketClearSeen seen;
  std::vector<PushEvent> events;
  for (const auto& body : bodies()) events.push_back(prepare_push(Command::PushPrice, body, seen)->event);
  return events;
}
void BM_EventText(benchmark::State& state) {
  const auto events = price_events();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(push_event_text(events[i++ % events.size()]));
}
void BM_EventDocumentText(benchmark::State& state) {
  const auto events = price_events();
  std::size_t i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(engine::util::json::to_text(push_event_to_json(events[i++ % events.size()])));
}

// A depth push of ten levels a side: its JSON text written straight from the decoded fields, and
// through its document.
gw::QuoteDepth depth_message() {
  gw::QuoteDepth m;
  m.set_counter_id("ST/HK/700");
  for (int i = 0; i < 10; ++i) {
    auto* bid = m.add_bid_depths();
    bid->set_price_level(static_cast<std::uint32_t>(i + 1));
    bid->set_count(static_cast<std::uint64_t>(3 + i));
    bid->set_volume(static_cast<std::uint64_t>(1000 * (i + 1)));
    bid->set_price(std::to_string(300 - i) + ".2");
    auto* ask = m.add_ask_depths();
    ask->set_price_level(static_cast<std::uint32_t>(i + 1));
    ask->set_count(static_cast<std::uint64_t>(5 + i));
    ask->set_volume(static_cast<std::uint64_t>(800 * (i + 1)));
    ask->set_price(std::to_string(301 + i) + ".4");
  }
  m.set_timestamp(1709517630000);
  m.set_sequence(123456);
  m.set_quote_src(7);
  return m;
}
void BM_DepthText(benchmark::State& state) {
  const auto m = depth_message();
  for (auto _ : state) benchmark::DoNotOptimize(engine::proto::push_json_text(m));
}
void BM_DepthDocumentText(benchmark::State& state) {
  const auto m = depth_message();
  for (auto _ : state) benchmark::DoNotOptimize(engine::util::json::to_text(engine::proto::quote_depth_to_json(m)));
}
// The depth push's whole step, as BM_PushPrice has it.
void BM_PushDepth(benchmark::State& state) {
  std::vector<std::string> inputs;
  for (int i = 0; i < 64; ++i) {
    auto m = depth_message();
    m.set_sequence(123456 + i);
    m.mutable_bid_depths(i % 10)->set_volume(static_cast<std::uint64_t>(77 + i));
    inputs.push_back(engine::proto::encode(m));
  }
  run_push_steps(state, Command::PushDepth, inputs);
}

BENCHMARK(BM_DepthText);
BENCHMARK(BM_DepthDocumentText);
BENCHMARK(BM_PushDepth);
BENCHMARK(BM_PrepareOnly);
BENCHMARK(BM_EventText);
BENCHMARK(BM_EventDocumentText);
BENCHMARK(BM_JsonPrinter);
BENCHMARK(BM_WalkerDecode);
BENCHMARK(BM_Stage_Walk);
BENCHMARK(BM_Stage_ParseKept);
BENCHMARK(BM_Stage_Convert);
BENCHMARK(BM_Stage_JsonText);
BENCHMARK(BM_Stage_JsonTextKept);
BENCHMARK(BM_Stage_Event);
BENCHMARK(BM_PushPrice);
BENCHMARK(BM_BareDecode);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto rounds = bench::run_rounds(3);
  benchmark::Shutdown();
  const bench::RatioReporter* round = bench::median_round(rounds, "BM_PushPrice", "BM_BareDecode");
  if (round != nullptr) {
    const double ratio = round->ratio("BM_PushPrice", "BM_BareDecode");
    const double ns = round->time("BM_PushPrice");
    std::printf("\nratio (push step / bare decode, lower is faster; the median of three rounds): %.3f (goal 3)   %.0f "
                "pushes per second (goal 500000)\n",
                ratio, 1e9 / ns);
    std::printf("| bench/binary_push_bench, push step (decode, JSON, event, merge, K-line) over the bare decode | %.0f ns, "
                "%.0f pushes/s | bare decode %.0f ns | %.2f× |\n",
                ns, 1e9 / ns, round->time("BM_BareDecode"), ratio);
  }
  return 0;
}
