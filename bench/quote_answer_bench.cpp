// A 1000-row stock list answer and a stock detail answer: decoded, converted and merged into a
// stock store, against parsing the same bytes alone with the generated class. Both runs merge
// into a store that already holds the counters, as repeated refreshes do. Stage lines (not in the
// summary) time the rest of a detail request's own work: its JSON text, its trace id and its
// statistics record, the record also through the general map-built path it replaced; and a full
// detail answer through all of that work at once.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_rounds.h"
#include "binding/ws_api/quote_json.h"
#include "engine/api/beacon/channel_impl.h"
#include "engine/api/beacon/request_record.h"
#include "engine/components/stock/store/answer_merge.h"
#include "engine/proto/messages_impl.h"
#include "engine/ws/binary/client/quote_convert.h"
#include "engine/ws/transport/beacon/stats.h"

namespace {

namespace gw = zq::quote::gateway;
namespace st = engine::components::stock;
namespace client = engine::ws::binary::client;

std::string list_answer(int rows, int round) {
  gw::GetStocksFieldsResponse answer;
  for (int i = 0; i < rows; ++i) {
    auto* s = answer.add_securities();
    s->set_counter_id("ST/HK/" + std::to_string(1000 + i));
    s->set_sub_market("MAIN");
    auto* f = s->mutable_field();
    f->set_trade_status(108);
    f->set_stock_template(gw::TPL_ST);
    f->set_last_done(std::to_string(100 + i % 50 + round) + ".25");
    f->set_prev_close("99.80");
    f->set_high("101.50");
    f->set_low("98.10");
    f->set_open("99.90");
    f->set_amount(123456 + i);
    f->set_balance("12345678.90");
    f->set_timestamp(1700000000 + round);
    f->set_stock_name("Name " + std::to_string(i));
    f->set_currency("HKD");
    for (int d = 0; d < 5; ++d) {
      auto* bid = f->add_bid_depths();
      bid->set_price_level(d + 1);
      bid->set_price(std::to_string(99 - d) + ".00");
      bid->set_volume(100 * (d + 1));
    }
  }
  return engine::proto::encode(answer);
}

std::string detail_answer(int round) {
  gw::StockDetail d;
  d.set_counter_id("ST/HK/700");
  d.set_tpl(gw::TPL_ST);
  d.set_last_done(std::to_string(350 + round) + ".20");
  d.set_rise("12");
  d.set_fall("3");
  d.set_flatline("--");
  d.set_stock_name("Name");
  d.set_total_shares(9000000000);
  for (int i = 0; i < 10; ++i) {
    auto* bid = d.add_bid_depths();
    bid->set_price_level(i + 1);
    bid->set_price(std::to_string(350 - i) + ".00");
    d.add_available_levels("L" + std::to_string(i));
  }
  return engine::proto::encode(d);
}

// A detail answer as full as the gateway simulator's: every decimal text, two levels of each book
// and broker queue, the channel map, the nested records and the lists.
std::string full_detail_answer(int round) {
  gw::StockDetail d;
  int n = 0;
  auto dec = [&n, round] { return std::to_string(388 + (n++ * 7 + round) % 60) + "." + std::to_string(100 + n % 900); };
#define MC_SET_DEC(name) d.set_##name(dec());
  MC_SET_DEC(last_done) MC_SET_DEC(open) MC_SET_DEC(prev_close) MC_SET_DEC(high) MC_SET_DEC(low) MC_SET_DEC(balance)
  MC_SET_DEC(turnover_rate) MC_SET_DEC(eps) MC_SET_DEC(eps_ttm) MC_SET_DEC(volume_rate) MC_SET_DEC(depth_rate)
  MC_SET_DEC(year_high) MC_SET_DEC(year_low) MC_SET_DEC(lowest) MC_SET_DEC(highest) MC_SET_DEC(dividend_yield)
  MC_SET_DEC(bps) MC_SET_DEC(market_price) MC_SET_DEC(factor_a) MC_SET_DEC(factor_b) MC_SET_DEC(pretrade_close)
  MC_SET_DEC(limit_up) MC_SET_DEC(limit_down) MC_SET_DEC(market_high) MC_SET_DEC(market_low)
  MC_SET_DEC(market_balance) MC_SET_DEC(dps_rate) MC_SET_DEC(prev_year_close) MC_SET_DEC(inflow)
  MC_SET_DEC(eps_forecast) MC_SET_DEC(market_cap) MC_SET_DEC(ticker_size) MC_SET_DEC(base_large_balance)
#undef MC_SET_DEC
  d.set_amount(9007199254740993);
  d.set_trade_status(105);
  d.set_timestamp(1765000746 + round);
  d.set_market_timestamp(1765001526);
  d.set_total_shares(21926);
  d.set_circulating_shares(22026);
  d.set_market_amount(23626);
  d.set_hk_shares(25126);
  d.set_unit(116);
  d.set_upgrade(121);
  d.set_latency(true);
  d.set_short_sell(true);
  d.set_support_overnight(true);
  d.set_tpl(gw::TPL_ST);
  d.set_cnconnect(175);
  d.set_show_kline_type(193);
  d.set_sub_status(196);
  d.set_first_kline_timestamp(1765004166);
  d.set_cnconnect_neue(217);
  d.set_constituent_stock(220);
  d.set_amount_precision(223);
  d.set_currency("HKD");
  d.set_exchange("SEHK");
  d.set_rise("12");
  d.set_fall("7");
  d.set_flatline("3");
  d.set_counter_id("ST/HK/700");
  d.set_stock_name("Harbour Digital");
  d.set_industry_counter_id("BK/HK/IN06");
  d.set_industry_name("Software");
  d.set_sub_market("HK_MAIN");
  for (auto* book : {d.mutable_bid_depths(), d.mutable_ask_depths(), d.mutable_overnight_bid_depths(),
                     d.mutable_overnight_ask_depths()}) {
    for (int i = 0; i < 2; ++i) {
      auto* level = book->Add();
      level->set_price_level(i + 1);
      level->set_count(4 + i);
      level->set_volume(1001 + 1000 * i);
      level->set_price(dec());
    }
  }
  for (auto* queue : {d.mutable_bid_brokers(), d.mutable_ask_brokers()}) {
    for (int i = 0; i < 2; ++i) {
      auto* level = queue->Add();
      level->set_price_level(i + 1);
      level->add_brokers(std::to_string(1001 + i));
      level->add_brokers(std::to_string(2001 + i));
    }
  }
  for (const char* channel : {"zq", "va"}) {
    auto& item = (*d.mutable_channel_info())[channel];
    item.set_tradeable(4);
    item.set_margin(true);
    item.set_restricted(10);
    item.set_sip_status("NORMAL");
  }
  d.mutable_ah_premium()->set_counter_id("ST/SH/600700");
  d.mutable_ah_premium()->set_last_done(dec());
  d.mutable_ah_premium()->set_prev_close(dec());
  d.mutable_adr_rate()->set_counter_id("ST/US/HRBR");
  d.mutable_adr_rate()->set_rate(dec());
  auto* overnight = d.mutable_overnight_price();
  overnight->set_last_done(dec());
  overnight->set_high(dec());
  overnight->set_low(dec());
  overnight->set_prev_close(dec());
  overnight->set_amount(20526);
  overnight->set_balance(dec());
  overnight->set_timestamp(1765000446);
  for (const char* level : {"LV1", "LV2"}) d.add_available_levels(level);
  for (const char* tag : {"hot", "margin"}) d.add_tags(tag);
  for (const char* kind : {"OP", "WT"}) d.add_stock_derivatives(kind);
  return engine::proto::encode(d);
}

void BM_List1000_DecodeConvertMerge(benchmark::State& s) {
  const std::string bytes[2] = {list_answer(1000, 0), list_answer(1000, 1)};
  st::StockStore store;
  int round = 0;
  for (auto _ : s) {
    auto answer = engine::proto::decode<gw::GetStocksFieldsResponse>(bytes[round++ & 1]).value();
    for (const auto& row : answer.securities())
      if (auto r = client::convert_stock_rows(row); r && r->fields) st::merge_stock_list_item(store, r->counter, std::move(*r));
    benchmark::DoNotOptimize(answer);
  }
}

void BM_List1000_ParseOnly(benchmark::State& s) {
  const std::string bytes[2] = {list_answer(1000, 0), list_answer(1000, 1)};
  int round = 0;
  for (auto _ : s) {
    gw::GetStocksFieldsResponse answer;
    benchmark::DoNotOptimize(answer.ParseFromString(bytes[round++ & 1]));
  }
}

void BM_Detail_DecodeConvertMerge(benchmark::State& s) {
  const std::string bytes[2] = {detail_answer(0), detail_answer(1)};
  st::StockStore store;
  int round = 0;
  for (auto _ : s) {
    auto answer = engine::proto::decode<gw::StockDetail>(bytes[round++ & 1]).value();
    if (auto r = client::convert_detail_by_template(answer))
      st::merge_stock_detail_answer(store, r->counter, std::move(r->record));
    benchmark::DoNotOptimize(answer);
  }
}

void BM_Detail_ParseOnly(benchmark::State& s) {
  const std::string bytes[2] = {detail_answer(0), detail_answer(1)};
  int round = 0;
  for (auto _ : s) {
    gw::StockDetail answer;
    benchmark::DoNotOptimize(answer.ParseFromString(bytes[round++ & 1]));
  }
}

// The stages: the checked decode alone, and the conversion alone of an answer decoded beforehand
// (the merge is what is left of the whole step).
void BM_List1000_Stage_Decode(benchmark::State& s) {
  const std::string bytes[2] = {list_answer(1000, 0), list_answer(1000, 1)};
  int round = 0;
  for (auto _ : s) benchmark::DoNotOptimize(engine::proto::decode<gw::GetStocksFieldsResponse>(bytes[round++ & 1]));
}
void BM_List1000_Stage_Convert(benchmark::State& s) {
  const auto answer = engine::proto::decode<gw::GetStocksFieldsResponse>(list_answer(1000, 0)).value();
  for (auto _ : s)
    for (const auto& row : answer.securities()) benchmark::DoNotOptimize(client::convert_stock_rows(row));
}
void BM_Detail_Stage_Decode(benchmark::State& s) {
  const std::string bytes[2] = {detail_answer(0), detail_answer(1)};
  int round = 0;
  for (auto _ : s) benchmark::DoNotOptimize(engine::proto::decode<gw::StockDetail>(bytes[round++ & 1]));
}
void BM_Detail_Stage_Convert(benchmark::State& s) {
  const auto answer = engine::proto::decode<gw::StockDetail>(detail_answer(0)).value();
  for (auto _ : s) benchmark::DoNotOptimize(client::convert_detail_by_template(answer));
}

// The rest of a detail request's own work on the engine: the answer's JSON text, the trace id and
// the request's statistics record (written and queued for telemetry, drained here).
void BM_Detail_Stage_Json(benchmark::State& s) {
  auto answer = std::make_shared<gw::StockDetail>(engine::proto::decode<gw::StockDetail>(detail_answer(0)).value());
  const client::QuoteDetailResponse held(answer);
  for (auto _ : s) benchmark::DoNotOptimize(binding::ws_api::quote_detail_answer_text(held));
}
// A full detail answer through all of the request's own work in a warm loop: decode, convert,
// merge and the promise's text, to set against the same stages timed live by the round-trip bench.
void BM_DetailFull_Stage_DecodeConvertMergeJson(benchmark::State& s) {
  const std::string bytes[2] = {full_detail_answer(0), full_detail_answer(1)};
  st::StockStore store;
  int round = 0;
  for (auto _ : s) {
    auto answer = std::make_shared<gw::StockDetail>(engine::proto::decode<gw::StockDetail>(bytes[round++ & 1]).value());
    if (auto r = client::convert_detail_by_template(*answer))
      st::merge_stock_detail_answer(store, r->counter, std::move(r->record));
    benchmark::DoNotOptimize(binding::ws_api::quote_detail_answer_text(client::QuoteDetailResponse(std::move(answer))));
  }
}
void BM_Request_Stage_TraceId(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(engine::api::beacon::new_uber_trace_id(std::chrono::system_clock::now()));
}
namespace tb = engine::ws::transport::beacon;

// Times one statistics record a round, written by `report` and drained from the telemetry
// channel, with a new request number each round.
template <class Report>
void time_stats_record(benchmark::State& s, Report report) {
  auto [telemetry, records] = engine::api::beacon::new_beacon_channel();
  auto stats = tb::new_connection_stats("quote.example", telemetry, 1'700'000'000'123);
  const std::string trace(engine::api::beacon::new_uber_trace_id(std::chrono::system_clock::now()).view());
  std::uint32_t id = 0;
  for (auto _ : s) {
    report(*stats, ++id, trace);
    benchmark::DoNotOptimize(records.try_receive());
  }
}
void BM_Request_Stage_StatsRecord(benchmark::State& s) {
  time_stats_record(s, [](auto& stats, std::uint32_t id, const std::string& trace) {
    tb::report_request_done(stats, {3, 0, 19, id, trace, "quote"});
  });
}
// The same record through the general map-built path, as a baseline.
void BM_Request_Stage_StatsRecordMap(benchmark::State& s) {
  time_stats_record(s, [](auto& stats, std::uint32_t id, const std::string& trace) {
    tb::StatsMap fields;
    fields["cost"] = std::to_string(3);
    fields["code"] = std::to_string(0);
    fields["cmd"] = std::to_string(19);
    fields["requestID"] = std::to_string(id);
    fields["uber_trace_id"] = trace;
    fields["type"] = "quote";
    tb::report_ws_stat(stats, tb::StatsObject::RequestDone, std::move(fields));
  });
}

BENCHMARK(BM_List1000_DecodeConvertMerge);
BENCHMARK(BM_List1000_ParseOnly);
BENCHMARK(BM_Detail_DecodeConvertMerge);
BENCHMARK(BM_Detail_ParseOnly);
BENCHMARK(BM_List1000_Stage_Decode);
BENCHMARK(BM_List1000_Stage_Convert);
BENCHMARK(BM_Detail_Stage_Decode);
BENCHMARK(BM_Detail_Stage_Convert);
BENCHMARK(BM_Detail_Stage_Json);
BENCHMARK(BM_DetailFull_Stage_DecodeConvertMergeJson);
BENCHMARK(BM_Request_Stage_TraceId);
BENCHMARK(BM_Request_Stage_StatsRecord);
BENCHMARK(BM_Request_Stage_StatsRecordMap);

}  // namespace

int main(int argc, char** argv) {
  static constexpr bench::MedianRow rows[] = {
      {"BM_List1000_DecodeConvertMerge", "BM_List1000_ParseOnly", "1,000-row list"},
      {"BM_Detail_DecodeConvertMerge", "BM_Detail_ParseOnly", "stock detail"},
  };
  return bench::run_with_median_summary(
      argc, argv,
      "ratio (decode + convert + merge / generated-class parse alone, goal 2.5 at most; the median of three rounds)",
      rows, 32, "quote_answer_bench, quote answer decode + convert + merge", "generated-class parse");
}
