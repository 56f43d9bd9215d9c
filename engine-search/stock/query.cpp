/*
 * Turns queries into scorers that walk matching documents in ascending order. A Query builds a
 * Weight against one index, looking up postings and precomputing score factors; the Weight then
 * makes a Scorer or, for single-list queries, scores postings entries directly through its leaf
 * methods. A scorer stands on its first match once built, moves only forward and reports kEnd when
 * exhausted. Boosts are multiplied on the way down from weight to weight. Weights and scorers keep
 * raw pointers to postings and lengths, so the index must outlive them.
 */
#include "engine-search/stock/query.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace engine_search::stock {
namespace {

using index::FieldIndex;
using index::Postings;

// Stands at kEnd from the start, so a caller's loop ends at once without a special case for
// queries that match nothing.
class EmptyScorer final : public Scorer {
 public:
  std::uint32_t doc() const override { return kEnd; }
  std::uint32_t advance() override { return kEnd; }
  float score() override { return 0; }
};

class EmptyWeight final : public Weight {
 public:
  std::unique_ptr<Scorer> scorer(const SearchIndex&, float) const override { return std::make_unique<EmptyScorer>(); }
};

// Walks one postings list; the base of the term, position and phrase scorers.
class PostingsCursor {
 public:
  explicit PostingsCursor(const Postings* postings) : postings_(postings) {}
  // A null list behaves like an empty one.
  std::uint32_t doc() const noexcept { return postings_ && i_ < postings_->docs.size() ? postings_->docs[i_] : Scorer::kEnd; }
  std::uint32_t advance() noexcept {
    if (postings_ && i_ < postings_->docs.size()) ++i_;
    return doc();
  }
  std::uint32_t seek(std::uint32_t target) noexcept {
    if (!postings_ || doc() >= target) return doc();
    const auto& docs = postings_->docs;
    // Searches from i_ on, so the cursor never goes back; docs must be ascending. From document 2
    // in {2, 5, 9, 14}, seek(6) lands on 9.
    i_ = static_cast<std::size_t>(std::lower_bound(docs.begin() + static_cast<std::ptrdiff_t>(i_), docs.end(), target) - docs.begin());
    return doc();
  }
  // Positions of the current document (empty for fields recorded without them).
  std::span<const std::uint32_t> positions() const noexcept {
    // offsets has one entry more than docs, so i_ + 1 is valid for the last document too. With
    // offsets {0, 2, 5}, the document at index 1 owns entries 2 to 4 of positions.
    if (!postings_ || postings_->offsets.empty() || i_ >= postings_->docs.size()) return {};
    return std::span(postings_->positions).subspan(postings_->offsets[i_], postings_->offsets[i_ + 1] - postings_->offsets[i_]);
  }

 private:
  const Postings* postings_;
  std::size_t i_ = 0;
};

// The per-search BM25 factors of one field.
struct Bm25 {
  float weight;  // idf * (k1 + 1), times the boost in a scorer
  float norm_base;
  float norm_per_token;
  const std::vector<std::uint32_t>* lengths;

  Bm25(const SearchIndex& index, const FieldIndex& field, float idf)
      : weight(idf * (kBm25K1 + 1.0f)), lengths(&field.lengths) {
    const float average = field.average_length(index.doc_count());
    norm_base = kBm25K1 * (1.0f - kBm25B);
    // With an average of zero there is nothing to divide by, and length plays no part in the norm.
    norm_per_token = average > 0 ? kBm25K1 * kBm25B / average : 0.0f;
  }
  // For frequency 1 and a document of average length the norm comes to kBm25K1, so the factor k1 +
  // 1 in the weight cancels and the score is idf times boost. A document beyond the lengths table
  // counts as length 0.
  float score(std::uint32_t doc, float frequency, float boost) const noexcept {
    const float length = doc < lengths->size() ? static_cast<float>((*lengths)[doc]) : 0.0f;
    const float norm = norm_base + norm_per_token * length;
    return boost * weight * (frequency / (frequency + norm));
  }
  // The score of a document of `min_length` tokens, which no longer document's exceeds: the norm
  // only grows with the length, and every step is a monotone float operation.
  float max_score(float frequency, float boost, std::uint32_t min_length) const noexcept {
    const float norm = norm_base + norm_per_token * static_cast<float>(min_length);
    // With a negative boost the scores lie at or below zero, and the clamp keeps the bound from
    // falling under them.
    return std::max(boost * weight * (frequency / (frequency + norm)), 0.0f);
  }
};

class TermScorer final : public Scorer {
 public:
  TermScorer(const Postings* postings, Bm25 bm25, float boost) : cursor_(postings), bm25_(bm25), boost_(boost) {}
  std::uint32_t doc() const override { return cursor_.doc(); }
  std::uint32_t advance() override { return cursor_.advance(); }
  std::uint32_t seek(std::uint32_t target) override { return cursor_.seek(target); }
  // The frequency is fixed at 1, so repeating a term within a document does not raise its score.
  float score() override { return bm25_.score(cursor_.doc(), 1.0f, boost_); }

