// The seven analyzers of the security index, registered by name:
//
//   "code"      whole text, character n-grams 1-8, lower-cased, texts of 1-8 "0" dropped, all at 0
//   "ngram"     whitespace words, character n-grams 2-5 plus stem and word, lower-cased
//   "ngram_en"  whitespace words, prefixes 2-5 plus stem and word, lower-cased
//   "ngram_zh"  split_units, unit n-grams 1-5
//   "simple"    whitespace words, lower-cased
//   "hanzi"     split_units, one unit each
//   "pinyin"    whitespace pieces, unit n-grams 1-3
//
// Analyzers are plain values; `tokens` never fails (every text, the empty one too, gives a
// possibly empty list).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine-search/helper/units.h"

namespace engine_search::index {

using helper::Token;

// Receives the terms of one text in token order; the index build's path, without a token list.
class TermSink {
 public:
  virtual void term(std::string_view text, std::uint32_t position) = 0;

 protected:
  ~TermSink() = default;
};

// Buffers `Analyzer::terms` reuses from one text to the next.
struct TermScratch {
  std::string gram, lowered, spare;
  std::vector<std::size_t> bounds;
  std::vector<helper::Unit> units;
};

enum class AnalyzerKind { Code, Ngram, NgramEn, NgramZh, Simple, Hanzi, Pinyin };

class Analyzer {
 public:
  explicit Analyzer(AnalyzerKind kind);
  AnalyzerKind kind() const noexcept { return kind_; }
  // Appends the tokens of `text` to `out` (cleared first).
  void tokens(std::string_view text, std::vector<Token>& out) const;
  // The texts and positions of `tokens`, in the same order, handed to `sink` one at a time.
  void terms(std::string_view text, TermSink& sink, TermScratch& scratch) const;
  std::vector<Token> tokens(std::string_view text) const {
    std::vector<Token> out;
    tokens(text, out);
    return out;
  }

 private:
  AnalyzerKind kind_;
  std::shared_ptr<const std::set<std::string, std::less<>>> stop_words_;  // "code" only
};

// Whitespace words with positions 0, 1, 2, …
std::vector<Token> whitespace_words(std::string_view text);
// Character n-grams of `text` (Unicode scalar values), `min` to `max` characters, all at position
// 0; with `prefix_only` only the grams that start at offset 0.
std::vector<Token> char_ngrams(std::string_view text, std::size_t min, std::size_t max, bool prefix_only);

// Maps analyzer names to analyzers. The index owns one, filled by `register_search_tokenizers`.
class TokenizerRegistry {
 public:
  void add(std::string name, Analyzer analyzer) { analyzers_.insert_or_assign(std::move(name), std::move(analyzer)); }
  const Analyzer* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Analyzer, std::less<>> analyzers_;
};

void register_search_tokenizers(TokenizerRegistry& registry);

}  // namespace engine_search::index
