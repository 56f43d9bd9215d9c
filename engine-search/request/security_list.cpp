#include "engine-search/request/security_list.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine-search/parquet/encoding.h"
#include "engine-search/parquet/parallel.h"
#include "engine/util/text/utf8.h"

#include <fmt/format.h>

namespace engine_search::request {

namespace pq = engine_search::parquet;
using engine::components::stock::counter_default;
using engine::components::stock::parse_counter_into;

namespace {

bool is_text(const pq::SchemaElement& e) {
  if (e.logical_type) {
    auto k = e.logical_type->kind;
    if (k == pq::logical::string || k == pq::logical::json || k == pq::logical::enum_) return true;
  }
  if (e.converted_type) {
    auto c = *e.converted_type;
    if (c == pq::converted::utf8 || c == pq::converted::json || c == pq::converted::enum_) return true;
  }
  return false;
}

std::optional<std::int32_t> decimal_scale(const pq::SchemaElement& e) {
  if (e.logical_type && e.logical_type->kind == pq::logical::decimal) return e.logical_type->decimal_scale;
  if (e.converted_type && *e.converted_type == pq::converted::decimal) return e.scale.value_or(0);
  return std::nullopt;
}

bool is_unsigned(const pq::SchemaElement& e) {
  if (e.logical_type && e.logical_type->kind == pq::logical::integer) return !e.logical_type->int_signed;
  if (e.converted_type) {
    auto c = *e.converted_type;
    return c == pq::converted::uint_8 || c == pq::converted::uint_16 || c == pq::converted::uint_32 ||
           c == pq::converted::uint_64;
  }
  return false;
}

// A big-endian two's-complement integer of any length, as a double.
double big_endian_number(std::string_view bytes) {
  if (bytes.empty()) return 0;
  bool negative = static_cast<unsigned char>(bytes[0]) & 0x80;
  double v = 0;
  for (unsigned char c : bytes) v = v * 256 + (negative ? static_cast<unsigned char>(~c) : c);
  return negative ? -(v + 1) : v;
}

}  // namespace

ColumnCells::ColumnCells(const pq::SchemaElement& element, const pq::Column& column, pq::ColumnBatch batch)
    : element_(&element), column_(&column), batch_(std::move(batch)), rows_(batch_.entries) {
  is_text_ = is_text(element);
  decimal_scale_ = decimal_scale(element);
  is_unsigned_ = is_unsigned(element);
}

Cell ColumnCells::next() {
  Cell c;
  if (!column_) return c;
  std::size_t row = row_++;
  if (column_->max_def > 0 && batch_.def[row] != column_->max_def) return c;
  const pq::Values& v = batch_.values;
  std::size_t i = value_++;
  auto scaled = [&](double unscaled) {
    c.kind = Cell::Kind::number;
    c.number = decimal_scale_ ? unscaled / std::pow(10.0, *decimal_scale_) : unscaled;
  };
  switch (v.type) {
    case pq::PhysicalType::boolean:
      c.kind = Cell::Kind::boolean;
      c.boolean = v.fixed[i] != 0;
      return c;
    case pq::PhysicalType::int32: {
      std::int32_t x;
      std::memcpy(&x, v.fixed.data() + i * 4, 4);
      scaled(is_unsigned_ ? static_cast<double>(static_cast<std::uint32_t>(x)) : static_cast<double>(x));
      return c;
    }
    case pq::PhysicalType::int64: {
      std::int64_t x;
      std::memcpy(&x, v.fixed.data() + i * 8, 8);
      scaled(is_unsigned_ ? static_cast<double>(static_cast<std::uint64_t>(x)) : static_cast<double>(x));
      return c;
    }
    case pq::PhysicalType::float_:
    case pq::PhysicalType::double_: {
      double x;
      if (v.type == pq::PhysicalType::float_) {
        float f;
        std::memcpy(&f, v.fixed.data() + i * 4, 4);
        x = f;
      } else {
        std::memcpy(&x, v.fixed.data() + i * 8, 8);
      }
      if (std::isfinite(x)) c.kind = Cell::Kind::number, c.number = x;
      return c;
    }
    case pq::PhysicalType::int96:
      return c;
    case pq::PhysicalType::byte_array:
    case pq::PhysicalType::fixed_len_byte_array: {
      auto raw = v.raw_at(i);
      if (decimal_scale_) {
        scaled(big_endian_number(raw));
        return c;
      }
      bool valid = engine::util::text::is_valid_utf8(raw);
      if (valid) {
        c.kind = Cell::Kind::text;
        c.text = raw;
      } else if (is_text_ && v.type == pq::PhysicalType::byte_array) {
        c.kind = Cell::Kind::unreadable;
      }
      return c;
    }
  }
  return c;
}

namespace {

// The item fields in the order of `SecurityItem`, with the column names that fill them.
enum Slot : std::uint8_t {
  counter_id, score, type, name, name_en, name_cn, name_hk, name_pinyin, name_alias, name_alias_zh,
  name_alias_pinyin, slot_count, no_slot = 255
};

Slot slot_of(std::string_view column) {
  static constexpr std::array<std::pair<std::string_view, Slot>, 12> names{{
      {"counter_id", counter_id}, {"score", score}, {"type", type}, {"name", name}, {"name_en", name_en},
      {"name_cn", name_cn}, {"name_hk", name_hk}, {"name_zh_hk", name_hk}, {"name_cn_pinyin", name_pinyin},
      {"name_en_alias", name_alias}, {"name_cn_alias", name_alias_zh}, {"name_cn_alias_pinyin", name_alias_pinyin},
  }};
  for (const auto& [n, s] : names)
    if (n == column) return s;
  return no_slot;
}

// How one value of a text column reads.
enum class TextKind : std::uint8_t { text, null, unreadable };

bool required_slot(Slot slot) { return slot == counter_id || slot == score || slot == type || slot == name; }
SecurityRows::TextField text_field(Slot slot) { return static_cast<SecurityRows::TextField>(slot - type); }

struct FieldRead;

// A run of rows of one column chunk, read on whichever thread takes it: a few of its data pages,
// or the whole chunk for the columns read through cells. The texts it meets outside the
// dictionary go to a store of its own, joined to the field's once every part is done.
struct Part {
  FieldRead* field = nullptr;
  std::size_t group = 0;
  std::size_t row = 0;      // its first row in the list
  std::size_t entries = 0;  // its rows
  pq::PagePlace from;      // its first data page, unless read through cells
  std::size_t cost = 0;     // its bytes once inflated, to hand out the larger parts first
  SecurityRows::Texts texts;
  std::vector<std::pair<std::size_t, std::size_t>> own_numbers;  // row runs whose numbers are into `texts`
  std::vector<std::size_t> refused;
  bool lost = false;  // the chunk could not be read: its row group is lost
  std::exception_ptr failure;  // a decoded total past the limit, or a failed allocation
};

// How a row reads a dictionary entry: one lookup a row, side by side.
struct Entry {
  std::uint32_t number = 0;  // in the field's store
  std::uint32_t size = 0;    // its bytes (a page's own size is an int32)
  TextKind kind = TextKind::text;
};

// A column chunk's reader and its dictionary's entries as the field reads them.
struct Chunk {
  std::optional<pq::ColumnReader> reader;
  std::vector<Entry> entries;
};

// One item field and the top-level column that fills it.
struct FieldRead {
  enum class Path : std::uint8_t { texts, scores, cells };
  std::size_t field = 0;
  Slot slot = no_slot;
  bool present = true;                 // the file has the field
  const pq::Column* column = nullptr;  // none when the field is a group or a list
  const pq::SchemaElement* element = nullptr;
  Path path = Path::cells;
  std::vector<Chunk> chunks;  // per row group, for the columns read page by page
  std::vector<Part> parts;
  std::vector<std::uint8_t> lost;
  std::exception_ptr failure;
};

// Parsed straight into the row's counter, which may hold anything before.
bool counter_of(std::string_view text, engine::components::stock::Counter& out) {
  if (text.empty() || text == "--") {
    out = counter_default();
    return true;
  }
  return parse_counter_into(text, out);
}

// Reads the list's fields into `rows` in three steps a field at a time, which may run on several
// threads: the field sizes its column and reads its chunks' page headers and dictionaries; then
// its parts fill their rows; then it joins its parts' texts.
class ListRead {
 public:
  ListRead(const pq::ParquetFile& file, SecurityRows& rows, const std::vector<std::size_t>& bases)
      : file_(file), rows_(rows), bases_(bases), total_(bases.back()) {}

