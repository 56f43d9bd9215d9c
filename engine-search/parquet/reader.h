// Reading a Parquet file held in memory.
//
//   auto file = ParquetFile::open(bytes);                  // footer and schema, checked
//   for (std::size_t g = 0; g < file.row_group_count(); ++g)
//     for (std::size_t c = 0; c < file.columns().size(); ++c) {
//       ColumnBatch all = file.read_column(g, c);           // or page by page: file.column_reader(g, c)
//     }
//
// The bytes come from outside: every offset and size in the metadata and page headers is checked
// against the file and the limits before anything is allocated or inflated. Failures throw
// `ParquetError` with a text. The file's bytes must outlive the `ParquetFile`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine-search/parquet/error.h"
#include "engine-search/parquet/metadata.h"
#include "engine-search/parquet/values.h"

namespace engine_search::parquet {

using Bytes = std::span<const std::uint8_t>;

struct ReadLimits {
  std::size_t max_page_bytes = std::size_t{64} << 20;     // a page's stored and inflated size
  std::size_t max_page_entries = std::size_t{1} << 24;    // level entries one page may claim
  std::size_t max_decoded_bytes = std::size_t{512} << 20; // values decoded by one read_column
  // Everything read from one opened file together: each page's inflated size, then the values
  // and levels it decodes to. Past it every read throws `DecodedSizeError`.
  std::size_t max_total_decoded_bytes = SIZE_MAX;
};

// A leaf column of the schema.
struct Column {
  std::vector<std::string> path;
  std::size_t schema_index = 0;
  std::size_t field = 0;  // the top-level field it belongs to
  PhysicalType type = PhysicalType::boolean;
  std::int32_t type_length = 0;
  std::int16_t max_def = 0;
  std::int16_t max_rep = 0;
};

// A top-level field of the schema.
struct TopField {
  std::string name;
  std::size_t schema_index = 0;
  // The leaf column when the field is a primitive that is not repeated, else none.
  std::optional<std::size_t> column;
};

// Levels and values of a run of pages of one column chunk.
struct ColumnBatch {
  std::vector<std::int16_t> def;  // one per level entry when the column has definition levels
  std::vector<std::int16_t> rep;  // one per level entry when the column has repetition levels
  Values values;                  // the non-null values
  std::size_t entries = 0;        // level entries
  std::size_t records = 0;
  void clear() {
    def.clear();
    rep.clear();
    values.clear();
    entries = records = 0;
  }
};

class ParquetFile;

// Where a data page of a column chunk starts, from its page header alone.
struct PagePlace {
  std::size_t offset = 0;            // of its header, from the chunk's start
  std::size_t entries = 0;           // level entries it claims
  std::size_t size = 0;              // its bytes once inflated
  bool after_dictionary = false;     // the chunk's dictionary page comes before it
};

// A data page with its levels decoded and its values still encoded, for readers that decode
// values into a form of their own. `values` views the reader's buffer until its next call.
struct RawPage {
  Encoding encoding = Encoding::plain;
  std::size_t entries = 0;  // level entries of the page
  std::size_t present = 0;  // values the page holds
  Bytes values;
};

// Reads one column chunk page by page.
class ColumnReader {
 public:
  // Appends the next data page to `out`; false when the chunk holds no more pages.
  bool next_page(ColumnBatch& out);
  // The same, leaving the values encoded in `page`: only the levels and counts go to `out`. The
  // caller charges what it decodes to the file (`ParquetFile::charge_decoded`).
  bool next_raw_page(ColumnBatch& out, RawPage& page);
  // The chunk's dictionary once its page was read, else none.
  const Values* dictionary() const noexcept { return dictionary_.get(); }

