#include "engine-search/parquet/writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <numeric>
#include <exception>
#include <set>
#include <system_error>
#include <thread>

#include "engine-search/parquet/codec.h"
#include "engine-search/parquet/encoding.h"
#include "engine-search/parquet/parallel.h"
#include "engine/app/app_info.h"

namespace engine_search::parquet {

std::string writer_created_by() { return "marketcore version " + std::string(engine::app::engine_version); }

namespace {

[[noreturn]] void fail(const std::string& why) { throw ParquetError(why); }

constexpr std::size_t max_dictionary_bytes = std::size_t{1} << 20;
constexpr std::size_t max_page_bytes = std::size_t{1} << 20;
constexpr std::size_t max_page_rows = 20000;
constexpr std::size_t slice_entries = 1024;
constexpr std::size_t index_truncate = 64;
constexpr int gzip_level = 6;

// How min and max compare for a column; none where the format leaves the order undefined or we
// write no bounds.
enum class Order : std::uint8_t { none, boolean, int32, uint32, int64, uint64, float_, double_, bytes };

Order order_of(const Column& c, const SchemaElement& e) {
  bool is_unsigned = false, is_decimal = false, is_float16 = false, is_interval = false;
  if (e.logical_type) {
    if (e.logical_type->kind == logical::integer) is_unsigned = !e.logical_type->int_signed;
    is_decimal = e.logical_type->kind == logical::decimal;
    is_float16 = e.logical_type->kind == logical::float16;
  }
  if (e.converted_type) {
    auto t = *e.converted_type;
    if (t >= converted::uint_8 && t <= converted::uint_64) is_unsigned = true;
    if (t == converted::decimal) is_decimal = true;
    if (t == 21) is_interval = true;
  }
  switch (c.type) {
    case PhysicalType::boolean: return Order::boolean;
    case PhysicalType::int32: return is_unsigned ? Order::uint32 : Order::int32;
    case PhysicalType::int64: return is_unsigned ? Order::uint64 : Order::int64;
    case PhysicalType::int96: return Order::none;
    case PhysicalType::float_: return Order::float_;
    case PhysicalType::double_: return Order::double_;
    case PhysicalType::byte_array:
    case PhysicalType::fixed_len_byte_array:
      // Decimals order by their signed value, half floats as floats, intervals not at all.
      return is_decimal || is_float16 || is_interval ? Order::none : Order::bytes;
  }
  return Order::none;
}

template <class T>
T load(std::string_view raw) {
  T v;
  std::memcpy(&v, raw.data(), sizeof v);
  return v;
}

// Negative, zero or positive as a orders before, with or after b. NaN never reaches it.
int compare(Order o, std::string_view a, std::string_view b) {
  auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  switch (o) {
    case Order::boolean: return three(a[0], b[0]);
    case Order::int32: return three(load<std::int32_t>(a), load<std::int32_t>(b));
    case Order::uint32: return three(load<std::uint32_t>(a), load<std::uint32_t>(b));
    case Order::int64: return three(load<std::int64_t>(a), load<std::int64_t>(b));
    case Order::uint64: return three(load<std::uint64_t>(a), load<std::uint64_t>(b));
    case Order::float_: return three(load<float>(a), load<float>(b));
    case Order::double_: return three(load<double>(a), load<double>(b));
    case Order::bytes: {
      int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
      return c ? c : three(a.size(), b.size());
    }
    case Order::none: break;
  }
  return 0;
}

bool is_nan(Order o, std::string_view raw) {
  if (o == Order::float_) return std::isnan(load<float>(raw));
  if (o == Order::double_) return std::isnan(load<double>(raw));
  return false;
}

struct Bounds {
  Order order = Order::none;
  bool has = false;
  std::string min, max;
  std::int64_t nulls = 0;