 private:
  PostingsCursor cursor_;
  Bm25 bm25_;
  float boost_;
};

class TermWeight final : public Weight {
 public:
  // postings_ must stay declared before bm25_: members are initialised in declaration order, and
  // the idf reads the list's size. An unknown term has null postings, counts as document frequency
  // 0 and yields a scorer that starts at kEnd.
  TermWeight(const SearchIndex& index, Field field, const std::string& text)
      : postings_(index.field(field).find(text)),
        bm25_(index, index.field(field), bm25_idf(index.doc_count(), postings_ ? static_cast<std::uint32_t>(postings_->docs.size()) : 0)) {}
  std::unique_ptr<Scorer> scorer(const SearchIndex&, float boost) const override {
    return std::make_unique<TermScorer>(postings_, bm25_, boost);
  }
  bool is_leaf() const override { return true; }
  const Postings* leaf_postings() const override { return postings_; }
  // i indexes the docs of leaf_postings(), so call this only when that list is not null.
  float leaf_score(std::size_t i, float boost) const override { return bm25_.score(postings_->docs[i], 1.0f, boost); }
  float leaf_max_score(float boost) const override { return bm25_.max_score(1.0f, boost, postings_ ? postings_->min_length : 0); }
  float leaf_score_ranked(std::uint32_t doc, std::size_t, float boost) const override { return bm25_.score(doc, 1.0f, boost); }

 private:
  const Postings* postings_;
  Bm25 bm25_;
};

// Multiplies its factor into the boost it is given and forwards the leaf methods, so a boosted
// leaf can still be scored as one. Boost 2 around boost 3, called with 1, passes on 2 and then 6.
class BoostWeight final : public Weight {
 public:
  BoostWeight(std::unique_ptr<Weight> inner, float boost) : inner_(std::move(inner)), boost_(boost) {}
  std::unique_ptr<Scorer> scorer(const SearchIndex& index, float boost) const override { return inner_->scorer(index, boost * boost_); }
  bool is_leaf() const override { return inner_->is_leaf(); }
  const Postings* leaf_postings() const override { return inner_->leaf_postings(); }
  float leaf_score(std::size_t i, float boost) const override { return inner_->leaf_score(i, boost * boost_); }
  float leaf_max_score(float boost) const override { return inner_->leaf_max_score(boost * boost_); }
  float leaf_score_ranked(std::uint32_t doc, std::size_t j, float boost) const override {
    return inner_->leaf_score_ranked(doc, j, boost * boost_);
  }

 private:
  std::unique_ptr<Weight> inner_;
  float boost_;
};

class PositionScorer final : public Scorer {
 public:
  PositionScorer(const Postings* postings, float boost) : cursor_(postings), boost_(boost) {}
  std::uint32_t doc() const override { return cursor_.doc(); }
  std::uint32_t advance() override { return cursor_.advance(); }
  std::uint32_t seek(std::uint32_t target) override { return cursor_.seek(target); }
  float score() override {
    const auto positions = cursor_.positions();
    return positions.empty() ? boost_ : position_score(positions.front(), boost_);
  }
  // The same score for the i-th document of `postings`.
  static float score_at(const Postings& postings, std::size_t i, float boost) noexcept {
    // Two equal neighbouring offsets mean that the document has no positions. The result has to
    // match score(), or the leaf and scorer routes would rank differently.
    if (postings.offsets.empty() || postings.offsets[i] == postings.offsets[i + 1]) return boost;
    return position_score(postings.positions[postings.offsets[i]], boost);
  }

