#include "engine-search/index/search_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

// The texts of a security record that `field_values` reads for field `f` (bit i: text field i
// of SecurityRows).
std::uint32_t field_texts(Field f) noexcept {
  using T = request::SecurityRows;
  auto bit = [](T::TextField t) { return std::uint32_t{1} << t; };
  switch (f) {
    case Field::name: return bit(T::name);
    case Field::name_alias: return bit(T::name) | bit(T::name_en) | bit(T::name_alias);
    case Field::name_alias_zh: return bit(T::name) | bit(T::name_cn) | bit(T::name_alias_zh);
    case Field::name_en: return bit(T::name_en);
    case Field::name_cn: return bit(T::name_cn);
    case Field::name_hk: return bit(T::name_hk);
    case Field::name_pinyin: return bit(T::name_pinyin);
    case Field::name_alias_pinyin: return bit(T::name_pinyin) | bit(T::name_alias_pinyin);
    default: return 0;  // the counter and the numbers only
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

// The `n` (at most 7) bytes at `p` as a little-endian number, read without a call: two loads
// that overlap when `n` is not a power of two.
[[gnu::always_inline]] inline std::uint64_t load_short(const char* p, std::size_t n) noexcept {
  if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return a | (std::uint64_t{b} << ((n - 4) * 8));
  }
  if (n >= 2) {
    std::uint16_t a, b;
    std::memcpy(&a, p, 2);
    std::memcpy(&b, p + n - 2, 2);
    return a | (std::uint64_t{b} << ((n - 2) * 8));
  }
  return n == 1 ? static_cast<std::uint8_t>(p[0]) : 0;
}

[[gnu::always_inline]] inline std::uint64_t load_word(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

[[gnu::always_inline]] inline std::uint64_t hash_term(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  if (n < 8) {
    h = (h ^ load_short(p, n)) * 0xC4CEB9FE1A85EC53ull;
  } else {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      h = (h ^ load_word(p + i)) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
    }
    // The last bytes in a word that ends with the text.
    if (i < n) h = (h ^ load_word(p + n - 8)) * 0xC4CEB9FE1A85EC53ull;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

// A term's first seven bytes and its length (up to 255) in the top byte.
[[gnu::always_inline]] inline std::uint64_t term_head(std::string_view term) noexcept {
  const std::uint64_t bytes = term.size() >= 8 ? load_word(term.data()) & 0x00FFFFFFFFFFFFFFull : load_short(term.data(), term.size());
  return bytes | (std::uint64_t{static_cast<std::uint8_t>(std::min<std::size_t>(term.size(), 255))} << 56);
}

// Whether two texts of one length whose heads are equal are equal: the bytes past the head.
[[gnu::always_inline]] inline bool same_after_head(const char* a, const char* b, std::size_t n) noexcept {
  if (n <= 7) return true;
  if (n <= 15) return load_word(a + n - 8) == load_word(b + n - 8);
  return std::memcmp(a + 7, b + 7, n - 7) == 0;
}

template <class T>
std::size_t held(const std::vector<T>& v) noexcept {
  return v.capacity() * sizeof(T);
}

#if defined(__linux__)
// Asks for huge pages over the whole pages of [p, p + bytes): a build writes hundreds of
// megabytes of fresh memory, and on small pages a good part of its time goes to the faults.
void advise_huge_pages(const void* p, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 4 * kHuge) return;
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}
#else
void advise_huge_pages(const void*, std::size_t) noexcept {}
#endif

// Room for `n` values in the empty `v`, on huge pages when large.
template <class T>
void reserve_fresh(std::vector<T>& v, std::size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

template <class T>
void resize_fresh(std::vector<T>& v, std::size_t n) {
  reserve_fresh(v, n);
  v.resize(n);
}

}  // namespace

std::optional<std::uint32_t> TermDictionary::find(std::string_view term) const noexcept { return find(term, hash_term(term)); }

[[gnu::always_inline]] inline std::size_t TermDictionary::probe(std::string_view term, std::uint32_t hash, std::uint64_t head) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.id == 0) return i;
    if (slot.hash == hash && slot.head == head && same_after_head(text(slot.id - 1).data(), term.data(), term.size())) return i;
  }
}

std::optional<std::uint32_t> TermDictionary::find(std::string_view term, std::uint64_t full_hash) const noexcept {
  if (slots_.empty()) return std::nullopt;
  const Slot& slot = slots_[probe(term, static_cast<std::uint32_t>(full_hash >> 32), term_head(term))];
  if (slot.id == 0) return std::nullopt;
  return slot.id - 1;
}

std::uint64_t TermDictionary::hash(std::string_view term) noexcept { return hash_term(term); }

std::uint32_t TermDictionary::intern(std::string_view term) { return intern(term, hash_term(term)); }

std::size_t TermDictionary::slots_for(std::size_t terms) const noexcept {
  std::size_t count = slots_.size();
  while (terms * 2 > count) count = std::max<std::size_t>(64, count * 2);
  return count;
}

void TermDictionary::reserve_more(std::size_t more) {
  const std::size_t count = slots_for(ends_.size() + more);
  if (count != slots_.size()) slots_ = rehash(count);
}