  // Sizes the field's column, reads its chunks' headers and dictionaries and makes its parts.
  // `buffer` is the thread's for inflating pages.
  void plan(FieldRead& f, std::vector<std::uint8_t>& buffer) {
    const std::size_t groups = bases_.size() - 1;
    f.lost.assign(groups, 0);
    try {
      switch (f.slot) {
        // Unwritten: every row is parsed into place below, or refused and dropped, or the read fails.
        case counter_id: rows_.counters().resize(total_); break;
        case score: rows_.scores().resize(total_, 0.0); break;
        default: rows_.texts(text_field(f.slot)).rows.resize(total_, 0); break;
      }
      if (f.column) {
        const bool decimal = decimal_scale(*f.element).has_value();
        if (f.column->type == pq::PhysicalType::byte_array && !decimal && f.slot != score) f.path = FieldRead::Path::texts;
        else if (f.column->type == pq::PhysicalType::double_ && f.slot == score) f.path = FieldRead::Path::scores;
      }
      if (!f.present) return;
      if (f.path != FieldRead::Path::cells) f.chunks.resize(groups);
      // A part of a few pages is worth a thread's time; smaller ones share one.
      const std::size_t target = std::max<std::size_t>(4096, total_ / 16);
      for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t base = bases_[g], count = bases_[g + 1] - base;
        if (!f.column) {
          if (required_slot(f.slot)) f.lost[g] = 1;  // reads null in every row
          continue;
        }
        if (f.path == FieldRead::Path::cells) {
          Part p;
          p.group = g, p.row = base, p.entries = count;
          p.cost = static_cast<std::size_t>(std::max<std::int64_t>(meta(g, *f.column).total_uncompressed_size, 0));
          f.parts.push_back(std::move(p));
          continue;
        }
        std::size_t first_part = f.parts.size();
        try {
          Chunk& chunk = f.chunks[g];
          chunk.reader.emplace(file_.column_reader(g, column_index(*f.column)));
          auto pages = chunk.reader->data_pages(&buffer);
          std::size_t entries = 0;
          for (const auto& page : pages) entries += page.entries;
          if (entries != count) throw pq::ParquetError("column chunk with another number of rows");
          if (f.path == FieldRead::Path::texts) dictionary(f, chunk);
          std::size_t row = base;
          for (std::size_t i = 0; i < pages.size();) {
            Part p;
            p.group = g, p.row = row, p.from = pages[i];
            do {
              p.entries += pages[i].entries;
              p.cost += pages[i].size;
              ++i;
            } while (i < pages.size() && p.entries < target && pages[i].after_dictionary == p.from.after_dictionary);
            row += p.entries;
            f.parts.push_back(std::move(p));
          }
        } catch (const pq::DecodedSizeError&) {
          throw;
        } catch (const pq::ParquetError&) {
          f.lost[g] = 1;  // the row group is lost whole
          f.parts.resize(first_part);
          f.chunks[g] = Chunk{};
        }
      }
      for (auto& p : f.parts) p.field = &f;
    } catch (...) {
      f.failure = std::current_exception();
      f.parts.clear();
    }
  }

