/*
 * Cuts UTF-8 text into units, streams n-grams over those units and lower-cases terms. Units are
 * views into the caller's text, which must outlive them and any stream holding them, while the
 * stream's token owns its own joined copy. `split_units` and `lowercase_term` step by the length
 * `decode_utf8` returns, which is at least 1, so broken input still moves them forward.
 */
#include "engine-search/helper/units.h"

#include <algorithm>

#include "engine/runtime/fault.h"

namespace engine_search::helper {
namespace {

struct LowerRow {
  char32_t code;
  const char* lower;
};

// Rows must ascend by `code`, since `lowercase_term` finds them by binary search.
constexpr LowerRow kLowerTable[] = {
#include "engine-search/helper/lower_table.inc"
};

}  // namespace

Decoded decode_utf8(std::string_view text, std::size_t at) noexcept {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {b0, 1};
  // C0 and C1 could only start overlong forms, and bytes above F4 only values past U+10FFFF, so
  // they get 0 as stray continuation bytes do.
  const std::size_t n = b0 >= 0xC2 && b0 < 0xE0 ? 2 : b0 >= 0xE0 && b0 < 0xF0 ? 3 : b0 >= 0xF0 && b0 <= 0xF4 ? 4 : 0;
  if (n == 0 || at + n > text.size()) return {b0, 1};
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E7 94 B2 goes
  // 0x7, 0x1D4, 0x7532.
  char32_t c = b0 & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[at + i]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    c = (c << 6) | (b & 0x3F);
  }
  // Two-byte forms need no check here: the smallest lead, C2, already gives 0x80.
  const bool overlong = (n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF));
  if (overlong || (c >= 0xD800 && c <= 0xDFFF)) return {b0, 1};
  return {c, n};
}

bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<Unit> split_units(std::string_view text) {
  std::vector<Unit> out;
  split_units(text, out);
  return out;
}

void split_units(std::string_view text, std::vector<Unit>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const auto d = decode_utf8(text, i);
      out.push_back({text.substr(i, d.length), i, out.size()});
      i += d.length;
    } else if (is_ascii_alnum(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && is_ascii_alnum(text[end])) ++end;
      out.push_back({text.substr(i, end - i), i, out.size()});
      i = end;
    } else {
      ++i;
    }
  }
}

std::vector<Unit> split_ascii_whitespace_units(std::string_view text) {
  std::vector<Unit> out;
  split_ascii_whitespace_units(text, out);
  return out;
}

void split_ascii_whitespace_units(std::string_view text, std::vector<Unit>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_ascii_whitespace(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_ascii_whitespace(text[end])) ++end;
    out.push_back({text.substr(i, end - i), i, out.size()});
    i = end;
  }
}

UnitNgramStream::UnitNgramStream(std::vector<Unit> units, std::size_t min_ngram, std::size_t max_ngram)
    : units_(std::move(units)), min_(min_ngram), max_(max_ngram), size_(min_ngram) {}

bool UnitNgramStream::advance() {
  // One step to the next start is enough: if even `min_` units do not fit there, no later start
  // has room. Further calls after the end keep returning false.
  if (start_ + size_ > units_.size()) {
    ++start_;
    size_ = min_;
    if (start_ + size_ > units_.size()) return false;
  }
  const Unit& first = units_[start_];
  const Unit& last = units_[start_ + size_ - 1];
  token_.text.clear();
  // Whatever the splitter skipped between units is missing from the text but lies inside the
  // offsets: "jia yi" gives "jiayi" at 0 to 6.
  for (std::size_t i = start_; i < start_ + size_; ++i) token_.text.append(units_[i].text);
  token_.offset_from = first.offset;
  token_.offset_to = last.offset + last.text.size();
  token_.position = first.index;
  token_.position_length = size_;
  if (++size_ > max_) {
    ++start_;
    size_ = min_;
  }
  return true;
}

UnitNgramStream ngram_tokenizer_new(std::vector<Unit> units, std::size_t min_ngram, std::size_t max_ngram) {
  // A size of 0 would make `advance` index the unit before the first.
  if (min_ngram == 0) engine::fault("assertion failed: min_ngram > 0");
  if (max_ngram < min_ngram) engine::fault("assertion failed: max_ngram >= min_ngram");
  return UnitNgramStream(std::move(units), min_ngram, max_ngram);
}

void lowercase_term(std::string& text, std::string& scratch) {
  if (is_ascii(text)) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return;
  }
  scratch.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = decode_utf8(text, i);
    const auto* row = std::lower_bound(std::begin(kLowerTable), std::end(kLowerTable), d.code,
                                       [](const LowerRow& r, char32_t c) { return r.code < c; });
    // A malformed byte has length 1 and a code from 0x80 up. It must skip the table, or a lone
    // 0xC4 would be lowered as if it were U+00C4.
    if (d.code >= 'A' && d.code <= 'Z') {
      scratch.push_back(static_cast<char>(d.code - 'A' + 'a'));
    } else if (row != std::end(kLowerTable) && row->code == d.code && d.code >= 0x80 &&
               !(d.length == 1 && d.code >= 0x80)) {
      scratch.append(row->lower);
    } else {
      scratch.append(text, i, d.length);
    }
    i += d.length;
  }
  text.swap(scratch);
}

}  // namespace engine_search::helper