TermDictionary::Room TermDictionary::room_for(std::size_t more, std::size_t more_bytes) const {
  Room room;
  room.terms_ = ends_.size();
  const std::size_t count = slots_for(ends_.size() + more);
  if (count != slots_.size()) room.slots_ = rehash(count);
  // The texts with room for the new ones, their pages touched now rather than while appending.
  reserve_fresh(room.ends_, ends_.size() + more);
  room.ends_.resize(ends_.size() + more);
  room.ends_.resize(ends_.size());
  std::copy(ends_.begin(), ends_.end(), room.ends_.begin());
  room.bytes_.reserve(bytes_.size() + more_bytes);
  advise_huge_pages(room.bytes_.data(), room.bytes_.capacity());
  room.bytes_.resize(bytes_.size() + more_bytes);
  room.bytes_.resize(bytes_.size());
  std::copy(bytes_.begin(), bytes_.end(), room.bytes_.begin());
  return room;
}

void TermDictionary::take(Room&& room, std::size_t more) noexcept {
  if (room.terms_ != ends_.size()) return;
  if (!room.slots_.empty() && room.slots_.size() == slots_for(ends_.size() + more)) slots_.swap(room.slots_);
  if (room.ends_.capacity() >= ends_.size() + more) {
    ends_.swap(room.ends_);
    bytes_.swap(room.bytes_);
  }
}

std::uint32_t TermDictionary::intern(std::string_view term, std::uint64_t full_hash) {
  if ((ends_.size() + 1) * 2 > slots_.size()) grow();
  const auto hash = static_cast<std::uint32_t>(full_hash >> 32);
  const std::uint64_t head = term_head(term);
  const std::size_t i = probe(term, hash, head);
  if (slots_[i].id != 0) return slots_[i].id - 1;
  const auto id = static_cast<std::uint32_t>(ends_.size());
  bytes_.append(term);
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  slots_[i] = Slot{head, hash, id + 1};
  return id;
}

std::uint32_t TermDictionary::append(std::string_view term, std::uint64_t full_hash) {
  if ((ends_.size() + 1) * 2 > slots_.size()) grow();
  const auto hash = static_cast<std::uint32_t>(full_hash >> 32);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].id != 0) i = (i + 1) & mask;
  const auto id = static_cast<std::uint32_t>(ends_.size());
  bytes_.append(term);
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  slots_[i] = Slot{term_head(term), hash, id + 1};
  return id;
}

void TermDictionary::grow() { slots_ = rehash(std::max<std::size_t>(64, slots_.size() * 2)); }

std::vector<TermDictionary::Slot> TermDictionary::rehash(std::size_t count) const {
  std::vector<Slot> slots;
  resize_fresh(slots, count);
  const std::size_t mask = count - 1;
  for (const Slot& slot : slots_) {
    if (slot.id == 0) continue;
    std::size_t i = slot.hash & mask;
    while (slots[i].id != 0) i = (i + 1) & mask;
    slots[i] = slot;
  }
  return slots;
}

std::size_t TermDictionary::memory() const noexcept { return bytes_.capacity() + held(ends_) + held(slots_); }