 private:
  PostingsCursor cursor_;
  float boost_;
};

class PositionScoreWeight final : public Weight {
 public:
  explicit PositionScoreWeight(const Postings* postings) : postings_(postings) {}
  std::unique_ptr<Scorer> scorer(const SearchIndex&, float boost) const override {
    return std::make_unique<PositionScorer>(postings_, boost);
  }
  bool is_leaf() const override { return true; }
  const Postings* leaf_postings() const override { return postings_; }
  float leaf_score(std::size_t i, float boost) const override { return PositionScorer::score_at(*postings_, i, boost); }
  // Position 0 scores highest; a document without positions scores the boost.
  float leaf_max_score(float boost) const override { return std::max(position_score(0, boost), boost); }
  // j indexes rank_first_positions, not docs, so the first position is read without going through
  // offsets.
  float leaf_score_ranked(std::uint32_t, std::size_t j, float boost) const override {
    return postings_->rank_first_positions.empty() ? boost : position_score(postings_->rank_first_positions[j], boost);
  }

 private:
  const Postings* postings_;
};

class PhraseScorer final : public Scorer {
 public:
  // terms must not be empty, since the first cursor drives the search; PhraseWeight::scorer sees
  // to that.
  PhraseScorer(std::vector<const Postings*> terms, Bm25 bm25, float boost) : bm25_(bm25), boost_(boost) {
    for (const Postings* p : terms) cursors_.emplace_back(p);
    find_match(cursors_.front().doc());
  }
  std::uint32_t doc() const override { return doc_; }
  std::uint32_t advance() override { return doc_ == kEnd ? kEnd : find_match(cursors_.front().advance()); }
  std::uint32_t seek(std::uint32_t target) override {
    return doc_ == kEnd || doc_ >= target ? doc_ : find_match(cursors_.front().seek(target));
  }
  float score() override { return bm25_.score(doc_, static_cast<float>(frequency_), boost_); }

 private:
  // The first document from `candidate` on that holds every term and the phrase.
  std::uint32_t find_match(std::uint32_t candidate) {
    // At the top of the loop candidate is a document of the first cursor. When another cursor
    // overshoots, the first one seeks to that document and the round restarts. With first-term
    // documents {3, 8, 12} and second-term documents {5, 12}, candidate 3 meets 5, moves to 8,
    // meets 12 and moves to 12, where both agree.
    while (candidate != kEnd) {
      bool all = true;
      for (auto& c : cursors_) {
        const std::uint32_t d = c.seek(candidate);
        if (d != candidate) {
          candidate = d;
          all = false;
          break;
        }
      }
      if (all) {
        frequency_ = phrase_frequency();
        if (frequency_ > 0) return doc_ = candidate;
        // The document holds all the terms but not in sequence, so the search goes on from the
        // first term's next document.
        candidate = cursors_.front().advance();
      } else if (candidate != kEnd) {
        candidate = cursors_.front().seek(candidate);
      }
    }
    return doc_ = kEnd;
  }
  std::uint32_t phrase_frequency() const {
    std::uint32_t count = 0;
    // A start counts when the i-th term stands exactly i places after it; the binary search needs
    // ascending positions. First-term positions {4, 9} and second-term positions {5, 20} give 1,
    // from 4 and 5. A field recorded without positions gives 0, so phrases never match there.
    for (std::uint32_t start : cursors_.front().positions()) {
      bool ok = true;
      for (std::size_t i = 1; i < cursors_.size() && ok; ++i) {
        const auto ps = cursors_[i].positions();
        ok = std::binary_search(ps.begin(), ps.end(), start + static_cast<std::uint32_t>(i));
      }
      count += ok ? 1 : 0;
    }
    return count;
  }