  void add(std::string_view raw) {
    if (order == Order::none || is_nan(order, raw)) return;
    if (!has) {
      min.assign(raw), max.assign(raw), has = true;
      return;
    }
    if (compare(order, raw, min) < 0) min.assign(raw);
    if (compare(order, raw, max) > 0) max.assign(raw);
  }
  void merge(const Bounds& other) {
    nulls += other.nulls;
    if (other.has) add(other.min), add(other.max);
  }
  // A zero bound of a float column: the minimum is written as -0 and the maximum as +0, so a
  // reader comparing either zero is never misled.
  Statistics statistics() const {
    Statistics s;
    s.null_count = nulls;
    if (has) {
      s.min_value = min;
      s.max_value = max;
      if (order == Order::float_) {
        if (load<float>(min) == 0.0f) s.min_value = std::string(std::bit_cast<std::array<char, 4>>(-0.0f).data(), 4);
        if (load<float>(max) == 0.0f) s.max_value = std::string(std::bit_cast<std::array<char, 4>>(0.0f).data(), 4);
      } else if (order == Order::double_) {
        if (load<double>(min) == 0.0) s.min_value = std::string(std::bit_cast<std::array<char, 8>>(-0.0).data(), 8);
        if (load<double>(max) == 0.0) s.max_value = std::string(std::bit_cast<std::array<char, 8>>(0.0).data(), 8);
      }
    }
    return s;
  }
};

// A maximum cut to `n` bytes still bounds every value: the last byte that can grow grows and
// what follows goes; a value of nothing but 0xff bytes stays whole.
std::string truncate_max(const std::string& v, std::size_t n) {
  if (v.size() <= n) return v;
  std::string cut = v.substr(0, n);
  while (!cut.empty()) {
    auto last = static_cast<unsigned char>(cut.back());
    if (last != 0xff) {
      cut.back() = static_cast<char>(last + 1);
      return cut;
    }
    cut.pop_back();
  }
  return v;
}

// Numbers of texts held elsewhere, found by their bytes: open addressing on a 32-bit hash kept
// per slot, so neither a lookup nor growing copies a text.
class TextIds {
 public:
  static constexpr std::uint32_t none = 0xffffffff;
  static std::uint32_t hash(std::string_view s) noexcept {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(s));
  }
  // The number whose text (`text_of(number)`) equals `key`, or `none`.
  template <class TextOf>
  std::uint32_t find(std::string_view key, std::uint32_t h, TextOf text_of) const {
    if (slots_.empty()) return none;
    for (std::size_t at = h & mask_;; at = (at + 1) & mask_) {
      const Slot& s = slots_[at];
      if (s.id == none) return none;
      if (s.hash == h && text_of(s.id) == key) return s.id;
    }
  }
  void insert(std::uint32_t id, std::uint32_t h) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place(id, h);
    ++count_;
  }
  void clear() {
    if (count_ == 0) return;
    std::fill(slots_.begin(), slots_.end(), Slot{});
    count_ = 0;
  }

 private:
  struct Slot {
    std::uint32_t id = none;
    std::uint32_t hash = 0;
  };
  void place(std::uint32_t id, std::uint32_t h) {
    std::size_t at = h & mask_;
    while (slots_[at].id != none) at = (at + 1) & mask_;
    slots_[at] = Slot{id, h};
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old)
      if (s.id != none) place(s.id, s.hash);
  }
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The values of a batch as the chunk writer takes them, value k counted from the slice's first:
// values side by side, or numbers of the entries of another dictionary that stand for them.
// `known` gives the number in our dictionary of a value already met (or none) and `learn`
// remembers it, so a dictionary's entry is looked up by its bytes once per chunk.
struct ValueRun {
  const Values& values;
  std::size_t first = 0;
  std::string_view raw(std::size_t k) const { return values.raw_at(first + k); }
  std::uint32_t known(std::size_t) const { return TextIds::none; }
  void learn(std::size_t, std::uint32_t) const {}
  ValueRun from(std::size_t k) const { return {values, first + k}; }
};

struct EntryRun {
  const Values& dictionary;
  const std::uint32_t* numbers;
  std::vector<std::uint32_t>& ours;  // by entry: its number in our dictionary, or none
  std::string_view raw(std::size_t k) const { return dictionary.raw_at(numbers[k]); }
  std::uint32_t known(std::size_t k) const { return ours[numbers[k]]; }
  void learn(std::size_t k, std::uint32_t id) const { ours[numbers[k]] = id; }
  EntryRun from(std::size_t k) const { return {dictionary, numbers + k, ours}; }
};

}  // namespace

// A page of a chunk: encoded, then packed (on any thread), then written in its place.
struct WriterPage {
  PageHeader header;                 // the compressed size once packed
  std::vector<std::uint8_t> plain;   // the encoded page, until packed
  std::vector<std::uint8_t> packed;
  std::int64_t first_row = 0;
  bool is_packed = false;

  void pack() {
    if (is_packed) return;
    gzip_compress(plain, gzip_level, packed);
    header.compressed_page_size = static_cast<std::int32_t>(packed.size());
    std::vector<std::uint8_t>().swap(plain);
    is_packed = true;
  }
};

struct ChunkWriter {
  const Column& column;
  Order order;
  bool dictionary_allowed;
  bool dictionary_full = false;
  TextIds dictionary_index;  // numbers of the dictionary's entries
  TextIds fresh;             // values of a slice not in the dictionary yet, by their position
  // Per value of the slice: its hash; its dictionary number, or none while it is not in the
  // dictionary; for one that is not, the slice position where it first comes.
  std::vector<std::uint32_t> hashes, found, first_at;
  // Per dictionary entry: 1 + the number of the last page whose bounds took it. A value that
  // comes again on the same page cannot move them.
  std::vector<std::uint32_t> bounded;
  std::uint32_t page_number = 0;
  // The dictionary whose entries the batches name (`ColumnChunkBuilder::write_entries`), with the
  // number in ours of each entry met so far (or none).
  const Values* entries_of = nullptr;
  std::vector<std::uint32_t> our_numbers;
  Values dictionary;
  std::size_t dictionary_bytes = 0;

