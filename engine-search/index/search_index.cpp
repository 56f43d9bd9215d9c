#include "engine-search/index/search_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "engine/log/log.h"
#include "engine/runtime/runtime.h"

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

// Every value of field `f` in the document of `item`, in the order the document holds them: the
// one place, with `document_numbers`, that reads a security record. `scratch` holds the one value
// made here (the pinyin initials); the others are views into `item`.
template <class Add>
void field_values(const request::SecurityItemView& item, Field f, std::string& scratch, Add&& add) {
  switch (f) {
    case Field::counter_id: add(std::string_view(item.counter_id.text())); break;
    case Field::code:
    case Field::code2: {
      const auto display = counter_display_code(item.counter_id);
      std::string_view code = display.view();
      if (f == Field::code2 && !code.empty() && code.front() == '0' &&
          std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        code.remove_prefix(std::min(code.find_first_not_of('0'), code.size()));
      }
      add(code);
      break;
    }
    case Field::name: add(std::string_view(item.name)); break;
    case Field::name_alias:
      if (is_ascii(item.name) && item.name != item.name_en) add(std::string_view(item.name));
      add_alias_list(item.name_alias, true, add);
      break;
    case Field::name_alias_zh:
      if (!is_ascii(item.name) && item.name != item.name_cn) add(std::string_view(item.name));
      add_alias_list(item.name_alias_zh, false, add);
      break;
    case Field::name_en:
      if (!item.name_en.empty() && is_ascii(item.name_en)) add(std::string_view(item.name_en));
      break;
    case Field::name_cn:
      if (!item.name_cn.empty() && !is_ascii(item.name_cn)) add(std::string_view(item.name_cn));
      break;
    case Field::name_hk:
      if (!item.name_hk.empty() && !is_ascii(item.name_hk)) add(std::string_view(item.name_hk));
      break;
    case Field::name_pinyin:
      if (!item.name_pinyin.empty()) {
        // The first character of each piece, whole: a tone-marked syllable starts with several bytes.
        scratch.clear();
        for (const auto& unit : helper::split_ascii_whitespace_units(item.name_pinyin)) {
          scratch.append(unit.text.substr(0, helper::decode_utf8(unit.text, 0).length));
        }
        add(std::string_view(scratch));
      }
      break;
    case Field::name_alias_pinyin:
      if (!item.name_pinyin.empty()) add(std::string_view(item.name_pinyin));
      add_alias_list(item.name_alias_pinyin, false, add);
      break;
    case Field::score:
    case Field::product:
    case Field::market: break;  // numbers: document_numbers
  }
}

struct DocumentNumbers {
  std::uint64_t score, product, market;
};

DocumentNumbers document_numbers(const request::SecurityItemView& item) {
  return {document_score(item.score), static_cast<std::uint64_t>(counter_product_type(item.counter_id)),
          static_cast<std::uint64_t>(item.counter_id.market().code())};
}

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

std::uint64_t hash_term(std::string_view text) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (i < text.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, text.data() + i, text.size() - i);
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ull;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

template <class T>
std::size_t held(const std::vector<T>& v) noexcept {
  return v.capacity() * sizeof(T);
}

// One field while the documents are read: each occurrence's term number (and position, on a
// positional field) in document order, and where each document's occurrences end.
struct FieldOccurrences {
  std::vector<std::uint32_t> terms, positions, doc_ends;
  std::size_t memory() const noexcept { return held(terms) + held(positions) + held(doc_ends); }
};

