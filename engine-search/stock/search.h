// The local security search: one query from the typed text over the current index, ranked by the
// collector, turned into result records.
//
//   auto items = search_local(filter);   // best first, or the error text ("index not ready")
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "engine-search/request/security_item.h"
#include "engine-search/stock/collector.h"
#include "engine-search/stock/query.h"
#include "engine/components/markets/market.h"
#include "engine/components/stock/product_type.h"

namespace engine_search::stock {

struct StockFilter {
  std::vector<engine::components::markets::Market> markets;
  std::vector<engine::components::stock::ProductType> products;
  std::string term;
  std::uint64_t limit = 0;
  bool unsearchable = false;
  bool is_code_exact_match = false;
};

// "StockFilter { markets: [HK, US], products: [ST], term: \"700\", limit: 0, unsearchable: false,
// is_code_exact_match: false }"
std::string stock_filter_debug(const StockFilter& filter);

inline constexpr std::uint64_t kDefaultLimit = 30;

// The boolean query of the filter's text.
std::unique_ptr<BooleanQuery> build_search_query(const StockFilter& filter);

// The search over `index`; `search_local` runs it over the current index.
std::expected<std::vector<request::SecurityItem>, std::string> search_index(const SearchIndex& index, const StockFilter& filter);
std::expected<std::vector<request::SecurityItem>, std::string> search_local(const StockFilter& filter);

// How the hits are found. A query of should clauses with a term held by many documents meets
// those documents best prior first and stops once no later one can rank among the best;
// `every_match` scores every match in document order. Both give the same hits.
enum class SearchWalk { best_first, every_match };

// The ranked hits alone (tests, benchmarks).
std::vector<Hit> search_hits(const SearchIndex& index, const StockFilter& filter, SearchWalk walk = SearchWalk::best_first);

}  // namespace engine_search::stock