  // The page being filled.
  std::vector<std::uint32_t> def, rep, indices;
  Values values;
  bool page_uses_dictionary = false;
  std::size_t page_entries = 0, page_rows = 0, page_value_bytes = 0;
  bool page_full = false;
  Bounds page_bounds;

  // The chunk so far. A deque, so a page handed off for packing stays where it is while more
  // pages follow.
  std::deque<WriterPage> data_pages;
  WriterPage dictionary_page;
  bool dictionary_sealed = false;  // no entry is added any more; its page is encoded
  ColumnIndex index;
  Bounds chunk_bounds;
  std::set<Encoding> encodings;
  std::int64_t entries = 0, rows = 0;
  // Once finished: the last page flushed and the dictionary page encoded.
  bool finished = false;
  // Packs an encoded page, maybe elsewhere; without it each page is packed at once.
  std::function<void(WriterPage&)> hand_off;

  ChunkWriter(const Column& c, const SchemaElement& e)
      : column(c), order(order_of(c, e)), dictionary_allowed(c.type != PhysicalType::boolean),
        dictionary(c.type, c.type_length), values(c.type, c.type_length) {
    page_bounds.order = chunk_bounds.order = order;
    page_uses_dictionary = dictionary_allowed;
    index.null_counts.emplace();
  }


  void page_done(WriterPage& page) {
    if (hand_off)
      hand_off(page);
    else
      page.pack();
  }

  // The dictionary page, once no entry can be added: when the dictionary is full, or at the end.
  void seal_dictionary() {
    if (dictionary_sealed || dictionary.size() == 0) return;
    dictionary_sealed = true;
    encode_plain(dictionary, 0, dictionary.size(), dictionary_page.plain);
    PageHeader& h = dictionary_page.header;
    h.type = PageType::dictionary_page;
    h.uncompressed_page_size = static_cast<std::int32_t>(dictionary_page.plain.size());
    h.dictionary_page = DictionaryPageHeader{static_cast<std::int32_t>(dictionary.size()), Encoding::plain_dictionary};
    page_done(dictionary_page);
  }

  std::size_t plain_size(std::string_view raw) const { return values.width ? values.width : 4 + raw.size(); }

  template <class Run>
  void add_slice(const Run& in, std::span<const std::int16_t> d, std::span<const std::int16_t> r, std::size_t count,
                 std::size_t records) {
    std::size_t present = 0;
    for (std::size_t k = 0; k < count; ++k) {
      bool here = column.max_def == 0 || d[k] == column.max_def;
      present += here;
      if (column.max_def > 0) def.push_back(static_cast<std::uint32_t>(d[k]));
      if (column.max_rep > 0) rep.push_back(static_cast<std::uint32_t>(r[k]));
    }
    page_bounds.nulls += static_cast<std::int64_t>(count - present);
    auto in_dictionary = [&](std::uint32_t id) { return dictionary.raw_at(id); };
    if (page_uses_dictionary && !dictionary_full) {
      // Would the slice's new values overfill the dictionary? Then this page ends here and the
      // chunk goes on in plain pages.
      std::size_t grow = 0;
      hashes.resize(present);
      found.resize(present);
      first_at.resize(present);
      fresh.clear();
      auto in_slice = [&](std::uint32_t k) { return in.raw(k); };
      for (std::uint32_t k = 0; k < present; ++k) {
        if ((found[k] = in.known(k)) != TextIds::none) continue;
        auto raw = in.raw(k);
        std::uint32_t h = hashes[k] = TextIds::hash(raw);
        if ((found[k] = dictionary_index.find(raw, h, in_dictionary)) != TextIds::none) {
          in.learn(k, found[k]);
          continue;
        }
        std::uint32_t first = fresh.find(raw, h, in_slice);
        if (first != TextIds::none) {
          first_at[k] = first;
          continue;
        }
        first_at[k] = k;
        fresh.insert(k, h);
        grow += plain_size(raw);
      }
      if (dictionary_bytes + grow > max_dictionary_bytes) dictionary_full = true;
    }
    if (dictionary_full && page_uses_dictionary) {
      // Flush what the page holds with the dictionary, then continue plain. The slice's levels
      // were pushed already: keep them for the new page.
      std::vector<std::uint32_t> d2(def.end() - (column.max_def > 0 ? count : 0), def.end());
      std::vector<std::uint32_t> r2(rep.end() - (column.max_rep > 0 ? count : 0), rep.end());
      def.resize(def.size() - d2.size());
      rep.resize(rep.size() - r2.size());
      auto nulls = static_cast<std::int64_t>(count - present);
      page_bounds.nulls -= nulls;
      if (page_entries > 0) flush();
      page_uses_dictionary = false;
      seal_dictionary();
      def = std::move(d2);
      rep = std::move(r2);
      page_bounds.nulls += nulls;
    }
    if (page_uses_dictionary) {
      for (std::uint32_t k = 0; k < present; ++k) {
        std::uint32_t id = found[k];
        if (id == TextIds::none) {
          if (first_at[k] == k) {
            auto raw = in.raw(k);
            id = found[k] = static_cast<std::uint32_t>(dictionary.size());
            dictionary.push_raw(raw);
            dictionary_index.insert(id, hashes[k]);
            dictionary_bytes += plain_size(raw);
            bounded.push_back(0);
          } else {
            id = found[first_at[k]];
          }
          in.learn(k, id);
        }
        if (bounded[id] != page_number + 1) {
          bounded[id] = page_number + 1;
          page_bounds.add(dictionary.raw_at(id));
        }
        indices.push_back(id);
      }
    } else {
      for (std::size_t k = 0; k < present; ++k) {
        auto raw = in.raw(k);
        page_bounds.add(raw);
        values.push_raw(raw);
        page_value_bytes += plain_size(raw);
      }
    }
    page_entries += count;
    page_rows += records;
    std::size_t level_bytes = (def.size() + rep.size()) * 2 / 8 + 8;
    std::size_t value_bytes = page_uses_dictionary
                                  ? indices.size() * static_cast<std::size_t>(bit_width_of(dictionary.size())) / 8
                                  : page_value_bytes;
    if (page_rows >= max_page_rows || level_bytes + value_bytes >= max_page_bytes) page_full = true;
  }

