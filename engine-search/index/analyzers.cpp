#include "engine-search/index/analyzers.h"

namespace engine_search::index {
namespace {

using helper::is_ascii_whitespace;

// Word n-grams with stem: the tokenizer of "ngram" (all grams) and "ngram_en" (prefixes only).
void word_ngrams(std::string_view text, bool prefix_only, std::vector<Token>& out) {
  for (const Token& word : whitespace_words(text)) {
    const std::string_view word_text(text.data() + word.offset_from, word.offset_to - word.offset_from);
    const std::size_t first = out.size();
    for (Token gram : char_ngrams(word_text, 2, 5, prefix_only)) {
      gram.offset_from += word.offset_from;
      gram.offset_to += word.offset_from;
      gram.position = word.position;
      gram.position_length = 1;
      out.push_back(std::move(gram));
    }
    if (out.size() == first || out.back().text != word.text) {
      std::size_t cut = word.text.size();
      while (cut > 0) {
        const char c = word.text[cut - 1];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) break;
        --cut;
      }
      const std::string_view stem(word.text.data(), cut);
      bool seen = false;
      for (std::size_t i = first; i < out.size() && !seen; ++i) seen = out[i].text == stem;
      if (stem != word.text && !seen) {
        Token s = word;
        s.text = std::string(stem);
        out.push_back(std::move(s));
      }
      out.push_back(word);
    }
  }
}

void unit_ngrams(std::vector<helper::Unit> units, std::size_t min, std::size_t max, std::vector<Token>& out) {
  auto stream = helper::ngram_tokenizer_new(std::move(units), min, max);
  while (stream.advance()) out.push_back(stream.token());
}

void lowercase_all(std::vector<Token>& tokens) {
  std::string scratch;
  for (Token& t : tokens) helper::lowercase_term(t.text, scratch);
}

}  // namespace

std::vector<Token> whitespace_words(std::string_view text) {
  std::vector<Token> out;
  std::size_t position = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_ascii_whitespace(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_ascii_whitespace(text[end])) ++end;
    out.push_back(Token{std::string(text.substr(i, end - i)), i, end, position++, 1});
    i = end;
  }
  return out;
}

std::vector<Token> char_ngrams(std::string_view text, std::size_t min, std::size_t max, bool prefix_only) {
  // Byte offset of every character start, and the end.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); i += helper::decode_utf8(text, i).length) starts.push_back(i);
  const std::size_t count = starts.size();
  starts.push_back(text.size());
  std::vector<Token> out;
  for (std::size_t s = 0; s < count; ++s) {
    if (prefix_only && s > 0) break;
    for (std::size_t n = min; n <= max && s + n <= count; ++n) {
      out.push_back(Token{std::string(text.substr(starts[s], starts[s + n] - starts[s])), starts[s], starts[s + n], 0, 1});
    }
  }
  return out;
}

Analyzer::Analyzer(AnalyzerKind kind) : kind_(kind) {
  if (kind == AnalyzerKind::Code) {
    auto words = std::make_shared<std::set<std::string, std::less<>>>();
    for (std::size_t n = 1; n <= 8; ++n) words->insert(std::string(n, '0'));
    stop_words_ = std::move(words);
  }
}

void Analyzer::tokens(std::string_view text, std::vector<Token>& out) const {
  out.clear();
  switch (kind_) {
    case AnalyzerKind::Code: {
      out = char_ngrams(text, 1, 8, false);
      lowercase_all(out);
      std::erase_if(out, [&](const Token& t) { return stop_words_->contains(t.text); });
      break;
    }
    case AnalyzerKind::Ngram:
      word_ngrams(text, false, out);
      lowercase_all(out);
      break;
    case AnalyzerKind::NgramEn:
      word_ngrams(text, true, out);
      lowercase_all(out);
      break;
    case AnalyzerKind::NgramZh:
      unit_ngrams(helper::split_units(text), 1, 5, out);
      break;
    case AnalyzerKind::Simple:
      out = whitespace_words(text);
      lowercase_all(out);
      break;
    case AnalyzerKind::Hanzi:
      unit_ngrams(helper::split_units(text), 1, 1, out);
      break;
    case AnalyzerKind::Pinyin:
      unit_ngrams(helper::split_ascii_whitespace_units(text), 1, 3, out);
      break;
  }
}

const Analyzer* TokenizerRegistry::find(std::string_view name) const {
  const auto it = analyzers_.find(name);
  return it == analyzers_.end() ? nullptr : &it->second;
}

std::vector<std::string> TokenizerRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : analyzers_) out.push_back(name);
  return out;
}

void register_search_tokenizers(TokenizerRegistry& registry) {
  registry.add("code", Analyzer(AnalyzerKind::Code));
  registry.add("ngram", Analyzer(AnalyzerKind::Ngram));
  registry.add("ngram_en", Analyzer(AnalyzerKind::NgramEn));
  registry.add("ngram_zh", Analyzer(AnalyzerKind::NgramZh));
  registry.add("simple", Analyzer(AnalyzerKind::Simple));
  registry.add("hanzi", Analyzer(AnalyzerKind::Hanzi));
  registry.add("pinyin", Analyzer(AnalyzerKind::Pinyin));
}

}  // namespace engine_search::index