  // `buffer` is the thread's for inflating pages, kept from part to part.
  void fill(Part& p, std::vector<std::uint8_t>& buffer) {
    try {
      FieldRead& f = *p.field;
      switch (f.path) {
        case FieldRead::Path::texts: texts(p, buffer); break;
        case FieldRead::Path::scores: scores(p, buffer); break;
        case FieldRead::Path::cells: cells(p); break;
      }
    } catch (const pq::DecodedSizeError&) {
      p.failure = std::current_exception();
    } catch (const pq::ParquetError&) {
      p.lost = true;
    } catch (...) {
      p.failure = std::current_exception();
    }
  }

  // Joins the parts' own texts to the field's store, in order, and renumbers their rows.
  void join(FieldRead& f) {
    if (f.slot == counter_id || f.slot == score) return;
    auto& store = rows_.texts(text_field(f.slot));
    try {
      std::size_t bytes = store.heap.size(), texts = store.starts.size();
      for (const auto& p : f.parts) bytes += p.texts.heap.size(), texts += p.texts.count() - 1;
      constexpr std::size_t max = std::numeric_limits<std::uint32_t>::max();
      if (bytes > max || texts > max) {
        // Past what the store numbers: every row group with texts of its own is lost.
        for (auto& p : f.parts)
          if (p.texts.count() > 1) p.lost = true;
        return;
      }
      store.heap.reserve(bytes);
      store.starts.reserve(texts);
      for (auto& p : f.parts) {
        if (p.lost || p.failure || p.texts.count() <= 1) continue;
        const auto shift = static_cast<std::uint32_t>(store.count() - 1);
        const auto at = static_cast<std::uint32_t>(store.heap.size());
        store.heap.insert(store.heap.end(), p.texts.heap.begin(), p.texts.heap.end());
        for (std::size_t k = 2; k < p.texts.starts.size(); ++k) store.starts.push_back(p.texts.starts[k] + at);
        for (auto [from, to] : p.own_numbers)
          for (std::size_t r = from; r < to; ++r)
            if (store.rows[r]) store.rows[r] += shift;
        p.texts = SecurityRows::Texts{};
      }
    } catch (...) {
      f.failure = std::current_exception();
    }
  }