  void flush() {
    WriterPage& page = data_pages.emplace_back();
    auto& scratch = page.plain;
    // Room for the whole page at once (a little more than bit-packing takes), so it never grows.
    auto packed_bytes = [](std::size_t n, int bw) { return (n * static_cast<std::size_t>(bw) + 7) / 8 + 2 * (n / 504 + 2); };
    std::size_t value_room = page_uses_dictionary ? 1 + packed_bytes(indices.size(), bit_width_of(dictionary.size()))
                                                  : values.byte_size() + (values.width ? 0 : 4 * values.size());
    scratch.reserve(16 + packed_bytes(def.size(), bit_width_of(static_cast<std::uint64_t>(std::max<std::int16_t>(column.max_def, 0)))) +
                    packed_bytes(rep.size(), bit_width_of(static_cast<std::uint64_t>(std::max<std::int16_t>(column.max_rep, 0)))) +
                    value_room);
    auto levels = [&](const std::vector<std::uint32_t>& l, std::int16_t max) {
      std::size_t at = scratch.size();
      put_le32(scratch, 0);
      encode_rle_hybrid(l, bit_width_of(static_cast<std::uint64_t>(max)), scratch);
      auto len = static_cast<std::uint32_t>(scratch.size() - at - 4);
      for (int i = 0; i < 4; ++i) scratch[at + i] = static_cast<std::uint8_t>(len >> (8 * i));
    };
    if (column.max_rep > 0) levels(rep, column.max_rep);
    if (column.max_def > 0) levels(def, column.max_def);
    Encoding encoding = Encoding::plain;
    // A page without values has nothing to look up and is written plain, so a chunk of nulls only
    // needs no dictionary page.
    if (page_uses_dictionary && !indices.empty()) {
      encoding = Encoding::plain_dictionary;
      int bw = std::max(1, bit_width_of(dictionary.size() > 0 ? dictionary.size() - 1 : 0));
      scratch.push_back(static_cast<std::uint8_t>(bw));
      encode_rle_hybrid(indices, bw, scratch);
    } else {
      encode_plain(values, 0, values.size(), scratch);
    }
    PageHeader& h = page.header;
    h.type = PageType::data_page;
    h.uncompressed_page_size = static_cast<std::int32_t>(scratch.size());
    DataPageHeader d;
    d.num_values = static_cast<std::int32_t>(page_entries);
    d.encoding = encoding;
    d.statistics = page_bounds.statistics();
    h.data_page = d;
    page.first_row = rows;
    encodings.insert(encoding);
    if (column.max_def > 0 || column.max_rep > 0) encodings.insert(Encoding::rle);

    bool all_null = !page_bounds.has && page_bounds.nulls == static_cast<std::int64_t>(page_entries);
    index.null_pages.push_back(all_null);
    if (page_bounds.has) {
      index.min_values.push_back(order == Order::bytes ? page_bounds.min.substr(0, std::min(page_bounds.min.size(), index_truncate))
                                                       : page_bounds.min);
      index.max_values.push_back(order == Order::bytes ? truncate_max(page_bounds.max, index_truncate) : page_bounds.max);
    } else {
      index.min_values.emplace_back();
      index.max_values.emplace_back();
    }
    index.null_counts->push_back(page_bounds.nulls);
    chunk_bounds.merge(page_bounds);

    entries += static_cast<std::int64_t>(page_entries);
    rows += static_cast<std::int64_t>(page_rows);
    def.clear(), rep.clear(), indices.clear(), values.clear();
    page_entries = page_rows = page_value_bytes = 0;
    page_full = false;
    page_bounds = Bounds{order};
    ++page_number;
    page_done(page);
  }
};

