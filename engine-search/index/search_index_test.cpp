/*
 * Checks how a security record becomes a document and how a list of documents becomes a search
 * index. The document tests feed hand-made records to make_document and compare field values with
 * literals. The build tests go further: a tiny list is checked by hand, then larger generated
 * lists are built with one thread and with four, and both results are held against a simple
 * reference that replays the analyzers' tokens in document order. That reference fixes the
 * numbering of terms, so a change to the order in which the builder meets terms fails here even if
 * searches would still match.
 */
#include "engine-search/index/search_index.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/runtime/runtime.h"

namespace engine_search::index {
namespace {

using request::SecurityItem;
using V = std::vector<std::string>;

// Builds a record with its counter set and the other fields left at their defaults. The parse
// result is dereferenced unchecked, so pass a counter that is known to parse.
SecurityItem item(std::string_view counter) {
  SecurityItem it;
  it.counter_id = *engine::components::stock::parse_counter(counter);
  return it;
}

// Returns a reference into the document. With a temporary, as in values(make_document(a), f), it
// is valid just until the end of that full expression, so don't bind the result to a name.
const V& values(const Document& d, Field f) { return d.texts[static_cast<std::size_t>(f)]; }

TEST(DocumentTest, ScoreTruncation) {
  // Fractions are cut, not rounded (2.9 gives 2, 3.7 gives 3), and 2 is the floor, which zero,
  // negative numbers and NaN also get. Casting NaN or 1e30 straight to an unsigned integer is
  // undefined in C++, so document_score has to settle those before converting; the large one
  // saturates at the maximum.
  const std::pair<double, std::uint64_t> cases[] = {
      {0, 2}, {1, 2}, {2.9, 2}, {-5, 2}, {std::nan(""), 2}, {3.7, 3}, {1e30, std::numeric_limits<std::uint64_t>::max()}};
  for (auto [in, out] : cases) EXPECT_EQ(document_score(in), out) << in;
}

TEST(DocumentTest, CodesAndNumbers) {
  struct Case {
    const char* counter;
    const char* code;
    const char* code2;
    std::uint64_t product, market;
  };
  // Hong Kong codes are padded to five digits in code and lose their leading zeros in code2, so
  // 700 is held as both 00700 and 700. Elsewhere the code is kept as written: 0AB keeps its zero
  // in both fields. A market that isn't recognised, here XX, gets number 0.
  const Case cases[] = {{"ST/HK/700", "00700", "700", 1, 1},
                        {"ST/HK/0", "00000", "", 1, 1},
                        {"ST/US/0AB", "0AB", "0AB", 1, 2},
                        {"ETF/SH/510300", "510300", "510300", 2, 3},
                        {"UT/XX/1", "1", "1", 3, 0}};
  for (const Case& c : cases) {
    const Document d = make_document(item(c.counter));
    EXPECT_EQ(values(d, Field::code), V{c.code}) << c.counter;
    EXPECT_EQ(values(d, Field::code2), V{c.code2}) << c.counter;
    EXPECT_EQ(values(d, Field::counter_id), V{c.counter});
    EXPECT_EQ(d.product, c.product) << c.counter;
    EXPECT_EQ(d.market, c.market) << c.counter;
  }
}

TEST(DocumentTest, NamesAndAliases) {
  SecurityItem a = item("ST/US/ABC");
  // While name equals name_en it would add nothing as an alias and is left out; once the two
  // differ, the ASCII name is kept as an alias so it can still be found.
  a.name = a.name_en = "ABC Corp";
  EXPECT_TRUE(values(make_document(a), Field::name_alias).empty());
  a.name_en = "ABC Corporation";
  EXPECT_EQ(values(make_document(a), Field::name_alias), V{"ABC Corp"});

  SecurityItem b = item("ST/HK/1");
  b.name = "甲乙";
  b.name_cn = "甲乙";
  b.name_en = "中";          // not ASCII: not in name_en
  b.name_hk = "abc";         // ASCII only: not in name_hk
  // Aliases are split at commas, trimmed (the ideographic space U+3000 counts as blank) and
  // dropped when nothing is left. The part that isn't ASCII is dropped too, which leaves x and Y1.
  b.name_alias = " x ,, \u3000Y1 ,中文";
  // The Chinese alias field filters the other way round: the ASCII part b is dropped and 甲 stays.
  b.name_alias_zh = "甲,b";
  // One record value feeds two fields: the initials jyb go to name_pinyin, while the full text,
  // double space included, becomes the first entry of name_alias_pinyin, ahead of the aliases that
  // are kept.
  b.name_pinyin = "jia yi  bing";
  b.name_alias_pinyin = "a, 丙";
  const Document d = make_document(b);
  EXPECT_TRUE(values(d, Field::name_alias_zh) == V{"甲"});
  EXPECT_TRUE(values(d, Field::name_en).empty());
  EXPECT_TRUE(values(d, Field::name_hk).empty());
  EXPECT_EQ(values(d, Field::name_cn), V{"甲乙"});
  EXPECT_EQ(values(d, Field::name_alias), (V{"x", "Y1"}));
  EXPECT_EQ(values(d, Field::name_pinyin), V{"jyb"});
  EXPECT_EQ(values(d, Field::name_alias_pinyin), (V{"jia yi  bing", "丙"}));

  b.name = "丙";  // differs from name_cn: the name becomes the first Chinese alias
  // Without pinyin there are no initials, and no blank entry is put in front of the pinyin aliases
  // either.
  b.name_pinyin.clear();
  const Document e = make_document(b);
  EXPECT_EQ(values(e, Field::name_alias_zh), (V{"丙", "甲"}));
  EXPECT_TRUE(values(e, Field::name_pinyin).empty());
  EXPECT_EQ(values(e, Field::name_alias_pinyin), V{"丙"});
}

TEST(DocumentTest, PinyinInitialsTakeWholeCharacters) {
  // An initial is a whole UTF-8 character, not a byte: à takes two bytes, and keeping just the
  // first would leave invalid text in the index. Runs of blanks, tabs and newlines separate
  // syllables without adding initials, also at the ends.
  const std::pair<const char*, const char*> cases[] = {
      {"jia yi  bing", "jyb"}, {"\u00e0i h\u00e0o", "\u00e0h"}, {"\u01d8 l\u00fc", "\u01d8l"},
      {"\u4e2d wen", "\u4e2dw"}, {"\t x\n", "x"}
  };
  for (auto [pinyin, initials] : cases) {
    SecurityItem it = item("ST/HK/1");
    it.name_pinyin = pinyin;
    EXPECT_EQ(values(make_document(it), Field::name_pinyin), V{initials}) << pinyin;
  }
}

TEST(BuildTest, PostingsLengthsColumnsAndStore) {
  SecurityItem a = item("ST/HK/700");
  a.name = "腾讯控股";
  a.name_cn = "腾讯控股";
  a.name_en = "Tencent";
  a.score = 1000;
  SecurityItem b = item("ST/US/AAPL");
  b.name = "Apple";
  b.name_en = "Apple Inc";
  b.name_alias_zh = "苹果,果园";
  const std::vector<SecurityItem> items{a, b};
  auto built = build_search_index(make_schema(), items);
  ASSERT_TRUE(built.has_value()) << built.error();
  const SearchIndex& index = **built;
  EXPECT_EQ(index.doc_count(), 2u);
  // Columns are indexed by document number, which follows the order of the input list. The second
  // record sets no score and holds 2, the floor seen in the score test.
  EXPECT_THAT(index.column(Field::score), testing::ElementsAre(1000, 2));
  EXPECT_THAT(index.column(Field::market), testing::ElementsAre(1, 2));
  const Postings* p = index.field(Field::name_cn).find("控股");
  ASSERT_NE(p, nullptr);
  EXPECT_THAT(std::vector<std::uint32_t>(p->docs.begin(), p->docs.end()), testing::ElementsAre(0));
  // The characters of 腾讯控股 sit at positions 0 to 3, and the pair 控股 takes the position of its
  // first character, 2.
  EXPECT_EQ(p->positions[p->offsets[0]], 2u);
  // One document needs two offsets: there is one more offset than documents, so that the last
  // document's positions have an end as well.
  EXPECT_EQ(p->offsets.size(), 2u);
  // Two aliases: the second starts after a gap, so 苹果 then 果园 never sit side by side.
  const Postings* guo = index.field(Field::name_alias_zh).find("果");
  ASSERT_NE(guo, nullptr);
  // Here i is an index into the term's own document list, not a document number. 果 occurs in
  // document 1 alone, so its positions are found at i = 0.
  auto positions = [](const Postings* p, std::size_t i) {
    return std::vector<std::uint32_t>(p->positions.begin() + p->offsets[i], p->positions.begin() + p->offsets[i + 1]);
  };
  // 苹果 fills positions 0 and 1. The next alias starts at last + 1 + gap = 1 + 1 + 1 = 3, which
  // puts 果 at 1 and 3 and 园 at 4. Without the gap, 果 would follow at 2 and a phrase could match
  // across two aliases.
  EXPECT_THAT(positions(guo, 0), testing::ElementsAre(1, 3));
  EXPECT_THAT(positions(index.field(Field::name_alias_zh).find("园"), 0), testing::ElementsAre(4));
  // A length counts tokens over all values of the field, not the span of positions: two aliases of
  // two tokens give 4, and the gap adds nothing. A document without the field still has an entry,
  // 0, so lengths can be indexed by document number.
  EXPECT_THAT(index.field(Field::name_alias_zh).lengths, testing::ElementsAre(0, 4));
  // Tokens are counted here, not words: the single word Tencent already gives five.
  EXPECT_THAT(index.field(Field::name_en).lengths, testing::ElementsAre(5, 6));
  EXPECT_EQ(index.field(Field::code2).find("700")->docs.size(), 1u);
  EXPECT_EQ(index.stored(1).counter_id, "ST/US/AAPL");
  EXPECT_EQ(index.stored(1).name_en, "Apple Inc");
  EXPECT_EQ(index.stored(1).present & 0x08, 0);  // no name_cn
}

// A list where some terms are held by thousands of documents: codes, English words, pinyin and
// CJK names drawn from small pools.
std::vector<SecurityItem> generated_list(std::size_t rows) {
  // The fixed seed repeats the same draws from run to run, so a mismatch can be reproduced.
  std::mt19937 rng(5);
  const char* markets[] = {"HK", "US", "SH", "SZ"};
  const char* products[] = {"ST", "ETF", "WT", "IX", "UT"};
  const char* words[] = {"Alpha", "bank", "Capital", "energy", "fund", "Global", "tech", "A1", "x-2"};
  const char* syllables[] = {"ba", "chen", "ài", "fu", "guo", "li", "ming"};
  const char* hanzi[] = {"甲", "乙", "丙", "丁", "戊", "己"};
  std::vector<SecurityItem> items;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string market = markets[rng() % 4];
    // US codes have 3 * 50 = 150 possible values and the others 3000, so counters can repeat
    // within the list. Repeated rows stay separate documents, which the comparisons by row number
    // below depend on.
    std::string code = market == "US" ? std::string(1, static_cast<char>('A' + rng() % 3)) + std::to_string(rng() % 50) : std::to_string(rng() % 3000);
    SecurityItem it = item(std::string(products[rng() % 5]) + "/" + market + "/" + code);
    it.score = static_cast<double>(rng() % 5000);
    for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
      // Drawing from four characters over thousands of rows gives terms with long document lists,
      // which the ranked postings need in order to appear at all.
      it.name_cn += hanzi[rng() % 4];
      it.name_pinyin += std::string(it.name_pinyin.empty() ? "" : " ") + syllables[rng() % 4];
    }
    it.name = rng() % 4 == 0 ? std::string(words[rng() % 5]) : it.name_cn;
    it.name_hk = rng() % 2 ? it.name_cn : std::string(hanzi[rng() % 4]);
    it.name_en = std::string(words[rng() % 5]) + " " + words[rng() % 5];
    if (rng() % 3 == 0) it.name_alias = std::string(words[rng() % 5]) + ", " + words[rng() % 5];
    // The fixed second alias gives about a third of the rows a field with two values, so the
    // position gap is exercised on many documents.
    if (rng() % 3 == 0) it.name_alias_zh = std::string(hanzi[rng() % 4]) + hanzi[rng() % 4] + ",丙";
    items.push_back(std::move(it));
  }
  return items;
}