 private:
  std::size_t column_index(const pq::Column& column) const { return static_cast<std::size_t>(&column - file_.columns().data()); }
  const pq::ColumnMetaData& meta(std::size_t group, const pq::Column& column) const {
    return *file_.metadata().row_groups[group].columns[column_index(column)].meta_data;
  }

  // The chunk's dictionary, once: each entry checked and stored in the field's store (a counter
  // is parsed per row).
  void dictionary(FieldRead& f, Chunk& chunk) {
    const pq::Values* dict = chunk.reader->dictionary();
    if (!dict) return;
    const bool marked_text = is_text(*f.element);
    const std::size_t n = dict->size();
    const std::size_t* offsets = dict->offsets.data();
    std::string_view heap(reinterpret_cast<const char*>(dict->heap.data()), dict->heap.size());
    // The common case at once: the entries side by side are UTF-8, and each starts a character,
    // so each is UTF-8 on its own.
    bool all_valid = engine::util::text::is_valid_utf8(heap);
    for (std::size_t i = 0; all_valid && i < n; ++i)
      all_valid = offsets[i] == offsets[i + 1] || (static_cast<unsigned char>(heap[offsets[i]]) & 0xC0) != 0x80;
    chunk.entries.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      Entry& e = chunk.entries[i];
      e.size = static_cast<std::uint32_t>(offsets[i + 1] - offsets[i]);
      if (!all_valid && !engine::util::text::is_valid_utf8(dict->bytes_at(i))) e.kind = marked_text ? TextKind::unreadable : TextKind::null;
    }
    if (f.slot == counter_id) return;
    auto& store = rows_.texts(text_field(f.slot));
    constexpr std::size_t max = std::numeric_limits<std::uint32_t>::max();
    if (heap.size() > max - store.heap.size() || n > max - store.starts.size())
      throw pq::ParquetError("security list texts past 4 GiB");
    // The entries' bytes in one piece, each a text of the store; one that is no text is stored
    // but read by no row, and an empty one is text 0.
    const std::size_t at = store.heap.size();
    pq::grow_for(store.heap, heap.size());
    pq::grow_for(store.starts, n);
    store.heap.insert(store.heap.end(), heap.begin(), heap.end());
    for (std::size_t i = 0; i < n; ++i) {
      if (offsets[i] == offsets[i + 1]) continue;
      if (chunk.entries[i].kind == TextKind::text) chunk.entries[i].number = static_cast<std::uint32_t>(store.starts.size() - 1);
      store.starts.push_back(static_cast<std::uint32_t>(at + offsets[i + 1]));
    }
  }

