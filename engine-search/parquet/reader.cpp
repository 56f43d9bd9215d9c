/*
 * Turns the bytes of a Parquet file into typed column batches. ParquetFile::open checks both ends
 * of the file, decodes the footer, flattens the schema into leaf columns and matches each row
 * group's chunks to them by position. column_reader then cuts a chunk's bytes out of the file, and
 * the ColumnReader moves a cursor over its pages: next_header takes a page, read_dictionary keeps
 * the dictionary, read_data_page decodes levels and read_values the values. Inflated pages and
 * decoded output are charged to one atomic counter on the file. For threaded reading, data_pages
 * runs first and part then makes a reader for a stretch of pages.
 */
#include "engine-search/parquet/reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine-search/parquet/codec.h"
#include "engine-search/parquet/encoding.h"
#include "engine-search/parquet/thrift.h"

namespace engine_search::parquet {
namespace {

// Marked noreturn so that a function with a result may end in a call to it, as the catch block of
// read_footer does.
[[noreturn]] void fail(const std::string& why) { throw ParquetError(why); }

constexpr int max_schema_depth = 64;

std::string encoding_name(Encoding e) {
  switch (e) {
    case Encoding::plain: return "PLAIN";
    case Encoding::plain_dictionary: return "PLAIN_DICTIONARY";
    case Encoding::rle: return "RLE";
    case Encoding::bit_packed: return "BIT_PACKED";
    case Encoding::delta_binary_packed: return "DELTA_BINARY_PACKED";
    case Encoding::delta_length_byte_array: return "DELTA_LENGTH_BYTE_ARRAY";
    case Encoding::delta_byte_array: return "DELTA_BYTE_ARRAY";
    case Encoding::rle_dictionary: return "RLE_DICTIONARY";
    case Encoding::byte_stream_split: return "BYTE_STREAM_SPLIT";
  }
  // A number that matches no enumerator leaves the switch and is named by its value, so an error
  // text can be built for encodings this enum lacks.
  return "encoding " + std::to_string(static_cast<int>(e));
}

// Walks the flat, depth-first schema list as a tree. `next` is one cursor shared by the whole
// recursion, while `def` and `rep` go by value, so siblings each start from their parent's levels.
// `path` is shared too and must leave each call as it came in.
struct SchemaWalk {
  const std::vector<SchemaElement>& schema;
  std::vector<Column>& columns;
  // Index of the first element not yet taken. It starts at 1 because element 0 is the root, which
  // build_schema handles itself.
  std::size_t next = 1;

