/*
 * Checks the splitters, the n-gram stream, the analyzers and the registry. Fixed examples pin down
 * texts, byte offsets and positions through `Analyzer::tokens`; a randomized test then holds
 * `Analyzer::terms` to the same results, so the examples vouch for both paths.
 */
#include "engine-search/index/analyzers.h"

#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/runtime/fault.h"

namespace engine_search::index {
namespace {

using helper::Unit;

// A token flattened so that `Tok` can compare it field by field; `from` and `to` are byte offsets,
// `length` counts positions.
struct Expected {
  std::string text;
  std::size_t from, to, position, length;
};

std::vector<Expected> run(AnalyzerKind kind, std::string_view text) {
  std::vector<Expected> out;
  for (const Token& t : Analyzer(kind).tokens(text)) out.push_back({t.text, t.offset_from, t.offset_to, t.position, t.position_length});
  return out;
}

std::vector<std::string> texts(AnalyzerKind kind, std::string_view text) {
  std::vector<std::string> out;
  for (const Token& t : Analyzer(kind).tokens(text)) out.push_back(t.text);
  return out;
}

// The casts let the cases pass plain int literals without comparing signed with unsigned values.
MATCHER_P5(Tok, text, from, to, position, length, "") {
  return arg.text == text && arg.from == std::size_t(from) && arg.to == std::size_t(to) &&
         arg.position == std::size_t(position) && arg.length == std::size_t(length);
}

TEST(SplitUnitsTest, UnitsOffsetsAndIndexes) {
  // "甲" takes three bytes, so "乙" starts at 7, while the unit indexes run on by one.
  EXPECT_EQ(helper::split_units("ABC 甲乙"),
            (std::vector<Unit>{{"ABC", 0, 0}, {"甲", 4, 1}, {"乙", 7, 2}}));
  // The skipped "-" moves the offset on but uses up no index.
  EXPECT_EQ(helper::split_units("x-1"), (std::vector<Unit>{{"x", 0, 0}, {"1", 2, 1}}));
  EXPECT_EQ(helper::split_units("A1B2,\x01 "), (std::vector<Unit>{{"A1B2", 0, 0}}));
  EXPECT_TRUE(helper::split_units("").empty());
  // A stray continuation byte is a unit of its own and never read past the end.
  EXPECT_EQ(helper::split_units("a\x80"), (std::vector<Unit>{{"a", 0, 0}, {"\x80", 1, 1}}));
  // The vertical tab is no separator for this splitter, so it comes out as a piece of its own at
  // byte 9.
  EXPECT_EQ(helper::split_ascii_whitespace_units("  jia\tyi \v\f"),
            (std::vector<Unit>{{"jia", 2, 0}, {"yi", 6, 1}, {"\v", 9, 2}}));
}

TEST(UnitNgramTest, GramsBySizeAndStart) {
  // The offsets are those of "jia yi bing"; the joined grams below leave the spaces out.
  std::vector<Unit> units{{"jia", 0, 0}, {"yi", 4, 1}, {"bing", 7, 2}};
  auto stream = helper::ngram_tokenizer_new(units, 1, 3);
  std::vector<std::pair<std::string, std::size_t>> got;
  while (stream.advance()) got.emplace_back(stream.token().text, stream.token().position);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::size_t>>{
                     {"jia", 0}, {"jiayi", 0}, {"jiayibing", 0}, {"yi", 1}, {"yibing", 1}, {"bing", 2}}));
  // One unit cannot fill a gram of two, so the stream ends at its first call.
  auto short_list = helper::ngram_tokenizer_new({{"a", 0, 0}}, 2, 3);
  EXPECT_FALSE(short_list.advance());
  EXPECT_FALSE(helper::ngram_tokenizer_new({}, 1, 1).advance());
}