  // A text column's part, page by page, its values decoded straight into place: a dictionary
  // entry was checked and stored once, other texts go to the part's own store.
  void texts(Part& p, std::vector<std::uint8_t>& buffer) {
    FieldRead& f = *p.field;
    Chunk& chunk = f.chunks[p.group];
    const pq::Column& column = *f.column;
    const bool marked_text = is_text(*f.element);
    const bool nullable_text = !required_slot(f.slot);
    const bool counters = f.slot == counter_id;
    SecurityRows::Texts* store = counters ? nullptr : &rows_.texts(text_field(f.slot));
    auto& counter_rows = rows_.counters();
    auto reader = chunk.reader->part(p.from, p.entries, &buffer);
    if (store) pq::grow_for(p.texts.heap, p.cost);

    auto refuse = [&](std::size_t row) { p.refused.push_back(row); };
    auto null = [&](std::size_t row) {
      if (!nullable_text) refuse(row);  // the row stays 0, ""
    };
    // A value outside the dictionary.
    auto own = [&](std::size_t row, std::string_view v) {
      if (!engine::util::text::is_valid_utf8(v)) {
        if (marked_text) refuse(row);
        else null(row);
        return;
      }
      if (counters) {
        if (!counter_of(v, counter_rows[row])) refuse(row);
      } else if (!p.texts.add(v, store->rows[row])) {
        throw pq::ParquetError("security list texts past 4 GiB");
      }
    };

    std::vector<std::uint32_t> indices;
    pq::Values decoded(pq::PhysicalType::byte_array, 0);
    const bool has_def = column.max_def > 0;
    each_page(reader, p, [&](const pq::RawPage& page, const pq::ColumnBatch& levels, std::size_t row) {
      const std::int16_t* def = has_def ? levels.def.data() : nullptr;
      const auto max_def = column.max_def;
      std::size_t charged = 0;
      switch (page.encoding) {
        case pq::Encoding::plain_dictionary:
        case pq::Encoding::rle_dictionary: {
          if (page.present == 0) {
            for (std::size_t k = 0; k < page.entries; ++k) null(row + k);
            break;
          }
          const pq::Values* dict = dictionary_indices(reader, page, indices);
          const std::size_t n = dict->size();
          const Entry* entries = chunk.entries.data();
          std::size_t v = 0;
          for (std::size_t k = 0; k < page.entries; ++k) {
            const std::size_t r = row + k;
            if (def && def[k] != max_def) {
              null(r);
              continue;
            }
            const std::uint32_t i = indices[v++];
            if (i >= n) throw pq::ParquetError("dictionary index " + std::to_string(i) + " out of range");
            // Each row counts as the text it reads as, though the text is stored once.
            const Entry& e = entries[i];
            charged += e.size;
            switch (e.kind) {
              case TextKind::unreadable: refuse(r); break;
              case TextKind::null: null(r); break;
              case TextKind::text:
                if (counters) {
                  if (!counter_of(dict->bytes_at(i), counter_rows[r])) refuse(r);
                } else {
                  store->rows[r] = e.number;
                }
                break;
            }
          }
          break;
        }
        case pq::Encoding::plain: {
          // Length-prefixed values read in place.
          if (store) p.own_numbers.emplace_back(row, row + page.entries);
          pq::Bytes data = page.values;
          std::size_t pos = 0;
          for (std::size_t k = 0; k < page.entries; ++k) {
            if (def && def[k] != max_def) {
              null(row + k);
              continue;
            }
            if (data.size() - pos < 4) throw pq::ParquetError("PLAIN byte array length past the end of the page");
            std::uint32_t len = data[pos] | data[pos + 1] << 8 | data[pos + 2] << 16 | static_cast<std::uint32_t>(data[pos + 3]) << 24;
            pos += 4;
            if (len > data.size() - pos) throw pq::ParquetError("PLAIN byte array past the end of the page");
            own(row + k, std::string_view(reinterpret_cast<const char*>(data.data()) + pos, len));
            pos += len;
            charged += len;
          }
          break;
        }
        default: {
          // The other encodings through the general decoders.
          decoded.clear();
          switch (page.encoding) {
            case pq::Encoding::delta_length_byte_array:
              pq::decode_delta_length_byte_array(page.values, page.present, decoded);
              break;
            case pq::Encoding::delta_byte_array:
              pq::decode_delta_byte_array(page.values, page.present, decoded, file_.limits().max_page_bytes);
              break;
            default:
              throw pq::ParquetError("unsupported value encoding of a text column");
          }
          if (decoded.size() < page.present) throw pq::ParquetError("page holds fewer values than its levels");
          if (store) p.own_numbers.emplace_back(row, row + page.entries);
          std::size_t v = 0;
          for (std::size_t k = 0; k < page.entries; ++k) {
            if (def && def[k] != max_def) null(row + k);
            else own(row + k, decoded.bytes_at(v++));
          }
          charged += decoded.byte_size();
          break;
        }
      }
      return charged;
    });
  }

