// The file metadata of a Parquet file (footer, page headers, page indexes) as plain structs, with
// their compact-protocol decoding and encoding.
//
// Only what the reader and writer use is kept as fields; a logical type is also kept as its encoded
// bytes, so a copied schema carries a logical type we do not know unchanged. Decoding throws
// `ThriftError`; a required field that is missing is an error too.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace engine_search::parquet {

enum class PhysicalType : std::int32_t {
  boolean = 0,
  int32 = 1,
  int64 = 2,
  int96 = 3,
  float_ = 4,
  double_ = 5,
  byte_array = 6,
  fixed_len_byte_array = 7,
};

enum class Repetition : std::int32_t { required = 0, optional = 1, repeated = 2 };

enum class Encoding : std::int32_t {
  plain = 0,
  plain_dictionary = 2,
  rle = 3,
  bit_packed = 4,
  delta_binary_packed = 5,
  delta_length_byte_array = 6,
  delta_byte_array = 7,
  rle_dictionary = 8,
  byte_stream_split = 9,
};

enum class Codec : std::int32_t {
  uncompressed = 0,
  snappy = 1,
  gzip = 2,
  lzo = 3,
  brotli = 4,
  lz4 = 5,
  zstd = 6,
  lz4_raw = 7,
};

enum class PageType : std::int32_t { data_page = 0, index_page = 1, dictionary_page = 2, data_page_v2 = 3 };

// Converted types that the row conversion looks at.
namespace converted {
inline constexpr std::int32_t utf8 = 0, map = 1, map_key_value = 2, list = 3, enum_ = 4, decimal = 5, date = 6,
                              uint_8 = 11, uint_16 = 12, uint_32 = 13, uint_64 = 14, json = 19, bson = 20;
}

// The logical-type union member ids.
namespace logical {
inline constexpr std::int16_t string = 1, map = 2, list = 3, enum_ = 4, decimal = 5, date = 6, time = 7,
                              timestamp = 8, integer = 10, unknown = 11, json = 12, bson = 13, uuid = 14,
                              float16 = 15;
}

struct LogicalType {
  std::int16_t kind = 0;                 // the union member set (0: none we could read)
  std::int32_t decimal_scale = 0;        // DECIMAL
  std::int32_t decimal_precision = 0;
  std::int8_t int_bit_width = 0;         // INTEGER
  bool int_signed = true;
  std::vector<std::uint8_t> encoded;     // the union's encoded body, stop byte included
};

struct SchemaElement {
  std::optional<PhysicalType> type;
  std::optional<std::int32_t> type_length;
  std::optional<Repetition> repetition;
  std::string name;
  std::optional<std::int32_t> num_children;
  std::optional<std::int32_t> converted_type;
  std::optional<std::int32_t> scale;
  std::optional<std::int32_t> precision;
  std::optional<std::int32_t> field_id;
  std::optional<LogicalType> logical_type;
};

struct KeyValue {
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

struct Statistics {
  std::optional<std::string> max, min;  // the old fields (signed order), read only
  std::optional<std::int64_t> null_count;
  std::optional<std::int64_t> distinct_count;
  std::optional<std::string> max_value, min_value;
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::boolean;
  std::vector<Encoding> encodings;
  std::vector<std::string> path_in_schema;
  Codec codec = Codec::uncompressed;
  std::int64_t num_values = 0;
  std::int64_t total_uncompressed_size = 0;
  std::int64_t total_compressed_size = 0;
  std::int64_t data_page_offset = 0;
  std::optional<std::int64_t> dictionary_page_offset;
  std::optional<Statistics> statistics;
};

struct ColumnChunk {
  std::optional<std::string> file_path;
  std::int64_t file_offset = 0;
  std::optional<ColumnMetaData> meta_data;
  std::optional<std::int64_t> offset_index_offset;
  std::optional<std::int32_t> offset_index_length;
  std::optional<std::int64_t> column_index_offset;
  std::optional<std::int32_t> column_index_length;
  bool encrypted = false;  // carries column crypto metadata
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  std::int64_t total_byte_size = 0;
  std::int64_t num_rows = 0;
  std::optional<std::int64_t> file_offset;
  std::optional<std::int64_t> total_compressed_size;
  std::optional<std::int16_t> ordinal;
};

struct FileMetaData {
  std::int32_t version = 1;
  std::vector<SchemaElement> schema;
  std::int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::optional<std::vector<KeyValue>> key_value_metadata;
  std::optional<std::string> created_by;
  // Every column ordered by its type's order (the only order the format defines); written when
  // the writer gives min_value/max_value statistics.
  std::size_t type_defined_column_orders = 0;
  bool encrypted = false;  // plaintext footer of an encrypted file
};

struct DataPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::plain;
  Encoding definition_level_encoding = Encoding::rle;
  Encoding repetition_level_encoding = Encoding::rle;
  std::optional<Statistics> statistics;
};

struct DictionaryPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::plain;
};

struct DataPageHeaderV2 {
  std::int32_t num_values = 0;
  std::int32_t num_nulls = 0;
  std::int32_t num_rows = 0;
  Encoding encoding = Encoding::plain;
  std::int32_t definition_levels_byte_length = 0;
  std::int32_t repetition_levels_byte_length = 0;
  bool is_compressed = true;
  std::optional<Statistics> statistics;
};

struct PageHeader {
  PageType type = PageType::data_page;
  std::int32_t uncompressed_page_size = 0;
  std::int32_t compressed_page_size = 0;
  std::optional<DataPageHeader> data_page;
  std::optional<DictionaryPageHeader> dictionary_page;
  std::optional<DataPageHeaderV2> data_page_v2;
};

struct ColumnIndex {
  std::vector<bool> null_pages;
  std::vector<std::string> min_values, max_values;
  std::int32_t boundary_order = 0;  // 0 unordered, 1 ascending, 2 descending
  std::optional<std::vector<std::int64_t>> null_counts;
};

struct PageLocation {
  std::int64_t offset = 0;
  std::int32_t compressed_page_size = 0;
  std::int64_t first_row_index = 0;
};

struct OffsetIndex {
  std::vector<PageLocation> page_locations;
};

// Decoding: each reads one struct at the start of `bytes` and reports how many bytes it took.
FileMetaData decode_file_metadata(std::span<const std::uint8_t> bytes);
PageHeader decode_page_header(std::span<const std::uint8_t> bytes, std::size_t& consumed);
ColumnIndex decode_column_index(std::span<const std::uint8_t> bytes);
OffsetIndex decode_offset_index(std::span<const std::uint8_t> bytes);

// Encoding appends to `out`.
void encode_file_metadata(const FileMetaData& meta, std::vector<std::uint8_t>& out);
void encode_page_header(const PageHeader& header, std::vector<std::uint8_t>& out);
void encode_column_index(const ColumnIndex& index, std::vector<std::uint8_t>& out);
void encode_offset_index(const OffsetIndex& index, std::vector<std::uint8_t>& out);

}  // namespace engine_search::parquet
