/*
 * Checks the search from its parts up to whole result lists: query building, score formulas, top-N
 * selection, then searches over small built indexes. `filter`, `security` and `build` make the
 * inputs, and `counters` reduces results to ids so that a comparison also checks their order. Two
 * tests use random corpora: one compares the scorers with a direct BM25 computation, the other
 * compares the two ways of walking the matches. The display language and the published index are
 * process-wide, so the tests that change them set them again before they end.
 */
#include "engine-search/stock/search.h"

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/app/language.h"

namespace engine_search::stock {
namespace {

using engine::components::markets::Market;
using engine::components::markets::MarketCode;
using engine::components::stock::ProductType;
using request::SecurityItem;

// Lets through four markets and six product types, and leaves the limit at 0, which the search
// reads as 30. Tests narrow the copy they get.
StockFilter filter(std::string term, bool exact = false) {
  StockFilter f;
  f.markets = {Market(MarketCode::HK), Market(MarketCode::US), Market(MarketCode::SH), Market(MarketCode::SZ)};
  f.products = {ProductType::ST, ProductType::ETF, ProductType::UT, ProductType::WT, ProductType::IX, ProductType::OP};
  f.term = std::move(term);
  f.is_code_exact_match = exact;
  return f;
}

// The printed form fixes the fields, boosts and clause order. A boost of 1 prints without a Boost
// wrapper because `term_clause` adds none. Non-ASCII text takes the Chinese-name clauses, where
// one unit gives a term and two or more give a phrase.
TEST(QueryTest, ClauseLists) {
  const std::pair<StockFilter, std::string> cases[] = {
      {filter("AAPL"),
       "Boolean(Should Boost(PositionScoreQuery(Term(code, \"aapl\")), 16), Should Boost(Term(code2, \"aapl\"), 32), "
       "Should Boost(Term(name_en, \"aapl\"), 2), Should Term(name_alias, \"aapl\"), Should Term(name_pinyin, \"aapl\"), "
       "Should Term(name_alias_pinyin, \"aapl\"))"},
      {filter("00700"),
       "Boolean(Should Boost(PositionScoreQuery(Term(code, \"00700\")), 16), Should Boost(Term(code2, \"700\"), 32), "
       "Should Boost(Term(name_en, \"00700\"), 2), Should Term(name_alias, \"00700\"), Should Term(name_pinyin, \"00700\"), "
       "Should Term(name_alias_pinyin, \"00700\"))"},
      {filter(""),
       "Boolean(Should Boost(PositionScoreQuery(Term(code, \"\")), 16), Should Boost(Term(code2, \"\"), 32), "
       "Should Boost(Term(name_en, \"\"), 2), Should Term(name_alias, \"\"), Should Term(name_pinyin, \"\"), "
       "Should Term(name_alias_pinyin, \"\"))"},
      {filter("00700", true), "Boolean(Must Boost(Term(code2, \"700\"), 16))"},
      {filter("AB甲", true), "Boolean(Must Boost(Term(code2, \"ab甲\"), 16))"},
      {filter("腾"),
       "Boolean(Should Boost(PositionScoreQuery(Term(name_cn, \"腾\")), 16), Should Boost(PositionScoreQuery(Term(name_hk, \"腾\")), 16), "
       "Should Term(name_alias_zh, \"腾\"))"},
      {filter("腾讯"),
       "Boolean(Should Boost(PositionScoreQuery(Term(name_cn, \"腾讯\")), 16), Should Boost(PositionScoreQuery(Term(name_hk, \"腾讯\")), 16), "
       "Should Phrase(name_alias_zh, [\"腾\", \"讯\"]))"},
      {filter("腾讯abc"),
       "Boolean(Should Boost(PositionScoreQuery(Term(name_cn, \"腾讯abc\")), 16), Should Boost(PositionScoreQuery(Term(name_hk, \"腾讯abc\")), 16), "
       "Should Phrase(name_alias_zh, [\"腾\", \"讯\", \"abc\"]))"},
      {filter("\u3000"), "Boolean(Should Boost(PositionScoreQuery(Term(name_cn, \"\\u3000\")), 16), Should Boost(PositionScoreQuery(Term(name_hk, \"\\u3000\")), 16), Should Term(name_alias_zh, \"\\u3000\"))"},
      {filter("é,"), "Boolean(Should Boost(PositionScoreQuery(Term(name_cn, \"é,\")), 16), Should Boost(PositionScoreQuery(Term(name_hk, \"é,\")), 16), Should Term(name_alias_zh, \"é,\"))"},
  };
  for (const auto& [f, text] : cases) EXPECT_EQ(build_search_query(f)->describe(), text) << f.term;
  // 0700a keeps its zero, 0000 becomes the empty text in code2.
  EXPECT_THAT(build_search_query(filter("0700a"))->describe(), testing::HasSubstr("Term(code2, \"0700a\"), 32)"));
  // With no digit other than zero, `find_first_not_of` returns npos, which is cut to the text's
  // size, so the whole text is erased.
  EXPECT_THAT(build_search_query(filter("0000"))->describe(), testing::HasSubstr("Term(code2, \"\"), 32)"));
}

// Follows (5 / (p + 5) + 1) * 16: position 0 gives 2 * 16 = 32, position 5 gives 1.5 * 16 = 24,
// and the score falls towards 16 further on. The comparison is exact, so a reordering of the float
// steps can fail it.
TEST(QueryTest, PositionScores) {
  const std::pair<std::uint32_t, float> cases[] = {{0, 32.0f}, {1, 29.333332f}, {2, 27.428572f}, {3, 26.0f}, {4, 24.888889f},
                                                   {5, 24.0f}, {10, 21.333334f}};
  for (auto [p, score] : cases) EXPECT_EQ(position_score(p, 16.0f), score) << p;
}

TEST(CollectorTest, RankingTable) {
  struct Case {
    std::uint64_t product, market;
    float expected;
  };
  // The expected values fit log2(score) times the text score times a factor for product and
  // market: log2(1024) is 10, so 10 * 10 * 1.4 = 140 for the first row and 10 * 10 * 1.0 = 100 for
  // the last.
  const Case cases[] = {{1, 1, 140}, {1, 2, 130}, {2, 1, 120}, {9, 2, 110}, {1, 5, 130}, {3, 5, 100}};
  for (const Case& c : cases) EXPECT_EQ(final_score(1024, c.product, c.market, 10.0f), c.expected) << c.product << "/" << c.market;
  // The logarithm of a zero score is minus infinity, which puts such a document below those with
  // finite scores.
  EXPECT_EQ(final_score(0, 1, 1, 10.0f), -INFINITY);
  // The logarithm of 1 is 0, so the text score and the factor no longer matter.
  EXPECT_EQ(final_score(1, 1, 1, 10.0f), 0.0f);
}

TEST(CollectorTest, TopNKeepsTheBestInOrder) {
  // Ten hits, limit 3; equal scores come out by document; NaN ranks last and never crashes a sort.
  TopN top(3);
  // Documents 1, 3 and 7 tie at 9 and fill the three places in document order, while the NaN at
  // document 5 must not displace them.
  const float scores[] = {5, 9, 1, 9, 7, NAN, 3, 9, 2, 8};
  for (std::uint32_t d = 0; d < 10; ++d) top.push(Hit{scores[d], 0, d});
  EXPECT_EQ(std::move(top).finish(), (std::vector<Hit>{{9, 0, 1}, {9, 0, 3}, {9, 0, 7}}));
  TopN nan(2);
  // Documents 0, 3 and 6 score NaN and the others score their own number. The first push is a NaN,
  // so it has to give way once real scores arrive.
  for (std::uint32_t d = 0; d < 9; ++d) nan.push(Hit{d % 3 == 0 ? NAN : float(d), 0, d});
  EXPECT_EQ(std::move(nan).finish(), (std::vector<Hit>{{8, 0, 8}, {7, 0, 7}}));
}

// Makes a listing whose display name is the Chinese name, or the English one when that is empty.
// The counter must parse because the result is dereferenced unchecked. `name_hk` stays unset,
// which the language fallback test relies on.
SecurityItem security(std::string counter, double score, std::string name_cn = "", std::string name_en = "") {
  SecurityItem it;
  it.counter_id = *engine::components::stock::parse_counter(counter);
  it.score = score;
  it.name = name_cn.empty() ? name_en : name_cn;
  it.name_cn = name_cn;
  it.name_en = name_en;
  return it;
}

std::shared_ptr<const SearchIndex> build(const std::vector<SecurityItem>& items) {
  auto built = index::build_search_index(index::make_schema(), items);
  EXPECT_TRUE(built.has_value());
  return *built;
}

// Keeps the result order, so comparing the list checks the ranking as well as the membership.
std::vector<std::string> counters(const std::vector<SecurityItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.emplace_back(i.counter_id.text());
  return out;
}

TEST(SearchTest, RankingFiltersLimitsAndNames) {
  std::vector<SecurityItem> items;
  // Forty equal listings exceed the default limit of 30, so the cut and the tie order both show.
  for (int i = 0; i < 40; ++i) items.push_back(security(fmt::format("ST/US/A{}", i), 1024));
  items.push_back(security("ST/HK/700", 1000, "腾讯控股", "Tencent"));
  items.push_back(security("ETF/HK/2800", 1000, "盈富基金", "Tracker Fund"));
  items.push_back(security("ST/SH/600000", 1000, "浦发银行", "SPD Bank"));
  items.push_back(security("ST/SZ/1", 1000, "银行控股"));
  const auto idx = build(items);

  // Equal scores come out by document; limit 0 gives 30, 3 gives 3, a huge limit is clamped.
  auto f = filter("a");
  EXPECT_EQ(counters(*search_index(*idx, f)).size(), 30u);
  f.limit = 3;
  EXPECT_EQ(counters(*search_index(*idx, f)), (std::vector<std::string>{"ST/US/A0", "ST/US/A1", "ST/US/A2"}));
  f.limit = std::numeric_limits<std::uint64_t>::max();
  // Forty also shows that none of the four other listings matches "a".
  EXPECT_EQ(search_index(*idx, f)->size(), 40u);
  // Empty markets or products let nothing through.
  f.markets.clear();
  // An empty set of markets means that none is allowed, not that the filter is off.
  EXPECT_TRUE(search_index(*idx, f)->empty());
  // Starts from a new filter, since the old one has lost its markets and carries the huge limit.
  f = filter("a");
  f.products.clear();
  EXPECT_TRUE(search_index(*idx, f)->empty());

  // Code with and without zeros; exact match on code2 only.
  EXPECT_EQ(counters(*search_index(*idx, filter("700"))).front(), "ST/HK/700");
  EXPECT_EQ(counters(*search_index(*idx, filter("00700", true))), std::vector<std::string>{"ST/HK/700"});
  // "0070" is stripped to "70", which is only the beginning of the code 700; exact match compares
  // whole codes.
  EXPECT_TRUE(search_index(*idx, filter("0070", true))->empty());

  // A name that begins with the text ranks above one that holds it further on.
  EXPECT_EQ(counters(*search_index(*idx, filter("银行"))), (std::vector<std::string>{"ST/SZ/1", "ST/SH/600000"}));
  // Same position: the HK stock's weight decides.
  EXPECT_EQ(counters(*search_index(*idx, filter("控股"))), (std::vector<std::string>{"ST/HK/700", "ST/SZ/1"}));
  // The full-width comma is not ASCII, so it goes through the Chinese-name clauses. Finding
  // nothing is an empty list, not an error.
  EXPECT_TRUE(search_index(*idx, filter("，")).value().empty());

  // The display name follows the language; zh-HK without name_hk falls back to name.
  const auto run = [&](std::string_view language) {
    // The language has to be set before the search, because `search_index` reads it while it fills
    // in the names.
    engine::app::set_language(language);
    auto r = *search_index(*idx, filter("700", true));
    return r.at(0);
  };
  EXPECT_EQ(run("en").name, "Tencent");
  EXPECT_EQ(run("zh-CN").name, "腾讯控股");
  const SecurityItem hk = run("zh-HK");
  EXPECT_EQ(hk.name, "腾讯控股");
  EXPECT_EQ(hk.type, "ST");
  // The result record carries only the counter, type and name, so the score stays at its default
  // although the listing was indexed with 1000.
  EXPECT_EQ(hk.score, 0);
  // Later tests in this process would otherwise run in zh-HK.
  engine::app::set_language("en");
}

TEST(SearchTest, AliasPhraseNeverJoinsTwoAliases) {
  SecurityItem a = security("ST/HK/1", 10, "甲");
  // Across the comma, 果 ends one alias and 园 begins the next. If positions ran on without a gap,
  // the phrase 果园 would match here too.
  a.name_alias_zh = "苹果,园地";
  SecurityItem b = security("ST/HK/2", 10, "乙");
  b.name_alias_zh = "果园";
  const auto idx = build({a, b});
  EXPECT_EQ(counters(*search_index(*idx, filter("果园"))), std::vector<std::string>{"ST/HK/2"});
  EXPECT_EQ(counters(*search_index(*idx, filter("苹果"))), std::vector<std::string>{"ST/HK/1"});
}

TEST(SearchTest, NotReadyBeforeTheFirstIndex) {
  // Another test in the same process may have published an index, so the state is cleared first,
  // and again at the end.
  index::reset_search_index_for_tests();
  EXPECT_EQ(search_local(filter("a")).error(), "index not ready");
  index::publish_search_index(build({security("ST/US/A", 5, "", "A")}));
  EXPECT_EQ(search_local(filter("a"))->size(), 1u);
  index::reset_search_index_for_tests();
}

// Checks that a scorer only moves forward and gives finite scores.
class AssertingScorer final : public Scorer {
 public:
  // `last_` starts at the document the scorer already stands on. It reads the member `inner_`, not
  // the moved-from parameter, so `inner_` must stay declared before `last_`.
  explicit AssertingScorer(std::unique_ptr<Scorer> inner) : inner_(std::move(inner)), last_(inner_->doc()) {}
  std::uint32_t doc() const override { return inner_->doc(); }
  std::uint32_t advance() override { return check(inner_->advance(), true); }
  // A seek may stay where it is when the current document already satisfies the target, so only
  // `advance` is checked strictly.
  std::uint32_t seek(std::uint32_t t) override { return check(inner_->seek(t), false); }
  float score() override {
    const float s = inner_->score();
    EXPECT_TRUE(std::isfinite(s)) << doc();
    return s;
  }