  // A score column of doubles, page by page straight into place; a null or a value that is not
  // finite refuses its row.
  void scores(Part& p, std::vector<std::uint8_t>& buffer) {
    FieldRead& f = *p.field;
    const pq::Column& column = *f.column;
    auto reader = f.chunks[p.group].reader->part(p.from, p.entries, &buffer);
    auto& out = rows_.scores();
    std::vector<std::uint32_t> indices;
    pq::Values decoded(pq::PhysicalType::double_, 0);
    const bool has_def = column.max_def > 0;
    each_page(reader, p, [&](const pq::RawPage& page, const pq::ColumnBatch& levels, std::size_t row) {
      const std::uint8_t* values = nullptr;  // the present values' little-endian bytes side by side
      const std::uint32_t* index = nullptr;  // or their dictionary indices
      const pq::Values* dict = nullptr;
      if (page.present > 0) {
        switch (page.encoding) {
          case pq::Encoding::plain:
            if (page.present > page.values.size() / 8) throw pq::ParquetError("PLAIN values past the end of the page");
            values = page.values.data();
            break;
          case pq::Encoding::plain_dictionary:
          case pq::Encoding::rle_dictionary:
            dict = dictionary_indices(reader, page, indices);
            index = indices.data();
            values = dict->fixed.data();
            break;
          case pq::Encoding::byte_stream_split:
            decoded.clear();
            pq::decode_byte_stream_split(page.values, page.present, decoded);
            values = decoded.fixed.data();
            break;
          default:
            throw pq::ParquetError("unsupported value encoding of a score column");
        }
      }
      const std::size_t n = dict ? dict->size() : 0;
      std::size_t v = 0;
      for (std::size_t k = 0; k < page.entries; ++k) {
        const std::size_t r = row + k;
        if (has_def && levels.def[k] != column.max_def) {
          p.refused.push_back(r);
          continue;
        }
        std::size_t i = v++;
        if (index) {
          i = index[i];
          if (i >= n) throw pq::ParquetError("dictionary index " + std::to_string(i) + " out of range");
        }
        double x;
        std::memcpy(&x, values + i * 8, 8);
        if (std::isfinite(x)) out[r] = x;
        else p.refused.push_back(r);
      }
      return page.present * 8;
    });
  }

  // Walks a part's pages: `read_page(page, levels, first row)` places one page's rows and returns the
  // bytes it decoded; the pages must hold the part's rows exactly.
  template <class Reader, class ReadPage>
  void each_page(Reader& reader, const Part& p, ReadPage&& read_page) {
    pq::ColumnBatch levels;
    pq::RawPage page;
    std::size_t row = p.row;
    const std::size_t end = p.row + p.entries;
    while (true) {
      levels.clear();
      if (!reader.next_raw_page(levels, page)) break;
      if (page.entries > end - row) throw pq::ParquetError("column chunk with another number of rows");
      file_.charge_decoded(read_page(std::as_const(page), std::as_const(levels), row));
      row += page.entries;
    }
    if (row != end) throw pq::ParquetError("column chunk with another number of rows");
  }

  // A dictionary-encoded page's indices into `indices`; returns the chunk's dictionary.
  template <class Reader>
  static const pq::Values* dictionary_indices(const Reader& reader, const pq::RawPage& page, std::vector<std::uint32_t>& indices) {
    const pq::Values* dict = reader.dictionary();
    if (!dict) throw pq::ParquetError("dictionary-encoded page without a dictionary");
    if (page.values.empty()) throw pq::ParquetError("dictionary indices missing");
    indices.clear();
    pq::decode_rle_hybrid(page.values.subspan(1), page.values[0], page.present, indices);
    return dict;
  }

