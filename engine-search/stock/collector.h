// The ranking collector: market and product filters, the popularity score on a log scale times a
// weight for the kind of security and its market times the text relevance, and the best N.
//
//   RankingCollector collector(markets, products, limit, 0);
//   auto segment = collector.segment_collector(0, index);
//   for (each matching doc d with text score t) segment.collect(d, t);
//   std::vector<Hit> hits = collector.merge({segment.harvest()});
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "engine-search/index/search_index.h"

namespace engine_search::stock {

struct Hit {
  float score;
  std::uint32_t segment;
  std::uint32_t doc;
  friend bool operator==(const Hit&, const Hit&) = default;
};

// Higher score first, then lower segment, then lower document. A score that does not compare
// (NaN) ranks after every number, so the order stays a strict weak order.
bool hit_before(const Hit& a, const Hit& b) noexcept;

// The weight of a product and market code pair (32-bit floats).
float ranking_weight(std::uint64_t product, std::uint64_t market) noexcept;
// log2(f32(stored score)) * weight * text score, in 32-bit floats.
float final_score(std::uint64_t stored_score, std::uint64_t product, std::uint64_t market, float text_score) noexcept;

// The top-N buffer: room for twice max(N, 1) entries, trimmed to the best N when full; a floor
// below which later entries are dropped (equal scores and NaN are kept).
class TopN {
 public:
  explicit TopN(std::size_t n);
  void push(Hit hit);
  std::size_t n() const noexcept { return n_; }
  // The best N, best first.
  std::vector<Hit> finish() &&;

 private:
  void trim();
  std::size_t n_;
  std::vector<Hit> buffer_;
  std::optional<float> floor_;
};

class RankingSegmentCollector {
 public:
  RankingSegmentCollector(std::uint32_t ordinal, const index::SearchIndex& index, const std::unordered_set<std::uint64_t>& markets,
                          const std::unordered_set<std::uint64_t>& products, std::size_t n);
  // The document's final score, or nothing when a filter drops it. The hits kept are the same in
  // whatever order the documents come.
  std::optional<float> collect(std::uint32_t doc, float text_score);
  // Whether the filters let the document through.
  bool passes(std::uint32_t doc) const noexcept;
  // How many hits the segment keeps.
  std::size_t wanted() const noexcept { return top_.n(); }
  std::vector<Hit> harvest() &&;

 private:
  std::uint32_t ordinal_;
  std::span<const std::uint64_t> score_, product_, market_;
  std::unordered_set<std::uint64_t> markets_, products_;
  // The codes below 64 of each set as bits: the usual codes pass without a hash lookup.
  std::uint64_t market_bits_ = 0, product_bits_ = 0;
  TopN top_;
};

class RankingCollector {
 public:
  // `limit` is at least 1 (the search makes it 30 for 0). N = limit + offset is clamped to the
  // document count before any buffer is sized; the results are the same.
  RankingCollector(std::unordered_set<std::uint64_t> markets, std::unordered_set<std::uint64_t> products, std::uint64_t limit,
                   std::uint64_t offset)
      : markets_(std::move(markets)), products_(std::move(products)), limit_(limit), offset_(offset) {}
  RankingSegmentCollector segment_collector(std::uint32_t ordinal, const index::SearchIndex& index) const;
  std::vector<Hit> merge(std::vector<std::vector<Hit>> segments) const;

 private:
  std::size_t wanted(std::size_t doc_count) const noexcept;
  std::unordered_set<std::uint64_t> markets_, products_;
  std::uint64_t limit_, offset_;
};

}  // namespace engine_search::stock