ParquetWriter::ParquetWriter(std::vector<std::uint8_t>& out, std::vector<SchemaElement> schema, std::vector<KeyValue> entries)
    : out_(out) {
  meta_.version = 1;
  meta_.schema = std::move(schema);
  std::vector<TopField> fields;
  build_schema(meta_.schema, columns_, fields);
  meta_.key_value_metadata = std::move(entries);
  meta_.created_by = writer_created_by();
  meta_.type_defined_column_orders = columns_.size();
  out_.insert(out_.end(), {'P', 'A', 'R', '1'});
}

ParquetWriter::~ParquetWriter() = default;

void ParquetWriter::begin_row_group() {
  if (in_row_group_) fail("row group already open");
  in_row_group_ = true;
  column_ = 0;
  RowGroup g;
  g.ordinal = static_cast<std::int16_t>(meta_.row_groups.size());
  meta_.row_groups.push_back(std::move(g));
}

void ParquetWriter::write_batch(const Values& in, std::span<const std::int16_t> d, std::span<const std::int16_t> r) {
  if (!in_row_group_ || column_ >= columns_.size()) fail("no open column to write to");
  const Column& c = columns_[column_];
  if (!chunk_) chunk_ = std::make_unique<ChunkWriter>(c, meta_.schema[c.schema_index]);
  append_batch(*chunk_, in, d, r);
}

ColumnChunkBuilder::ColumnChunkBuilder(ColumnChunkBuilder&&) noexcept = default;
ColumnChunkBuilder& ColumnChunkBuilder::operator=(ColumnChunkBuilder&&) noexcept = default;
ColumnChunkBuilder::~ColumnChunkBuilder() = default;

void ColumnChunkBuilder::write_batch(const Values& values, std::span<const std::int16_t> def, std::span<const std::int16_t> rep) {
  ParquetWriter::append_batch(*chunk_, values, def, rep);
}

void ColumnChunkBuilder::finish() { ParquetWriter::finish_chunk(*chunk_); }

void ColumnChunkBuilder::defer_packing(std::function<void(std::function<void()>)> defer) {
  chunk_->hand_off = [defer = std::move(defer)](WriterPage& page) { defer([&page] { page.pack(); }); };
}

ColumnChunkBuilder ParquetWriter::chunk_builder(std::size_t column) const {
  if (column >= columns_.size()) fail("no such column");
  const Column& c = columns_[column];
  ColumnChunkBuilder b;
  b.chunk_ = std::make_unique<ChunkWriter>(c, meta_.schema[c.schema_index]);
  b.column_ = column;
  return b;
}

void ParquetWriter::add_column(ColumnChunkBuilder&& built) {
  if (!in_row_group_ || column_ >= columns_.size()) fail("no open column to close");
  if (!built.chunk_ || built.column_ != column_) fail("column chunk added out of order");
  chunk_ = std::move(built.chunk_);
  close_column();
}