  // Any other column through its cells, by the item reader's rules.
  void cells(Part& p) {
    FieldRead& f = *p.field;
    auto batch = file_.read_column(p.group, column_index(*f.column));
    if (batch.entries != p.entries) throw pq::ParquetError("column chunk with another number of rows");
    ColumnCells cells(*f.element, *f.column, std::move(batch));
    for (std::size_t k = 0; k < p.entries; ++k) {
      const std::size_t r = p.row + k;
      Cell c = cells.next();
      if (!apply(p, c, r)) p.refused.push_back(r);
    }
    if (f.slot != counter_id && f.slot != score) p.own_numbers.emplace_back(p.row, p.row + p.entries);
  }

  // Applies one cell to a row by its field's rule; false when the rule refuses it.
  bool apply(Part& p, const Cell& c, std::size_t row) {
    if (c.kind == Cell::Kind::unreadable) return false;
    const Slot slot = p.field->slot;
    switch (slot) {
      case counter_id:
        return c.kind == Cell::Kind::text && counter_of(c.text, rows_.counters()[row]);
      case score:
        if (c.kind != Cell::Kind::number) return false;
        rows_.scores()[row] = c.number;
        return true;
      default: {
        auto& number = rows_.texts(text_field(slot)).rows[row];
        if (c.kind == Cell::Kind::null) {
          number = 0;
          return slot != type && slot != name;
        }
        if (c.kind != Cell::Kind::text) return false;
        if (!p.texts.add(c.text, number)) throw pq::ParquetError("security list texts past 4 GiB");
        return true;
      }
    }
  }

  const pq::ParquetFile& file_;
  SecurityRows& rows_;
  const std::vector<std::size_t>& bases_;
  std::size_t total_;
};

}  // namespace