TEST(UnitNgramTest, ConstructionChecksAreFaults) {
  // The fault reaches the caller as an `engine::Fault` exception; if none comes, "no fault" makes
  // the comparison fail.
  auto message = [](std::size_t min, std::size_t max) {
    try {
      helper::ngram_tokenizer_new({}, min, max);
    } catch (const engine::Fault& f) {
      return std::string(f.what());
    }
    return std::string("no fault");
  };
  EXPECT_EQ(message(0, 3), "assertion failed: min_ngram > 0");
  EXPECT_EQ(message(3, 2), "assertion failed: max_ngram >= min_ngram");
}

TEST(AnalyzerTest, TokensWithOffsetsAndPositions) {
  // Four units give 4 + 3 + 2 + 1 = 10 grams. Offsets count bytes, three per character, while
  // position and length count units.
  EXPECT_THAT(run(AnalyzerKind::NgramZh, "甲乙丙丁"),
              testing::ElementsAre(Tok("甲", 0, 3, 0, 1), Tok("甲乙", 0, 6, 0, 2), Tok("甲乙丙", 0, 9, 0, 3),
                                   Tok("甲乙丙丁", 0, 12, 0, 4), Tok("乙", 3, 6, 1, 1), Tok("乙丙", 3, 9, 1, 2),
                                   Tok("乙丙丁", 3, 12, 1, 3), Tok("丙", 6, 9, 2, 1), Tok("丙丁", 6, 12, 2, 2),
                                   Tok("丁", 9, 12, 3, 1)));
  EXPECT_THAT(run(AnalyzerKind::Hanzi, "Alpha 丙丁"),
              testing::ElementsAre(Tok("Alpha", 0, 5, 0, 1), Tok("丙", 6, 9, 1, 1), Tok("丁", 9, 12, 2, 1)));
  // The double space yields no empty word, so "bar" has position 1 although it starts at byte 5.
  EXPECT_THAT(run(AnalyzerKind::Simple, "Foo  BAR"), testing::ElementsAre(Tok("foo", 0, 3, 0, 1), Tok("bar", 5, 8, 1, 1)));
  // Both words fit within five characters, so the last prefix is the word itself and nothing is
  // added after it.
  EXPECT_THAT(run(AnalyzerKind::NgramEn, "Blue Sky"),
              testing::ElementsAre(Tok("bl", 0, 2, 0, 1), Tok("blu", 0, 3, 0, 1), Tok("blue", 0, 4, 0, 1),
                                   Tok("sk", 5, 7, 1, 1), Tok("sky", 5, 8, 1, 1)));
  // The gram "0" from the second start is dropped as a stop word, while "a0" stays.
  EXPECT_THAT(run(AnalyzerKind::Code, "A0"), testing::ElementsAre(Tok("a", 0, 1, 0, 1), Tok("a0", 0, 2, 0, 1)));
}

TEST(AnalyzerTest, TermTexts) {
  using V = std::vector<std::string>;
  struct Case {
    AnalyzerKind kind;
    const char* text;
    V terms;
  };
  // "00120" has 15 grams, of which "0" three times and "00" once are dropped, leaving 11. "ab1"
  // ends with the gram "b1", so the word is added again, but its stem "ab" is already there. "123"
  // has no letters, so its stem is the empty term.
  const Case cases[] = {
      {AnalyzerKind::Pinyin, "  jia\tyi ", {"jia", "jiayi", "yi"}},
      {AnalyzerKind::Pinyin, "   ", {}},
      {AnalyzerKind::Simple, "a\u00a0b", {"a\u00a0b"}},  // a non-breaking space does not split
      {AnalyzerKind::Code, "000", {}},
      {AnalyzerKind::Code, "0", {}},
      {AnalyzerKind::Code, "00120", {"001", "0012", "00120", "01", "012", "0120", "1", "12", "120", "2", "20"}},
      {AnalyzerKind::Code, "ABCD", {"a", "ab", "abc", "abcd", "b", "bc", "bcd", "c", "cd", "d"}},
      {AnalyzerKind::NgramEn, "apple", {"ap", "app", "appl", "apple"}},
      {AnalyzerKind::NgramEn, "international", {"in", "int", "inte", "inter", "international"}},
      {AnalyzerKind::NgramEn, "a", {"a"}},
      {AnalyzerKind::Ngram, "abc", {"ab", "abc", "bc", "abc"}},
      {AnalyzerKind::Ngram, "123", {"12", "123", "23", "", "123"}},
      {AnalyzerKind::Ngram, "ab1", {"ab", "ab1", "b1", "ab1"}},
      {AnalyzerKind::Ngram, "x", {"x"}},
      {AnalyzerKind::Ngram, "7", {"", "7"}},
      {AnalyzerKind::Ngram, "", {}},
      // Non-ASCII lower-casing, one character to several.
      {AnalyzerKind::Simple, "ÄBC İ", {"äbc", "i\u0307"}},
      {AnalyzerKind::NgramZh, "ÄB", {"Ä", "ÄB", "B"}},  // keeps case
  };
  for (const Case& c : cases) EXPECT_EQ(texts(c.kind, c.text), c.terms) << c.text;
}

