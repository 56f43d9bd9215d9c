// The in-memory security index: fourteen fields, one segment, built in one pass from the
// security list and never changed afterwards.
//
//   auto index = build_search_index(make_schema(), items);   // or the build's error text
//   publish_search_index(*index);                            // current_search_index() sees it
//
// Per indexed text field: a term dictionary, postings in document order (with positions on the
// positional fields) and each document's field length in tokens. Numeric fields are columns;
// only counter_id, name, name_en, name_cn and name_hk are stored.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine-search/index/analyzers.h"
#include "engine-search/request/security_item.h"
#include "engine-search/request/security_rows.h"

namespace engine_search::index {

enum class Field : std::uint8_t {
  score = 0, product, market, code, code2, counter_id, name, name_en, name_cn, name_hk, name_pinyin, name_alias,
  name_alias_zh, name_alias_pinyin,
};
inline constexpr std::size_t kFieldCount = 14;

enum class Recording : std::uint8_t { none, documents, positions };

struct FieldEntry {
  std::string name;
  enum Type : std::uint8_t { u64, text } type;
  std::string analyzer;  // empty: not indexed
  Recording recording = Recording::none;
  bool stored = false;
  bool fast = false;
};

struct Schema {
  std::vector<FieldEntry> fields;
  // The diagnostic text of the "load schema" line.
  std::string describe() const;
};

Schema make_schema();
std::string_view field_name(Field field) noexcept;

// One document before indexing: each field's values in the order they were added.
struct Document {
  std::array<std::vector<std::string>, kFieldCount> texts;
  std::uint64_t score = 0, product = 0, market = 0;
};

// The score column's value: truncation toward zero, NaN and negatives 0, beyond the range the
// largest value; below 3 becomes 2.
std::uint64_t document_score(double score) noexcept;
Document make_document(const request::SecurityItemView& item);

// One term's postings in one field: views into the field's arrays.
struct Postings {
  std::span<const std::uint32_t> docs;
  // Positions of docs[i]: positions[offsets[i] .. offsets[i + 1]); empty for fields without them.
  std::span<const std::uint32_t> offsets;
  std::span<const std::uint32_t> positions;
  // For a term held by many documents: the ranks (`SearchIndex::by_rank`) of its documents,
  // ascending, so that a search can meet them best prior first. Empty for the others.
  std::span<const std::uint32_t> ranks;
  // With ranks, on a positional field: the first position of the term in each of those documents.
  std::span<const std::uint32_t> rank_first_positions;
  // With ranks: the fewest tokens any of its documents has in the field (a bound of its scores).
  std::uint32_t min_length = 0;
};

// Terms held this often get their documents by rank as well.
inline constexpr std::size_t kRankedPostingsMinimum = 256;

// The terms of one field, numbered in the order first met; texts packed one after the other.
class TermDictionary {
  // Open addressing. `head` holds a term's first seven bytes and its length (up to 255) in the
  // top byte, so most terms compare without reading their text.
  struct Slot {
    std::uint64_t head = 0;
    std::uint32_t hash = 0;
    std::uint32_t id = 0;  // number + 1; 0 free
  };

 public:
  std::optional<std::uint32_t> find(std::string_view term) const noexcept;
  // The number of `term`, added with the next number when new.
  std::uint32_t intern(std::string_view term);
  // The same with the term's `hash`; a caller interning many terms reserves room for them,
  // hashes them and prefetches their slots first, so that the slots' cache misses overlap.
  static std::uint64_t hash(std::string_view term) noexcept;
  std::uint32_t intern(std::string_view term, std::uint64_t hash);
  // `find` with the term's `hash`.
  std::optional<std::uint32_t> find(std::string_view term, std::uint64_t hash) const noexcept;
  // Adds `term`, known to be absent, with the next number, without comparing it to the others.
  std::uint32_t append(std::string_view term, std::uint64_t hash);
  void reserve_more(std::size_t more);
  // Room for up to `more` terms of `more_bytes` bytes made aside from the dictionary, which is
  // only read meanwhile, and taken afterwards (`take`, before `reserve_more`): a large dictionary
  // grows beside other work. The dictionary must be unchanged since; the room's table is taken
  // only if it is the size `reserve_more(more)` would make for the `more` then given.
  class Room {
    friend class TermDictionary;
    std::vector<Slot> slots_;
    std::string bytes_;
    std::vector<std::uint32_t> ends_;
    std::size_t terms_ = 0;
  };
  Room room_for(std::size_t more, std::size_t more_bytes) const;
  void take(Room&& room, std::size_t more) noexcept;
  // The bytes of the terms' texts.
  std::size_t bytes() const noexcept { return bytes_.size(); }
  void prefetch(std::uint64_t hash) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[static_cast<std::uint32_t>(hash >> 32) & (slots_.size() - 1)]);
  }
  std::size_t size() const noexcept { return ends_.size(); }
  std::string_view text(std::uint32_t id) const noexcept {
    const std::uint32_t begin = id == 0 ? 0 : ends_[id - 1];
    return std::string_view(bytes_).substr(begin, ends_[id] - begin);
  }
  std::size_t memory() const noexcept;

 private:
  // The slot holding `term`, or the free slot where it would go; the table is not empty.
  std::size_t probe(std::string_view term, std::uint32_t hash, std::uint64_t head) const noexcept;
  // The slots that hold `terms` terms (half full at most), from the size of today's on.
  std::size_t slots_for(std::size_t terms) const noexcept;
  // Today's terms in a table of `count` slots.
  std::vector<Slot> rehash(std::size_t count) const;
  void grow();
  std::string bytes_;
  std::vector<std::uint32_t> ends_;  // end of each term's text in bytes_
  std::vector<Slot> slots_;
};

