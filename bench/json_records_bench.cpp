// Reading a 1 MB list of records through the record layer (parse into our tree, then read each
// record by its field table, with tolerant and decimal fields) against boost::json::parse alone,
// measured in one run and printed as ratios.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "engine/helper/decode/de.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/record.h"
#include "bench/ratio_reporter.h"

namespace bench_records {

namespace json = engine::util::json;
namespace de = engine::helper::decode::de;
using engine::util::Decimal;

enum class Side { buy, sell };
// The pointer parameter is unnamed and serves only to select the overload for Side. Each entry
// ties the text in the JSON to its enumerator, so a new enumerator needs an entry here.
constexpr auto json_enum(const Side*) { return std::array{json::name("buy", Side::buy), json::name("sell", Side::sell)}; }

struct Lot {
  std::int64_t quantity = 0;
  double price = 0;
};
// The field table for Lot, again chosen by the pointer's type. It is constexpr, so the names and
// member pointers can be fixed at compile time.
constexpr auto json_record(const Lot*) {
  using namespace engine::util::json;
  return record<Lot>("Lot", field("quantity", &Lot::quantity), field("price", &Lot::price));
}

// A holding as a back-end answer carries it: texts, lenient integers and flags, decimals given as
// text or number, an enumeration, a nested list.
struct Holding {
  std::string counter_id;
  std::string name;
  std::string currency;
  std::int64_t quantity = 0;
  Decimal cost_price;
  Decimal market_value;
  // Optional, so a holding can exist without a day change instead of showing a zero.
  std::optional<Decimal> day_change;
  bool can_sell = false;
  Side side = Side::buy;
  std::int64_t updated_at = 0;
  std::vector<Lot> lots;
};
constexpr auto json_record(const Holding*) {
  using namespace engine::util::json;
  // Each entry names a JSON key and the member it fills, and read_with gives that field its own
  // reader. The generated text exercises these: quantity is a number in quotes, updated_at a bare
  // number, cost_price a text, market_value a number and can_sell the word YES. The key "extra"
  // has no entry, so the read also meets a member that the table does not know.
  return record<Holding>(
      "Holding", field("counter_id", &Holding::counter_id), field("name", &Holding::name),
      field("currency", &Holding::currency), field("quantity", &Holding::quantity).read_with(de::read_i64_lenient),
      field("cost_price", &Holding::cost_price), field("market_value", &Holding::market_value),
      field("day_change", &Holding::day_change).read_with(de::decimal_from_number_or_text),
      field("can_sell", &Holding::can_sell).read_with(de::read_flag_field), field("side", &Holding::side).tolerant(),
      field("updated_at", &Holding::updated_at).read_with(de::read_i64_lenient),
      field("lots", &Holding::lots).read_with(de::skip_bad<Lot>));
}

}  // namespace bench_records

namespace {

namespace json = engine::util::json;

// Built once and shared by the three benchmarks, so they all read exactly the same bytes.
const std::string& text() {
  static const std::string t = [] {
    std::mt19937_64 rng(7);
    std::string out = "[";
    // The size is tested before each record, so the last one is written whole and the text ends a
    // little above 1,048,576 bytes, not at a cut-off record.
    for (int i = 0; out.size() < (1u << 20); ++i) {
      if (i) out += ',';
      // Doubled braces print as single ones, and {:03} pads with zeros, so 7 becomes 007 in the
      // decimal places. The order in which the rng() arguments are evaluated is up to the
      // compiler, so another compiler may give other numbers from the same seed; within one run
      // the text stays the same.
      out += fmt::format(
          R"({{"counter_id":"ST/HK/{}","name":"Holding number {}","currency":"HKD","quantity":"{}",)"
          R"("cost_price":"{}.{:03}","market_value":{}.{:02},"day_change":"{}.{}","can_sell":"YES","side":"{}",)"
          R"("updated_at":{},"lots":[{{"quantity":{},"price":{}.5}},{{"quantity":{},"price":{}.25}}],"extra":{{"note":null}}}})",
          rng() % 10000, i, rng() % 100000, rng() % 1000, rng() % 1000, rng() % 1000000, rng() % 100, rng() % 50,
          rng() % 100, rng() % 2 ? "buy" : "sell", 1700000000000 + rng() % 100000000, rng() % 1000, rng() % 500,
          rng() % 1000, rng() % 500);
    }
    out += "]";
    return out;
  }();
  return t;
}

void boost_json_parse(benchmark::State& state) {
  const std::string& t = text();
  // The parsed value is a temporary that dies at the end of the statement, so freeing the tree is
  // part of the measured time. The same holds for tree_parse.
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void tree_parse(benchmark::State& state) {
  const std::string& t = text();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

void record_read(benchmark::State& state) {
  const std::string& t = text();
  std::size_t n = 0;
  for (auto _ : state) {
    // This starts from the text and not from a parsed tree, so the time includes the parse as well
    // as filling the records.
    auto r = json::read_json<std::vector<bench_records::Holding>>(t);
    if (!r) {
      // A failed read marks the benchmark as an error and leaves the loop, so the time of a read
      // that stopped early is not reported as a result.
      state.SkipWithError(r.error().c_str());
      break;
    }
    n = r->size();
    benchmark::DoNotOptimize(r);
  }
  // Shows how many holdings the last read returned, so a change that drops records can be noticed
  // beside a better time.
  state.counters["records"] = static_cast<double>(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}

BENCHMARK(boost_json_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(tree_parse)->Unit(benchmark::kMillisecond);
BENCHMARK(record_read)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both names are divided by the same base, so the gap between the two ratios shows what reading
  // the records adds to the tree parse.
  for (const char* name : {"tree_parse", "record_read"})
    if (double ratio = reporter.ratio(name, "boost_json_parse"); ratio > 0)
      std::printf("ratio %s/boost_json_parse %6.2fx\n", name, ratio);
  benchmark::Shutdown();
  return 0;
}