// Collects a field's occurrences; the terms' numbers are looked up a batch at a time (see
// TermDictionary::prefetch), in the order the terms came, so the numbers are the same.
class OccurrenceSink final : public TermSink {
 public:
  OccurrenceSink(TermDictionary& dictionary, FieldOccurrences& out, bool positions)
      : dictionary_(dictionary), out_(out), positions_(positions) {}
  void start(std::uint32_t base) noexcept {
    base_ = base;
    last_ = 0;
    count_ = 0;
  }
  void term(std::string_view text, std::uint32_t position) override {
    const std::uint32_t p = base_ + position;
    last_ = std::max(last_, p);
    ++count_;
    pending_.append(text);
    pending_ends_.push_back(pending_.size());
    out_.terms.push_back(0);
    if (positions_) out_.positions.push_back(p);
  }
  std::uint32_t last() const noexcept { return last_; }
  std::uint32_t count() const noexcept { return count_; }
  bool full() const noexcept { return pending_ends_.size() >= 512; }
  // Numbers the pending terms.
  void flush() {
    const std::size_t n = pending_ends_.size();
    if (n == 0) return;
    dictionary_.reserve_more(n);
    hashes_.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      hashes_[j] = TermDictionary::hash(pending(j));
      dictionary_.prefetch(hashes_[j]);
    }
    const std::size_t first = out_.terms.size() - n;
    for (std::size_t j = 0; j < n; ++j) out_.terms[first + j] = dictionary_.intern(pending(j), hashes_[j]);
    pending_.clear();
    pending_ends_.clear();
  }

 private:
  std::string_view pending(std::size_t j) const noexcept {
    const std::size_t begin = j == 0 ? 0 : pending_ends_[j - 1];
    return std::string_view(pending_).substr(begin, pending_ends_[j] - begin);
  }
  TermDictionary& dictionary_;
  FieldOccurrences& out_;
  bool positions_;
  std::uint32_t base_ = 0, last_ = 0, count_ = 0;
  std::string pending_;
  std::vector<std::size_t> pending_ends_;
  std::vector<std::uint64_t> hashes_;
};

// Lays the occurrences out term by term: documents once each, with their positions when the
// field keeps them; each term's slice sized from its counts first.
void finish_field(FieldIndex& field, const FieldOccurrences& occ) {
  const std::size_t terms = field.terms.size();
  const bool positional = field.recording == Recording::positions;
  std::vector<std::uint32_t> df(terms, 0), count(positional ? terms : 0, 0), last(terms, kNone);
  std::uint32_t begin = 0;
  for (std::uint32_t doc = 0; doc < occ.doc_ends.size(); ++doc) {
    for (std::uint32_t k = begin; k < occ.doc_ends[doc]; ++k) {
      const std::uint32_t t = occ.terms[k];
      if (last[t] != doc) {
        last[t] = doc;
        ++df[t];
      }
      if (positional) ++count[t];
    }
    begin = occ.doc_ends[doc];
  }
  std::vector<std::uint32_t> doc_start(terms + 1, 0), pos_start(positional ? terms + 1 : 0, 0);
  for (std::size_t t = 0; t < terms; ++t) {
    doc_start[t + 1] = doc_start[t] + df[t];
    if (positional) pos_start[t + 1] = pos_start[t] + count[t];
  }
  field.docs.resize(doc_start[terms]);
  if (positional) {
    field.positions.resize(pos_start[terms]);
    field.offsets.resize(doc_start[terms] + terms);
  }
  std::vector<std::uint32_t> next_doc(doc_start.begin(), doc_start.end() - 1);
  std::vector<std::uint32_t> next_pos(positional ? pos_start.begin() : pos_start.end(), positional ? pos_start.end() - 1 : pos_start.end());
  std::fill(last.begin(), last.end(), kNone);
  begin = 0;
  for (std::uint32_t doc = 0; doc < occ.doc_ends.size(); ++doc) {
    for (std::uint32_t k = begin; k < occ.doc_ends[doc]; ++k) {
      const std::uint32_t t = occ.terms[k];
      if (last[t] != doc) {
        last[t] = doc;
        if (positional) field.offsets[next_doc[t] + t] = next_pos[t];
        field.docs[next_doc[t]++] = doc;
      }
      if (positional) field.positions[next_pos[t]++] = occ.positions[k];
    }
    begin = occ.doc_ends[doc];
  }
  field.postings.resize(terms);
  for (std::size_t t = 0; t < terms; ++t) {
    Postings& p = field.postings[t];
    p.docs = std::span<const std::uint32_t>(field.docs).subspan(doc_start[t], df[t]);
    if (positional) {
      field.offsets[doc_start[t + 1] + t] = pos_start[t + 1];
      p.offsets = std::span<const std::uint32_t>(field.offsets).subspan(doc_start[t] + t, df[t] + 1);
      p.positions = field.positions;
    }
  }
}