// The index laid out the plain way from make_document and the analyzers' token lists: terms
// numbered as first met, each term's documents ascending with their positions.
struct Reference {
  std::vector<std::string> terms;
  // Indexed by term number, like terms. Each entry pairs a document number with the term's
  // positions in that document.
  std::vector<std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>> postings;
  std::vector<std::uint32_t> lengths;
};

Reference reference_field(const std::vector<Document>& documents, Field f, const Analyzer& analyzer) {
  Reference out;
  std::map<std::string, std::uint32_t> ids;
  for (std::uint32_t doc = 0; doc < documents.size(); ++doc) {
    const Document& d = documents[doc];
    // Both restart for each document: length sums the tokens of all its values, base is the
    // position at which the next value starts.
    std::uint32_t length = 0, base = 0;
    for (const std::string& value : d.texts[static_cast<std::size_t>(f)]) {
      const auto tokens = analyzer.tokens(value);
      std::uint32_t last = 0;
      for (const Token& t : tokens) {
        const auto position = static_cast<std::uint32_t>(base + t.position);
        last = std::max(last, position);
        // The size is read before the term is appended, so a new id equals the index its entries
        // are about to take. For a known term try_emplace leaves the old id in place.
        auto [it, fresh] = ids.try_emplace(t.text, static_cast<std::uint32_t>(out.terms.size()));
        if (fresh) {
          out.terms.push_back(t.text);
          out.postings.emplace_back();
        }
        auto& list = out.postings[it->second];
        // Documents are visited in ascending order, so comparing with the last entry is enough to
        // tell whether this document already has one.
        if (list.empty() || list.back().first != doc) list.emplace_back(doc, std::vector<std::uint32_t>{});
        list.back().second.push_back(position);
      }
      length += static_cast<std::uint32_t>(tokens.size());
      // A value that yields no tokens leaves base alone, so it opens no extra gap between its
      // neighbours.
      if (!tokens.empty()) base = last + 1 + kPositionGap;
    }
    out.lengths.push_back(length);
  }
  return out;
}

