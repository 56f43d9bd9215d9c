#include "engine-search/stock/search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "engine-search/helper/units.h"
#include "engine/app/language.h"
#include "engine/components/stock/counter.h"
#include "engine/log/log.h"

namespace engine_search::stock {
namespace {

using engine::components::markets::market_name;
using engine::components::stock::ProductType;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Leading "0"s go when the text starts with "0" and holds only ASCII digits.
std::string strip_zeros(std::string text) {
  if (!text.empty() && text.front() == '0' && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    text.erase(0, std::min(text.find_first_not_of('0'), text.size()));
  }
  return text;
}

std::unique_ptr<Query> term_clause(Field field, std::string text, float boost) {
  auto term = std::make_unique<TermQuery>(field, std::move(text));
  if (std::fabs(boost - 1.0f) >= 0x1p-23f) return std::make_unique<BoostQuery>(std::move(term), boost);
  return term;
}

std::unique_ptr<Query> position_clause(Field field, std::string text) {
  return std::make_unique<BoostQuery>(std::make_unique<PositionScoreQuery>(TermQuery(field, std::move(text))), 16.0f);
}

std::string product_debug(ProductType type) {
  return type == ProductType::Unknown ? "Unknown" : std::string(engine::components::stock::product_kind_name(type));
}

// The least of the best N final scores met so far: a document whose final score cannot reach it
// is not among the best N.
class Bar {
 public:
  explicit Bar(std::size_t n) : n_(n) { heap_.reserve(n); }
  void add(float score) {
    if (n_ == 0 || std::isnan(score)) return;
    if (heap_.size() < n_) {
      heap_.push_back(score);
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    } else if (score > heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      heap_.back() = score;
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
    }
  }
  // N documents are known to score at least `least` (before they are met).
  void known(float least) { known_ = std::max(known_, least); }
  // N documents already score above `bound`.
  bool above(float bound) const noexcept { return bound < known_ || (n_ > 0 && heap_.size() == n_ && bound < heap_.front()); }

 private:
  std::size_t n_;
  std::vector<float> heap_;
  float known_ = -std::numeric_limits<float>::infinity();
};

// One should clause in the walk by best documents first: a cursor over the ranks of its
// documents, ascending. A leaf over a ranked term walks the term's rank list and scores by the
// list's entries; any other clause is scored in full up front (its matches are few) and walks the
// ranks of what it matched, with their scores.
struct WalkClause {
  const Weight* weight = nullptr;
  bool ranked = false;
  float max = 0;  // no document's score in this clause exceeds it
  std::vector<std::pair<std::uint32_t, float>> listed;  // the others' matches: rank and score, by rank
  std::vector<std::uint32_t> listed_ranks;
  std::span<const std::uint32_t> ranks;
  std::size_t next = 0;
  bool followed = true;

  std::uint32_t head() const noexcept { return next < ranks.size() ? ranks[next] : Scorer::kEnd; }
  // Moves to the first entry at or after `rank` (galloping: the clause may be far behind).
  void skip_to(std::uint32_t rank) noexcept {
    if (head() >= rank) return;
    std::size_t step = 1, low = next;
    while (low + step < ranks.size() && ranks[low + step] < rank) {
      low += step;
      step *= 2;
    }
    const std::size_t high = std::min(ranks.size(), low + step + 1);
    next = static_cast<std::size_t>(std::lower_bound(ranks.begin() + static_cast<std::ptrdiff_t>(low),
                                                     ranks.begin() + static_cast<std::ptrdiff_t>(high), rank) - ranks.begin());
  }
  // The score of `doc`, the document at the cursor.
  float score(std::uint32_t doc) const { return ranked ? weight->leaf_score_ranked(doc, next, 1.0f) : listed[next].second; }
};

bool best_first_applies(const WeightClauses* clauses) {
  if (clauses == nullptr || clauses->empty()) return false;
  bool ranked = false;
  for (const auto& [occur, weight] : *clauses) {
    if (occur != Occur::should) return false;
    const index::Postings* p = weight->is_leaf() ? weight->leaf_postings() : nullptr;
    ranked = ranked || (p != nullptr && !p->ranks.empty());
  }
  return ranked;
}

// The text score is the sum of the matching clauses' scores in clause order, as the boolean
// scorer adds them, and the final score is the document's prior times it; every step is a
// monotone float operation. Every clause is walked by rank, all together, so a document met at
// rank r or later scores at most prior(r) times the sum of the clauses' bounds. Clauses by bound,
// least first: once even a document holding every one of the first k cannot reach the best N
// met so far, those k are no longer followed (their cursors only catch up, to add to the scores
// of documents the others bring); the walk ends when no clause is followed.
void collect_best_first(const SearchIndex& index, const WeightClauses& clauses, RankingSegmentCollector& segment) {
  const auto rank_of = index.rank_of();
  std::vector<WalkClause> walk(clauses.size());
  for (std::size_t c = 0; c < clauses.size(); ++c) {
    WalkClause& w = walk[c];
    w.weight = clauses[c].second.get();
    const index::Postings* postings = w.weight->is_leaf() ? w.weight->leaf_postings() : nullptr;
    w.ranked = postings != nullptr && !postings->ranks.empty();
    if (w.ranked) {
      w.max = w.weight->leaf_max_score(1.0f);
      w.ranks = postings->ranks;
      continue;
    }
    if (w.weight->is_leaf()) {
      if (postings != nullptr) {
        w.listed.reserve(postings->docs.size());
        for (std::size_t i = 0; i < postings->docs.size(); ++i) {
          w.listed.emplace_back(rank_of[postings->docs[i]], w.weight->leaf_score(i, 1.0f));
        }
      }
    } else {
      for (auto s = w.weight->scorer(index, 1.0f); s->doc() != Scorer::kEnd; s->advance()) {
        w.listed.emplace_back(rank_of[s->doc()], s->score());
      }
    }
    std::sort(w.listed.begin(), w.listed.end());
    w.listed_ranks.reserve(w.listed.size());
    for (const auto& [rank, score] : w.listed) {
      w.listed_ranks.push_back(rank);
      w.max = std::max(w.max, score);
    }
    w.ranks = w.listed_ranks;
  }

  std::vector<std::size_t> order(walk.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return walk[a].max < walk[b].max; });
  // bounds[k]: the most the first k clauses of `order` add together, summed in clause order.
  std::vector<float> bounds(order.size() + 1, 0.0f);
  std::vector<bool> among(walk.size(), false);
  for (std::size_t k = 1; k <= order.size(); ++k) {
    among[order[k - 1]] = true;
    for (std::size_t c = 0; c < walk.size(); ++c)
      if (among[c]) bounds[k] += walk[c].max;
  }