namespace {

// Appends a batch of `size` values (`in`) with its levels to a chunk, slice by slice.
template <class Run>
void append_run(ChunkWriter& chunk, const Run& in, std::size_t size, std::span<const std::int16_t> d,
                std::span<const std::int16_t> r) {
  const Column& c = chunk.column;
  std::size_t n = c.max_def > 0 ? d.size() : (c.max_rep > 0 ? r.size() : size);
  if ((c.max_def > 0 && d.size() != n) || (c.max_rep > 0 && r.size() != n)) fail("level lists of different lengths");
  std::size_t present = c.max_def > 0 ? static_cast<std::size_t>(std::count(d.begin(), d.end(), c.max_def)) : n;
  if (present != size) fail("batch holds " + std::to_string(size) + " values for " + std::to_string(present) + " present entries");
  for (auto l : d.first(c.max_def > 0 ? n : 0))
    if (l < 0 || l > c.max_def) fail("definition level out of range");
  for (auto l : r.first(c.max_rep > 0 ? n : 0))
    if (l < 0 || l > c.max_rep) fail("repetition level out of range");

  auto& w = chunk;
  std::size_t at = 0, value = 0;
  while (at < n) {
    bool record_start = c.max_rep == 0 || r[at] == 0;
    if (record_start && w.page_full) w.flush();
    if (!record_start && w.rows == 0 && w.page_entries == 0) fail("column starts inside a record");
    std::size_t budget = max_page_rows - std::min(max_page_rows, w.page_rows);
    std::size_t end = at, records = 0;
    while (end < n) {
      bool starts = c.max_rep == 0 || r[end] == 0;
      if (starts) {
        if (records == budget || end - at >= slice_entries) break;
        ++records;
      }
      ++end;
    }
    if (end == at) {  // a full page that could not end here: should not happen at a record start
      w.flush();
      continue;
    }
    std::size_t count = end - at;
    std::size_t vals = 0;
    for (std::size_t k = at; k < end; ++k) vals += c.max_def == 0 || d[k] == c.max_def;
    w.add_slice(in.from(value), c.max_def > 0 ? d.subspan(at, count) : d, c.max_rep > 0 ? r.subspan(at, count) : r,
                count, records);
    value += vals;
    at = end;
  }
}

}  // namespace

void ParquetWriter::append_batch(ChunkWriter& chunk, const Values& in, std::span<const std::int16_t> d,
                                 std::span<const std::int16_t> r) {
  if (in.type != chunk.column.type || (in.width && in.width != chunk.values.width)) fail("batch of another type than its column");
  append_run(chunk, ValueRun{in}, in.size(), d, r);
}

void ColumnChunkBuilder::write_entries(const Values& dictionary, std::span<const std::uint32_t> entries,
                                       std::span<const std::int16_t> def, std::span<const std::int16_t> rep) {
  ChunkWriter& w = *chunk_;
  if (dictionary.type != w.column.type || (dictionary.width && dictionary.width != w.values.width))
    fail("batch of another type than its column");
  for (auto e : entries)
    if (e >= dictionary.size()) fail("dictionary entry " + std::to_string(e) + " out of range");
  if (w.entries_of != &dictionary) {
    w.entries_of = &dictionary;
    w.our_numbers.assign(dictionary.size(), TextIds::none);
  }
  append_run(w, EntryRun{dictionary, entries.data(), w.our_numbers}, entries.size(), def, rep);
}

void ParquetWriter::finish_chunk(ChunkWriter& w) {
  if (w.finished) return;
  if (w.page_entries > 0) w.flush();
  w.seal_dictionary();
  w.finished = true;
}

void ParquetWriter::close_column() {
  if (!in_row_group_ || column_ >= columns_.size()) fail("no open column to close");
  const Column& c = columns_[column_];
  if (!chunk_) chunk_ = std::make_unique<ChunkWriter>(c, meta_.schema[c.schema_index]);
  auto& w = *chunk_;
  finish_chunk(w);

  ColumnChunk chunk;
  ColumnMetaData m;
  m.type = c.type;
  m.path_in_schema = c.path;
  m.codec = Codec::gzip;
  m.num_values = w.entries;
  std::size_t start = out_.size();
  std::int64_t uncompressed = 0;
  OffsetIndex offsets;
  // Each page: its header, then its packed bytes.
  auto put = [&](WriterPage& page) {
    page.pack();
    std::size_t at = out_.size();
    encode_page_header(page.header, out_);
    uncompressed += static_cast<std::int64_t>(out_.size() - at) + page.header.uncompressed_page_size;
    out_.insert(out_.end(), page.packed.begin(), page.packed.end());
    return at;
  };
  if (w.dictionary_sealed) {
    put(w.dictionary_page);
    m.dictionary_page_offset = static_cast<std::int64_t>(start);
    w.encodings.insert(Encoding::plain_dictionary);
  }
  std::size_t data_start = out_.size();
  for (auto& page : w.data_pages) {
    std::size_t at = put(page);
    offsets.page_locations.push_back(
        PageLocation{static_cast<std::int64_t>(at), static_cast<std::int32_t>(out_.size() - at), page.first_row});
  }
  m.data_page_offset = static_cast<std::int64_t>(data_start);
  m.total_compressed_size = static_cast<std::int64_t>(out_.size() - start);
  m.total_uncompressed_size = uncompressed;
  m.encodings.assign(w.encodings.begin(), w.encodings.end());
  m.statistics = w.chunk_bounds.statistics();
  chunk.file_offset = static_cast<std::int64_t>(start);
  chunk.meta_data = m;

  bool indexed = !offsets.page_locations.empty();
  has_column_index_.push_back(indexed && w.order != Order::none);
  column_indexes_.push_back(std::move(w.index));
  offset_indexes_.push_back(std::move(offsets));

  auto& group = meta_.row_groups.back();
  if (column_ > 0 && w.rows != group.num_rows) fail("columns of a row group hold different numbers of rows");
  group.num_rows = w.rows;
  group.total_byte_size += uncompressed;
  group.total_compressed_size = group.total_compressed_size.value_or(0) + m.total_compressed_size;
  if (column_ == 0) group.file_offset = static_cast<std::int64_t>(start);
  group.columns.push_back(std::move(chunk));
  chunk_.reset();
  ++column_;
}

