// Writing a Parquet file into memory, and the rewrite of a list file.
//
// The writer makes format-1.0 files (version 1 data pages): every column compressed with GZIP at
// level 6; dictionary encoding (PLAIN_DICTIONARY pages) for every type but BOOLEAN until the
// dictionary's plain size passes 1 MiB, plain pages after that; data pages of at most 1 MiB and
// 20,000 rows, the limits checked after every slice of 1024 level entries and only where a record
// starts; statistics per page and per chunk in each column's sort order (unsigned bytes for
// texts) with the type-defined column orders written so readers use them; column and offset
// indexes with values cut to 64 bytes (a cut maximum rounded up); no bloom filters.
//
//   ParquetWriter w(out, schema, entries);
//   w.begin_row_group();
//   for each leaf column: w.write_batch(values, def, rep) …; w.close_column();
//   w.end_row_group();
//   w.close();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine-search/parquet/error.h"
#include "engine-search/parquet/metadata.h"
#include "engine-search/parquet/reader.h"
#include "engine-search/parquet/values.h"

namespace engine_search::parquet {

// The writer's own identification, written as created_by.
std::string writer_created_by();

class ParquetWriter;
struct ChunkWriter;  // the encoder of one column chunk (writer.cpp)

// One column chunk encoded apart from its writer (on any thread), then added to the writer's row
// group in column order (`ParquetWriter::add_column`). The file comes out as if written through
// the writer itself.
class ColumnChunkBuilder {
 public:
  ColumnChunkBuilder(ColumnChunkBuilder&&) noexcept;
  ColumnChunkBuilder& operator=(ColumnChunkBuilder&&) noexcept;
  ~ColumnChunkBuilder();
  void write_batch(const Values& values, std::span<const std::int16_t> def, std::span<const std::int16_t> rep);
  // The same for a batch whose values are entries of `dictionary` (of the column's type), named by
  // their numbers: the chunk comes out as if the values themselves were written. `dictionary`
  // must stay as it is for as long as batches of the chunk name its entries.
  void write_entries(const Values& dictionary, std::span<const std::uint32_t> entries, std::span<const std::int16_t> def,
                     std::span<const std::int16_t> rep);
  // Flushes the last page and encodes the dictionary page (the costly parts of a close).
  void finish();
  // Hands each page, once encoded, to `defer` as the job that packs it, instead of packing it
  // within write_batch and finish. Every job handed over must have run, on any thread, before
  // the chunk is added to its writer; jobs of different pages may run at once.
  void defer_packing(std::function<void(std::function<void()>)> defer);

 private:
  friend class ParquetWriter;
  ColumnChunkBuilder() = default;
  std::unique_ptr<ChunkWriter> chunk_;
  std::size_t column_ = 0;
};

class ParquetWriter {
 public:
  // `schema` is the flat schema list (root first) and must describe a valid tree.
  ParquetWriter(std::vector<std::uint8_t>& out, std::vector<SchemaElement> schema, std::vector<KeyValue> entries);
  ~ParquetWriter();

  void begin_row_group();
  // Appends a batch to the current column: the non-null values, and one definition and one
  // repetition level per level entry (both lists as long as each other).
  void write_batch(const Values& values, std::span<const std::int16_t> def, std::span<const std::int16_t> rep);
  void close_column();
  // A builder for column `column` of the current row group, and its chunk added as the next
  // column (in place of write_batch … close_column).
  ColumnChunkBuilder chunk_builder(std::size_t column) const;
  void add_column(ColumnChunkBuilder&& built);
  void end_row_group();
  void close();

  const std::vector<Column>& columns() const noexcept { return columns_; }
  // Rows of the row group written last (or being written).
  std::int64_t last_row_group_rows() const { return meta_.row_groups.empty() ? 0 : meta_.row_groups.back().num_rows; }

 private:
  friend class ColumnChunkBuilder;
  static void append_batch(ChunkWriter& chunk, const Values& values, std::span<const std::int16_t> def,
                           std::span<const std::int16_t> rep);
  static void finish_chunk(ChunkWriter& chunk);

  std::vector<std::uint8_t>& out_;
  FileMetaData meta_;
  std::vector<Column> columns_;
  std::unique_ptr<ChunkWriter> chunk_;
  std::size_t column_ = 0;
  bool in_row_group_ = false;
  std::vector<ColumnIndex> column_indexes_;   // per written chunk, in file order (empty when none)
  std::vector<OffsetIndex> offset_indexes_;
  std::vector<bool> has_column_index_;
};

// Copies `input` into `output` with the same schema and rows, the input's key/value entries
// followed by `entries`, and the writer's settings. Throws `ParquetError`; on a failure before
// anything is written the output stays empty.
void rewrite_parquet_file(Bytes input, std::vector<std::uint8_t>& output, std::vector<KeyValue> entries,
                          const ReadLimits& limits = {});

}  // namespace engine_search::parquet