  Bar bar(segment.wanted());
  const auto by_rank = index.by_rank();
  const auto prior = index.prior_by_rank();
  // A first bar before the walk: a document's final score is at least its prior times its score
  // in any one clause it holds, so the N-th best of those, over distinct documents the filters
  // let through, is reached by N documents. Every listed match and the head of each rank list.
  if (const std::size_t n = segment.wanted(); n > 0) {
    std::vector<std::pair<std::uint32_t, float>> least;
    for (WalkClause& w : walk) {
      std::size_t taken = 0;
      for (std::size_t j = 0; j < w.ranks.size() && (!w.ranked || taken < 2 * n); ++j) {
        const std::uint32_t doc = by_rank[w.ranks[j]];
        if (!segment.passes(doc)) continue;
        const float score = w.ranked ? w.weight->leaf_score_ranked(doc, j, 1.0f) : w.listed[j].second;
        least.emplace_back(w.ranks[j], prior[w.ranks[j]] * score);
        ++taken;
      }
    }
    std::sort(least.begin(), least.end());
    std::vector<float> distinct;
    for (std::size_t i = 0; i < least.size(); ++i) {
      if (i + 1 < least.size() && least[i + 1].first == least[i].first) {
        least[i + 1].second = std::max(least[i + 1].second, least[i].second);
        continue;
      }
      distinct.push_back(least[i].second);
    }
    if (distinct.size() >= n) {
      std::nth_element(distinct.begin(), distinct.begin() + static_cast<std::ptrdiff_t>(n - 1), distinct.end(), std::greater<>());
      bar.known(distinct[n - 1]);
    }
  }
  auto least_rank = [&] {
    std::uint32_t rank = Scorer::kEnd;
    for (const WalkClause& w : walk)
      if (w.followed) rank = std::min(rank, w.head());
    return rank;
  };
  std::size_t left_behind = 0;
  for (;;) {
    std::uint32_t rank = least_rank();
    if (rank == Scorer::kEnd) break;
    bool dropped = false;
    while (left_behind < order.size() && bar.above(prior[rank] * bounds[left_behind + 1])) {
      walk[order[left_behind++]].followed = false;
      dropped = true;
    }
    if (dropped) {
      rank = least_rank();
      if (rank == Scorer::kEnd) break;
    }
    // Every cursor to this rank: a clause holds the document exactly when its cursor stands on it.
    const std::uint32_t doc = by_rank[rank];
    float text = 0;
    for (WalkClause& w : walk) {
      w.skip_to(rank);
      if (w.head() != rank) continue;
      text += w.score(doc);
      ++w.next;
    }
    if (const auto score = segment.collect(doc, text)) bar.add(*score);
  }
}

}  // namespace

