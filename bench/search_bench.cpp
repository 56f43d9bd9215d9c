// The local security search over a generated list of 200,000 securities: the build time, p50 and
// p99 of a query mix (code and English prefixes, pinyin initials, one to four CJK characters,
// exact codes; usual filters; limit 30), and our time over a plain scan of the same list that
// matches the same kinds of text by substring and keeps the best 30.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "engine-search/stock/search.h"

namespace {

using engine_search::request::SecurityItem;
using engine_search::stock::StockFilter;
using engine::components::markets::Market;
using engine::components::markets::MarketCode;
using engine::components::stock::ProductType;

constexpr std::size_t kRows = 200000;

// Common CJK characters (U+4E00 up) and syllables, so names share n-grams as real names do.
std::string cjk(std::mt19937& rng) {
  const char32_t c = 0x4E00 + rng() % 600;
  std::string out;
  out.push_back(static_cast<char>(0xE0 | (c >> 12)));
  out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  return out;
}

const char* kSyllables[] = {"ba", "chen", "da", "fu", "guo", "hua", "jin", "kang", "li", "ming", "ping", "qi", "shan", "tai",
                            "wei", "xin", "yin", "zhong", "an", "bo"};
const char* kWords[] = {"alpha", "bank", "capital", "digital", "energy", "fund", "global", "holdings", "industries", "japan",
                        "kinetic", "logistics", "micro", "network", "ocean", "pharma", "quantum", "resources", "systems", "tech"};

std::vector<SecurityItem> generate() {
  std::mt19937 rng(42);
  const char* markets[] = {"HK", "US", "SH", "SZ"};
  const char* products[] = {"ST", "ST", "ST", "ETF", "WT", "IX"};
  std::vector<SecurityItem> items;
  items.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    SecurityItem it;
    const std::string market = markets[rng() % 4];
    std::string code;
    if (market == "US") {
      for (int n = 1 + rng() % 4; n > 0; --n) code.push_back(static_cast<char>('A' + rng() % 26));
      code += std::to_string(i % 1000);
    } else {
      code = std::to_string(i);
    }
    it.counter_id = *engine::components::stock::parse_counter(std::string(products[rng() % 6]) + "/" + market + "/" + code);
    it.score = static_cast<double>(rng() % 100000);
    std::string cn, pinyin;
    for (int n = 2 + rng() % 3; n > 0; --n) {
      cn += cjk(rng);
      pinyin += std::string(pinyin.empty() ? "" : " ") + kSyllables[rng() % 20];
    }
    it.name_cn = it.name = cn;
    it.name_hk = cn;
    it.name_en = std::string(kWords[rng() % 20]) + " " + kWords[rng() % 20];
    it.name_pinyin = pinyin;
    it.name_alias = it.name_en.substr(0, 3);
    items.push_back(std::move(it));
  }
  return items;
}

const std::vector<SecurityItem>& items() {
  static const auto list = generate();
  return list;
}

const engine_search::index::SearchIndex& index() {
  static const auto built = *engine_search::index::build_search_index(engine_search::index::make_schema(), items());
  return *built;
}

std::vector<StockFilter> query_mix() {
  std::mt19937 rng(7);
  std::vector<StockFilter> out;
  for (int i = 0; i < 400; ++i) {
    StockFilter f;
    f.markets = {Market(MarketCode::HK), Market(MarketCode::US), Market(MarketCode::SH), Market(MarketCode::SZ)};
    f.products = {ProductType::ST, ProductType::ETF, ProductType::WT, ProductType::IX};
    const auto& item = items()[rng() % kRows];
    const std::string code(engine::components::stock::counter_display_code(item.counter_id).view());
    switch (i % 6) {
      case 0: f.term = code.substr(0, 1 + rng() % code.size()); break;
      case 1: f.term = std::string(kWords[rng() % 20]).substr(0, 2 + rng() % 3); break;
      case 2: {
        std::string initials;
        for (int n = 2 + rng() % 2; n > 0; --n) initials.push_back(kSyllables[rng() % 20][0]);
        f.term = initials;
        break;
      }
      case 3: f.term = item.name_cn.substr(0, 3 * (1 + rng() % 2)); break;
      case 4: f.term = item.name_cn.substr(0, std::min<std::size_t>(item.name_cn.size(), 3 * (3 + rng() % 2))); break;
      default: f.term = code; f.is_code_exact_match = true; break;
    }
    out.push_back(std::move(f));
  }
  return out;
}

void BM_LocalSearch(benchmark::State& state) {
  const auto& idx = index();
  const auto mix = query_mix();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(engine_search::stock::search_hits(idx, mix[i++ % mix.size()]));
}
BENCHMARK(BM_LocalSearch);

// The baseline: every document checked by substring on code, English name, Chinese name and
// pinyin, scored by the popularity score, best 30 kept.
void BM_PlainScan(benchmark::State& state) {
  const auto& list = items();
  const auto mix = query_mix();
  std::size_t i = 0;
  std::vector<std::pair<double, std::uint32_t>> found;
  for (auto _ : state) {
    const StockFilter& f = mix[i++ % mix.size()];
    found.clear();
    for (std::uint32_t d = 0; d < list.size(); ++d) {
      const auto& it = list[d];
      const std::string_view code = it.counter_id.text();
      if (code.find(f.term) != code.npos || it.name_en.find(f.term) != std::string::npos ||
          it.name_cn.find(f.term) != std::string::npos || it.name_pinyin.find(f.term) != std::string::npos) {
        found.emplace_back(it.score, d);
      }
    }
    const auto n = std::min<std::size_t>(30, found.size());
    std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), found.end(), std::greater<>());
    benchmark::DoNotOptimize(found.data());
  }
}
BENCHMARK(BM_PlainScan);

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  (void)index();
  const double build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  // Latency percentiles of the query mix, one search at a time.
  const auto mix = query_mix();
  std::vector<double> micros;
  for (int round = 0; round < 5; ++round) {
    for (const auto& f : mix) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(engine_search::stock::search_hits(index(), f));
      micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  std::sort(micros.begin(), micros.end());

  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("search index build of %zu rows: %.1f ms (goal: under 1000 ms)\n", kRows, build_ms);
  std::printf("query mix p50 %.1f us, p99 %.1f us (goal: p99 under 200 us)\n", micros[micros.size() / 2],
              micros[micros.size() * 99 / 100]);
  const double ratio = reporter.ratio("BM_LocalSearch", "BM_PlainScan");
  std::printf("local search over plain scan: %.4f (%.0f ns vs %.0f ns per query)\n", ratio, reporter.time("BM_LocalSearch"),
              reporter.time("BM_PlainScan"));
  return 0;
}