TEST(BuildTest, SameIndexAsThePlainLayoutOnOneThreadOrSeveral) {
  const auto items = generated_list(3000);
  engine::runtime::engine_runtime();  // the helpers come from its blocking pool
  auto one = build_search_index(make_schema(), items, 1);
  auto four = build_search_index(make_schema(), items, 4);
  ASSERT_TRUE(one.has_value() && four.has_value());
  const SearchIndex& a = **one;
  const SearchIndex& b = **four;
  TokenizerRegistry registry;
  // The registry must be filled before the analyzers are looked up, since the result of find is
  // dereferenced below.
  register_search_tokenizers(registry);
  std::size_t ranked = 0;
  const Schema schema = make_schema();
  std::vector<Document> documents;
  for (const SecurityItem& it : items) documents.push_back(make_document(it));
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    const FieldEntry& entry = schema.fields[f];
    const FieldIndex& fa = a.field(static_cast<Field>(f));
    const FieldIndex& fb = b.field(static_cast<Field>(f));
    EXPECT_EQ(fa.docs, fb.docs);
    EXPECT_EQ(fa.offsets, fb.offsets);
    EXPECT_EQ(fa.positions, fb.positions);
    EXPECT_EQ(fa.ranks, fb.ranks);
    EXPECT_EQ(fa.lengths, fb.lengths);
    // Fields that record no postings have nothing to hold against the reference, but the
    // comparison between the two builds above still covers them.
    if (entry.recording == Recording::none) continue;
    const Reference ref = reference_field(documents, static_cast<Field>(f), *registry.find(entry.analyzer));
    EXPECT_EQ(fa.lengths, ref.lengths) << entry.name;
    // This must stop the test on a mismatch, because the loop below indexes the built dictionary
    // with the reference's term numbers.
    ASSERT_EQ(fa.terms.size(), ref.terms.size()) << entry.name;
    for (std::uint32_t t = 0; t < ref.terms.size(); ++t) {
      ASSERT_EQ(fa.terms.text(t), ref.terms[t]) << entry.name;
      ASSERT_EQ(fb.terms.text(t), ref.terms[t]) << entry.name;
      const Postings* p = fa.find(ref.terms[t]);
      // Compares addresses, not contents: find has to lead to the very entry stored under the
      // term's number.
      ASSERT_EQ(p, &fa.postings[t]);
      std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> got;
      std::vector<std::uint32_t> ranks;
      for (std::size_t i = 0; i < p->docs.size(); ++i) {
        got.emplace_back(p->docs[i], std::vector<std::uint32_t>{});
        ranks.push_back(a.rank_of()[p->docs[i]]);
        if (entry.recording == Recording::positions) got.back().second.assign(p->positions.begin() + p->offsets[i], p->positions.begin() + p->offsets[i + 1]);
      }
      auto want = ref.postings[t];
      // The reference collects positions for every field. They are cleared where the schema
      // doesn't record them, leaving just the document numbers to compare.
      if (entry.recording != Recording::positions)
        for (auto& entry_positions : want) entry_positions.second.clear();
      ASSERT_EQ(got, want) << entry.name << " " << ref.terms[t];
      // The ranks were gathered in document order, while the index keeps a term's ranks ascending.
      std::sort(ranks.begin(), ranks.end());
      // Just terms held by enough documents carry a ranked list; shorter ones must have it empty,
      // as the else branch checks.
      if (p->docs.size() >= kRankedPostingsMinimum) {
        ++ranked;
        EXPECT_EQ(std::vector<std::uint32_t>(p->ranks.begin(), p->ranks.end()), ranks) << entry.name << " " << ref.terms[t];
        std::uint32_t shortest = std::numeric_limits<std::uint32_t>::max();
        for (const std::uint32_t d : p->docs) shortest = std::min(shortest, ref.lengths[d]);
        EXPECT_EQ(p->min_length, shortest);
        for (std::size_t j = 0; j < p->ranks.size() && entry.recording == Recording::positions; ++j) {
          const std::uint32_t d = a.by_rank()[p->ranks[j]];
          // Goes from a rank back to its place in the document list, which is sorted by document
          // number, so a binary search works. The first position stored for the rank must equal
          // the start of that document's position range.
          const std::size_t i = static_cast<std::size_t>(std::lower_bound(p->docs.begin(), p->docs.end(), d) - p->docs.begin());
          ASSERT_EQ(p->rank_first_positions[j], p->positions[p->offsets[i]]);
        }
      } else {
        EXPECT_TRUE(p->ranks.empty());
      }
    }
    EXPECT_EQ(fa.find("no such term"), nullptr);
  }
  // Guards the test itself: if the generated terms were too rare, the ranked checks above would be
  // skipped and the test would pass without them.
  EXPECT_GT(ranked, 10u);
  for (Field f : {Field::score, Field::product, Field::market}) EXPECT_TRUE(std::ranges::equal(a.column(f), b.column(f)));
  EXPECT_TRUE(std::ranges::equal(a.by_rank(), b.by_rank()));
  for (std::uint32_t r = 0; r < a.doc_count(); ++r) {
    const std::uint32_t d = a.by_rank()[r];
    EXPECT_EQ(a.prior_by_rank()[r], document_prior(a.column(Field::score)[d], a.column(Field::product)[d], a.column(Field::market)[d]));
    if (r > 0) {
      // Ranks run from the highest prior down, and equal priors go by lower document number. The
      // tie rule leaves one possible order, so the thread count can't change it.
      EXPECT_TRUE(a.prior_by_rank()[r - 1] > a.prior_by_rank()[r] ||
                  (a.prior_by_rank()[r - 1] == a.prior_by_rank()[r] && a.by_rank()[r - 1] < d));
    }
    EXPECT_EQ(a.stored(d).counter_id, b.stored(d).counter_id);
    EXPECT_EQ(a.stored(d).name_hk, items[d].name_hk);
  }
}