  std::vector<PostingsCursor> cursors_;
  Bm25 bm25_;
  float boost_;
  std::uint32_t doc_ = kEnd;
  std::uint32_t frequency_ = 0;
};

class PhraseWeight final : public Weight {
 public:
  PhraseWeight(const SearchIndex& index, Field field, const std::vector<std::string>& terms)
      : bm25_(index, index.field(field), 0.0f) {
    float idf = 0;
    for (const std::string& t : terms) {
      const Postings* p = index.field(field).find(t);
      postings_.push_back(p);
      idf += bm25_idf(index.doc_count(), p ? static_cast<std::uint32_t>(p->docs.size()) : 0);
    }
    // bm25_ was built with idf 0 for the sake of its norms; the real weight uses the sum of the
    // terms' idfs.
    bm25_.weight = idf * (kBm25K1 + 1.0f);
  }
  std::unique_ptr<Scorer> scorer(const SearchIndex&, float boost) const override {
    // One missing term rules out the whole phrase, even though it was counted in the idf sum.
    if (postings_.empty() || std::find(postings_.begin(), postings_.end(), nullptr) != postings_.end()) {
      return std::make_unique<EmptyScorer>();
    }
    return std::make_unique<PhraseScorer>(postings_, bm25_, boost);
  }

 private:
  std::vector<const Postings*> postings_;
  Bm25 bm25_;
};

class BooleanScorer final : public Scorer {
 public:
  BooleanScorer(std::vector<std::unique_ptr<Scorer>> must, std::vector<std::unique_ptr<Scorer>> should)
      : must_(std::move(must)), should_(std::move(should)) {
    settle(0);
  }
  std::uint32_t doc() const override { return doc_; }
  std::uint32_t advance() override { return doc_ == kEnd ? kEnd : settle(doc_ + 1); }
  std::uint32_t seek(std::uint32_t target) override { return doc_ == kEnd || doc_ >= target ? doc_ : settle(target); }
  float score() override {
    float sum = 0;
    for (auto& s : must_) sum += s->score();
    // Optional scorers may already stand past doc_, and only those on it add to the sum.
    for (auto& s : should_)
      if (s->doc() == doc_) sum += s->score();
    return sum;
  }

 private:
  // Moves to the first matching document at or after `from`.
  std::uint32_t settle(std::uint32_t from) {
    if (!must_.empty()) {
      std::uint32_t candidate = from;
      // Each overshoot raises candidate and restarts from the first required scorer, until one
      // full round agrees. With documents {1, 4, 9} and {4, 9}, settle(0) raises candidate to 1,
      // then to 4, where both stand. A scorer that runs out sets candidate to kEnd and ends the
      // loop.
      while (candidate != kEnd) {
        bool all = true;
        for (auto& s : must_) {
          const std::uint32_t d = s->seek(candidate);
          if (d != candidate) {
            candidate = d;
            all = false;
            break;
          }
        }
        if (all) break;
      }
      doc_ = candidate;
      // Optional clauses do not affect the match here; they are brought level so that score() can
      // tell which of them hold the document.
      if (doc_ != kEnd)
        for (auto& s : should_) s->seek(doc_);
      return doc_;
    }
    std::uint32_t best = kEnd;
    // Without required clauses one optional match is enough, so the lowest document wins. Scorers
    // on 4 and 7 give 4; the next advance() calls settle(5), which leaves the second on 7.
    for (auto& s : should_) best = std::min(best, s->seek(from));
    return doc_ = best;
  }

  std::vector<std::unique_ptr<Scorer>> must_;
  std::vector<std::unique_ptr<Scorer>> should_;
  std::uint32_t doc_ = kEnd;
};

class BooleanWeight final : public Weight {
 public:
  explicit BooleanWeight(WeightClauses weights) : weights_(std::move(weights)) {}
  const WeightClauses* clauses() const override { return &weights_; }
  std::unique_ptr<Scorer> scorer(const SearchIndex& index, float boost) const override {
    std::vector<std::unique_ptr<Scorer>> must, should;
    // Each clause gets the full boost, which scales the summed score as a whole.
    for (const auto& [occur, w] : weights_) (occur == Occur::must ? must : should).push_back(w->scorer(index, boost));
    if (must.empty() && should.empty()) return std::make_unique<EmptyScorer>();
    return std::make_unique<BooleanScorer>(std::move(must), std::move(should));
  }

