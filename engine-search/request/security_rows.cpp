/*
 * Turns security records into columns and back. Each row holds a counter, a score and, for each
 * text field, a number into that field's own store. Building from items appends the non-empty
 * texts, reading follows the numbers to views, and filtering moves numbers without touching the
 * stores. Views point into the stores, so adding texts can invalidate them. Row numbers are not
 * checked, so callers keep them below size().
 */
#include "engine-search/request/security_rows.h"

#include <limits>
#include <stdexcept>

namespace engine_search::request {

SecurityItem SecurityItemView::item() const {
  SecurityItem out;
  out.counter_id = counter_id;
  out.score = score;
  out.type = type;
  out.name = name;
  out.name_en = name_en;
  out.name_cn = name_cn;
  out.name_hk = name_hk;
  out.name_pinyin = name_pinyin;
  out.name_alias = name_alias;
  out.name_alias_zh = name_alias_zh;
  out.name_alias_pinyin = name_alias_pinyin;
  return out;
}

bool SecurityRows::Texts::add(std::string_view text, std::uint32_t& number) {
  if (text.empty()) {
    number = 0;
    return true;
  }
  // Offsets and text numbers are 32 bits wide, which caps both the bytes and the count of texts.
  // Subtracting from the cap, instead of adding the two sizes, cannot overflow.
  constexpr std::size_t max = std::numeric_limits<std::uint32_t>::max();
  if (text.size() > max - heap.size() || starts.size() >= max) return false;
  heap.insert(heap.end(), text.begin(), text.end());
  // starts begins as {0, 0}, which makes text 0 the empty one. Adding "abc" first gives number 1
  // and starts {0, 0, 3}; adding "de" then gives number 2 and {0, 0, 3, 5}.
  number = static_cast<std::uint32_t>(starts.size() - 1);
  starts.push_back(static_cast<std::uint32_t>(heap.size()));
  return true;
}

SecurityRows::SecurityRows(std::span<const SecurityItem> items) {
  resize(items.size());
  for (std::size_t r = 0; r < items.size(); ++r) {
    const SecurityItem& it = items[r];
    counters_[r] = it.counter_id;
    scores_[r] = it.score;
    // Must keep the order of TextField, since f picks both the string and its store.
    const std::string* texts[] = {&it.type,        &it.name,       &it.name_en,       &it.name_cn,          &it.name_hk,
                                  &it.name_pinyin, &it.name_alias, &it.name_alias_zh, &it.name_alias_pinyin};
    for (std::size_t f = 0; f < text_field_count; ++f)
      if (!texts_[f].add(*texts[f], texts_[f].rows[r])) throw std::length_error("security list texts past 4 GiB");
  }
}

SecurityItemView SecurityRows::operator[](std::size_t row) const noexcept {
  SecurityItemView v;
  v.counter_id = counters_[row];
  v.score = scores_[row];
  std::string_view* out[] = {&v.type,        &v.name,       &v.name_en,       &v.name_cn,          &v.name_hk,
                             &v.name_pinyin, &v.name_alias, &v.name_alias_zh, &v.name_alias_pinyin};
  for (std::size_t f = 0; f < text_field_count; ++f) *out[f] = texts_[f].text(texts_[f].rows[row]);
  return v;
}

SecurityItemView SecurityRows::view(std::size_t row, std::uint32_t texts) const noexcept {
  SecurityItemView v;
  v.counter_id = counters_[row];
  v.score = scores_[row];
  std::string_view* out[] = {&v.type,        &v.name,       &v.name_en,       &v.name_cn,          &v.name_hk,
                             &v.name_pinyin, &v.name_alias, &v.name_alias_zh, &v.name_alias_pinyin};
  // With texts = 5, bits 0 and 2 are set, so type and name_en are filled.
  for (std::size_t f = 0; f < text_field_count; ++f)
    if (texts & (1u << f)) *out[f] = texts_[f].text(texts_[f].rows[row]);
  return v;
}

std::vector<SecurityItem> SecurityRows::items() const {
  std::vector<SecurityItem> out;
  out.reserve(size());
  for (std::size_t r = 0; r < size(); ++r) out.push_back((*this)[r].item());
  return out;
}

std::size_t SecurityRows::memory_usage() const noexcept {
  std::size_t n = counters_.capacity() * sizeof(counters_[0]) + scores_.capacity() * sizeof(double);
  for (const auto& t : texts_) n += t.heap.capacity() + (t.starts.capacity() + t.rows.capacity()) * sizeof(std::uint32_t);
  return n;
}

bool operator==(const SecurityRows& a, const SecurityRows& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t r = 0; r < a.size(); ++r) {
    auto x = a[r], y = b[r];
    // Texts are compared by content, since equal lists may number them differently. A NaN score
    // makes a list unequal even to itself.
    if (!(x.counter_id == y.counter_id) || !(x.score == y.score) || x.type != y.type || x.name != y.name ||
        x.name_en != y.name_en || x.name_cn != y.name_cn || x.name_hk != y.name_hk || x.name_pinyin != y.name_pinyin ||
        x.name_alias != y.name_alias || x.name_alias_zh != y.name_alias_zh || x.name_alias_pinyin != y.name_alias_pinyin)
      return false;
  }
  return true;
}

void SecurityRows::resize(std::size_t rows) {
  // The explicit value is needed: the column's allocator leaves elements made without one
  // unwritten.
  counters_.resize(rows, engine::components::stock::Counter());
  scores_.resize(rows, 0.0);
  for (auto& t : texts_) t.rows.resize(rows, 0);
}

void SecurityRows::keep_only(const std::vector<std::uint8_t>& keep) {
  std::size_t to = 0;
  for (std::size_t from = 0; from < size(); ++from) {
    if (!keep[from]) continue;
    // to never passes from, so no row is overwritten before it is read. Flags {1, 0, 1} copy row 2
    // to row 1 and leave two rows.
    if (to != from) {
      counters_[to] = counters_[from];
      scores_[to] = scores_[from];
      for (auto& t : texts_) t.rows[to] = t.rows[from];
    }
    ++to;
  }
  resize(to);
}

}  // namespace engine_search::request