struct FieldIndex {
  Recording recording = Recording::none;
  TermDictionary terms;  // term -> index into postings
  std::vector<Postings> postings;
  std::vector<std::uint32_t> docs, offsets, positions;  // every term's, one after the other
  std::vector<std::uint32_t> ranks, rank_first_positions;  // the ranked terms', one after the other
  std::vector<std::uint32_t> lengths;  // per document, tokens over all values
  double total_length = 0;
  const Postings* find(std::string_view term) const;
  float average_length(std::uint32_t doc_count) const noexcept;
  std::size_t memory() const noexcept;
};

struct StoredDocument {
  std::string counter_id, name, name_en, name_cn, name_hk;
  std::uint8_t present = 0;  // bit i: the i-th text above has a value
};

class SearchIndex {
 public:
  std::uint32_t doc_count() const noexcept { return static_cast<std::uint32_t>(stored_.size()); }
  const FieldIndex& field(Field f) const noexcept { return fields_[static_cast<std::size_t>(f)]; }
  // The fast column of score, product or market.
  std::span<const std::uint64_t> column(Field f) const noexcept;
  const StoredDocument& stored(std::uint32_t doc) const { return stored_.at(doc); }
  const Schema& schema() const noexcept { return schema_; }
  // Bytes held by the index's arrays, dictionaries and stored texts.
  std::size_t memory_usage() const noexcept { return memory_; }
  // Documents best prior first (ties by number), each one's rank in that order, and the prior at
  // each rank: the order in which a search meets the documents of a ranked term.
  std::span<const std::uint32_t> by_rank() const noexcept { return by_rank_; }
  std::span<const std::uint32_t> rank_of() const noexcept { return rank_of_; }
  std::span<const float> prior_by_rank() const noexcept { return prior_by_rank_; }

 private:
  friend std::expected<std::shared_ptr<const SearchIndex>, std::string> build_search_index(
      const Schema&, const request::SecurityRows&, std::size_t);
  Schema schema_;
  std::array<FieldIndex, kFieldCount> fields_;
  std::vector<std::uint64_t> score_, product_, market_;
  std::vector<StoredDocument> stored_;
  std::vector<std::uint32_t> by_rank_, rank_of_;
  std::vector<float> prior_by_rank_;
  std::size_t memory_ = 0;
};

// Positions of a field's later value start after a gap of this many positions, so that a phrase
// never joins two values.
inline constexpr std::uint32_t kPositionGap = 1;
// The writer's fixed memory budget; a list that needs more fails the build.
inline constexpr std::size_t kWriterMemoryBudget = std::size_t{1} << 30;

// The ranking's weight of a product and market code pair, and a document's prior: log2 of its
// stored score times that weight, in 32-bit floats. A document's final score is its prior times
// the text score.
float ranking_weight(std::uint64_t product, std::uint64_t market) noexcept;
float document_prior(std::uint64_t stored_score, std::uint64_t product, std::uint64_t market) noexcept;

// Builds the index of `items` (borrowed) with `schema`, or gives the build's error text. The
// fields are built side by side on up to `threads` threads (the caller's and the runtime's
// blocking pool's, when the runtime is up); the index is the same for every count.
std::expected<std::shared_ptr<const SearchIndex>, std::string> build_search_index(
    const Schema& schema, const request::SecurityRows& items, std::size_t threads = 4);
std::expected<std::shared_ptr<const SearchIndex>, std::string> build_search_index(
    const Schema& schema, std::span<const request::SecurityItem> items, std::size_t threads = 4);

// The process-wide slot: empty until the first published index; read without locks.
std::shared_ptr<const SearchIndex> current_search_index();
void publish_search_index(std::shared_ptr<const SearchIndex> index);
// Tests only: empties the slot.
void reset_search_index_for_tests();

}  // namespace engine_search::index
