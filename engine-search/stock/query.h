// Queries over the security index: query (what to match), weight (the query bound to one search's
// statistics) and scorer (the walk over one segment), plus a description printer for tests.
//
//   auto weight = query.weight(index, /*scoring=*/true);
//   for (auto s = weight->scorer(index, 1.0f); s->doc() != Scorer::kEnd; s->advance()) use(s->doc(), s->score());
//
// A scorer stands on its first document when made. Relevance of a term: BM25 with term frequency
// 1, k1 1.2, b 0.75, idf ln(1 + (N - n + 0.5) / (n + 0.5)) and the field's average length, in
// 32-bit floats; a phrase scores BM25 of its frequency with the summed idf.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine-search/index/search_index.h"

namespace engine_search::stock {

using index::Field;
using index::SearchIndex;

class Scorer {
 public:
  static constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();
  virtual ~Scorer() = default;
  virtual std::uint32_t doc() const = 0;
  // Moves to the next document and returns it (kEnd at the end).
  virtual std::uint32_t advance() = 0;
  // Moves to the first document at or after `target` (never back) and returns it.
  virtual std::uint32_t seek(std::uint32_t target);
  virtual float score() = 0;
};

enum class Occur : std::uint8_t { should, must };
class Weight;
using WeightClauses = std::vector<std::pair<Occur, std::unique_ptr<Weight>>>;

class Weight {
 public:
  virtual ~Weight() = default;
  virtual std::unique_ptr<Scorer> scorer(const SearchIndex& index, float boost) const = 0;

  // What the search by best documents first reads, besides the scorer. A weight that matches
  // exactly one term's documents is a leaf: its postings (null when the term is absent), the
  // score its scorer gives the i-th of them, and a bound no such score exceeds, all with `boost`
  // as the scorer would get it. A boolean weight shows its clauses.
  virtual bool is_leaf() const { return false; }
  virtual const index::Postings* leaf_postings() const { return nullptr; }
  virtual float leaf_score(std::size_t, float) const { return 0; }
  virtual float leaf_max_score(float) const { return 0; }
  // The score of `doc`, the j-th document of the leaf's rank list.
  virtual float leaf_score_ranked(std::uint32_t, std::size_t, float) const { return 0; }
  virtual const WeightClauses* clauses() const { return nullptr; }
};

class Query {
 public:
  virtual ~Query() = default;
  virtual std::unique_ptr<Weight> weight(const SearchIndex& index, bool scoring) const = 0;
  virtual std::unique_ptr<Query> clone() const = 0;
  virtual std::string describe() const = 0;
};

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;
float bm25_idf(std::uint32_t doc_count, std::uint32_t doc_freq) noexcept;

class TermQuery final : public Query {
 public:
  TermQuery(Field field, std::string text) : field_(field), text_(std::move(text)) {}
  std::unique_ptr<Weight> weight(const SearchIndex& index, bool scoring) const override;
  std::unique_ptr<Query> clone() const override { return std::make_unique<TermQuery>(*this); }
  std::string describe() const override;
  Field field() const noexcept { return field_; }
  const std::string& text() const noexcept { return text_; }

 private:
  Field field_;
  std::string text_;
};

class BoostQuery final : public Query {
 public:
  BoostQuery(std::unique_ptr<Query> inner, float boost) : inner_(std::move(inner)), boost_(boost) {}
  std::unique_ptr<Weight> weight(const SearchIndex& index, bool scoring) const override;
  std::unique_ptr<Query> clone() const override { return std::make_unique<BoostQuery>(inner_->clone(), boost_); }
  std::string describe() const override;

 private:
  std::unique_ptr<Query> inner_;
  float boost_;
};

// Matches like the term query; scores by the term's first position p in the document:
// (5 / (p + 5) + 1) * boost, or the boost when the postings carry no positions.
class PositionScoreQuery final : public Query {
 public:
  explicit PositionScoreQuery(TermQuery query) : query_(std::move(query)) {}
  std::unique_ptr<Weight> weight(const SearchIndex& index, bool scoring) const override;
  std::unique_ptr<Query> clone() const override { return std::make_unique<PositionScoreQuery>(query_); }
  std::string describe() const override;

 private:
  TermQuery query_;
};

float position_score(std::uint32_t first_position, float boost) noexcept;

// Terms of one field at consecutive positions, slop 0.
class PhraseQuery final : public Query {
 public:
  PhraseQuery(Field field, std::vector<std::string> terms) : field_(field), terms_(std::move(terms)) {}
  std::unique_ptr<Weight> weight(const SearchIndex& index, bool scoring) const override;
  std::unique_ptr<Query> clone() const override { return std::make_unique<PhraseQuery>(*this); }
  std::string describe() const override;

 private:
  Field field_;
  std::vector<std::string> terms_;
};

class EmptyQuery final : public Query {
 public:
  std::unique_ptr<Weight> weight(const SearchIndex& index, bool scoring) const override;
  std::unique_ptr<Query> clone() const override { return std::make_unique<EmptyQuery>(); }
  std::string describe() const override { return "Empty"; }
};

// Should and must clauses: a document needs every must clause, or, without any, one should
// clause; its score is the sum of the matching clauses' scores.
class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<Occur, std::unique_ptr<Query>>;
  explicit BooleanQuery(std::vector<Clause> clauses) : clauses_(std::move(clauses)) {}
  std::unique_ptr<Weight> weight(const SearchIndex& index, bool scoring) const override;
  std::unique_ptr<Query> clone() const override;
  std::string describe() const override;
  const std::vector<Clause>& clauses() const noexcept { return clauses_; }

 private:
  std::vector<Clause> clauses_;
};

}  // namespace engine_search::stock