namespace {

// One field over a run of documents while they are read: each occurrence's term number (and
// position, on a positional field) in document order, and where each document's occurrences end.
// The first run numbers its terms in the field's dictionary; each later run in a dictionary of its
// own, whose terms join the field's afterwards (`merge_field`) in the order the run met them, so
// the field's numbers are those of one pass over every document.
struct FieldRun {
  std::uint32_t first_doc = 0, doc_end = 0;
  TermDictionary own;
  std::vector<std::uint32_t> terms, positions, doc_ends;
  std::uint64_t length = 0;  // tokens over the run's documents
  // Per term of the run: the documents and occurrences holding it.
  struct Count {
    std::uint32_t docs = 0, occurrences = 0, last = kNone;
  };
  std::vector<Count> counts;
  // Per term of the run: its number in the field, where its next document and position go in
  // the field's arrays, and the last document that held it.
  struct Place {
    std::uint32_t term = 0, next_doc = 0, next_position = 0, last = kNone;
  };
  std::vector<Place> places;
  // Per term of a later run: the earlier run where the field first met it (none: new to the
  // field) and its number there; and its hash.
  struct Origin {
    std::uint32_t run = kNone, term = 0;
  };
  std::vector<Origin> origins;
  std::vector<std::uint64_t> hashes;
  std::size_t memory() const noexcept {
    return own.memory() + held(terms) + held(positions) + held(doc_ends) + held(counts) + held(places) + held(origins) + held(hashes);
  }
};

// One field's runs and, once merged, its terms held by many documents, ascending.
struct FieldBuild {
  std::vector<FieldRun> runs;
  // Once resolved, the field's number of terms; once merged, where each term's documents and
  // positions end.
  std::size_t terms = 0;
  std::vector<std::uint32_t> doc_ends, position_ends;
  // Once read, the field's documents and positions over all terms.
  std::size_t docs = 0, positions = 0;
  // Per run's share of the terms, then for the field: the terms held by many, ascending.
  std::vector<std::vector<std::uint32_t>> ranked_parts;
  std::vector<std::uint32_t> ranked;
  // For a field of several runs: its dictionary's table with room for every later run's terms,
  // made while they resolve.
  TermDictionary::Room room;
};

// The largest dictionary that takes its terms one at a time: its slots stay in the cache.
constexpr std::size_t kDirectInternTerms = 8192;

// Collects a run's occurrences; once the dictionary is large the terms' numbers are looked up a
// batch at a time (see TermDictionary::prefetch), in the order the terms came, so the numbers
// are the same.
class OccurrenceSink final : public TermSink {
 public:
  OccurrenceSink(TermDictionary& dictionary, FieldRun& out, bool positions)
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
    if (positions_) out_.positions.push_back(p);
    // A dictionary that fits in the cache takes the term at once; a large one a batch at a time.
    if (pending_ends_.empty() && dictionary_.size() < kDirectInternTerms) {
      out_.terms.push_back(dictionary_.intern(text, hash_term(text)));
      return;
    }
    pending_.append(text);
    pending_ends_.push_back(pending_.size());
    out_.terms.push_back(0);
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
      hashes_[j] = hash_term(pending(j));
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
  FieldRun& out_;
  bool positions_;
  std::uint32_t base_ = 0, last_ = 0, count_ = 0;
  std::string pending_;
  std::vector<std::size_t> pending_ends_;
  std::vector<std::uint64_t> hashes_;
};

// Calls `visit(d, k)` for each occurrence `k` of `run`, in order, with `d` its document within the run.
template <class Visit>
void each_occurrence(const FieldRun& run, Visit&& visit) {
  std::uint32_t begin = 0;
  for (std::uint32_t d = 0; d < run.doc_ends.size(); ++d) {
    for (std::uint32_t k = begin; k < run.doc_ends[d]; ++k) visit(d, k);
    begin = run.doc_ends[d];
  }
}

// Counts, per term of `run`, the documents holding it and (positional) its occurrences.
void count_run(FieldRun& run, std::size_t terms, bool positional) {
  run.counts.assign(terms, FieldRun::Count{});
  each_occurrence(run, [&](std::uint32_t d, std::uint32_t k) {
    FieldRun::Count& c = run.counts[run.terms[k]];
    if (c.last != d) {
      c.last = d;
      ++c.docs;
    }
    if (positional) ++c.occurrences;
  });
}

// Finds where the field first met the terms [first, end) of the later run `r`: in the field's
// dictionary (the first run's) or in an earlier run's own; a term found in none is new. Reads
// the dictionaries only, so the runs' terms resolve side by side.
void resolve_terms(const FieldIndex& field, FieldBuild& build, std::size_t r, std::size_t first, std::size_t end) {
  FieldRun& run = build.runs[r];
  std::vector<std::uint32_t> pending, still;
  for (std::size_t batch = first; batch < end; batch += 256) {
    const std::size_t stop = std::min(end, batch + 256);
    pending.clear();
    for (std::size_t l = batch; l < stop; ++l) {
      run.hashes[l] = hash_term(run.own.text(static_cast<std::uint32_t>(l)));
      pending.push_back(static_cast<std::uint32_t>(l));
    }
    for (std::size_t earlier = 0; earlier < r && !pending.empty(); ++earlier) {
      const TermDictionary& dictionary = earlier == 0 ? field.terms : build.runs[earlier].own;
      for (const std::uint32_t l : pending) dictionary.prefetch(run.hashes[l]);
      still.clear();
      for (const std::uint32_t l : pending) {
        if (const auto id = dictionary.find(run.own.text(l), run.hashes[l])) {
          run.origins[l] = {static_cast<std::uint32_t>(earlier), *id};
        } else {
          still.push_back(l);
        }
      }
      pending.swap(still);
    }
  }
}

// Joins the later runs' new terms to the field's dictionary, sizes each term's slice of
// documents and positions from the runs' counts, and gives each run its place in every slice: a
// term's documents come run after run, so they stay ascending. The field's arrays are sized
// beforehand (`size_field`).
void merge_field(FieldIndex& field, FieldBuild& build) {
  const bool positional = field.recording == Recording::positions;
  std::span<FieldRun> runs = build.runs;
  const std::size_t more = build.terms - field.terms.size();
  field.terms.take(std::move(build.room), more);
  field.terms.reserve_more(more);
  build.room = {};
  for (std::size_t r = 0; r < runs.size(); ++r) {
    FieldRun& run = runs[r];
    const std::size_t n = run.counts.size();
    run.places.resize(n);
    if (r == 0) {
      for (std::size_t l = 0; l < n; ++l) run.places[l].term = static_cast<std::uint32_t>(l);
      continue;
    }
    for (std::size_t batch = 0; batch < n; batch += 512) {
      const std::size_t end = std::min(n, batch + 512);
      for (std::size_t l = batch; l < end; ++l) {
        if (run.origins[l].run == kNone) field.terms.prefetch(run.hashes[l]);
      }
      for (std::size_t l = batch; l < end; ++l) {
        const FieldRun::Origin o = run.origins[l];
        run.places[l].term = o.run == kNone ? field.terms.append(run.own.text(static_cast<std::uint32_t>(l)), run.hashes[l])
                                            : runs[o.run].places[o.term].term;
      }
    }
  }
  for (std::size_t r = 1; r < runs.size(); ++r) {
    runs[r].own = TermDictionary();
    runs[r].origins = {};
    runs[r].hashes = {};
  }
  const std::size_t terms = field.terms.size();
  std::vector<std::uint32_t> doc_start(terms + 1, 0), pos_start(positional ? terms + 1 : 0, 0);
  for (const FieldRun& run : runs) {
    for (std::size_t l = 0; l < run.counts.size(); ++l) {
      doc_start[run.places[l].term + 1] += run.counts[l].docs;
      if (positional) pos_start[run.places[l].term + 1] += run.counts[l].occurrences;
    }
  }
  for (std::size_t t = 0; t < terms; ++t) {
    doc_start[t + 1] += doc_start[t];
    if (positional) pos_start[t + 1] += pos_start[t];
  }
  // doc_start and pos_start become each term's next free place, run by run.
  for (FieldRun& run : runs) {
    for (std::size_t l = 0; l < run.counts.size(); ++l) {
      FieldRun::Place& place = run.places[l];
      place.next_doc = doc_start[place.term];
      doc_start[place.term] += run.counts[l].docs;
      if (positional) {
        place.next_position = pos_start[place.term];
        pos_start[place.term] += run.counts[l].occurrences;
      }
    }
    run.counts = {};
  }
  // Each term's slice now ends where its next place stands.
  doc_start.pop_back();
  if (positional) pos_start.pop_back();
  build.doc_ends = std::move(doc_start);
  build.position_ends = std::move(pos_start);
}

// The postings of the terms [first, end) as views of the field's arrays; the terms held by many
// go to `ranked`.
void view_postings(FieldIndex& field, const FieldBuild& build, std::uint32_t first, std::uint32_t end, std::vector<std::uint32_t>& ranked) {
  const bool positional = field.recording == Recording::positions;
  for (std::uint32_t t = first; t < end; ++t) {
    Postings& p = field.postings[t];
    const std::uint32_t begin = t == 0 ? 0 : build.doc_ends[t - 1];
    p.docs = std::span<const std::uint32_t>(field.docs).subspan(begin, build.doc_ends[t] - begin);
    if (positional) {
      field.offsets[build.doc_ends[t] + t] = build.position_ends[t];
      p.offsets = std::span<const std::uint32_t>(field.offsets).subspan(begin + t, p.docs.size() + 1);
      p.positions = field.positions;
    }
    if (p.docs.size() >= kRankedPostingsMinimum) ranked.push_back(t);
  }
}

// The documents and positions of a field's runs.
void count_field(FieldBuild& build) {
  build.docs = 0;
  build.positions = 0;
  for (const FieldRun& run : build.runs) {
    for (const FieldRun::Count& c : run.counts) {
      build.docs += c.docs;
      build.positions += c.occurrences;
    }
  }
}

// Writes a run's documents and positions into the slices `merge_field` gave it.
void lay_out_run(FieldIndex& field, FieldRun& run) {
  const bool positional = field.recording == Recording::positions;
  each_occurrence(run, [&](std::uint32_t d, std::uint32_t k) {
    FieldRun::Place& place = run.places[run.terms[k]];
    if (place.last != d) {
      place.last = d;
      if (positional) field.offsets[place.next_doc + place.term] = place.next_position;
      field.docs[place.next_doc++] = run.first_doc + d;
    }
    if (positional) field.positions[place.next_position++] = run.positions[k];
  });
  run = FieldRun();
}

// The ranks of the documents of `terms` (each held by many), ascending, with (positional) each
// one's first position, written from `at` on: each document's rank is marked in a bit set,
// read back in order.
void rank_terms(FieldIndex& field, std::span<const std::uint32_t> terms, std::size_t at, std::span<const std::uint32_t> rank_of) {
  const bool positional = field.recording == Recording::positions;
  std::vector<std::uint64_t> marked((rank_of.size() + 63) / 64, 0);
  std::vector<std::uint32_t> first_position(positional ? rank_of.size() : 0);
  for (const std::uint32_t t : terms) {
    Postings& p = field.postings[t];
    std::uint32_t min_length = kNone;
    for (std::size_t i = 0; i < p.docs.size(); ++i) {
      const std::uint32_t doc = p.docs[i];
      const std::uint32_t r = rank_of[doc];
      marked[r >> 6] |= std::uint64_t{1} << (r & 63);
      // A document's first occurrence comes first in its positions, so it is the scored one.
      if (positional) first_position[r] = field.positions[p.offsets[i]];
      min_length = std::min(min_length, field.lengths[doc]);
    }
    std::size_t out = at;
    for (std::size_t w = 0; w < marked.size(); ++w) {
      for (std::uint64_t bits = marked[w]; bits != 0; bits &= bits - 1) {
        const auto r = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
        field.ranks[out] = r;
        if (positional) field.rank_first_positions[out] = first_position[r];
        ++out;
      }
      marked[w] = 0;
    }
    p.ranks = std::span<const std::uint32_t>(field.ranks).subspan(at, p.docs.size());
    if (positional) p.rank_first_positions = std::span<const std::uint32_t>(field.rank_first_positions).subspan(at, p.docs.size());
    p.min_length = min_length;
    at = out;
  }
}

// The documents best prior first, ties by number: a stable radix sort of the numbers on the
// priors' bits, mapped so that their order as numbers is the priors' descending order.
std::vector<std::uint32_t> order_by_prior(std::span<const float> prior) {
  const std::size_t n = prior.size();
  std::vector<std::uint64_t> keyed(n), other(n);
  for (std::size_t d = 0; d < n; ++d) {
    // Adding zero makes -0 into +0, which compares equal to it.
    std::uint32_t bits = std::bit_cast<std::uint32_t>(prior[d] + 0.0f);
    bits = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;  // ascending with the value
    keyed[d] = (std::uint64_t{~bits} << 32) | d;
  }
  // Three passes of eleven bits over the key's 32 bits; each pass keeps the order of equal digits.
  constexpr unsigned kBits = 11;
  for (unsigned shift = 32; shift < 64; shift += kBits) {
    std::array<std::uint32_t, std::size_t{1} << kBits> starts{};
    for (const std::uint64_t k : keyed) ++starts[(k >> shift) & ((1u << kBits) - 1)];
    std::uint32_t at = 0;
    for (std::uint32_t& s : starts) at += std::exchange(s, at);
    for (const std::uint64_t k : keyed) other[starts[(k >> shift) & ((1u << kBits) - 1)]++] = k;
    keyed.swap(other);
  }
  std::vector<std::uint32_t> order(n);
  for (std::size_t r = 0; r < n; ++r) order[r] = static_cast<std::uint32_t>(keyed[r]);
  return order;
}

// The fewest documents a run of one field's build holds.
constexpr std::size_t kRunMinimumRows = 512;
// The documents sampled to share the runs out over the fields.
constexpr std::uint32_t kSampleRows = 512;
// The most terms of a run one job resolves.
constexpr std::size_t kResolveSliceTerms = 32768;
// The least work (documents, and a pass over the bit set per term) of a group of ranked terms.
constexpr std::size_t kRankGroupMinimumWork = 1u << 18;

// Jobs run on the calling thread and on up to threads - 1 helpers from the runtime's blocking
// pool (when the runtime is up), the highest priority first (ties in the order added); a job may
// add more. `run` returns once every job has run and throws the first job's exception then; the
// jobs after a failure, or after `stop`, are skipped. A helper that starts late finds nothing left
// and touches only the shared state, so the caller never waits for a helper that has not started.
class JobQueue {
 public:
  using Job = std::function<void()>;
  JobQueue() : shared_(std::make_shared<Shared>()) {}
  void add(std::uint32_t priority, Job job) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    s.jobs.push_back({priority, s.added++, std::move(job)});
    std::push_heap(s.jobs.begin(), s.jobs.end(), Queued::later);
    ++s.pending;
    s.changed.notify_one();
  }
  // Skips the jobs not yet started.
  void stop() noexcept { shared_->stopped = true; }
  void run(std::size_t threads) {
    const std::size_t helpers = threads > 1 && engine::runtime::engine_runtime_built() ? threads - 1 : 0;
    for (std::size_t h = 0; h < helpers; ++h) {
      boost::asio::post(engine::runtime::engine_runtime().blocking_pool(), [shared = shared_] { work(*shared); });
    }
    work(*shared_);
    std::lock_guard lock(shared_->mutex);
    if (shared_->failure) std::rethrow_exception(shared_->failure);
  }

