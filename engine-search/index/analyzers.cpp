/*
 * Turns a text into search terms along two paths: `tokens` builds a list with byte offsets, and
 * `terms` hands only texts and positions to a sink, reusing the caller's scratch buffers. For each
 * kind both paths must give the same texts and positions in the same order, so a change to one has
 * to be made in the other. `tokens` lower-cases after cutting, which keeps offsets pointing into
 * the original text. `terms` lowers either the text beforehand or each gram as it goes out. The
 * registry at the end maps names to analyzers.
 */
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
      // `char_ngrams` counts offsets from the start of the word; this shifts them to the whole
      // text.
      gram.offset_from += word.offset_from;
      gram.offset_to += word.offset_from;
      gram.position = word.position;
      gram.position_length = 1;
      out.push_back(std::move(gram));
    }
    // The size test comes first, so `back()` is read only when this word made a gram. "apple" as
    // prefixes ends with "apple" and adds nothing more; "abc" with all starts ends with "bc", so
    // "abc" goes in a second time.
    if (out.size() == first || out.back().text != word.text) {
      std::size_t cut = word.text.size();
      // Works on bytes and stops at the last ASCII letter: "ab1" leaves "ab", while "123" or a
      // word of Chinese characters leaves an empty stem, which is still added as a term.
      while (cut > 0) {
        const char c = word.text[cut - 1];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) break;
        --cut;
      }
      const std::string_view stem(word.text.data(), cut);
      bool seen = false;
      // Looks only at this word's grams, before lower-casing, so the case of the letters counts;
      // `word_ngram_terms` compares in the same way.
      for (std::size_t i = first; i < out.size() && !seen; ++i) seen = out[i].text == stem;
      if (stem != word.text && !seen) {
        // The stem keeps the offsets of the whole word, not of the part left after the cut.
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

// Character starts of `text` (and its end) in `bounds`.
void char_bounds(std::string_view text, std::vector<std::size_t>& bounds) {
  bounds.clear();
  // n characters give n + 1 bounds, so characters [a, b) are always bytes [bounds[a], bounds[b]),
  // also at the end of the text.
  for (std::size_t i = 0; i < text.size(); i += helper::decode_utf8(text, i).length) bounds.push_back(i);
  bounds.push_back(text.size());
}

// `text` lower-cased as `lowercase_term` does it, which maps character by character, so a gram of
// the lowered text is the lowered gram. `bounds` gets the character starts in the lowered text.
void lower_with_bounds(std::string_view text, TermScratch& s) {
  s.lowered.clear();
  s.bounds.clear();
  if (helper::is_ascii(text)) {
    s.lowered.assign(text);
    for (char& c : s.lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // In ASCII text every bound is its own index, the end included.
    for (std::size_t i = 0; i <= text.size(); ++i) s.bounds.push_back(i);
    return;
  }
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = helper::decode_utf8(text, i).length;
    // Bounds are taken from the lowered text because a character can change its byte length: "İ"
    // has two bytes and lowers to three, so its bounds are 0 and 3.
    s.bounds.push_back(s.lowered.size());
    s.gram.assign(text.substr(i, length));
    helper::lowercase_term(s.gram, s.spare);
    s.lowered += s.gram;
    i += length;
  }
  s.bounds.push_back(s.lowered.size());
}

void emit_lowered(std::string_view text, std::uint32_t position, TermSink& sink, TermScratch& s) {
  // Overwrites `s.gram` and `s.spare`, so the view a sink receives holds only during the call.
  s.gram.assign(text);
  helper::lowercase_term(s.gram, s.spare);
  sink.term(s.gram, position);
}

// Calls `each(word)` for each run of non-whitespace in `text`, in order, without allocating.
template <class Each>
void for_each_word(std::string_view text, Each&& each) {
  for (std::size_t i = 0; i < text.size();) {
    if (helper::is_ascii_whitespace(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !helper::is_ascii_whitespace(text[end])) ++end;
    each(text.substr(i, end - i));
    i = end;
  }
}

// Each whitespace word: its grams (every start, or the first only), then, unless the last gram is
// the word itself, its stem (trailing non-letters cut) when new and the word; all lower-cased.
void word_ngram_terms(std::string_view text, bool prefix_only, TermSink& sink, TermScratch& s) {
  // Must follow `word_ngrams` step by step: the same grams, the same stem rule and one position
  // per word.
  std::uint32_t position = 0;
  for_each_word(text, [&](std::string_view word) {
    char_bounds(word, s.bounds);
    // Equal counts alone do not prove ASCII, since a malformed byte is also one character of one
    // byte. The comparison just spares most non-ASCII words the second scan.
    const std::size_t count = s.bounds.size() - 1;
    // An ASCII word is lowered once; its grams are then slices of the lowered word.
    const bool ascii = count == word.size() && helper::is_ascii(word);
    if (ascii) {
      s.lowered.assign(word);
      for (char& c : s.lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Holds the gram in its original case, because it is compared with the unlowered word below.
    std::string_view last;
    bool any = false;
    auto gram = [&](std::size_t start, std::size_t n) { return word.substr(s.bounds[start], s.bounds[start + n] - s.bounds[start]); };
    for (std::size_t start = 0; start < count && !(prefix_only && start > 0); ++start) {
      for (std::size_t n = 2; n <= 5 && start + n <= count; ++n) {
        last = gram(start, n);
        any = true;
        if (ascii) {
          // Character numbers serve as byte offsets here, as each ASCII character is one byte.
          sink.term(std::string_view(s.lowered).substr(start, n), position);
        } else {
          emit_lowered(last, position, sink, s);
        }
      }
    }
    if (!any || last != word) {
      std::size_t cut = word.size();
      while (cut > 0) {
        const char c = word[cut - 1];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) break;
        --cut;
      }
      const std::string_view stem = word.substr(0, cut);
      bool seen = false;
      // No list of grams is kept on this path, so they are cut again to look for the stem. Stems
      // of fewer than two characters never match: "a1" gives "a1", then "a", then "a1" again.
      for (std::size_t start = 0; start < count && !(prefix_only && start > 0) && !seen; ++start) {
        for (std::size_t n = 2; n <= 5 && start + n <= count && !seen; ++n) seen = gram(start, n) == stem;
      }
      if (stem != word && !seen) emit_lowered(stem, position, sink, s);
      emit_lowered(word, position, sink, s);
    }
    ++position;
  });
}

// Unit n-grams from `min` to `max` units, by start then size, at the start unit's index. Units
// side by side in the text give a slice of it; others are joined in `s.gram`.
void unit_ngram_terms(const std::vector<helper::Unit>& units, std::size_t min, std::size_t max, TermSink& sink, TermScratch& s) {
  for (std::size_t start = 0; start < units.size(); ++start) {
    s.gram.clear();
    bool joined = true;  // the units so far sit side by side
    for (std::size_t n = 1; n <= max && start + n <= units.size(); ++n) {
      const helper::Unit& unit = units[start + n - 1];
      if (n > 1 && joined) {
        const helper::Unit& before = units[start + n - 2];
        // Comparing addresses works because all units are views into one text.
        joined = before.text.data() + before.text.size() == unit.text.data();
        if (!joined) {
          // At the first gap the buffer takes the slice gathered so far, and later units are
          // appended to it. For "甲乙 丙" the first two grams are slices of the text and the third is
          // "甲乙" plus "丙".
          s.gram.assign(units[start].text.data(), before.text.data() + before.text.size() - units[start].text.data());
        }
      }
      if (!joined) s.gram.append(unit.text);
      // Sizes below `min` are skipped only after the joining above, since longer grams build on
      // it.
      if (n < min) continue;
      const char* first = units[start].text.data();
      const std::string_view gram =
          joined ? std::string_view(first, static_cast<std::size_t>(unit.text.data() + unit.text.size() - first)) : std::string_view(s.gram);
      sink.term(gram, static_cast<std::uint32_t>(units[start].index));
    }
  }
}

}  // namespace

void Analyzer::terms(std::string_view text, TermSink& sink, TermScratch& s) const {
  switch (kind_) {
    case AnalyzerKind::Code: {
      lower_with_bounds(text, s);
      const std::size_t count = s.bounds.size() - 1;
      for (std::size_t start = 0; start < count; ++start) {
        for (std::size_t n = 1; n <= 8 && start + n <= count; ++n) {
          // Grams have one to eight characters, so the all-zero test drops exactly what
          // `stop_words_` holds for `tokens`.
          const std::string_view gram = std::string_view(s.lowered).substr(s.bounds[start], s.bounds[start + n] - s.bounds[start]);
          // The stop words: one to eight "0".
          if (gram.find_first_not_of('0') == std::string_view::npos) continue;
          sink.term(gram, 0);
        }
      }
      break;
    }
    case AnalyzerKind::Ngram: word_ngram_terms(text, false, sink, s); break;
    case AnalyzerKind::NgramEn: word_ngram_terms(text, true, sink, s); break;
    case AnalyzerKind::NgramZh:
      // `unit_ngram_terms` reads `s.units` while it writes to `s.gram` only, so both may come from
      // the same scratch.
      helper::split_units(text, s.units);
      unit_ngram_terms(s.units, 1, 5, sink, s);
      break;
    case AnalyzerKind::Simple: {
      std::uint32_t position = 0;
      for_each_word(text, [&](std::string_view word) { emit_lowered(word, position++, sink, s); });
      break;
    }
    case AnalyzerKind::Hanzi:
      helper::split_units(text, s.units);
      unit_ngram_terms(s.units, 1, 1, sink, s);
      break;
    case AnalyzerKind::Pinyin:
      helper::split_ascii_whitespace_units(text, s.units);
      unit_ngram_terms(s.units, 1, 3, sink, s);
      break;
  }
}

// Splits as `for_each_word` does; the two must agree on what separates words, or positions would
// differ between `tokens` and `terms`.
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
  // Counted before the end is added, so `starts[s + n]` is valid up to s + n == count. For "abc"
  // with sizes 2 to 5 the grams are "ab", "abc" and "bc".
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
    // Copies of the analyzer share this one set, which is not changed once built. Other kinds
    // leave the pointer null, and `tokens` follows it only for `Code`.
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
      // No lower-casing here, nor for `Hanzi` and `Pinyin`: their terms keep the case of the text.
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

// The pointer goes into a map node, so adding other names leaves it valid; adding the same name
// again replaces the analyzer it points to.
const Analyzer* TokenizerRegistry::find(std::string_view name) const {
  const auto it = analyzers_.find(name);
  return it == analyzers_.end() ? nullptr : &it->second;
}

std::vector<std::string> TokenizerRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : analyzers_) out.push_back(name);
  return out;
}

// The index build looks analyzers up by these names and returns an error for a schema field whose
// name is not among them.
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
