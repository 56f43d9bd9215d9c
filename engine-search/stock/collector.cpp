/*
 * Filters, scores and ranks matching documents and returns one page of the best. A segment
 * collector drops filtered documents and pushes the others as hits into a bounded top-N buffer;
 * harvest() moves that buffer out sorted, and merge() runs the harvested lists through a second
 * buffer and cuts off the offset. Both stages order hits with hit_before, whose ties fall back to
 * segment and document. Calls to collect() must come before harvest().
 */
#include "engine-search/stock/collector.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace engine_search::stock {

bool hit_before(const Hit& a, const Hit& b) noexcept {
  const bool an = std::isnan(a.score), bn = std::isnan(b.score);
  if (an != bn) return bn;
  if (!an && a.score != b.score) return a.score > b.score;
  if (a.segment != b.segment) return a.segment < b.segment;
  return a.doc < b.doc;
}

float ranking_weight(std::uint64_t p, std::uint64_t m) noexcept { return index::ranking_weight(p, m); }

float final_score(std::uint64_t s, std::uint64_t p, std::uint64_t m, float t) noexcept { return index::document_prior(s, p, m) * t; }

TopN::TopN(std::size_t n) : n_(n) { buffer_.reserve(2 * std::max<std::size_t>(n, 1)); }

void TopN::trim() {
  if (buffer_.size() <= n_) return;
  // Index n_ receives the hit a full sort would put there, with the better ones before it. With n_
  // = 2 and scores 5, 1, 4, 3 the buffer keeps 5 and 4, and floor_ becomes 3.
  std::nth_element(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n_), buffer_.end(), hit_before);
  floor_ = buffer_[n_].score;  // the best of the dropped ones
  buffer_.resize(n_);
}

void TopN::push(Hit hit) {
  // An equal score may still win on segment or document, so only strictly lower ones can go.
  if (floor_ && *floor_ > hit.score) return;
  if (buffer_.size() >= 2 * std::max<std::size_t>(n_, 1)) trim();
  buffer_.push_back(hit);
}

std::vector<Hit> TopN::finish() && {
  if (buffer_.size() > n_) {
    std::nth_element(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n_), buffer_.end(), hit_before);
    buffer_.resize(n_);
  }
  std::sort(buffer_.begin(), buffer_.end(), hit_before);
  return std::move(buffer_);
}

RankingSegmentCollector::RankingSegmentCollector(std::uint32_t ordinal, const index::SearchIndex& index,
                                                 const std::unordered_set<std::uint64_t>& markets,
                                                 const std::unordered_set<std::uint64_t>& products, std::size_t n)
    : ordinal_(ordinal),
      score_(index.column(index::Field::score)),
      product_(index.column(index::Field::product)),
      market_(index.column(index::Field::market)),
      markets_(markets),
      products_(products),
      top_(n) {
  // Shifting by 64 or more is undefined, so larger codes are left to the hash set: {1, 3, 70} sets
  // bits 1 and 3, and 70 is found by contains().
  for (const std::uint64_t m : markets_)
    if (m < 64) market_bits_ |= std::uint64_t{1} << m;
  for (const std::uint64_t p : products_)
    if (p < 64) product_bits_ |= std::uint64_t{1} << p;
}

namespace {
bool in_set(std::uint64_t value, std::uint64_t bits, const std::unordered_set<std::uint64_t>& set) {
  return value < 64 ? (bits >> value) & 1 : set.contains(value);
}
}  // namespace

// An empty filter set matches no code, so it lets no document through.
bool RankingSegmentCollector::passes(std::uint32_t doc) const noexcept {
  // A document without a value in a filter column never passes it.
  return doc < market_.size() && in_set(market_[doc], market_bits_, markets_) && doc < product_.size() &&
         in_set(product_[doc], product_bits_, products_);
}

std::optional<float> RankingSegmentCollector::collect(std::uint32_t doc, float text_score) {
  if (!passes(doc)) return std::nullopt;
  // passes() has shown that doc lies inside the market and product columns; the score column is
  // checked separately.
  const std::uint64_t s = doc < score_.size() ? score_[doc] : 0;
  const float score = final_score(s, product_[doc], market_[doc], text_score);
  top_.push(Hit{score, ordinal_, doc});
  return score;
}

std::vector<Hit> RankingSegmentCollector::harvest() && { return std::move(top_).finish(); }

std::size_t RankingCollector::wanted(std::size_t doc_count) const noexcept {
  // Tests for overflow before adding, so a huge limit or offset saturates instead of wrapping to a
  // small N.
  const std::uint64_t n = limit_ > std::numeric_limits<std::uint64_t>::max() - offset_ ? std::numeric_limits<std::uint64_t>::max()
                                                                                       : limit_ + offset_;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, doc_count));
}

// Each segment keeps limit + offset hits, because the skipped ones might all come from one
// segment.
RankingSegmentCollector RankingCollector::segment_collector(std::uint32_t ordinal, const index::SearchIndex& index) const {
  return RankingSegmentCollector(ordinal, index, markets_, products_, wanted(index.doc_count()));
}

std::vector<Hit> RankingCollector::merge(std::vector<std::vector<Hit>> segments) const {
  if (limit_ == 0) return {};
  std::size_t total = 0;
  for (const auto& s : segments) total += s.size();
  TopN top(wanted(total));
  for (const auto& s : segments)
    for (const Hit& h : s) top.push(h);
  std::vector<Hit> hits = std::move(top).finish();
  // An offset past the end gives an empty page. With limit 10 and offset 20, up to 30 hits are
  // kept and the first 20 erased.
  const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(offset_, hits.size()));
  hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(skip));
  return hits;
}

}  // namespace engine_search::stock