  // For reading one chunk on several threads: walks the page headers of a reader that has read
  // nothing yet, reading the dictionary page, and gives the data pages in order. Their entries
  // must add up to the chunk's value count. The reader itself is then spent but for `part`. The
  // dictionary page is inflated into `buffer` when given (decoded, it no longer needs it).
  std::vector<PagePlace> data_pages(std::vector<std::uint8_t>* buffer = nullptr);
  // A reader of `entries` entries from the data page at `from` (of `data_pages`), sharing this
  // reader's dictionary when `from` comes after it. A dictionary page met on the way is skipped.
  // Pages are inflated into `buffer` when given, which the caller may keep for the next part (a
  // raw page's values view it), else into the reader's own.
  ColumnReader part(const PagePlace& from, std::size_t entries, std::vector<std::uint8_t>* buffer = nullptr) const;

 private:
  friend class ParquetFile;
  ColumnReader(const ParquetFile& file, const Column& column, const ColumnMetaData& meta, Bytes chunk);
  ColumnReader(const ParquetFile& file, const Column& column, Codec codec, std::int64_t num_values, Bytes chunk);
  // The next page's header and body, its sizes checked against the chunk and the limits.
  PageHeader next_header(Bytes& body);
  bool next_data(ColumnBatch& out, RawPage* raw);
  void read_dictionary(const PageHeader& h, Bytes body);
  void read_data_page(const PageHeader& h, Bytes body, ColumnBatch& out, RawPage* raw);
  void read_values(Encoding encoding, Bytes data, std::size_t count, ColumnBatch& out);

  const ParquetFile* file_;
  const Column* column_;
  Codec codec_;
  std::int64_t num_values_;
  Bytes chunk_;
  std::size_t pos_ = 0;
  std::int64_t entries_read_ = 0;
  std::shared_ptr<const Values> dictionary_;
  bool skip_dictionary_ = false;  // a part: the dictionary was read by the whole chunk's reader
  std::vector<std::uint8_t>& buffer() noexcept { return lent_ ? *lent_ : scratch_; }
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t>* lent_ = nullptr;
  std::vector<std::uint32_t> levels_;
};

class ParquetFile {
 public:
  static ParquetFile open(Bytes file, const ReadLimits& limits = {});

  const FileMetaData& metadata() const noexcept { return meta_; }
  const std::vector<Column>& columns() const noexcept { return columns_; }
  const std::vector<TopField>& fields() const noexcept { return fields_; }
  std::size_t row_group_count() const noexcept { return meta_.row_groups.size(); }
  const ReadLimits& limits() const noexcept { return limits_; }

  ColumnReader column_reader(std::size_t row_group, std::size_t column) const;
  // Counts `bytes` more decoded from this file against `max_total_decoded_bytes`.
  void charge_decoded(std::size_t bytes) const;
  std::size_t decoded_bytes() const noexcept { return decoded_->load(std::memory_order_relaxed); }
  // The whole chunk at once.
  ColumnBatch read_column(std::size_t row_group, std::size_t column) const;

 private:
  ParquetFile() = default;
  Bytes file_;
  ReadLimits limits_;
  FileMetaData meta_;
  std::vector<Column> columns_;
  std::vector<TopField> fields_;
  // Shared by the reads of the file, which may run on several threads at once.
  std::unique_ptr<std::atomic<std::size_t>> decoded_ = std::make_unique<std::atomic<std::size_t>>(0);
};

// The leaf columns and top-level fields of a flat schema list (root first), checked: counts that
// do not fit, nesting past 64 levels, leaves without a usable type.
void build_schema(const std::vector<SchemaElement>& schema, std::vector<Column>& columns, std::vector<TopField>& fields);

// The file metadata from the end of `bytes` (a whole file or only its tail): the closing "PAR1",
// the footer length before it and the metadata, which must lie wholly within `bytes`.
FileMetaData read_footer(Bytes bytes);
// The footer's length as the last 8 bytes give it (after checking the closing magic), so a
// caller holding only a tail knows how much to read.
std::uint32_t footer_length(Bytes tail);

}  // namespace engine_search::parquet