// The build's path gives every analyzer's tokens, texts and positions, in their order: random
// texts of letters of both cases, digits and zeros, spaces, punctuation, CJK, characters whose
// lower case is longer, and broken UTF-8.
TEST(AnalyzerTest, TermsMatchTokens) {
  struct Collect final : TermSink {
    // Holds copies, since the view passed to `term` may point into scratch that the next term
    // overwrites.
    std::vector<std::pair<std::string, std::size_t>> got;
    void term(std::string_view text, std::uint32_t position) override { got.emplace_back(std::string(text), position); }
  };
  // Pieces can join into new characters: "\xC3" followed by "\x80" is a valid two-byte "À", while
  // either one alone is malformed.
  const char* pieces[] = {"a", "B", "z", "Q", "0", "0", "7", " ", "  ", "\t", "-", ",", "甲", "乙", "丙", "Ä", "İ", "ǘ", "\x80", "\xC3", "ab", "X1"};
  // With a fixed seed the generator gives the same sequence on each run, so a failure can be
  // repeated.
  std::mt19937 rng(11);
  // One scratch serves all rounds and kinds, so anything left over from an earlier text that
  // leaked into a later one would show as a mismatch.
  TermScratch scratch;
  for (int round = 0; round < 800; ++round) {
    std::string text;
    // Takes 0 to 11 pieces, so empty texts can occur too.
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) text += pieces[rng() % std::size(pieces)];
    for (AnalyzerKind kind : {AnalyzerKind::Code, AnalyzerKind::Ngram, AnalyzerKind::NgramEn, AnalyzerKind::NgramZh,
                              AnalyzerKind::Simple, AnalyzerKind::Hanzi, AnalyzerKind::Pinyin}) {
      const Analyzer analyzer(kind);
      std::vector<std::pair<std::string, std::size_t>> want;
      for (const Token& t : analyzer.tokens(text)) want.emplace_back(t.text, t.position);
      Collect sink;
      analyzer.terms(text, sink, scratch);
      // Stops at the first difference and prints the kind's number and the text, with unprintable
      // bytes escaped.
      ASSERT_EQ(sink.got, want) << static_cast<int>(kind) << " " << testing::PrintToString(text);
    }
  }
}

TEST(AnalyzerTest, RegistryHoldsTheSevenNames) {
  TokenizerRegistry registry;
  register_search_tokenizers(registry);
  EXPECT_THAT(registry.names(), testing::UnorderedElementsAre("code", "ngram", "ngram_en", "ngram_zh", "simple", "hanzi", "pinyin"));
  // Has to be an assertion that ends the test, because the next line follows the pointer.
  ASSERT_NE(registry.find("hanzi"), nullptr);
  EXPECT_EQ(registry.find("hanzi")->kind(), AnalyzerKind::Hanzi);
  EXPECT_EQ(registry.find("nope"), nullptr);
}

}  // namespace
}  // namespace engine_search::index