 private:
  WeightClauses weights_;
};

// The debug format adds quotes and escapes, so a term containing a quote or comma stays readable
// in describe().
std::string quoted(std::string_view text) { return fmt::format("{:?}", text); }

}  // namespace

// Steps one document at a time, for scorers without their own seek; it relies on kEnd not being
// below any target.
std::uint32_t Scorer::seek(std::uint32_t target) {
  std::uint32_t d = doc();
  while (d < target) d = advance();
  return d;
}

// n is a double, so the subtraction cannot wrap as unsigned would. Adding 1 inside the logarithm
// keeps the result positive for very common terms: with 100 documents, a frequency of 1 gives
// about 4.21 and a frequency of 100 about 0.005.
float bm25_idf(std::uint32_t doc_count, std::uint32_t doc_freq) noexcept {
  const double n = doc_freq;
  return static_cast<float>(std::log(1.0 + (doc_count - n + 0.5) / (n + 0.5)));
}

// Falls from twice the boost at position 0 to 1.5 times at position 5, and towards the plain boost
// far out.
float position_score(std::uint32_t first_position, float boost) noexcept {
  return (5.0f / (static_cast<float>(first_position) + 5.0f) + 1.0f) * boost;
}

std::unique_ptr<Weight> TermQuery::weight(const SearchIndex& index, bool) const {
  return std::make_unique<TermWeight>(index, field_, text_);
}
std::string TermQuery::describe() const { return fmt::format("Term({}, {})", index::field_name(field_), quoted(text_)); }

std::unique_ptr<Weight> BoostQuery::weight(const SearchIndex& index, bool scoring) const {
  auto inner = inner_->weight(index, scoring);
  // Without scoring the factor has no use, so the inner weight is returned unwrapped.
  return scoring ? std::make_unique<BoostWeight>(std::move(inner), boost_) : std::move(inner);
}
std::string BoostQuery::describe() const { return fmt::format("Boost({}, {})", inner_->describe(), boost_); }

std::unique_ptr<Weight> PositionScoreQuery::weight(const SearchIndex& index, bool scoring) const {
  // Both branches match the documents of the same term, so the flag changes only the score. When
  // scoring, the first position replaces the term's BM25 score rather than adding to it.
  if (!scoring) return query_.weight(index, false);
  return std::make_unique<PositionScoreWeight>(index.field(query_.field()).find(query_.text()));
}
std::string PositionScoreQuery::describe() const { return fmt::format("PositionScoreQuery({})", query_.describe()); }

std::unique_ptr<Weight> PhraseQuery::weight(const SearchIndex& index, bool) const {
  return std::make_unique<PhraseWeight>(index, field_, terms_);
}
std::string PhraseQuery::describe() const {
  std::string out = fmt::format("Phrase({}, [", index::field_name(field_));
  for (std::size_t i = 0; i < terms_.size(); ++i) out += (i ? ", " : "") + quoted(terms_[i]);
  return out + "])";
}

std::unique_ptr<Weight> EmptyQuery::weight(const SearchIndex&, bool) const { return std::make_unique<EmptyWeight>(); }

std::unique_ptr<Weight> BooleanQuery::weight(const SearchIndex& index, bool scoring) const {
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights;
  for (const auto& [occur, q] : clauses_) weights.emplace_back(occur, q->weight(index, scoring));
  return std::make_unique<BooleanWeight>(std::move(weights));
}
std::unique_ptr<Query> BooleanQuery::clone() const {
  std::vector<Clause> copy;
  // Clauses own their queries through unique_ptr and cannot be copied as pairs, so each query is
  // cloned in turn.
  for (const auto& [occur, q] : clauses_) copy.emplace_back(occur, q->clone());
  return std::make_unique<BooleanQuery>(std::move(copy));
}
std::string BooleanQuery::describe() const {
  std::string out = "Boolean(";
  for (std::size_t i = 0; i < clauses_.size(); ++i) {
    out += i ? ", " : "";
    out += clauses_[i].first == Occur::must ? "Must " : "Should ";
    out += clauses_[i].second->describe();
  }
  return out + ")";
}

}  // namespace engine_search::stock