 private:
  struct Queued {
    std::uint32_t priority;
    std::uint64_t order;
    Job job;
    // The heap's order: the top is the highest priority, the first added among equals.
    static bool later(const Queued& a, const Queued& b) noexcept {
      return a.priority < b.priority || (a.priority == b.priority && a.order > b.order);
    }
  };
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Queued> jobs;  // a heap
    std::uint64_t added = 0;
    std::size_t pending = 0;  // queued or running
    std::atomic<bool> stopped{false};
    std::exception_ptr failure;
  };
  // Runs jobs until none is queued or running.
  static void work(Shared& s) {
    std::unique_lock lock(s.mutex);
    while (true) {
      s.changed.wait(lock, [&] { return !s.jobs.empty() || s.pending == 0; });
      if (s.jobs.empty()) return;
      std::pop_heap(s.jobs.begin(), s.jobs.end(), Queued::later);
      Job job = std::move(s.jobs.back().job);
      s.jobs.pop_back();
      lock.unlock();
      std::exception_ptr failure;
      if (!s.stopped) {
        try {
          job();
        } catch (...) {
          failure = std::current_exception();
        }
      }
      job = nullptr;
      lock.lock();
      if (failure) {
        if (!s.failure) s.failure = failure;
        s.stopped = true;
      }
      if (--s.pending == 0) s.changed.notify_all();
    }
  }
  std::shared_ptr<Shared> shared_;
};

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

  // The fields are read in runs of documents: the longer a field's share of the reading, the
  // more runs it gets (up to one per thread), so that the work shares out over the threads; the
  // runs' terms then merge per field, each run lays out its part of the postings, and the ranked
  // postings are made in groups of terms. A short field stays in one run: splitting it would
  // only add merging.
  const std::size_t run_count =
      std::clamp<std::size_t>((doc_count + kRunMinimumRows - 1) / kRunMinimumRows, 1, std::max<std::size_t>(threads, 1));
  std::array<std::size_t, kFieldCount> field_runs{};
  std::array<std::size_t, kFieldCount> cost{};
  {
    // The terms the analyzers make of a sample of documents spread over the list, per field.
    struct Counter final : TermSink {
      std::size_t terms = 0;
      void term(std::string_view, std::uint32_t) override { ++terms; }
    };
    std::size_t total = 0;
    const std::uint32_t step = std::max<std::uint32_t>(1, doc_count / kSampleRows);
    TermScratch scratch;
    std::string value_scratch;
    for (const std::size_t f : indexed) {
      Counter counter;
      std::size_t docs = 0;
      const std::uint32_t texts = field_texts(static_cast<Field>(f));
      for (std::uint32_t doc = 0; doc < doc_count; doc += step, ++docs) {
        field_values(items.view(doc, texts), static_cast<Field>(f), value_scratch,
                     [&](std::string_view value) { analyzers[f]->terms(value, counter, scratch); });
      }
      cost[f] = counter.terms + docs;
      total += cost[f];
    }
    for (const std::size_t f : indexed) {
      const std::size_t share = total == 0 ? 1 : (cost[f] * run_count + total - 1) / total;
      field_runs[f] = std::clamp<std::size_t>(share, 1, run_count);
    }
  }
  auto run_begin = [&](std::size_t r, std::size_t runs) { return static_cast<std::uint32_t>(doc_count * r / runs); };
  std::array<FieldBuild, kFieldCount> builds;
  for (const std::size_t f : indexed) {
    builds[f].runs.resize(field_runs[f]);
    for (std::size_t r = 0; r < field_runs[f]; ++r) {
      builds[f].runs[r].first_doc = run_begin(r, field_runs[f]);
      builds[f].runs[r].doc_end = run_begin(r + 1, field_runs[f]);
    }
  }
  std::vector<float> prior;  // sized with the columns
  std::atomic<std::size_t> building_memory{0};
  std::atomic<bool> over_budget{false};

  // The columns, the stored texts and the priors of a run of documents.
  auto read_columns = [&](std::size_t r) {
    std::string scratch;
    constexpr Field kStored[] = {Field::counter_id, Field::name, Field::name_en, Field::name_cn, Field::name_hk};
    std::uint32_t texts = 0;
    for (const Field f : kStored) texts |= field_texts(f);
    for (std::uint32_t doc = run_begin(r, run_count); doc < run_begin(r + 1, run_count); ++doc) {
      const request::SecurityItemView item = items.view(doc, texts);
      const DocumentNumbers n = document_numbers(item);
      index->score_[doc] = n.score;
      index->product_[doc] = n.product;
      index->market_[doc] = n.market;
      prior[doc] = document_prior(n.score, n.product, n.market);
      StoredDocument& stored = index->stored_[doc];
      std::string* texts[] = {&stored.counter_id, &stored.name, &stored.name_en, &stored.name_cn, &stored.name_hk};
      for (std::size_t i = 0; i < 5; ++i) {
        bool first = true;
        field_values(item, kStored[i], scratch, [&](std::string_view value) {
          if (!first) return;
          first = false;
          texts[i]->assign(value);
          stored.present |= static_cast<std::uint8_t>(1u << i);
        });
      }
    }
  };
  // The documents by prior.
  auto order_documents = [&] {
    index->by_rank_ = order_by_prior(prior);
    index->rank_of_.resize(doc_count);
    index->prior_by_rank_.resize(doc_count);
    for (std::uint32_t r = 0; r < doc_count; ++r) {
      index->rank_of_[index->by_rank_[r]] = r;
      index->prior_by_rank_[r] = prior[index->by_rank_[r]];
    }
  };
  auto read_run = [&](std::size_t f, std::size_t r) {
    FieldIndex& field = index->fields_[f];
    FieldRun& run = builds[f].runs[r];
    const bool positional = field.recording == Recording::positions;
    TermDictionary& dictionary = r == 0 ? field.terms : run.own;
    const std::uint32_t docs = run.doc_end - run.first_doc;
    run.doc_ends.resize(docs);
    OccurrenceSink sink(dictionary, run, positional);
    TermScratch scratch;
    std::string value_scratch;
    std::size_t reported = 0;
    const std::uint32_t texts = field_texts(static_cast<Field>(f));
    for (std::uint32_t d = 0; d < docs; ++d) {
      const std::uint32_t doc = run.first_doc + d;
      std::uint32_t length = 0, base = 0;
      field_values(items.view(doc, texts), static_cast<Field>(f), value_scratch, [&](std::string_view value) {
        sink.start(base);
        analyzers[f]->terms(value, sink, scratch);
        length += sink.count();
        if (sink.count() > 0) base = sink.last() + 1 + kPositionGap;
      });
      if (sink.full()) sink.flush();
      field.lengths[doc] = length;
      run.length += length;
      run.doc_ends[d] = static_cast<std::uint32_t>(run.terms.size());
      if ((d & 1023) == 0) {
        // Early on, room for the whole run at the rate seen so far, so the arrays grow once.
        if (d == 1024 && run.terms.capacity() < run.terms.size() / 1024 * docs * 9 / 8) {
          const std::size_t wanted = run.terms.size() / 1024 * docs * 9 / 8;
          std::vector<std::uint32_t> terms, positions;
          reserve_fresh(terms, wanted);
          terms.assign(run.terms.begin(), run.terms.end());
          run.terms.swap(terms);
          if (positional) {
            reserve_fresh(positions, wanted);
            positions.assign(run.positions.begin(), run.positions.end());
            run.positions.swap(positions);
          }
        }
        const std::size_t now = run.memory() + dictionary.memory();
        const std::size_t total = building_memory.fetch_add(now - reported) + now - reported;
        reported = now;
        if (total > kWriterMemoryBudget) over_budget = true;
        if (over_budget) return;
      }
    }
    sink.flush();
    count_run(run, dictionary.size(), positional);
  };
  // The runs of the fields whose analyzers make many grams first, each part the more terms
  // first, so the longest jobs start at once and the short ones fill in behind them.
  std::vector<std::size_t> by_cost = indexed;
  auto heavy = [&](std::size_t f) {
    const AnalyzerKind kind = analyzers[f]->kind();
    return kind == AnalyzerKind::Code || kind == AnalyzerKind::NgramZh || kind == AnalyzerKind::NgramEn || kind == AnalyzerKind::Ngram;
  };
  std::stable_sort(by_cost.begin(), by_cost.end(), [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
  std::stable_partition(by_cost.begin(), by_cost.end(), heavy);
  // Every (field, run), the heavy fields' first, then the columns' runs, then the others'.
  std::vector<std::pair<std::size_t, std::size_t>> field_jobs;
  for (const std::size_t f : by_cost)
    for (std::size_t r = 0; r < field_runs[f]; ++r) field_jobs.emplace_back(f, r);
  const std::size_t heavy_jobs = static_cast<std::size_t>(std::count_if(
      field_jobs.begin(), field_jobs.end(), [&](const auto& job) { return heavy(job.first); }));

  // Each field goes through its stages as soon as the one before is done, beside the other fields'
  // work: its runs are read; a later run's terms are resolved against the earlier runs' (in slices)
  // while the documents' arrays are sized; the runs' terms merge while the postings are sized; each
  // run lays out its part; once the documents are ordered by prior, the ranked terms get their
  // ranks in groups. A later stage's jobs go first (a field once read goes through, since the
  // build waits for its last field), the reads by their cost, the ranks last: their many small
  // jobs fill the end.
  JobQueue queue;
  constexpr std::uint32_t kRankPriority = 0, kReadPriority = 1, kLayOutPriority = 1u << 20, kSizePriority = kLayOutPriority + 1,
                          kMergePriority = kLayOutPriority + 2, kResolvePriority = kLayOutPriority + 3;
  // Per field: the jobs its next stage waits for; and for its ranks, its layout and the order.
  std::array<std::atomic<std::size_t>, kFieldCount> waiting{};
  std::array<std::atomic<std::size_t>, kFieldCount> rank_waiting{};
  std::atomic<std::size_t> columns_waiting{run_count};
  struct Slice {
    std::size_t run, first, end;
  };
  std::array<std::vector<Slice>, kFieldCount> slices;
  struct RankGroup {
    std::span<const std::uint32_t> terms;
    std::size_t at;
  };
  std::array<std::vector<RankGroup>, kFieldCount> groups;
  std::function<void(std::size_t)> read_done, resolved, merged, laid_out, rank_field;
  // Calls `next(f)` once the last job field `f` waits for is done.
  auto step = [&](std::size_t f, const std::function<void(std::size_t)>& next) {
    if (waiting[f].fetch_sub(1, std::memory_order_acq_rel) == 1) next(f);
  };
  // A job sizing one of field `f`'s arrays (fresh memory: most of the cost is the operating
  // system's pages, so each array has a job of its own), then `next`'s step.
  auto size = [&]<class T>(std::size_t f, std::vector<T>& v, std::size_t n, const std::function<void(std::size_t)>& next) {
    queue.add(kSizePriority, [&, f, n, array = &v, then = &next] {
      resize_fresh(*array, n);
      step(f, *then);
    });
  };
  // Where each later run's terms were first met, in slices of terms, beside the sizing of the
  // documents' arrays.
  read_done = [&](std::size_t f) {
    for (std::size_t r = 1; r < field_runs[f]; ++r) {
      FieldRun& run = builds[f].runs[r];
      const std::size_t n = run.own.size();
      run.origins.assign(n, FieldRun::Origin{});
      run.hashes.resize(n);
      for (std::size_t first = 0; first < n; first += kResolveSliceTerms) slices[f].push_back({r, first, std::min(n, first + kResolveSliceTerms)});
    }
    count_field(builds[f]);
    FieldIndex& field = index->fields_[f];
    const bool positional = field.recording == Recording::positions;
    waiting[f] = 1 + slices[f].size() + (field_runs[f] > 1 ? 1 : 0) + (positional ? 1 : 0);
    if (field_runs[f] > 1) {
      queue.add(kResolvePriority, [&, f] {
        std::size_t more = 0, more_bytes = 0;
        for (std::size_t r = 1; r < field_runs[f]; ++r) {
          more += builds[f].runs[r].own.size();
          more_bytes += builds[f].runs[r].own.bytes();
        }
        builds[f].room = index->fields_[f].terms.room_for(more, more_bytes);
        step(f, resolved);
      });
    }
    size(f, field.docs, builds[f].docs, resolved);
    if (positional) size(f, field.positions, builds[f].positions, resolved);
    for (const Slice& s : slices[f]) {
      queue.add(kResolvePriority, [&, f, s] {
        resolve_terms(index->fields_[f], builds[f], s.run, s.first, s.end);
        step(f, resolved);
      });
    }
  };
  // The merge, and beside it the sizing of the postings.
  resolved = [&](std::size_t f) {
    FieldBuild& build = builds[f];
    build.terms = build.runs[0].counts.size();
    for (std::size_t r = 1; r < field_runs[f]; ++r) {
      for (const FieldRun::Origin& o : build.runs[r].origins) build.terms += o.run == kNone ? 1 : 0;
    }
    FieldIndex& field = index->fields_[f];
    const bool positional = field.recording == Recording::positions;
    waiting[f] = positional ? 3 : 2;
    queue.add(kMergePriority, [&, f] {
      merge_field(index->fields_[f], builds[f]);
      std::uint64_t total = 0;
      for (const FieldRun& run : builds[f].runs) total += run.length;
      index->fields_[f].total_length = static_cast<double>(total);
      step(f, merged);
    });
    size(f, field.postings, build.terms, merged);
    if (positional) size(f, field.offsets, build.docs + build.terms, merged);
  };
  // Each run's documents into place, and a share of the terms' postings.
  merged = [&](std::size_t f) {
    const std::size_t runs = field_runs[f];
    builds[f].ranked_parts.resize(runs);
    waiting[f] = runs;
    for (std::size_t r = 0; r < runs; ++r) {
      queue.add(kLayOutPriority, [&, f, r, runs] {
        FieldIndex& field = index->fields_[f];
        lay_out_run(field, builds[f].runs[r]);
        const std::size_t terms = field.postings.size();
        view_postings(field, builds[f], static_cast<std::uint32_t>(terms * r / runs), static_cast<std::uint32_t>(terms * (r + 1) / runs),
                      builds[f].ranked_parts[r]);
        step(f, laid_out);
      });
    }
  };
  laid_out = [&](std::size_t f) {
    FieldBuild& build = builds[f];
    FieldIndex& field = index->fields_[f];
    std::size_t ranked = 0;
    for (const auto& part : build.ranked_parts) {
      build.ranked.insert(build.ranked.end(), part.begin(), part.end());
      for (const std::uint32_t t : part) ranked += field.postings[t].docs.size();
    }
    resize_fresh(field.ranks, ranked);
    if (field.recording == Recording::positions) resize_fresh(field.rank_first_positions, ranked);
    build.doc_ends = {};
    build.position_ends = {};
    if (rank_waiting[f].fetch_sub(1, std::memory_order_acq_rel) == 1) rank_field(f);
  };
  // The ranked terms, in groups of about equal work (their documents, and a pass over the bit set
  // each), one slice of ranks after the other in term order.
  rank_field = [&](std::size_t f) {
    const std::size_t per_term = doc_count / 64 + 1;
    const FieldIndex& field = index->fields_[f];
    const std::vector<std::uint32_t>& ranked = builds[f].ranked;
    std::size_t total_work = 0;
    for (const std::uint32_t t : ranked) total_work += field.postings[t].docs.size() + per_term;
    const std::size_t target = std::max<std::size_t>(total_work / (std::max<std::size_t>(threads, 1) * 2), kRankGroupMinimumWork);
    std::size_t at = 0, work = 0, first = 0;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      const std::size_t df = field.postings[ranked[i]].docs.size();
      work += df + per_term;
      if (work >= target || i + 1 == ranked.size()) {
        groups[f].push_back({std::span<const std::uint32_t>(ranked).subspan(first, i + 1 - first), at});
        for (std::size_t k = first; k <= i; ++k) at += field.postings[ranked[k]].docs.size();
        first = i + 1;
        work = 0;
      }
    }
    for (const RankGroup& g : groups[f]) {
      queue.add(kRankPriority, [&, f, g] { rank_terms(index->fields_[f], g.terms, g.at, index->rank_of_); });
    }
  };
  // The runs of the fields whose analyzers make many grams first, so the longest jobs start at
  // once and the short ones fill in behind them; the columns' runs after the heavy fields'.
  std::uint32_t read_priority = kReadPriority + static_cast<std::uint32_t>(field_jobs.size() + run_count);
  for (const std::size_t f : indexed) {
    waiting[f] = field_runs[f];
    rank_waiting[f] = 2;
  }
  // The arrays the reads fill (fresh memory, some tens of megabytes) are sized in jobs of their
  // own, side by side, each then adding the reads that fill it: each field's lengths, then its
  // runs; the columns, the stored texts and the priors, then the columns' runs.
  constexpr std::uint32_t kStartPriority = kResolvePriority + 1;
  std::array<std::vector<std::pair<std::uint32_t, std::size_t>>, kFieldCount> reads;  // (priority, run)
  std::vector<std::uint32_t> column_priorities;
  auto add_columns = [&] {
    for (std::size_t r = 0; r < run_count; ++r) column_priorities.push_back(read_priority--);
  };
  for (std::size_t job = 0; job < field_jobs.size(); ++job) {
    if (job == heavy_jobs) add_columns();
    reads[field_jobs[job].first].emplace_back(read_priority--, field_jobs[job].second);
  }
  if (heavy_jobs == field_jobs.size()) add_columns();
  for (const std::size_t f : indexed) {
    queue.add(kStartPriority, [&, f] {
      resize_fresh(index->fields_[f].lengths, doc_count);
      for (const auto& [priority, r] : reads[f]) {
        queue.add(priority, [&, f, r = r] {
          read_run(f, r);
          if (over_budget) return queue.stop();
          step(f, read_done);
        });
      }
    });
  }
  queue.add(kStartPriority, [&] {
    resize_fresh(index->score_, doc_count);
    resize_fresh(index->product_, doc_count);
    resize_fresh(index->market_, doc_count);
    resize_fresh(index->stored_, doc_count);
    resize_fresh(prior, doc_count);
    for (std::size_t r = 0; r < run_count; ++r) {
      queue.add(column_priorities[r], [&, r] {
        read_columns(r);
        if (columns_waiting.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        queue.add(kResolvePriority, [&] {
          order_documents();
          for (const std::size_t f : indexed) {
            if (rank_waiting[f].fetch_sub(1, std::memory_order_acq_rel) == 1) rank_field(f);
          }
        });
      });
    }
  });
  queue.run(threads);
  if (over_budget) return std::unexpected(fmt::format("memory budget of {} bytes exceeded", kWriterMemoryBudget));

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
