// The pieces the search analyzers rest on: the token record, the two unit splitters, the unit
// n-gram stream and the Unicode lower-casing of terms.
//
//   for (Unit u : split_units("ABC 甲乙")) ...   // ABC@0 #0, 甲@4 #1, 乙@7 #2
//   auto grams = ngram_tokenizer_new(units, 1, 3); while (grams.advance()) use(grams.token());
//
// Offsets are byte offsets into the UTF-8 text; n-grams count units, never bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace engine_search::helper {

struct Token {
  std::string text;
  std::size_t offset_from = 0;
  std::size_t offset_to = 0;
  // A fresh token holds the largest value, so that the first increment gives 0.
  std::size_t position = std::numeric_limits<std::size_t>::max();
  std::size_t position_length = 1;
  friend bool operator==(const Token&, const Token&) = default;
};

struct Unit {
  std::string_view text;
  std::size_t offset = 0;
  std::size_t index = 0;
  friend bool operator==(const Unit&, const Unit&) = default;
};

// Decodes one UTF-8 character at `at`; a malformed byte reads as itself (length 1), so every
// byte of any input is covered exactly once.
struct Decoded {
  char32_t code;
  std::size_t length;
};
Decoded decode_utf8(std::string_view text, std::size_t at) noexcept;

// Each character from 128 up is a unit; each run of ASCII letters and digits is a unit; every
// other ASCII character is skipped. Case is kept.
std::vector<Unit> split_units(std::string_view text);
void split_units(std::string_view text, std::vector<Unit>& out);  // into `out`, cleared first

// Pieces between ASCII space, tab, line feed, form feed and carriage return (not vertical tab);
// empty pieces are dropped.
std::vector<Unit> split_ascii_whitespace_units(std::string_view text);
void split_ascii_whitespace_units(std::string_view text, std::vector<Unit>& out);

// The unit n-gram stream over `units` (owned by the stream): by start unit, then by size.
class UnitNgramStream {
 public:
  UnitNgramStream(std::vector<Unit> units, std::size_t min_ngram, std::size_t max_ngram);
  bool advance();
  const Token& token() const noexcept { return token_; }

 private:
  std::vector<Unit> units_;
  std::size_t min_;
  std::size_t max_;
  std::size_t start_ = 0;
  std::size_t size_;
  Token token_;
};

// Faults with "assertion failed: min_ngram > 0" or "assertion failed: max_ngram >= min_ngram".
UnitNgramStream ngram_tokenizer_new(std::vector<Unit> units, std::size_t min_ngram, std::size_t max_ngram);

// ASCII texts in place; any other text character by character from the Unicode lower-case
// mapping, through `scratch`.
void lowercase_term(std::string& text, std::string& scratch);

inline bool is_ascii_whitespace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
inline bool is_ascii_alnum(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii(std::string_view text) noexcept;

}  // namespace engine_search::helper
