#include "engine-search/parquet/writer.h"

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine-search/parquet/parquet_test_support.h"

namespace engine_search::parquet {
namespace {

using B = std::vector<std::uint8_t>;
namespace json = engine::util::json;

SchemaElement leaf(std::string name, PhysicalType type, Repetition rep, std::optional<std::int32_t> converted = {}) {
  SchemaElement e;
  e.name = std::move(name);
  e.type = type;
  e.repetition = rep;
  e.converted_type = converted;
  return e;
}

SchemaElement root(std::int32_t children) {
  SchemaElement e;
  e.name = "schema";
  e.num_children = children;
  return e;
}

// One required text column with `rows` rows in one row group, written by our writer.
B text_file(std::size_t rows, const std::function<std::string(std::size_t)>& value, std::vector<KeyValue> kv = {}) {
  B out;
  ParquetWriter w(out, {root(1), leaf("s", PhysicalType::byte_array, Repetition::required, converted::utf8)}, std::move(kv));
  w.begin_row_group();
  Values v(PhysicalType::byte_array, 0);
  for (std::size_t i = 0; i < rows; ++i) v.push_bytes(value(i));
  w.write_batch(v, {}, {});
  w.close_column();
  w.end_row_group();
  w.close();
  return out;
}

// Rows of every page of a chunk, from its offset index.
std::vector<std::int64_t> page_rows(Bytes file, const ColumnChunk& chunk, std::int64_t total) {
  auto index = decode_offset_index(file.subspan(static_cast<std::size_t>(*chunk.offset_index_offset),
                                                static_cast<std::size_t>(*chunk.offset_index_length)));
  std::vector<std::int64_t> rows;
  for (std::size_t i = 0; i < index.page_locations.size(); ++i) {
    auto next = i + 1 < index.page_locations.size() ? index.page_locations[i + 1].first_row_index : total;
    rows.push_back(next - index.page_locations[i].first_row_index);
  }
  return rows;
}

// Every fixture of the other writers comes out with the same rows, row groups and schema, the
// input's entries followed by the given ones, our created_by and GZIP everywhere.
TEST(WriterTest, RewriteKeepsRowsAndAddsEntries) {
  const char* fixtures[] = {"wasm_v1_snappy", "wasm_v2_zstd",    "wasm_dict_fallback", "wasm_delta",
                            "wasm_empty",     "hyparquet_types", "hyparquet_no_rows",  "list_items"};
  for (const char* name : fixtures) {
    SCOPED_TRACE(name);
    auto input = testing::read_fixture(std::string(name) + ".parquet");
    B output;
    rewrite_parquet_file(input, output, {{"checksum", "v2"}, {"extra", std::nullopt}});
    auto before = ParquetFile::open(input);
    auto after = ParquetFile::open(output);
    EXPECT_EQ(testing::dump_rows(after), testing::dump_rows(before));
    ASSERT_EQ(after.row_group_count(), before.row_group_count());
    for (std::size_t g = 0; g < after.row_group_count(); ++g) {
      EXPECT_EQ(after.metadata().row_groups[g].num_rows, before.metadata().row_groups[g].num_rows);
      for (const auto& c : after.metadata().row_groups[g].columns) EXPECT_EQ(c.meta_data->codec, Codec::gzip);
    }
    auto want = before.metadata().key_value_metadata.value_or(std::vector<KeyValue>{});
    want.push_back({"checksum", "v2"});
    want.push_back({"extra", std::nullopt});
    EXPECT_EQ(after.metadata().key_value_metadata, want);
    EXPECT_EQ(after.metadata().created_by, writer_created_by());
    ASSERT_EQ(after.metadata().schema.size(), before.metadata().schema.size());
    for (std::size_t i = 0; i < after.metadata().schema.size(); ++i) {
      const auto &a = after.metadata().schema[i], &b = before.metadata().schema[i];
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(a.type, b.type);
      EXPECT_EQ(a.repetition, b.repetition);
      EXPECT_EQ(a.num_children, b.num_children);
      EXPECT_EQ(a.converted_type, b.converted_type);
      EXPECT_EQ(a.type_length, b.type_length);
      EXPECT_EQ(a.logical_type.has_value(), b.logical_type.has_value());
      if (a.logical_type) EXPECT_EQ(a.logical_type->encoded, b.logical_type->encoded);
    }
  }
}

// Page limits: at most 20,000 rows a page, whatever the batches, and n × 8192 records.
TEST(WriterTest, PagesHoldAtMostTwentyThousandRows) {
  for (std::size_t rows : {std::size_t{20001}, std::size_t{3 * 8192}, std::size_t{0}}) {
    SCOPED_TRACE(rows);
    auto input = text_file(rows, [](std::size_t i) { return std::to_string(i % 7); });
    B output;
    rewrite_parquet_file(input, output, {});
    auto file = ParquetFile::open(output);
    ASSERT_EQ(file.row_group_count(), 1u);
    const auto& chunk = file.metadata().row_groups[0].columns[0];
    EXPECT_EQ(file.metadata().row_groups[0].num_rows, static_cast<std::int64_t>(rows));
    if (rows == 0) {
      EXPECT_EQ(chunk.meta_data->num_values, 0);
      continue;
    }
    auto pages = page_rows(output, chunk, static_cast<std::int64_t>(rows));
    for (auto n : pages) EXPECT_LE(n, 20000);
    EXPECT_EQ(std::accumulate(pages.begin(), pages.end(), std::int64_t{0}), static_cast<std::int64_t>(rows));
    auto batch = file.read_column(0, 0);
    EXPECT_EQ(batch.values.size(), rows);
    EXPECT_EQ(batch.values.bytes_at(rows - 1), std::to_string((rows - 1) % 7));
  }
}

// A dictionary past 1 MiB ends: the chunk has its dictionary page, then plain pages, and every
// value reads back.
TEST(WriterTest, DictionaryFallsBackToPlain) {
  const std::size_t rows = 40000;
  auto value = [](std::size_t i) { return fmt::format("{:040d}", i); };
  auto file_bytes = text_file(rows, value);
  auto file = ParquetFile::open(file_bytes);
  const auto& m = *file.metadata().row_groups[0].columns[0].meta_data;
  ASSERT_TRUE(m.dictionary_page_offset);
  EXPECT_NE(std::find(m.encodings.begin(), m.encodings.end(), Encoding::plain_dictionary), m.encodings.end());
  EXPECT_NE(std::find(m.encodings.begin(), m.encodings.end(), Encoding::plain), m.encodings.end());
  auto batch = file.read_column(0, 0);
  ASSERT_EQ(batch.values.size(), rows);
  for (std::size_t i = 0; i < rows; i += 997) EXPECT_EQ(batch.values.bytes_at(i), value(i));
  // The dictionary page itself stays within 1 MiB.
  std::size_t used = 0;
  auto h = decode_page_header(Bytes(file_bytes).subspan(static_cast<std::size_t>(*m.dictionary_page_offset)), used);
  EXPECT_EQ(h.type, PageType::dictionary_page);
  EXPECT_LE(h.uncompressed_page_size, 1 << 20);
}

// Bounds in the column's order: texts compare as unsigned bytes; a column-index maximum cut to
// 64 bytes is rounded up so it still bounds the page; statistics are not cut.
TEST(WriterTest, StatisticsFollowTheSortOrder) {
  std::string long_max = std::string(70, 'z') + "tail";
  auto bytes = text_file(3, [&](std::size_t i) { return i == 0 ? std::string("a") : i == 1 ? std::string("\xc3\xa9") : long_max; });
  auto file = ParquetFile::open(bytes);
  const auto& chunk = file.metadata().row_groups[0].columns[0];
  EXPECT_EQ(chunk.meta_data->statistics->min_value, "a");
  EXPECT_EQ(chunk.meta_data->statistics->max_value, "\xc3\xa9");  // above every ASCII text unsigned
  auto index = decode_column_index(Bytes(bytes).subspan(static_cast<std::size_t>(*chunk.column_index_offset),
                                                        static_cast<std::size_t>(*chunk.column_index_length)));
  ASSERT_EQ(index.max_values.size(), 1u);
  EXPECT_EQ(index.max_values[0], "\xc3\xa9");
  EXPECT_EQ(file.metadata().type_defined_column_orders, 1u);  // or readers ignore the bounds

  auto cut = text_file(2, [&](std::size_t i) { return i == 0 ? std::string("b") : long_max; });
  auto f2 = ParquetFile::open(cut);
  const auto& c2 = f2.metadata().row_groups[0].columns[0];
  EXPECT_EQ(c2.meta_data->statistics->max_value, long_max);
  auto i2 = decode_column_index(Bytes(cut).subspan(static_cast<std::size_t>(*c2.column_index_offset),
                                                   static_cast<std::size_t>(*c2.column_index_length)));
  EXPECT_LE(i2.max_values[0].size(), 64u);
  EXPECT_GT(i2.max_values[0], long_max);
}

// Optional and repeated columns keep nulls and list lengths through a write.
TEST(WriterTest, LevelsSurvive) {
  B out;
  SchemaElement list;
  list.name = "l";
  list.repetition = Repetition::optional;
  list.num_children = 1;
  list.converted_type = converted::list;
  SchemaElement middle;
  middle.name = "list";
  middle.repetition = Repetition::repeated;
  middle.num_children = 1;
  ParquetWriter w(out,
                  {root(2), leaf("o", PhysicalType::int64, Repetition::optional), list, middle,
                   leaf("element", PhysicalType::int32, Repetition::optional)},
                  {});
  w.begin_row_group();
  Values o(PhysicalType::int64, 0);
  for (std::int64_t x : {5, -7}) {
    o.fixed.resize(o.fixed.size() + 8);
    std::memcpy(o.fixed.data() + o.fixed.size() - 8, &x, 8);
  }
  std::vector<std::int16_t> od{1, 0, 1, 0};
  w.write_batch(o, od, {});
  w.close_column();
  Values e(PhysicalType::int32, 0);
  for (std::int32_t x : {1, 2, 3}) {
    e.fixed.resize(e.fixed.size() + 4);
    std::memcpy(e.fixed.data() + e.fixed.size() - 4, &x, 4);
  }
  // rows: [1, null, 2], null, [], [3]
  std::vector<std::int16_t> ld{3, 2, 3, 0, 1, 3}, lr{0, 1, 1, 0, 0, 0};
  w.write_batch(e, ld, lr);
  w.close_column();
  w.end_row_group();
  w.close();
  auto file = ParquetFile::open(out);
  auto rows = testing::dump_rows(file);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(testing::show(json::Value(json::Array{rows[0][0], rows[1][0], rows[2][0], rows[3][0]})), R"(["5",null,"-7",null])");
  EXPECT_EQ(testing::show(json::Value(json::Array{rows[0][1], rows[1][1], rows[2][1], rows[3][1]})), R"([[1,null,2],null,[],[3]])");
  B again;
  rewrite_parquet_file(out, again, {});
  EXPECT_EQ(testing::dump_rows(ParquetFile::open(again)), rows);
}

TEST(WriterTest, MalformedInputWritesNothing) {
  B output;
  B junk{'P', 'A', 'R', '1', 0, 0, 0, 0, 'P', 'A', 'R', '1'};
  EXPECT_THROW(rewrite_parquet_file(junk, output, {{"checksum", "x"}}), ParquetError);
  EXPECT_TRUE(output.empty());
}

}  // namespace
}  // namespace engine_search::parquet