 private:
  // `kEnd` is the largest 32-bit value, so reaching it passes both checks, and a further advance
  // at the end may return it again.
  std::uint32_t check(std::uint32_t d, bool strictly) {
    if (strictly) {
      EXPECT_TRUE(d > last_ || d == kEnd) << d << " after " << last_;
    }
    EXPECT_GE(d, last_);
    last_ = d;
    return d;
  }
  std::unique_ptr<Scorer> inner_;
  std::uint32_t last_;
};

// A test-only scorer over the raw documents: which documents match which clause, and the score.
float naive_bm25(const SearchIndex& idx, Field field, std::string_view term, std::uint32_t doc, float boost) {
  const auto& f = idx.field(field);
  const auto* p = f.find(term);
  // Minus one means no match. It cannot be mistaken for a score, because the idf is the logarithm
  // of a number above 1 and the other factors are positive.
  if (!p || !std::binary_search(p->docs.begin(), p->docs.end(), doc)) return -1;
  const float idf = bm25_idf(idx.doc_count(), static_cast<std::uint32_t>(p->docs.size()));
  // At exactly the average field length this is 0.3 + 0.9 = 1.2, so the return value becomes boost
  // * idf * 2.2 / 2.2, which is boost * idf. Longer fields score less.
  const float norm = kBm25K1 * (1 - kBm25B) + kBm25K1 * kBm25B / f.average_length(idx.doc_count()) * float(f.lengths[doc]);
  return boost * (idf * (kBm25K1 + 1)) * (1.0f / (1.0f + norm));
}

TEST(SearchTest, AgreesWithANaiveScorerOnRandomCorpora) {
  // A fixed seed makes a failing corpus come up again on the next run.
  std::mt19937 rng(7);
  // Short, overlapping syllables make matches and repeated terms frequent, and "00" exercises the
  // zero stripping of `code2`.
  const char* syllables[] = {"ab", "ba", "ca", "ac", "b", "a0", "00"};
  for (int round = 0; round < 20; ++round) {
    std::vector<SecurityItem> items;
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) {
      std::string en = std::string(syllables[rng() % 7]) + syllables[rng() % 7] + " " + syllables[rng() % 7];
      // The loop number at the end keeps the counters distinct within a round.
      SecurityItem it = security(fmt::format("ST/US/{}{}", syllables[rng() % 7], i), 2 + rng() % 5000, "", en);
      it.name_alias = syllables[rng() % 7];
      it.name_pinyin = en;
      items.push_back(it);
    }
    const auto idx = build(items);
    for (const char* term : syllables) {
      StockFilter f = filter(term);
      // The query is a temporary destroyed at the end of this statement, so the weight must not
      // keep references into it.
      const auto weight = build_search_query(f)->weight(*idx, true);
      std::map<std::uint32_t, float> got;
      for (AssertingScorer s(weight->scorer(*idx, 1.0f)); s.doc() != Scorer::kEnd; s.advance()) got[s.doc()] = s.score();
      std::map<std::uint32_t, float> want;
      for (std::uint32_t d = 0; d < idx->doc_count(); ++d) {
        float sum = 0;
        bool any = false;
        const std::string lower = term;
        const auto* code = idx->field(Field::code).find(lower);
        // 32 is the position score at position 0 with boost 16. `any` records the match separately
        // from the sum, so membership does not depend on the score's value.
        if (code && std::binary_search(code->docs.begin(), code->docs.end(), d)) sum += 32.0f, any = true;
        const std::pair<Field, float> terms[] = {{Field::code2, 32}, {Field::name_en, 2}, {Field::name_alias, 1},
                                                 {Field::name_pinyin, 1}, {Field::name_alias_pinyin, 1}};
        for (auto [field, boost] : terms) {
          // Repeats the builder's zero stripping for these syllables: only "00" is all digits, so
          // it becomes the empty text, while "a0" stays as it is.
          const float s = naive_bm25(*idx, field, field == Field::code2 ? std::string(lower == "00" ? "" : lower) : lower, d, boost);
          if (s >= 0) sum += s, any = true;
        }
        if (any) want[d] = sum;
      }
      // Must come before the loop, where `got[d]` would insert a zero for a missing document. With
      // equal sizes, a wrong document shows up there as a score of 0.
      ASSERT_EQ(got.size(), want.size()) << term;
      // The tolerance is relative above 1 and absolute below it: a score of 40 may differ by 0.04.
      // The reference need not round like the scorer.
      for (const auto& [d, s] : want) EXPECT_NEAR(got[d], s, 1e-3f * std::max(1.0f, s)) << term << " doc " << d;
    }
  }
}

// The walk by best documents first gives exactly the hits of scoring every match: a list where
// many terms are held by thousands of documents (so they are ranked), scores from a small range
// (so final scores tie), every kind of query, filters that drop most documents, and limits from
// 1 to past the list.
TEST(SearchTest, BestFirstGivesTheHitsOfEveryMatch) {
  std::mt19937 rng(3);
  const char* markets[] = {"HK", "US", "SH", "SZ"};
  const char* products[] = {"ST", "ETF", "WT", "IX", "UT", "OP"};
  const char* words[] = {"alpha", "bank", "cap", "ab", "b1"};
  const char* syllables[] = {"ba", "an", "bo", "ab"};
  const char* hanzi[] = {"甲", "乙", "丙"};
  std::vector<SecurityItem> items;
  for (int i = 0; i < 5000; ++i) {
    const std::string market = markets[rng() % 4];
    // US codes come from only 120 values and the others from 2000, so many documents share the
    // same code terms.
    const std::string code = market == "US" ? std::string(1, static_cast<char>('A' + rng() % 3)) + std::to_string(rng() % 40) : std::to_string(rng() % 2000);
    std::string cn, pinyin;
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
      cn += hanzi[rng() % 3];
      pinyin += std::string(pinyin.empty() ? "" : " ") + syllables[rng() % 4];
    }
    // Scores run from 0 to 39, so the corpus includes the edge cases where the final score is
    // minus infinity (score 0) or zero (score 1).
    SecurityItem it = security(std::string(products[rng() % 6]) + "/" + market + "/" + code, static_cast<double>(rng() % 40),
                               cn, std::string(words[rng() % 5]) + " " + words[rng() % 5]);
    it.name_hk = rng() % 2 ? cn : std::string(hanzi[rng() % 3]);
    it.name_pinyin = pinyin;
    if (rng() % 2) it.name_alias = words[rng() % 5];
    if (rng() % 3 == 0) it.name_alias_zh = std::string(hanzi[rng() % 3]) + hanzi[rng() % 3];
    items.push_back(std::move(it));
  }
  const auto idx = build(items);
  std::size_t ranked = 0;
  for (const auto& p : idx->field(Field::code).postings) ranked += p.ranks.empty() ? 0 : 1;
  // Without ranked terms `best_first_applies` returns false and both calls below would take the
  // same path, so the comparison would prove nothing.
  ASSERT_GT(ranked, 3u);
  // ASCII terms produce the six-clause query, the empty one included; the Chinese terms reach the
  // single-term and phrase forms, and "丙x" mixes scripts.
  const std::string terms[] = {"1", "2", "0", "a", "b", "ab", "ba", "an", "bank", "b1", "1a", "", "甲", "乙丙", "甲乙甲", "丙x", "12", "00"};
  // 0 stands for 30, and 6000 exceeds the 5000 listings, so the bar can never fill and no clause
  // may be dropped early.
  const std::uint64_t limits[] = {0, 1, 5, 30, 200, 6000};
  for (const std::string& term : terms) {
    for (int variant = 0; variant < 6; ++variant) {
      // Variant 5 builds a must clause, for which the best-first request falls back to scoring
      // every match.
      StockFilter f = filter(term, variant == 5);
      f.limit = limits[rng() % std::size(limits)];
      if (variant == 1) f.markets = {Market(MarketCode::US)};
      if (variant == 2) f.products = {ProductType::OP, ProductType::UT};
      // No document passes an empty market set, so the walk has to finish without ever getting a
      // bar from accepted hits.
      if (variant == 3) f.markets = {};
      const auto want = search_hits(*idx, f, SearchWalk::every_match);
      const auto got = search_hits(*idx, f, SearchWalk::best_first);
      // There is no tolerance here, so both walks must add the clause scores in the same order; a
      // different order can round differently and change ties.
      ASSERT_EQ(got, want) << term << " variant " << variant << " limit " << f.limit;
    }
  }
}

TEST(SearchTest, FilterDebugForm) {
  StockFilter f;
  f.markets = {Market(MarketCode::HK), Market::other("XX")};
  f.products = {ProductType::ST, ProductType::Unknown};
  // The quote inside the term shows that the text is printed escaped, as are the names of markets
  // outside the known codes.
  f.term = "7\"0";
  EXPECT_EQ(stock_filter_debug(f),
            "StockFilter { markets: [HK, Other(\"XX\")], products: [ST, Unknown], term: \"7\\\"0\", limit: 0, unsearchable: false, "
            "is_code_exact_match: false }");
}

}  // namespace
}  // namespace engine_search::stock