std::expected<SecurityRows, std::string> read_security_list(std::span<const std::uint8_t> input,
                                                           const pq::ReadLimits& limits) {
  std::optional<pq::ParquetFile> file;
  try {
    file.emplace(pq::ParquetFile::open(input, limits));
  } catch (const pq::ParquetError& e) {
    return std::unexpected(std::string(e.what()));
  }
  SecurityRows rows;
  const auto& fields = file->fields();
  // Which top-level field fills which item field. A field named twice (both names of name_hk
  // included) makes every row's object carry a duplicate, and no counter column every row miss it.
  std::vector<std::pair<std::size_t, Slot>> used;
  std::array<int, slot_count> seen{};
  for (std::size_t f = 0; f < fields.size(); ++f) {
    Slot s = slot_of(fields[f].name);
    if (s == no_slot) continue;
    if (seen[s]++) return rows;
    used.emplace_back(f, s);
  }
  if (!seen[counter_id]) return rows;

  // Every row group's rows in place from the start, presized from the row groups' counts; each
  // row counts 16 bytes against the decoded total, so a footer cannot claim rows beyond it.
  const std::size_t groups = file->row_group_count();
  std::vector<std::size_t> bases(groups + 1, 0);
  for (std::size_t g = 0; g < groups; ++g) {
    auto count = static_cast<std::size_t>(file->metadata().row_groups[g].num_rows);
    if (count > (SIZE_MAX >> 5) - bases[g]) return std::unexpected(std::string("the file claims too many rows"));
    bases[g + 1] = bases[g] + count;
  }
  const std::size_t total = bases[groups];
  try {
    file->charge_decoded(total * 16);
  } catch (const pq::DecodedSizeError& e) {
    return std::unexpected(std::string(e.what()));
  }

  // Every item field, those the file lacks reading "" or 0 in every row.
  std::vector<FieldRead> reads;
  reads.reserve(slot_count);
  for (auto [f, slot] : used) {
    FieldRead r;
    r.field = f;
    r.slot = slot;
    if (fields[f].column) {
      r.column = &file->columns()[*fields[f].column];
      r.element = &file->metadata().schema[r.column->schema_index];
    }
    reads.push_back(std::move(r));
  }
  for (std::size_t s = score; s < slot_count; ++s) {
    if (seen[s]) continue;
    FieldRead r;
    r.slot = static_cast<Slot>(s);
    r.present = false;
    reads.push_back(std::move(r));
  }

  // Large lists spread the work over a few threads, each taking what is ready: a field's first
  // round, else the largest part of a field past it, else the join of a field whose parts are
  // all done. The call still returns only when all are done.
  ListRead read(*file, rows, bases);
  struct Progress {
    bool planned = false, joining = false;
    std::size_t next_part = 0, parts_done = 0;
  };
  std::vector<Progress> progress(reads.size());
  std::mutex lock;
  std::condition_variable changed;
  std::size_t next_plan = 0, joined = 0;
  auto worker = [&] {
    std::vector<std::uint8_t> buffer;
    std::unique_lock held(lock);
    while (joined < reads.size()) {
      if (next_plan < reads.size()) {
        std::size_t i = next_plan++;
        held.unlock();
        read.plan(reads[i], buffer);
        held.lock();
        progress[i].planned = true;
        changed.notify_all();
        continue;
      }
      std::size_t best = reads.size();
      for (std::size_t i = 0; i < reads.size(); ++i) {
        const auto& p = progress[i];
        if (!p.planned || p.next_part >= reads[i].parts.size()) continue;
        if (best == reads.size() || reads[i].parts[p.next_part].cost > reads[best].parts[progress[best].next_part].cost) best = i;
      }
      if (best < reads.size()) {
        Part& part = reads[best].parts[progress[best].next_part++];
        held.unlock();
        read.fill(part, buffer);
        held.lock();
        if (++progress[best].parts_done == reads[best].parts.size()) changed.notify_all();
        continue;
      }
      std::size_t ready = reads.size();
      for (std::size_t i = 0; i < reads.size() && ready == reads.size(); ++i) {
        const auto& p = progress[i];
        if (p.planned && !p.joining && p.parts_done == reads[i].parts.size()) ready = i;
      }
      if (ready < reads.size()) {
        progress[ready].joining = true;
        held.unlock();
        read.join(reads[ready]);
        held.lock();
        if (++joined == reads.size()) changed.notify_all();
        continue;
      }
      changed.wait(held);
    }
  };
  const std::size_t threads = pq::threads_for(total, reads.size());
  pq::run_jobs(threads, threads, [&](std::size_t) { worker(); });

  auto failed = [&](const std::exception_ptr& failure) -> std::optional<std::string> {
    try {
      std::rethrow_exception(failure);
    } catch (const pq::DecodedSizeError& e) {
      return std::string(e.what());
    } catch (const pq::ParquetError& e) {
      return std::string(e.what());
    } catch (const std::bad_alloc&) {
      return fmt::format("a list of {} rows does not fit in memory", total);
    } catch (const std::length_error&) {
      return fmt::format("a list of {} rows does not fit in memory", total);
    }
  };
  for (const auto& r : reads) {
    if (r.failure) return std::unexpected(*failed(r.failure));
    for (const auto& p : r.parts)
      if (p.failure) return std::unexpected(*failed(p.failure));
  }

  // Rows a rule refused, and the row groups a field could not read, are dropped.
  std::vector<std::uint8_t> lost(groups, 0);
  bool dropped = false;
  for (auto& r : reads) {
    for (const auto& p : r.parts) {
      if (p.lost) r.lost[p.group] = 1;
      dropped |= !p.refused.empty();
    }
    for (std::size_t g = 0; g < groups; ++g) lost[g] |= r.lost[g];
  }
  for (auto l : lost) dropped |= l != 0;
  if (dropped) {
    std::vector<std::uint8_t> keep(total, 1);
    for (std::size_t g = 0; g < groups; ++g)
      if (lost[g]) std::fill(keep.begin() + static_cast<std::ptrdiff_t>(bases[g]), keep.begin() + static_cast<std::ptrdiff_t>(bases[g + 1]), 0);
    for (const auto& r : reads)
      for (const auto& p : r.parts)
        for (auto row : p.refused) keep[row] = 0;
    rows.keep_only(keep);
  }
  return rows;
}

std::string file_version(const pq::FileMetaData& metadata) {
  if (!metadata.key_value_metadata) return "";
  for (const auto& kv : *metadata.key_value_metadata)
    if (kv.key == "checksum") return kv.value.value_or("");
  return "";
}

}  // namespace engine_search::request