// The ranks of the documents of every term held by many, ascending: the documents are visited
// best prior first and each adds its rank to its terms' lists.
void rank_field(FieldIndex& field, const FieldOccurrences& occ, std::span<const std::uint32_t> by_rank) {
  const std::size_t terms = field.terms.size();
  std::vector<std::uint32_t> next(terms, kNone);
  std::size_t total = 0;
  for (std::size_t t = 0; t < terms; ++t) {
    const std::size_t df = field.postings[t].docs.size();
    if (df < kRankedPostingsMinimum) continue;
    next[t] = static_cast<std::uint32_t>(total);
    total += df;
  }
  if (total == 0) return;
  const bool positional = field.recording == Recording::positions;
  field.ranks.resize(total);
  if (positional) field.rank_first_positions.resize(total);
  std::vector<std::uint32_t> last(terms, kNone);
  for (std::uint32_t r = 0; r < by_rank.size(); ++r) {
    if (r + 16 < by_rank.size()) {
      // The documents come in rank order, scattered over the occurrences: fetch ahead.
      const std::uint32_t ahead = by_rank[r + 16];
      const std::uint32_t begin = ahead == 0 ? 0 : occ.doc_ends[ahead - 1];
      if (begin < occ.terms.size()) __builtin_prefetch(&occ.terms[begin]);
      if (r + 32 < by_rank.size()) __builtin_prefetch(&occ.doc_ends[by_rank[r + 32]]);
    }
    const std::uint32_t doc = by_rank[r];
    for (std::uint32_t k = doc == 0 ? 0 : occ.doc_ends[doc - 1]; k < occ.doc_ends[doc]; ++k) {
      const std::uint32_t t = occ.terms[k];
      if (next[t] == kNone || last[t] == doc) continue;
      last[t] = doc;
      // A document's first occurrence comes first in its positions, so it is the scored one.
      if (positional) field.rank_first_positions[next[t]] = occ.positions[k];
      field.ranks[next[t]++] = r;
    }
  }
  for (std::size_t t = 0; t < terms; ++t) {
    Postings& p = field.postings[t];
    if (p.docs.size() < kRankedPostingsMinimum) continue;
    p.ranks = std::span<const std::uint32_t>(field.ranks).subspan(next[t] - p.docs.size(), p.docs.size());
    if (positional) {
      p.rank_first_positions = std::span<const std::uint32_t>(field.rank_first_positions).subspan(next[t] - p.docs.size(), p.docs.size());
    }
    p.min_length = kNone;
    for (const std::uint32_t doc : p.docs) p.min_length = std::min(p.min_length, field.lengths[doc]);
  }
}