  void walk(std::size_t index, std::vector<std::string>& path, std::size_t field, std::int16_t def, std::int16_t rep,
            int depth) {
    // Top-level fields are at depth 1, so depth 64 passes and 65 fails. This bounds the recursion,
    // whose depth the file's data decides.
    if (depth > max_schema_depth) fail("schema nested too deeply");
    const SchemaElement& e = schema[index];
    auto repetition = e.repetition.value_or(Repetition::required);
    // An optional or repeated element adds a definition level, and a repeated one a repetition
    // level as well. An optional group holding a repeated group holding an optional leaf gives
    // max_def 3 and max_rep 1; a required element adds nothing.
    if (repetition != Repetition::required) ++def;
    if (repetition == Repetition::repeated) ++rep;
    path.push_back(e.name);
    std::int32_t children = e.num_children.value_or(0);
    if (children < 0) fail("schema element with a negative number of children");
    if (children > 0) {
      // `next` is at most schema.size(), so the subtraction cannot wrap. With 5 elements and next
      // at 3, two are left and a count of 3 is refused before the loop.
      if (static_cast<std::size_t>(children) > schema.size() - next) fail("schema element has more children than the schema holds");
      for (std::int32_t i = 0; i < children; ++i) {
        // Grandchildren take elements too: each child must still be there.
        if (next >= schema.size()) fail("schema element has more children than the schema holds");
        // `next` moves on before the call runs, so inside it the cursor already stands at the
        // child's own first child. On return it stands past the child's whole subtree, at the next
        // sibling.
        walk(next++, path, field, def, rep, depth + 1);
      }
    } else if (e.type) {
      Column c;
      c.path = path;
      c.schema_index = index;
      c.field = field;
      c.type = *e.type;
      // The unsigned cast turns a negative type into a huge number, so one comparison covers both
      // ends of the range 0 to 7.
      if (static_cast<std::uint32_t>(c.type) > 7) fail("unknown physical type " + std::to_string(static_cast<int>(c.type)));
      c.type_length = e.type_length.value_or(0);
      if (c.type == PhysicalType::fixed_len_byte_array && (c.type_length <= 0 || c.type_length > (1 << 20)))
        fail("FIXED_LEN_BYTE_ARRAY column without a usable length");
      c.max_def = def;
      c.max_rep = rep;
      columns.push_back(std::move(c));
    }
    path.pop_back();
  }
};

// Bytes 10 01 00 00 (hex) give 0x110, which is 272. The last byte is widened to unsigned before
// its shift, since as an int a byte of 0x80 or more would reach the sign bit.
std::uint32_t le32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// The length is returned without comparing it to `tail`, which may be shorter than the footer;
// read_footer and open make that comparison.
std::uint32_t footer_length(Bytes tail) {
  if (tail.size() < 8) fail("not a parquet file: too short");
  const std::uint8_t* end = tail.data() + tail.size();
  if (std::memcmp(end - 4, "PARE", 4) == 0) fail("encrypted parquet files are not supported");
  if (std::memcmp(end - 4, "PAR1", 4) != 0) fail("not a parquet file: no closing magic");
  return le32(end - 8);
}

FileMetaData read_footer(Bytes bytes) {
  std::uint32_t len = footer_length(bytes);
  // footer_length has already refused anything under 8 bytes, so the subtraction cannot wrap. In
  // 100 bytes with a length of 20, the metadata starts at 100 - 8 - 20 = 72.
  if (len > bytes.size() - 8) fail("footer length " + std::to_string(len) + " does not fit the file");
  try {
    auto meta = decode_file_metadata(bytes.subspan(bytes.size() - 8 - len, len));
    if (meta.encrypted) fail("encrypted parquet files are not supported");
    return meta;
  } catch (const ThriftError& e) {
    fail(std::string("invalid footer: ") + e.what());
  }
}

// Appends to `columns` and `fields`, and takes their current sizes as the numbers of the next
// column and field. The root adds no path part and no level.
void build_schema(const std::vector<SchemaElement>& schema, std::vector<Column>& columns, std::vector<TopField>& fields) {
  if (schema.empty()) fail("empty schema");
  std::int32_t top = schema[0].num_children.value_or(0);
  if (top < 0 || static_cast<std::size_t>(top) > schema.size() - 1) fail("schema root has more children than the schema holds");
  SchemaWalk walk{schema, columns};
  for (std::int32_t i = 0; i < top; ++i) {
    if (walk.next >= schema.size()) fail("schema root has more children than the schema holds");
    std::size_t index = walk.next++;
    // The number the next leaf will get. If the field turns out to be a plain leaf, this is its
    // own column; for a group it is not used.
    std::size_t first_column = columns.size();
    std::vector<std::string> path;
    walk.walk(index, path, fields.size(), 0, 0, 1);
    TopField field{schema[index].name, index, std::nullopt};
    const auto& e = schema[index];
    if (e.num_children.value_or(0) == 0 && e.type && e.repetition.value_or(Repetition::required) != Repetition::repeated)
      field.column = first_column;
    fields.push_back(std::move(field));
  }
  // The walk must use up the list exactly. A root that claims 2 children in a list of 3 further
  // leaves would otherwise drop the last one unnoticed.
  if (walk.next != schema.size()) fail("schema holds elements outside the tree");
}

ParquetFile ParquetFile::open(Bytes file, const ReadLimits& limits) {
  // The smallest size that holds the leading magic, the footer length and the closing magic, 4
  // bytes each.
  if (file.size() < 12) fail("not a parquet file: too short");
  // A leading "PARE" passes here, so that footer_length can report encryption from the closing
  // magic instead of a missing leading one.
  if (std::memcmp(file.data(), "PAR1", 4) != 0 && std::memcmp(file.data(), "PARE", 4) != 0)
    fail("not a parquet file: no leading magic");
  ParquetFile f;
  f.file_ = file;
  f.limits_ = limits;
  f.meta_ = read_footer(file);
  // read_footer accepts a length up to size - 8, as it may be given only a tail. A whole file also
  // needs 4 bytes for the leading magic: in a file of 100 bytes the bound drops from 92 to 88.
  if (std::uint32_t len = footer_length(file); len > file.size() - 12) fail("footer overlaps the leading magic");
  build_schema(f.meta_.schema, f.columns_, f.fields_);
  for (const auto& g : f.meta_.row_groups) {
    // Chunks carry over to columns by index alone, so the counts must agree before `c` can index
    // both lists, here and in column_reader.
    if (g.columns.size() != f.columns_.size())
      fail("row group has " + std::to_string(g.columns.size()) + " column chunks for " + std::to_string(f.columns_.size()) +
           " columns");
    if (g.num_rows < 0) fail("row group with a negative row count");
    for (std::size_t c = 0; c < g.columns.size(); ++c) {
      const auto& chunk = g.columns[c];
      if (chunk.encrypted) fail("encrypted columns are not supported");
      if (chunk.file_path) fail("column chunks in other files are not supported");
      // column_reader dereferences this optional without a test and relies on this check.
      if (!chunk.meta_data) fail("column chunk without metadata");
      if (chunk.meta_data->type != f.columns_[c].type) fail("column chunk type differs from the schema");
    }
  }
  return f;
}

// A bad index makes `at` throw std::out_of_range. Once both calls pass, columns_[column] is in
// range too, because open matched the counts. The reader returned keeps pointers to this
// ParquetFile and its column, so the file must neither move nor go away while the reader is in
// use.
ColumnReader ParquetFile::column_reader(std::size_t row_group, std::size_t column) const {
  const auto& meta = *meta_.row_groups.at(row_group).columns.at(column).meta_data;
  std::int64_t start = meta.data_page_offset;
  // The chunk begins at its dictionary page when it has one; an offset of 0 counts as none.
  if (meta.dictionary_page_offset && *meta.dictionary_page_offset > 0) start = *meta.dictionary_page_offset;
  std::int64_t size = meta.total_compressed_size;
  // Offsets 0 to 3 belong to the leading magic. The size is compared with what is left after
  // `start`, which avoids an overflowing sum: in a file of 1000 bytes, a start of 900 allows a
  // size of at most 100.
  if (start < 4 || size < 0 || static_cast<std::uint64_t>(start) > file_.size() ||
      static_cast<std::uint64_t>(size) > file_.size() - static_cast<std::uint64_t>(start))
    fail("column chunk lies outside the file");
  if (meta.num_values < 0) fail("column chunk with a negative value count");
  return ColumnReader(*this, columns_[column], meta, file_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(size)));
}

// Adds to the total only if the sum stays within the limit, so a refused charge leaves the counter
// as it was. With a limit of 100 and 90 used, 10 more passes and 11 throws.
void ParquetFile::charge_decoded(std::size_t bytes) const {
  const std::size_t limit = limits_.max_total_decoded_bytes;
  std::size_t before = decoded_->load(std::memory_order_relaxed);
  do {
    if (bytes > limit - std::min(before, limit))
      throw DecodedSizeError("the file decodes to more than " + std::to_string(limit) + " bytes, the limit for its size");
  } while (!decoded_->compare_exchange_weak(before, before + bytes, std::memory_order_relaxed));
}

ColumnBatch ParquetFile::read_column(std::size_t row_group, std::size_t column) const {
  auto reader = column_reader(row_group, column);
  const Column& c = columns_[column];
  ColumnBatch out;
  out.values = Values(c.type, c.type_length);
  // The size is tested after each page, so a chunk of many pages stops at the first one that takes
  // the batch past the limit. Levels count 2 bytes each.
  while (reader.next_page(out)) {
    if (out.values.byte_size() + out.def.size() * 2 + out.rep.size() * 2 > limits_.max_decoded_bytes)
      fail("column chunk decodes to more than the limit");
  }
  return out;
}

ColumnReader::ColumnReader(const ParquetFile& file, const Column& column, const ColumnMetaData& meta, Bytes chunk)
    : ColumnReader(file, column, meta.codec, meta.num_values, chunk) {}

// Also used by `part`, which gives its own value count in place of the chunk's.
ColumnReader::ColumnReader(const ParquetFile& file, const Column& column, Codec codec, std::int64_t num_values, Bytes chunk)
    : file_(&file), column_(&column), codec_(codec), num_values_(num_values), chunk_(chunk) {}

// The null pointer is what makes read_data_page decode the values; next_raw_page passes a page to
// fill instead.
bool ColumnReader::next_page(ColumnBatch& out) { return next_data(out, nullptr); }

bool ColumnReader::next_raw_page(ColumnBatch& out, RawPage& page) { return next_data(out, &page); }

PageHeader ColumnReader::next_header(Bytes& body) {
  const ReadLimits& limits = file_->limits();
  // Callers ask for a page only while values are still owed, so reaching the end of the chunk here
  // is an error and not a normal finish.
  if (pos_ >= chunk_.size()) fail("column chunk ends before all its values");
  std::size_t used = 0;
  PageHeader h;
  try {
    h = decode_page_header(chunk_.subspan(pos_), used);
  } catch (const ThriftError& e) {
    fail(std::string("invalid page header: ") + e.what());
  }
  pos_ += used;
  if (h.compressed_page_size < 0 || h.uncompressed_page_size < 0) fail("page with a negative size");
  auto stored = static_cast<std::size_t>(h.compressed_page_size);
  if (stored > chunk_.size() - pos_) fail("page larger than its column chunk");
  if (stored > limits.max_page_bytes || static_cast<std::size_t>(h.uncompressed_page_size) > limits.max_page_bytes)
    fail("page larger than the limit");
  body = chunk_.subspan(pos_, stored);
  // The cursor now stands at the next header whether or not the caller uses `body`, which is how
  // unwanted pages are skipped.
  pos_ += stored;
  return h;
}

std::vector<PagePlace> ColumnReader::data_pages(std::vector<std::uint8_t>* buffer) {
  const ReadLimits& limits = file_->limits();
  // Takes the caller's buffer back on each way out, exceptions included, so the reader keeps no
  // pointer to it after data_pages ends.
  struct Lend {
    ColumnReader& r;
    ~Lend() { r.lent_ = nullptr; }
  } lend{*this};
  lent_ = buffer;
  std::vector<PagePlace> pages;
  std::int64_t entries = 0;
  while (entries < num_values_) {
    // Taken before next_header moves the cursor, since a part must start at the page's header and
    // not at its body.
    std::size_t at = pos_;
    Bytes body;
    PageHeader h = next_header(body);
    std::int32_t n;
    switch (h.type) {
      case PageType::dictionary_page:
        read_dictionary(h, body);
        continue;
      case PageType::data_page:
        if (!h.data_page) fail("data page without its header");
        n = h.data_page->num_values;
        break;
      case PageType::data_page_v2:
        if (!h.data_page_v2) fail("data page without its header");
        n = h.data_page_v2->num_values;
        break;
      default:
        continue;
    }
    if (n < 0 || static_cast<std::size_t>(n) > limits.max_page_entries) fail("data page with a bad value count");
    // The page body is not inflated here. `dictionary_` is set once the dictionary page has gone
    // by, so pages listed before it get false.
    pages.push_back({at, static_cast<std::size_t>(n), static_cast<std::size_t>(h.uncompressed_page_size), dictionary_ != nullptr});
    entries += n;
  }
  return pages;
}

// The whole chunk is passed on because from.offset counts from its start. The dictionary is shared
// by pointer, not copied. Without skip_dictionary_, a dictionary page on the way would be decoded
// and charged again, or refused as a second one.
ColumnReader ColumnReader::part(const PagePlace& from, std::size_t entries, std::vector<std::uint8_t>* buffer) const {
  ColumnReader r(*file_, *column_, codec_, static_cast<std::int64_t>(entries), chunk_);
  r.lent_ = buffer;
  r.pos_ = from.offset;
  if (from.after_dictionary) r.dictionary_ = dictionary_;
  r.skip_dictionary_ = true;
  return r;
}

bool ColumnReader::next_data(ColumnBatch& out, RawPage* raw) {
  while (entries_read_ < num_values_) {
    Bytes body;
    PageHeader h = next_header(body);
    switch (h.type) {
      case PageType::dictionary_page:
        if (!skip_dictionary_) read_dictionary(h, body);
        continue;
      case PageType::data_page:
      case PageType::data_page_v2: {
        // Charged before the page is inflated, so a page that would pass the file's total is
        // refused before that work is done.
        file_->charge_decoded(static_cast<std::size_t>(h.uncompressed_page_size));
        auto decoded = [&] { return out.values.byte_size() + (out.def.size() + out.rep.size()) * sizeof(std::int16_t); };
        // `out` may hold earlier pages, so only the growth is charged: from 300 to 500 bytes
        // charges 200. For a raw page the values do not grow and just the levels count here.
        std::size_t before = decoded();
        read_data_page(h, body, out, raw);
        file_->charge_decoded(decoded() - before);
        return true;
      }
      default:
        continue;  // index pages and kinds we do not know carry no values
    }
  }
  return false;
}

void ColumnReader::read_dictionary(const PageHeader& h, Bytes body) {
  if (!h.dictionary_page) fail("dictionary page without its header");
  if (dictionary_) fail("second dictionary page in a column chunk");
  const auto& d = *h.dictionary_page;
  if (d.encoding != Encoding::plain && d.encoding != Encoding::plain_dictionary)
    fail("dictionary page in " + encoding_name(d.encoding));
  if (d.num_values < 0 || static_cast<std::size_t>(d.num_values) > file_->limits().max_page_entries)
    fail("dictionary page with a bad value count");
  file_->charge_decoded(static_cast<std::size_t>(h.uncompressed_page_size));
  auto& scratch = buffer();
  decompress(codec_, body, static_cast<std::size_t>(h.uncompressed_page_size), scratch);
  // Built aside and stored in `dictionary_` last, so a failure while decoding or charging leaves
  // the reader without a half-filled dictionary.
  auto dict = std::make_shared<Values>(column_->type, column_->type_length);
  decode_plain(scratch, static_cast<std::size_t>(d.num_values), *dict);
  file_->charge_decoded(dict->byte_size());
  dictionary_ = std::move(dict);
}

void ColumnReader::read_data_page(const PageHeader& h, Bytes body, ColumnBatch& out, RawPage* raw) {
  const ReadLimits& limits = file_->limits();
  const auto max_def = column_->max_def, max_rep = column_->max_rep;
  std::int32_t num_values;
  Encoding encoding;
  Bytes values;
  // Where this page's levels will begin in out.def and out.rep. It holds as long as `out` is
  // filled from one column and out.entries grows together with the levels.
  std::size_t base = out.entries;
  auto& scratch = buffer();

  auto take_levels = [&](std::vector<std::int16_t>& into, std::int16_t max, std::size_t count) {
    if (levels_.size() != count) fail("page holds fewer levels than values");
    // The highest level first, then the copy: two loops the compiler runs many levels at a time.
    std::uint32_t top = 0;
    for (auto l : levels_) top = std::max(top, l);
    // Tested before the values are narrowed to 16 bits; afterwards 65537 would have become 1 and
    // passed.
    if (top > static_cast<std::uint32_t>(max)) fail("level above the column's maximum");
    grow_for(into, count);
    std::size_t at = into.size();
    into.resize(at + count);
    std::int16_t* o = into.data() + at;
    for (std::size_t i = 0; i < count; ++i) o[i] = static_cast<std::int16_t>(levels_[i]);
    levels_.clear();
  };

  if (h.type == PageType::data_page) {
    if (!h.data_page) fail("data page without its header");
    const auto& d = *h.data_page;
    num_values = d.num_values;
    encoding = d.encoding;
    if (num_values < 0 || static_cast<std::size_t>(num_values) > limits.max_page_entries) fail("data page with a bad value count");
    // In this page kind levels and values are compressed together, so the whole body is inflated
    // before any level can be read.
    decompress(codec_, body, static_cast<std::size_t>(h.uncompressed_page_size), scratch);
    Bytes page(scratch);
    std::size_t pos = 0;
    auto levels = [&](Encoding enc, std::int16_t max, std::vector<std::int16_t>& into) {
      int bw = bit_width_of(static_cast<std::uint64_t>(max));
      levels_.clear();
      // RLE levels carry a 4-byte length in front. With pos at 0 and a length of 6, the runs are
      // bytes 4 to 9 and whatever follows starts at 10.
      if (enc == Encoding::rle) {
        if (page.size() - pos < 4) fail("levels past the end of the page");
        std::uint32_t len = page[pos] | page[pos + 1] << 8 | page[pos + 2] << 16 | static_cast<std::uint32_t>(page[pos + 3]) << 24;
        pos += 4;
        if (len > page.size() - pos) fail("levels past the end of the page");
        decode_rle_hybrid(page.subspan(pos, len), bw, static_cast<std::size_t>(num_values), levels_);
        pos += len;
      } else if (enc == Encoding::bit_packed) {
        // Bit-packed levels have no length in front, so the decoder's count of bytes used moves
        // the position.
        pos += decode_bit_packed_msb(page.subspan(pos), bw, static_cast<std::size_t>(num_values), levels_);
      } else {
        fail("levels in " + encoding_name(enc));
      }
      take_levels(into, max, static_cast<std::size_t>(num_values));
    };
    // Repetition levels come first on the page, then definition levels, then values. A maximum of
    // 0 means the page stores no such levels, and reading them anyway would eat into the values.
    if (max_rep > 0) levels(d.repetition_level_encoding, max_rep, out.rep);
    if (max_def > 0) levels(d.definition_level_encoding, max_def, out.def);
    values = page.subspan(pos);
  } else {
    if (!h.data_page_v2) fail("data page without its header");
    const auto& d = *h.data_page_v2;
    num_values = d.num_values;
    encoding = d.encoding;
    if (num_values < 0 || static_cast<std::size_t>(num_values) > limits.max_page_entries) fail("data page with a bad value count");
    if (d.repetition_levels_byte_length < 0 || d.definition_levels_byte_length < 0) fail("negative level length");
    std::size_t rl = static_cast<std::size_t>(d.repetition_levels_byte_length);
    std::size_t dl = static_cast<std::size_t>(d.definition_levels_byte_length);
    // Here levels lie uncompressed before the values, with their lengths in the page header.
    // Comparing `dl` with what `rl` leaves keeps both subspans within the body.
    if (rl > body.size() || dl > body.size() - rl) fail("levels past the end of the page");
    if (rl + dl > static_cast<std::size_t>(h.uncompressed_page_size)) fail("levels larger than the page");
    auto levels = [&](Bytes data, std::int16_t max, std::vector<std::int16_t>& into) {
      levels_.clear();
      decode_rle_hybrid(data, bit_width_of(static_cast<std::uint64_t>(max)), static_cast<std::size_t>(num_values), levels_);
      take_levels(into, max, static_cast<std::size_t>(num_values));
    };
    if (max_rep > 0) levels(body.subspan(0, rl), max_rep, out.rep);
    if (max_def > 0) levels(body.subspan(rl, dl), max_def, out.def);
    Bytes rest = body.subspan(rl + dl);
    // The header's uncompressed size includes the levels: 1000 bytes with 20 and 30 of levels
    // leave 950 for the values.
    std::size_t size = static_cast<std::size_t>(h.uncompressed_page_size) - rl - dl;
    if (d.is_compressed && codec_ != Codec::uncompressed) {
      decompress(codec_, rest, size, scratch);
    } else {
      if (rest.size() != size) fail("stored size differs from the page header");
      // Copied even though nothing needs inflating, so that `values` views the reader's buffer in
      // this case as in the others, as RawPage tells its users.
      scratch.assign(rest.begin(), rest.end());
    }
    values = scratch;
  }

  std::size_t count = static_cast<std::size_t>(num_values);
  std::size_t present = count;
  // An entry has a stored value only at the highest definition level; a lower one marks a null or
  // an empty parent. With max_def 1, levels 1 0 1 1 mean 3 values for 4 entries.
  if (max_def > 0) present = static_cast<std::size_t>(std::count(out.def.begin() + base, out.def.end(), max_def));
  if (max_rep > 0) {
    // Repetition level 0 starts a record, so 0 1 1 0 is 2 records. A page that opens with a higher
    // level continues the last record, which is not counted twice.
    out.records += static_cast<std::size_t>(std::count(out.rep.begin() + base, out.rep.end(), 0));
  } else {
    out.records += count;
  }
  if (raw) {
    raw->encoding = encoding;
    raw->entries = count;
    raw->present = present;
    raw->values = values;
  } else {
    read_values(encoding, values, present, out);
  }
  out.entries += count;
  // Nulls count as well, since num_values_ is a number of level entries and not of stored values.
  entries_read_ += num_values;
}

// `count` is the number of values present, without nulls. `levels_` serves here as scratch for
// indices and booleans, which works because take_levels has already copied the levels out and
// emptied it.
void ColumnReader::read_values(Encoding encoding, Bytes data, std::size_t count, ColumnBatch& out) {
  Values& v = out.values;
  const ReadLimits& limits = file_->limits();
  switch (encoding) {
    case Encoding::plain:
      decode_plain(data, count, v);
      return;
    case Encoding::plain_dictionary:
    case Encoding::rle_dictionary: {
      // A page of nulls only needs no dictionary: writers leave it out when a chunk has no value.
      if (count == 0) return;
      if (!dictionary_) fail("dictionary-encoded page without a dictionary");
      if (data.empty()) fail("dictionary indices missing");
      // The first byte gives the bit width of the indices, and the runs follow it with no length
      // in front.
      int bw = data[0];
      levels_.clear();
      decode_rle_hybrid(data.subspan(1), bw, count, levels_);
      const Values& dict = *dictionary_;
      std::size_t n = dict.size();
      std::size_t bytes = 0;
      // A nonzero width means values of one fixed size, stored back to back in `fixed`; otherwise
      // room is made for one offset per value.
      if (v.width) grow_for(v.fixed, count * v.width);
      else grow_for(v.offsets, count);
      for (auto i : levels_) {
        if (i >= n) fail("dictionary index " + std::to_string(i) + " out of range");
        auto raw = dict.raw_at(i);
        bytes += raw.size();
        // A few index bytes can repeat a long entry many times, so the page's own size does not
        // bound the output. With the default limit of 64 MiB and a 1 MiB entry, the 65th copy
        // fails.
        if (bytes > limits.max_page_bytes) fail("dictionary page expands past the limit");
        v.push_raw(raw);
      }
      levels_.clear();
      return;
    }
    case Encoding::rle: {
      // Booleans only: a 4-byte length, then the hybrid runs of width 1.
      if (v.type != PhysicalType::boolean) fail("RLE values on a column that is not BOOLEAN");
      if (data.size() < 4) fail("RLE booleans past the end of the page");
      std::uint32_t len = data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24;
      if (len > data.size() - 4) fail("RLE booleans past the end of the page");
      levels_.clear();
      decode_rle_hybrid(data.subspan(4, len), 1, count, levels_);
      for (auto b : levels_) v.fixed.push_back(static_cast<std::uint8_t>(b));
      levels_.clear();
      return;
    }
    case Encoding::delta_binary_packed:
      decode_delta_binary_packed(data, count, v);
      return;
    case Encoding::delta_length_byte_array:
      decode_delta_length_byte_array(data, count, v);
      return;
    case Encoding::delta_byte_array:
      // Values here reuse the start of the one before, so a small page can grow large; the decoder
      // is given the page limit for that reason.
      decode_delta_byte_array(data, count, v, limits.max_page_bytes);
      return;
    case Encoding::byte_stream_split:
      decode_byte_stream_split(data, count, v);
      return;
    // Of the named encodings only BIT_PACKED ends here, as it is accepted for levels but not for
    // values; unknown numbers do too.
    default:
      fail("unsupported value encoding " + encoding_name(encoding));
  }
}

}  // namespace engine_search::parquet
