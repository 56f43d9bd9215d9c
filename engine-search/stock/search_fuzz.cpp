// Any typed text through every analyzer, the query builder and a search over a small fixed index:
// no crash, no hang, the index build's term path giving the analyzers' tokens, every hit a real
// document and results best first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine-search/index/analyzers.h"
#include "engine-search/stock/search.h"

namespace {

using engine_search::request::SecurityItem;

// Builds the index on the first call and keeps it in a function-local static, so later inputs pay
// only for their search.
const engine_search::index::SearchIndex& fixture() {
  static const auto index = [] {
    std::vector<SecurityItem> items;
    const char* names[][4] = {{"ST/HK/700", "腾讯控股", "Tencent", "teng xun"}, {"ST/US/AAPL", "苹果", "Apple Inc", "ping guo"},
                              {"ETF/HK/2800", "盈富基金", "Tracker Fund", "ying fu"}, {"ST/SH/600000", "浦发银行", "SPD Bank 1", "pu fa"}};
    for (auto& n : names) {
      SecurityItem it;
      it.counter_id = *engine::components::stock::parse_counter(n[0]);
      it.name = it.name_cn = n[1];
      it.name_en = n[2];
      it.name_pinyin = n[3];
      it.name_alias = "x, y z";
      it.name_alias_zh = "甲乙,丙";
      it.score = 100;
      items.push_back(it);
    }
    return *engine_search::index::build_search_index(engine_search::index::make_schema(), items);
  }();
  return *index;
}

// Records what `terms` emits in the same shape as the token list, text and position, so the two
// compare directly. The text is copied because a view need not outlive the callback.
struct Terms final : engine_search::index::TermSink {
  std::vector<std::pair<std::string, std::size_t>> got;
  void term(std::string_view text, std::uint32_t position) override { got.emplace_back(std::string(text), position); }
};

}  // namespace

// The first byte holds the options and the rest is the typed text. Bit 0 selects exact code match
// and the upper seven bits are the limit: 0x07 means exact match with limit 3. A broken rule calls
// abort, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The option byte must exist; an input of one byte is valid and searches for the empty text.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using engine_search::index::Analyzer;
  using engine_search::index::AnalyzerKind;
  for (auto kind : {AnalyzerKind::Code, AnalyzerKind::Ngram, AnalyzerKind::NgramEn, AnalyzerKind::NgramZh, AnalyzerKind::Simple,
                    AnalyzerKind::Hanzi, AnalyzerKind::Pinyin}) {
    std::vector<std::pair<std::string, std::size_t>> want;
    for (const auto& t : Analyzer(kind).tokens(text)) {
      // Offsets must form a range inside the input, since callers may slice the text with them.
      if (t.offset_from > t.offset_to || t.offset_to > text.size()) std::abort();
      want.emplace_back(t.text, t.position);
    }
    Terms terms;
    engine_search::index::TermScratch scratch;
    Analyzer(kind).terms(text, terms, scratch);
    // Equality covers the order, the texts and the positions.
    if (terms.got != want) std::abort();
  }
  engine_search::stock::StockFilter filter;
  using engine::components::markets::Market;
  using engine::components::markets::MarketCode;
  using engine::components::stock::ProductType;
  // These markets and products cover the four fixture documents, so the filters drop none of them.
  filter.markets = {Market(MarketCode::HK), Market(MarketCode::US), Market(MarketCode::SH)};
  filter.products = {ProductType::ST, ProductType::ETF};
  filter.term = std::string(text);
  filter.is_code_exact_match = data[0] & 1;
  // Limits run from 0 to 127; 0 becomes the default of 30 in `search_hits`.
  filter.limit = data[0] >> 1;
  const auto& index = fixture();
  const auto hits = engine_search::stock::search_hits(index, filter);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (hits[i].doc >= index.doc_count()) std::abort();
    // A later hit must not sort before its predecessor.
    if (i > 0 && engine_search::stock::hit_before(hits[i], hits[i - 1])) std::abort();
  }
  // Runs the search again through the step that turns hits into records; only the presence of a
  // result is checked.
  if (!engine_search::stock::search_index(index, filter)) std::abort();
  return 0;
}
