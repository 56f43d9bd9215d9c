#include "engine-search/index/search_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/log/log.h"

namespace engine_search::index {
namespace {

using engine::components::stock::counter_display_code;
using engine::components::stock::counter_product_type;
using helper::is_ascii;

constexpr std::string_view kFieldNames[kFieldCount] = {
    "score", "product", "market", "code", "code2", "counter_id", "name", "name_en", "name_cn", "name_hk",
    "name_pinyin", "name_alias", "name_alias_zh", "name_alias_pinyin",
};

bool is_unicode_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = helper::decode_utf8(text, i);
    const bool space = is_unicode_whitespace(d.code) && !(d.length == 1 && d.code >= 0x80);
    if (!space) {
      if (begin == text.size()) begin = i;
      end = i + d.length;
    }
    i += d.length;
  }
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

template <class Add>
void add_alias_list(std::string_view list, bool ascii_only, Add add) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = list.find(',', start);
    const std::string_view piece = trim_unicode_whitespace(list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    if (!piece.empty() && is_ascii(piece) == ascii_only) add(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// One occurrence of a term while the field is being filled.
struct Occurrence {
  std::uint32_t term, doc, position;
};

// Lays the occurrences (in document order) out term by term: documents once each, with their
// positions when the field keeps them.
void finish_field(FieldIndex& field, const std::vector<Occurrence>& occurrences) {
  const std::size_t terms = field.terms.size();
  std::vector<std::uint32_t> start(terms + 1, 0);
  for (const Occurrence& o : occurrences) ++start[o.term + 1];
  for (std::size_t t = 0; t < terms; ++t) start[t + 1] += start[t];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sorted(occurrences.size());
  {
    std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
    for (const Occurrence& o : occurrences) sorted[next[o.term]++] = {o.doc, o.position};
  }
  const bool positions = field.recording == Recording::positions;
  if (positions) field.positions.reserve(occurrences.size());
  std::vector<std::pair<std::size_t, std::size_t>> doc_ranges(terms), offset_ranges(terms);
  for (std::size_t t = 0; t < terms; ++t) {
    const std::size_t doc_begin = field.docs.size(), offset_begin = field.offsets.size();
    for (std::uint32_t i = start[t]; i < start[t + 1]; ++i) {
      const auto [doc, position] = sorted[i];
      if (field.docs.size() == doc_begin || field.docs.back() != doc) {
        field.docs.push_back(doc);
        if (positions) field.offsets.push_back(static_cast<std::uint32_t>(field.positions.size()));
      }
      if (positions) field.positions.push_back(position);
    }
    if (positions) field.offsets.push_back(static_cast<std::uint32_t>(field.positions.size()));
    doc_ranges[t] = {doc_begin, field.docs.size() - doc_begin};
    offset_ranges[t] = {offset_begin, field.offsets.size() - offset_begin};
  }
  field.postings.resize(terms);
  for (std::size_t t = 0; t < terms; ++t) {
    Postings& p = field.postings[t];
    p.docs = std::span<const std::uint32_t>(field.docs).subspan(doc_ranges[t].first, doc_ranges[t].second);
    if (positions) {
      p.offsets = std::span<const std::uint32_t>(field.offsets).subspan(offset_ranges[t].first, offset_ranges[t].second);
      p.positions = field.positions;
    }
  }
}

std::atomic<std::shared_ptr<const SearchIndex>> g_current;

}  // namespace

std::string_view field_name(Field field) noexcept { return kFieldNames[static_cast<std::size_t>(field)]; }

Schema make_schema() {
  using R = Recording;
  auto u64 = [](std::string_view name) { return FieldEntry{std::string(name), FieldEntry::u64, "", R::none, false, true}; };
  auto text = [](std::string_view name, std::string_view analyzer, R recording, bool stored) {
    return FieldEntry{std::string(name), FieldEntry::text, std::string(analyzer), recording, stored, false};
  };
  return Schema{{
      u64("score"), u64("product"), u64("market"),
      text("code", "code", R::positions, false),
      text("code2", "simple", R::documents, false),
      text("counter_id", "", R::none, true),
      text("name", "", R::none, true),
      text("name_en", "ngram_en", R::documents, true),
      text("name_cn", "ngram_zh", R::positions, true),
      text("name_hk", "ngram_zh", R::positions, true),
      text("name_pinyin", "ngram", R::documents, false),
      text("name_alias", "simple", R::documents, false),
      text("name_alias_zh", "hanzi", R::positions, false),
      text("name_alias_pinyin", "pinyin", R::documents, false),
  }};
}

std::string Schema::describe() const {
  std::string out = "[";
  for (const FieldEntry& f : fields) {
    if (out.size() > 1) out += ", ";
    const char* rec = f.recording == Recording::positions ? "positions" : f.recording == Recording::documents ? "basic" : "none";
    out += fmt::format("{{name: {:?}, type: {}, analyzer: {:?}, record: {}, stored: {}, fast: {}}}", f.name,
                       f.type == FieldEntry::u64 ? "u64" : "text", f.analyzer, rec, f.stored, f.fast);
  }
  return out + "]";
}

std::uint64_t document_score(double score) noexcept {
  std::uint64_t v = 0;
  if (std::isnan(score) || score <= 0) {
    v = 0;
  } else if (score >= 18446744073709551616.0) {
    v = std::numeric_limits<std::uint64_t>::max();
  } else {
    v = static_cast<std::uint64_t>(score);
  }
  return v < 3 ? 2 : v;
}

Document make_document(const request::SecurityItem& item) {
  Document doc;
  auto add = [&](Field f, std::string_view text) { doc.texts[static_cast<std::size_t>(f)].emplace_back(text); };
  const auto& counter = item.counter_id;
  doc.score = document_score(item.score);
  doc.product = static_cast<std::uint64_t>(counter_product_type(counter));
  doc.market = static_cast<std::uint64_t>(counter.market().code());
  add(Field::counter_id, counter.text());
  const auto display = counter_display_code(counter);
  const std::string_view code = display.view();
  add(Field::code, code);
  std::string_view code2 = code;
  if (!code2.empty() && code2.front() == '0' && std::all_of(code2.begin(), code2.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    code2.remove_prefix(std::min(code2.find_first_not_of('0'), code2.size()));
  }
  add(Field::code2, code2);
  add(Field::name, item.name);
  if (is_ascii(item.name)) {
    if (item.name != item.name_en) add(Field::name_alias, item.name);
  } else if (item.name != item.name_cn) {
    add(Field::name_alias_zh, item.name);
  }
  if (!item.name_en.empty() && is_ascii(item.name_en)) add(Field::name_en, item.name_en);
  if (!item.name_cn.empty() && !is_ascii(item.name_cn)) add(Field::name_cn, item.name_cn);
  if (!item.name_hk.empty() && !is_ascii(item.name_hk)) add(Field::name_hk, item.name_hk);
  if (!item.name_pinyin.empty()) {
    std::string initials;
    // The first character of each piece, whole: a tone-marked syllable starts with several bytes.
    for (const auto& unit : helper::split_ascii_whitespace_units(item.name_pinyin)) {
      initials.append(unit.text.substr(0, helper::decode_utf8(unit.text, 0).length));
    }
    add(Field::name_pinyin, initials);
    add(Field::name_alias_pinyin, item.name_pinyin);
  }
  add_alias_list(item.name_alias, true, [&](std::string_view p) { add(Field::name_alias, p); });
  add_alias_list(item.name_alias_zh, false, [&](std::string_view p) { add(Field::name_alias_zh, p); });
  add_alias_list(item.name_alias_pinyin, false, [&](std::string_view p) { add(Field::name_alias_pinyin, p); });
  return doc;
}

const Postings* FieldIndex::find(std::string_view term) const {
  const auto it = terms.find(std::string(term));
  return it == terms.end() ? nullptr : &postings[it->second];
}

float FieldIndex::average_length(std::uint32_t doc_count) const noexcept {
  return doc_count == 0 ? 1.0f : static_cast<float>(total_length / doc_count);
}

std::span<const std::uint64_t> SearchIndex::column(Field f) const noexcept {
  switch (f) {
    case Field::score: return score_;
    case Field::product: return product_;
    case Field::market: return market_;
    default: return {};
  }
}

std::expected<std::shared_ptr<const SearchIndex>, std::string> build_search_index(
    const Schema& schema, std::span<const request::SecurityItem> items) {
  if (items.size() >= std::numeric_limits<std::uint32_t>::max()) return std::unexpected("too many documents for one segment");
  TokenizerRegistry registry;
  register_search_tokenizers(registry);
  auto index = std::make_shared<SearchIndex>();
  index->schema_ = schema;
  std::array<const Analyzer*, kFieldCount> analyzers{};
  for (std::size_t f = 0; f < kFieldCount && f < schema.fields.size(); ++f) {
    const FieldEntry& entry = schema.fields[f];
    index->fields_[f].recording = entry.recording;
    if (entry.recording == Recording::none) continue;
    analyzers[f] = registry.find(entry.analyzer);
    if (analyzers[f] == nullptr) return std::unexpected(fmt::format("unknown tokenizer {:?} for field {:?}", entry.analyzer, entry.name));
    index->fields_[f].lengths.reserve(items.size());
  }
  index->score_.reserve(items.size());
  index->product_.reserve(items.size());
  index->market_.reserve(items.size());
  index->stored_.reserve(items.size());

  std::vector<Token> tokens;
  std::size_t memory = 0;
  std::array<std::vector<Occurrence>, kFieldCount> occurrences;
  for (std::uint32_t doc = 0; doc < items.size(); ++doc) {
    const Document d = make_document(items[doc]);
    index->score_.push_back(d.score);
    index->product_.push_back(d.product);
    index->market_.push_back(d.market);
    StoredDocument stored;
    const Field stored_fields[] = {Field::counter_id, Field::name, Field::name_en, Field::name_cn, Field::name_hk};
    std::string* stored_texts[] = {&stored.counter_id, &stored.name, &stored.name_en, &stored.name_cn, &stored.name_hk};
    for (std::size_t i = 0; i < 5; ++i) {
      const auto& values = d.texts[static_cast<std::size_t>(stored_fields[i])];
      if (values.empty()) continue;
      *stored_texts[i] = values.front();
      stored.present |= static_cast<std::uint8_t>(1u << i);
      memory += values.front().size();
    }
    index->stored_.push_back(std::move(stored));

    for (std::size_t f = 0; f < kFieldCount; ++f) {
      if (analyzers[f] == nullptr) continue;
      FieldIndex& field = index->fields_[f];
      std::uint32_t length = 0;
      std::uint32_t base = 0;
      for (const std::string& value : d.texts[f]) {
        analyzers[f]->tokens(value, tokens);
        std::uint32_t last = 0;
        for (const Token& t : tokens) {
          const auto position = static_cast<std::uint32_t>(base + t.position);
          last = std::max(last, position);
          auto [it, fresh] = field.terms.try_emplace(t.text, static_cast<std::uint32_t>(field.terms.size()));
          if (fresh) memory += t.text.size() + 48;
          occurrences[f].push_back(Occurrence{it->second, doc, position});
        }
        length += static_cast<std::uint32_t>(tokens.size());
        if (!tokens.empty()) base = last + 1 + kPositionGap;
      }
      field.lengths.push_back(length);
      field.total_length += length;
    }
    if ((doc & 1023) == 0) {
      std::size_t held = memory;
      for (const auto& o : occurrences) held += o.capacity() * sizeof(Occurrence);
      if (held > kWriterMemoryBudget) return std::unexpected(fmt::format("memory budget of {} bytes exceeded", kWriterMemoryBudget));
    }
  }
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    if (analyzers[f] == nullptr) continue;
    memory += occurrences[f].size() * 3 * sizeof(std::uint32_t);
    finish_field(index->fields_[f], occurrences[f]);
    std::vector<Occurrence>().swap(occurrences[f]);
  }
  memory += items.size() * (3 * sizeof(std::uint64_t) + sizeof(StoredDocument));
  index->memory_ = memory;
  LOG_DEBUG("engine_search::index", "load schema {} with mem usage {}", schema.describe(), memory);
  return std::shared_ptr<const SearchIndex>(std::move(index));
}

std::shared_ptr<const SearchIndex> current_search_index() { return g_current.load(std::memory_order_acquire); }

void publish_search_index(std::shared_ptr<const SearchIndex> index) {
  // The old index is released here, or by the last search still holding it.
  g_current.exchange(std::move(index), std::memory_order_acq_rel);
}

void reset_search_index_for_tests() { g_current.store(nullptr); }

}  // namespace engine_search::index