// Runs jobs 0 .. count-1 on the calling thread and on up to threads - 1 helpers from the runtime's
// blocking pool (when the runtime is up), and returns once every job has run, throwing the first
// job's exception then. A helper that starts late finds nothing left and touches only the shared
// counters, so the caller never waits for a helper that has not started.
void run_jobs(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& job) {
  struct Shared {
    std::atomic<std::size_t> next{0};
    std::size_t count = 0;
    const std::function<void(std::size_t)>* job = nullptr;
    std::mutex mutex;
    std::condition_variable done;
    std::size_t finished = 0;
    std::exception_ptr failure;  // the first job's exception, thrown by the caller at the end
  };
  auto shared = std::make_shared<Shared>();
  shared->count = count;
  shared->job = &job;
  auto work = [](Shared& s) {
    for (std::size_t j; (j = s.next.fetch_add(1)) < s.count;) {
      std::exception_ptr failure;
      try {
        (*s.job)(j);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard lock(s.mutex);
      if (failure && !s.failure) s.failure = failure;
      if (++s.finished == s.count) s.done.notify_all();
    }
  };
  const std::size_t helpers = threads > 1 && count > 1 && engine::runtime::engine_runtime_built() ? std::min(threads, count) - 1 : 0;
  for (std::size_t h = 0; h < helpers; ++h) {
    boost::asio::post(engine::runtime::engine_runtime().blocking_pool(), [shared, work] { work(*shared); });
  }
  work(*shared);
  std::unique_lock lock(shared->mutex);
  shared->done.wait(lock, [&] { return shared->finished == shared->count; });
  if (shared->failure) std::rethrow_exception(shared->failure);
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

Document make_document(const request::SecurityItemView& item) {
  Document doc;
  const DocumentNumbers numbers = document_numbers(item);
  doc.score = numbers.score;
  doc.product = numbers.product;
  doc.market = numbers.market;
  std::string scratch;
  for (std::size_t f = 0; f < kFieldCount; ++f) {
    field_values(item, static_cast<Field>(f), scratch, [&](std::string_view value) { doc.texts[f].emplace_back(value); });
  }
  return doc;
}

float ranking_weight(std::uint64_t p, std::uint64_t m) noexcept {
  if (p == 1 || p == 6) return m == 1 ? 1.4f : 1.3f;
  if (m == 2) return p == 2 || p == 4 || p == 9 ? 1.1f : 1.0f;
  if (m == 1) return p == 2 || p == 4 ? 1.2f : 1.0f;
  return 1.0f;
}

float document_prior(std::uint64_t s, std::uint64_t p, std::uint64_t m) noexcept {
  const float log = std::log2(static_cast<float>(s));
  return log * ranking_weight(p, m);
}
namespace {

std::uint64_t term_head(std::string_view term) noexcept {
  std::uint64_t head = 0;
  std::memcpy(&head, term.data(), std::min<std::size_t>(term.size(), 7));
  return head | (std::uint64_t{static_cast<std::uint8_t>(std::min<std::size_t>(term.size(), 255))} << 56);
}

}  // namespace

std::optional<std::uint32_t> TermDictionary::find(std::string_view term) const noexcept {
  if (slots_.empty()) return std::nullopt;
  const auto hash = static_cast<std::uint32_t>(hash_term(term) >> 32);
  const std::uint64_t head = term_head(term);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.id == 0) return std::nullopt;
    if (slot.hash == hash && slot.head == head && (term.size() <= 7 || text(slot.id - 1) == term)) return slot.id - 1;
  }
}

std::uint64_t TermDictionary::hash(std::string_view term) noexcept { return hash_term(term); }

std::uint32_t TermDictionary::intern(std::string_view term) { return intern(term, hash_term(term)); }

void TermDictionary::reserve_more(std::size_t more) {
  while ((ends_.size() + more) * 2 > slots_.size()) grow();
}

void TermDictionary::prefetch(std::uint64_t full_hash) const noexcept {
  if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<std::uint32_t>(full_hash >> 32) & (slots_.size() - 1)]);
}

std::uint32_t TermDictionary::intern(std::string_view term, std::uint64_t full_hash) {
  if ((ends_.size() + 1) * 2 > slots_.size()) grow();
  const auto hash = static_cast<std::uint32_t>(full_hash >> 32);
  const std::uint64_t head = term_head(term);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  for (;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.id == 0) break;
    if (slot.hash == hash && slot.head == head && (term.size() <= 7 || text(slot.id - 1) == term)) return slot.id - 1;
  }
  const auto id = static_cast<std::uint32_t>(ends_.size());
  bytes_.append(term);
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  slots_[i] = Slot{head, hash, id + 1};
  return id;
}