void ParquetWriter::end_row_group() {
  if (!in_row_group_) fail("no open row group");
  if (column_ != columns_.size())
    fail("row group received " + std::to_string(column_) + " column chunks for " + std::to_string(columns_.size()) + " columns");
  meta_.num_rows += meta_.row_groups.back().num_rows;
  in_row_group_ = false;
}

void ParquetWriter::close() {
  if (in_row_group_) fail("row group still open");
  // Page indexes after the last row group: every column index, then every offset index.
  std::size_t k = 0;
  for (auto& g : meta_.row_groups)
    for (auto& c : g.columns) {
      if (has_column_index_[k]) {
        std::size_t at = out_.size();
        encode_column_index(column_indexes_[k], out_);
        c.column_index_offset = static_cast<std::int64_t>(at);
        c.column_index_length = static_cast<std::int32_t>(out_.size() - at);
      }
      ++k;
    }
  k = 0;
  for (auto& g : meta_.row_groups)
    for (auto& c : g.columns) {
      if (!offset_indexes_[k].page_locations.empty()) {
        std::size_t at = out_.size();
        encode_offset_index(offset_indexes_[k], out_);
        c.offset_index_offset = static_cast<std::int64_t>(at);
        c.offset_index_length = static_cast<std::int32_t>(out_.size() - at);
      }
      ++k;
    }
  std::size_t at = out_.size();
  encode_file_metadata(meta_, out_);
  put_le32(out_, static_cast<std::uint32_t>(out_.size() - at));
  out_.insert(out_.end(), {'P', 'A', 'R', '1'});
}

namespace {

// The jobs of one row group on a few threads: copying each column chunk, the largest first as
// they take longest, and packing each page that a copy hands off, as soon as it comes: a thread
// takes a page before the next chunk, so encoded pages do not pile up. A job that fails leaves
// its failure with its column, the first one kept.
class RowGroupJobs {
 public:
  RowGroupJobs(std::vector<std::size_t> order, std::size_t columns) : order_(std::move(order)), failures_(columns) {}

  // Packs `job` (of column `column`) on whichever thread is free first.
  void add_page(std::size_t column, std::function<void()> job) {
    std::lock_guard lock(mutex_);
    pages_.push_back({column, std::move(job)});
    wake_.notify_one();
  }

  // Runs every job on `threads` threads (the caller's among them); returns when all have run.
  template <class Copy>
  void run(std::size_t threads, Copy copy) {
    run_jobs(threads, threads, [&](std::size_t) { work(copy); });
  }

  std::exception_ptr failure(std::size_t column) const { return failures_[column]; }

 private:
  struct Page {
    std::size_t column;
    std::function<void()> pack;
  };

  template <class Job>
  void attempt(std::size_t column, Job&& job) {
    try {
      job();
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!failures_[column]) failures_[column] = std::current_exception();
    }
  }

  template <class Copy>
  void work(Copy& copy) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!pages_.empty()) {
        Page page = std::move(pages_.front());
        pages_.pop_front();
        lock.unlock();
        attempt(page.column, page.pack);
        lock.lock();
      } else if (next_ < order_.size()) {
        std::size_t column = order_[next_++];
        ++copying_;
        lock.unlock();
        attempt(column, [&] { copy(column); });
        lock.lock();
        // The last copy to end wakes the threads waiting for pages that will not come.
        if (--copying_ == 0 && next_ == order_.size()) wake_.notify_all();
      } else if (copying_ == 0) {
        return;
      } else {
        wake_.wait(lock);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Page> pages_;
  std::vector<std::size_t> order_;
  std::size_t next_ = 0, copying_ = 0;
  std::vector<std::exception_ptr> failures_;
};

}  // namespace