std::string stock_filter_debug(const StockFilter& f) {
  std::string markets, products;
  for (const auto& m : f.markets) {
    if (!markets.empty()) markets += ", ";
    markets += m.is_other() ? fmt::format("Other({:?})", m.other_text()) : std::string(market_name(m));
  }
  for (ProductType p : f.products) products += (products.empty() ? "" : ", ") + product_debug(p);
  return fmt::format("StockFilter {{ markets: [{}], products: [{}], term: {:?}, limit: {}, unsearchable: {}, is_code_exact_match: {} }}",
                     markets, products, f.term, f.limit, f.unsearchable, f.is_code_exact_match);
}

std::unique_ptr<BooleanQuery> build_search_query(const StockFilter& filter) {
  std::vector<BooleanQuery::Clause> clauses;
  clauses.reserve(8);
  const std::string& term = filter.term;
  auto should = [&](std::unique_ptr<Query> q) { clauses.emplace_back(Occur::should, std::move(q)); };
  if (filter.is_code_exact_match) {
    clauses.emplace_back(Occur::must, term_clause(Field::code2, strip_zeros(ascii_lower(term)), 16.0f));
  } else if (helper::is_ascii(term)) {
    const std::string lower = ascii_lower(term);
    should(position_clause(Field::code, lower));
    should(term_clause(Field::code2, strip_zeros(lower), 32.0f));
    should(term_clause(Field::name_en, lower, 2.0f));
    should(term_clause(Field::name_alias, lower, 1.0f));
    should(term_clause(Field::name_pinyin, lower, 1.0f));
    should(term_clause(Field::name_alias_pinyin, lower, 1.0f));
  } else {
    should(position_clause(Field::name_cn, term));
    should(position_clause(Field::name_hk, term));
    const auto units = helper::split_units(term);
    if (units.size() >= 2) {
      std::vector<std::string> terms;
      for (const auto& u : units) terms.emplace_back(u.text);
      should(std::make_unique<PhraseQuery>(Field::name_alias_zh, std::move(terms)));
    } else if (units.size() == 1) {
      should(term_clause(Field::name_alias_zh, term, 1.0f));
    } else {
      clauses.clear();
      clauses.emplace_back(Occur::must, std::make_unique<EmptyQuery>());
    }
  }
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

std::vector<Hit> search_hits(const SearchIndex& index, const StockFilter& filter, SearchWalk walk) {
  const std::uint64_t limit = filter.limit == 0 ? kDefaultLimit : filter.limit;
  std::unordered_set<std::uint64_t> markets, products;
  for (const auto& m : filter.markets) markets.insert(static_cast<std::uint64_t>(m.code()));
  for (ProductType p : filter.products) products.insert(static_cast<std::uint64_t>(p));
  RankingCollector collector(std::move(markets), std::move(products), limit, 0);
  const auto query = build_search_query(filter);
  const auto weight = query->weight(index, true);
  auto segment = collector.segment_collector(0, index);
  if (walk == SearchWalk::best_first && best_first_applies(weight->clauses())) {
    collect_best_first(index, *weight->clauses(), segment);
  } else {
    for (auto scorer = weight->scorer(index, 1.0f); scorer->doc() != Scorer::kEnd; scorer->advance()) {
      segment.collect(scorer->doc(), scorer->score());
    }
  }
  std::vector<std::vector<Hit>> segments;
  segments.push_back(std::move(segment).harvest());
  return collector.merge(std::move(segments));
}

std::expected<std::vector<request::SecurityItem>, std::string> search_index(const SearchIndex& index, const StockFilter& filter) {
  const auto hits = search_hits(index, filter);
  const auto language = engine::app::current_language();
  std::vector<request::SecurityItem> out;
  out.reserve(hits.size());
  for (const Hit& hit : hits) {
    const index::StoredDocument& doc = index.stored(hit.doc);
    const std::string* chosen = language == engine::app::Language::En     ? &doc.name_en
                                : language == engine::app::Language::ZhCN ? &doc.name_cn
                                                                          : &doc.name_hk;
    const std::uint8_t bit = language == engine::app::Language::En ? 0x04 : language == engine::app::Language::ZhCN ? 0x08 : 0x10;
    if (!(doc.present & bit)) chosen = &doc.name;
    auto counter = engine::components::stock::parse_counter(doc.counter_id);
    // Every stored counter id came from a parsed counter, so this never skips.
    if (!counter) continue;
    request::SecurityItem item;
    item.counter_id = *counter;
    item.type = std::string(engine::components::stock::counter_product(*counter));
    item.name = *chosen;
    LOG_DEBUG("engine_search::stock", "{} got score {} with filter {}", doc.counter_id, hit.score, stock_filter_debug(filter));
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<std::vector<request::SecurityItem>, std::string> search_local(const StockFilter& filter) {
  const auto index = index::current_search_index();
  if (!index) return std::unexpected("index not ready");
  return search_index(*index, filter);
}

}  // namespace engine_search::stock