void TermDictionary::grow() {
  std::vector<Slot> slots(std::max<std::size_t>(64, slots_.size() * 2));
  const std::size_t mask = slots.size() - 1;
  for (const Slot& slot : slots_) {
    if (slot.id == 0) continue;
    std::size_t i = slot.hash & mask;
    while (slots[i].id != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  slots_.swap(slots);
}

std::string_view TermDictionary::text(std::uint32_t id) const noexcept {
  const std::uint32_t begin = id == 0 ? 0 : ends_[id - 1];
  return std::string_view(bytes_).substr(begin, ends_[id] - begin);
}

std::size_t TermDictionary::memory() const noexcept { return bytes_.capacity() + held(ends_) + held(slots_); }

const Postings* FieldIndex::find(std::string_view term) const {
  const auto id = terms.find(term);
  return id ? &postings[*id] : nullptr;
}

float FieldIndex::average_length(std::uint32_t doc_count) const noexcept {
  return doc_count == 0 ? 1.0f : static_cast<float>(total_length / doc_count);
}

std::size_t FieldIndex::memory() const noexcept {
  return terms.memory() + held(postings) + held(docs) + held(offsets) + held(positions) + held(ranks) + held(rank_first_positions) +
         held(lengths);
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
    const Schema& schema, std::span<const request::SecurityItem> items, std::size_t threads) {
  return build_search_index(schema, request::SecurityRows(items), threads);
}

std::expected<std::shared_ptr<const SearchIndex>, std::string> build_search_index(
    const Schema& schema, const request::SecurityRows& items, std::size_t threads) {
  if (items.size() >= std::numeric_limits<std::uint32_t>::max()) return std::unexpected("too many documents for one segment");
  TokenizerRegistry registry;
  register_search_tokenizers(registry);
  auto index = std::make_shared<SearchIndex>();
  index->schema_ = schema;
  std::array<const Analyzer*, kFieldCount> analyzers{};
  std::vector<std::size_t> indexed;
  for (std::size_t f = 0; f < kFieldCount && f < schema.fields.size(); ++f) {
    const FieldEntry& entry = schema.fields[f];
    index->fields_[f].recording = entry.recording;
    if (entry.recording == Recording::none) continue;
    analyzers[f] = registry.find(entry.analyzer);
    if (analyzers[f] == nullptr) return std::unexpected(fmt::format("unknown tokenizer {:?} for field {:?}", entry.analyzer, entry.name));
    indexed.push_back(f);
  }
  const auto doc_count = static_cast<std::uint32_t>(items.size());

  // Job 0: the columns, the stored texts and the order by prior; then one job per indexed field.
  std::array<FieldOccurrences, kFieldCount> occurrences;
  std::atomic<std::size_t> building_memory{0};
  std::atomic<bool> over_budget{false};
  auto columns_job = [&] {
    index->score_.resize(doc_count);
    index->product_.resize(doc_count);
    index->market_.resize(doc_count);
    index->stored_.resize(doc_count);
    index->prior_by_rank_.resize(doc_count);
    std::string scratch;
    constexpr Field kStored[] = {Field::counter_id, Field::name, Field::name_en, Field::name_cn, Field::name_hk};
    for (std::uint32_t doc = 0; doc < doc_count; ++doc) {
      const DocumentNumbers n = document_numbers(items[doc]);
      index->score_[doc] = n.score;
      index->product_[doc] = n.product;
      index->market_[doc] = n.market;
      index->prior_by_rank_[doc] = document_prior(n.score, n.product, n.market);
      StoredDocument& stored = index->stored_[doc];
      std::string* texts[] = {&stored.counter_id, &stored.name, &stored.name_en, &stored.name_cn, &stored.name_hk};
      for (std::size_t i = 0; i < 5; ++i) {
        bool first = true;
        field_values(items[doc], kStored[i], scratch, [&](std::string_view value) {
          if (!first) return;
          first = false;
          texts[i]->assign(value);
          stored.present |= static_cast<std::uint8_t>(1u << i);
        });
      }
    }
    std::vector<float> prior = std::move(index->prior_by_rank_);
    index->by_rank_.resize(doc_count);
    std::iota(index->by_rank_.begin(), index->by_rank_.end(), 0u);
    std::sort(index->by_rank_.begin(), index->by_rank_.end(),
              [&](std::uint32_t a, std::uint32_t b) { return prior[a] > prior[b] || (prior[a] == prior[b] && a < b); });
    index->rank_of_.resize(doc_count);
    index->prior_by_rank_.resize(doc_count);
    for (std::uint32_t r = 0; r < doc_count; ++r) {
      index->rank_of_[index->by_rank_[r]] = r;
      index->prior_by_rank_[r] = prior[index->by_rank_[r]];
    }
  };
  auto field_job = [&](std::size_t f) {
    FieldIndex& field = index->fields_[f];
    FieldOccurrences& occ = occurrences[f];
    const bool positional = field.recording == Recording::positions;
    field.lengths.resize(doc_count);
    occ.doc_ends.resize(doc_count);
    OccurrenceSink sink(field.terms, occ, positional);
    TermScratch scratch;
    std::string value_scratch;
    std::size_t reported = 0;
    for (std::uint32_t doc = 0; doc < doc_count; ++doc) {
      std::uint32_t length = 0, base = 0;
      field_values(items[doc], static_cast<Field>(f), value_scratch, [&](std::string_view value) {
        sink.start(base);
        analyzers[f]->terms(value, sink, scratch);
        length += sink.count();
        if (sink.count() > 0) base = sink.last() + 1 + kPositionGap;
      });
      if (sink.full()) sink.flush();
      field.lengths[doc] = length;
      field.total_length += length;
      occ.doc_ends[doc] = static_cast<std::uint32_t>(occ.terms.size());
      if ((doc & 1023) == 0) {
        // Early on, room for the whole list at the rate seen so far, so the arrays grow once.
        if (doc == 1024 && occ.terms.capacity() < occ.terms.size() / 1024 * doc_count * 9 / 8) {
          const std::size_t wanted = occ.terms.size() / 1024 * doc_count * 9 / 8;
          occ.terms.reserve(wanted);
          if (positional) occ.positions.reserve(wanted);
        }
        const std::size_t now = occ.memory() + field.terms.memory();
        const std::size_t total = building_memory.fetch_add(now - reported) + now - reported;
        reported = now;
        if (total > kWriterMemoryBudget) over_budget = true;
        if (over_budget) return;
      }
    }
    sink.flush();
    finish_field(field, occ);
  };
  // The fields whose analyzers make many grams first, so the longest jobs start at once and the
  // short ones fill in behind them.
  std::vector<std::size_t> by_cost = indexed;
  auto heavy = [&](std::size_t f) {
    const AnalyzerKind kind = analyzers[f]->kind();
    return kind == AnalyzerKind::Code || kind == AnalyzerKind::NgramZh || kind == AnalyzerKind::NgramEn || kind == AnalyzerKind::Ngram;
  };
  std::stable_partition(by_cost.begin(), by_cost.end(), heavy);
  const std::function<void(std::size_t)> first_pass = [&](std::size_t job) {
    if (job == by_cost.size()) {
      columns_job();
    } else {
      field_job(by_cost[job]);
    }
  };
  run_jobs(indexed.size() + 1, threads, first_pass);
  if (over_budget) return std::unexpected(fmt::format("memory budget of {} bytes exceeded", kWriterMemoryBudget));
  const std::function<void(std::size_t)> second_pass = [&](std::size_t job) {
    const std::size_t f = indexed[job];
    rank_field(index->fields_[f], occurrences[f], index->by_rank_);
    occurrences[f] = FieldOccurrences();
  };
  run_jobs(indexed.size(), threads, second_pass);

  std::size_t memory = held(index->score_) + held(index->product_) + held(index->market_) + held(index->stored_) +
                       held(index->by_rank_) + held(index->rank_of_) + held(index->prior_by_rank_);
  for (const StoredDocument& d : index->stored_) {
    for (const std::string* s : {&d.counter_id, &d.name, &d.name_en, &d.name_cn, &d.name_hk}) {
      if (s->capacity() > std::string().capacity()) memory += s->capacity() + 1;
    }
  }
  for (const FieldIndex& field : index->fields_) memory += field.memory();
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