// Codes of eight characters, nearly all distinct: the dictionaries grow large enough to take
// their terms in batches, and the later parts of the list meet many short grams first met
// earlier. The index is the plain layout's on one thread or several.
TEST(BuildTest, LargeDictionariesSameAsThePlainLayoutOnOneThreadOrSeveral) {
  std::mt19937 rng(11);
  std::vector<SecurityItem> items;
  for (std::size_t i = 0; i < 6000; ++i) {
    std::string code;
    // Seven letters out of ten allow ten million combinations, so 6000 codes rarely collide and
    // most rows bring new terms.
    for (int n = 0; n < 7; ++n) code.push_back("ABCDEFGHJK"[rng() % 10]);
    code += std::to_string(i % 10);
    SecurityItem it = item("ST/US/" + code);
    it.name_en = code + " Holdings";
    it.score = static_cast<double>(rng() % 1000);
    items.push_back(std::move(it));
  }
  engine::runtime::engine_runtime();
  auto one = build_search_index(make_schema(), items, 1);
  auto four = build_search_index(make_schema(), items, 4);
  ASSERT_TRUE(one.has_value() && four.has_value());
  std::vector<Document> documents;
  for (const SecurityItem& it : items) documents.push_back(make_document(it));
  TokenizerRegistry registry;
  register_search_tokenizers(registry);
  const Schema schema = make_schema();
  for (const Field f : {Field::code, Field::name_en}) {
    const FieldEntry& entry = schema.fields[static_cast<std::size_t>(f)];
    const Reference ref = reference_field(documents, f, *registry.find(entry.analyzer));
    // Fails if the list no longer produces a large dictionary, since the comparisons would then
    // pass without reaching the case this test is for.
    ASSERT_GT(ref.terms.size(), 8192u) << entry.name;
    for (const SearchIndex* index : {&**one, &**four}) {
      const FieldIndex& field = index->field(f);
      ASSERT_EQ(field.terms.size(), ref.terms.size()) << entry.name;
      EXPECT_EQ(field.lengths, ref.lengths) << entry.name;
      for (std::uint32_t t = 0; t < ref.terms.size(); ++t) {
        ASSERT_EQ(field.terms.text(t), ref.terms[t]) << entry.name;
        ASSERT_EQ(field.find(ref.terms[t]), &field.postings[t]) << entry.name;
        const Postings& p = field.postings[t];
        std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> got;
        for (std::size_t i = 0; i < p.docs.size(); ++i) {
          got.emplace_back(p.docs[i], std::vector<std::uint32_t>{});
          // A term without recorded positions has no offsets, so reading offsets[i] would run past
          // the end.
          if (!p.offsets.empty()) got.back().second.assign(p.positions.begin() + p.offsets[i], p.positions.begin() + p.offsets[i + 1]);
        }
        auto want = ref.postings[t];
        if (entry.recording != Recording::positions)
          for (auto& d : want) d.second.clear();
        ASSERT_EQ(got, want) << entry.name << " " << ref.terms[t];
      }
    }
    EXPECT_EQ((**one).field(f).ranks, (**four).field(f).ranks) << entry.name;
    EXPECT_EQ((**one).field(f).rank_first_positions, (**four).field(f).rank_first_positions) << entry.name;
    // The field-wide arrays can agree while a term refers to the wrong part of them, so the ranked
    // data is compared again term by term.
    for (std::uint32_t t = 0; t < ref.terms.size(); ++t) {
      const Postings& a = (**one).field(f).postings[t];
      const Postings& b = (**four).field(f).postings[t];
      ASSERT_EQ(a.min_length, b.min_length) << entry.name << " " << ref.terms[t];
      ASSERT_TRUE(std::ranges::equal(a.ranks, b.ranks) && std::ranges::equal(a.rank_first_positions, b.rank_first_positions)) << ref.terms[t];
    }
  }
}

}  // namespace
}  // namespace engine_search::index