void rewrite_parquet_file(Bytes input, std::vector<std::uint8_t>& output, std::vector<KeyValue> entries,
                          const ReadLimits& limits) {
  auto file = ParquetFile::open(input, limits);
  std::vector<KeyValue> all = file.metadata().key_value_metadata.value_or(std::vector<KeyValue>{});
  for (auto& e : entries) all.push_back(std::move(e));
  ParquetWriter writer(output, file.metadata().schema, std::move(all));
  const std::size_t columns = file.columns().size();
  // The chunks of a row group are copied apart, each into its own builder, and on a few threads
  // when the row group is large, their pages packed apart too; the chunks are then added in
  // column order, so the file is the same whatever ran where.
  auto copy = [&](std::size_t g, std::size_t c, ColumnChunkBuilder& out) {
    const Column& col = file.columns()[c];
    auto reader = file.column_reader(g, c);
    ColumnBatch batch;
    batch.values = Values(col.type, col.type_length);
    if (col.type == PhysicalType::boolean) {
      // Booleans may come RLE-encoded, which the reader decodes itself.
      for (batch.clear(); reader.next_page(batch); batch.clear()) out.write_batch(batch.values, batch.def, batch.rep);
      out.finish();
      return;
    }
    // Dictionary-encoded pages are copied as the numbers of their entries, so the values of a
    // dictionary are neither copied out nor looked up again for each row.
    RawPage page;
    std::vector<std::uint32_t> numbers;
    for (batch.clear(); reader.next_raw_page(batch, page); batch.clear()) {
      if (page.present > 0 && (page.encoding == Encoding::plain_dictionary || page.encoding == Encoding::rle_dictionary)) {
        const Values* dictionary = reader.dictionary();
        if (!dictionary) fail("dictionary-encoded page without a dictionary");
        if (page.values.empty()) fail("dictionary indices missing");
        numbers.clear();
        decode_rle_hybrid(page.values.subspan(1), page.values[0], page.present, numbers);
        // Counted against the file's limit as the values they stand for.
        std::size_t bytes = 0;
        for (auto n : numbers) {
          if (n >= dictionary->size()) fail("dictionary index " + std::to_string(n) + " out of range");
          bytes += dictionary->raw_at(n).size();
          if (bytes > file.limits().max_page_bytes) fail("dictionary page expands past the limit");
        }
        file.charge_decoded(bytes);
        out.write_entries(*dictionary, numbers, batch.def, batch.rep);
        continue;
      }
      switch (page.encoding) {
        case Encoding::plain_dictionary:
        case Encoding::rle_dictionary: break;  // a page of nulls only
        case Encoding::plain: decode_plain(page.values, page.present, batch.values); break;
        case Encoding::delta_binary_packed: decode_delta_binary_packed(page.values, page.present, batch.values); break;
        case Encoding::delta_length_byte_array: decode_delta_length_byte_array(page.values, page.present, batch.values); break;
        case Encoding::delta_byte_array:
          decode_delta_byte_array(page.values, page.present, batch.values, file.limits().max_page_bytes);
          break;
        case Encoding::byte_stream_split: decode_byte_stream_split(page.values, page.present, batch.values); break;
        default: fail("unsupported value encoding " + std::to_string(static_cast<int>(page.encoding)));
      }
      file.charge_decoded(batch.values.byte_size());
      out.write_batch(batch.values, batch.def, batch.rep);
    }
    out.finish();
  };
  for (std::size_t g = 0; g < file.row_group_count(); ++g) {
    writer.begin_row_group();
    std::vector<ColumnChunkBuilder> built;
    built.reserve(columns);
    for (std::size_t c = 0; c < columns; ++c) built.push_back(writer.chunk_builder(c));
    const auto& group = file.metadata().row_groups[g];
    const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(0, group.num_rows));
    const std::size_t threads = threads_for(rows, columns + rows / max_page_rows);
    if (threads <= 1) {
      for (std::size_t c = 0; c < columns; ++c) {
        copy(g, c, built[c]);
        writer.add_column(std::move(built[c]));
      }
    } else {
      auto cost = [&](std::size_t c) {
        const auto& chunk = group.columns[c].meta_data;
        return chunk ? chunk->total_uncompressed_size : 0;
      };
      std::vector<std::size_t> order(columns);
      std::iota(order.begin(), order.end(), std::size_t{0});
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost(a) > cost(b); });
      RowGroupJobs jobs(std::move(order), columns);
      for (std::size_t c = 0; c < columns; ++c)
        built[c].defer_packing([&jobs, c](std::function<void()> pack) { jobs.add_page(c, std::move(pack)); });
      jobs.run(threads, [&](std::size_t c) { copy(g, c, built[c]); });
      for (std::size_t c = 0; c < columns; ++c) {
        if (auto failed = jobs.failure(c)) std::rethrow_exception(failed);
        writer.add_column(std::move(built[c]));
      }
    }
    // Columns that disagree with the row group's own count make a malformed file, not a new list.
    if (writer.last_row_group_rows() != file.metadata().row_groups[g].num_rows)
      fail("row group " + std::to_string(g) + " holds " + std::to_string(writer.last_row_group_rows()) +
           " rows where its metadata says " + std::to_string(file.metadata().row_groups[g].num_rows));
    writer.end_row_group();
  }
  writer.close();
}

}  // namespace engine_search::parquet
