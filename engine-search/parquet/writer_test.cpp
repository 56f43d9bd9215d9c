/*
 * Tests of the Parquet writer by round trip: files are built in memory, opened again with
 * ParquetFile, and checked by their rows, footer metadata, page headers and indexes. Input reaches
 * the writer in three ways: batches given straight to ParquetWriter, a whole file given to
 * rewrite_parquet_file, and chunks encoded apart by a ColumnChunkBuilder. Where two of these ways
 * must agree, the tests compare the finished files byte for byte. Direct use keeps to one order:
 * begin a row group, write and close the columns in schema order, end the group, close the file.
 * The tests share no state, only the small builders for schemas and sample files.
 */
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

using testing::leaf, testing::root;

// An optional list column `name`: this group, then list_middle(), then its element.
SchemaElement list_group(std::string name) {
  SchemaElement e;
  e.name = std::move(name);
  // Being optional gives the list one definition level of its own: level 0 at this group means the
  // whole list is null, anything higher means it is there, even if empty.
  e.repetition = Repetition::optional;
  e.num_children = 1;
  e.converted_type = converted::list;
  return e;
}

// The repeated group inside a list. It adds the second definition level (the list has at least one
// element) and the column's one repetition level, so with an optional element below it the
// definition levels run from 0 to 3.
SchemaElement list_middle() {
  SchemaElement e;
  e.name = "list";
  e.repetition = Repetition::repeated;
  e.num_children = 1;
  return e;
}

// One required text column with `rows` rows in one row group, written by our writer.
B text_file(std::size_t rows, const std::function<std::string(std::size_t)>& value, std::vector<KeyValue> kv = {}) {
  B out;
  ParquetWriter w(out, {root(1), leaf("s", PhysicalType::byte_array, Repetition::required, converted::utf8)}, std::move(kv));
  w.begin_row_group();
  Values v(PhysicalType::byte_array, 0);
  for (std::size_t i = 0; i < rows; ++i) v.push_bytes(value(i));
  // A required column outside any list has no levels, so both level lists stay empty and the
  // number of values alone gives the number of rows. With no rows the file still gets a row group
  // with one empty chunk.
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
    // An offset index stores only where a page starts, so a page's length is the distance to the
    // next start, and the last page is closed by the row group's total. Starts of 0 and 15000 with
    // a total of 20001 give 15000 and 5001.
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
    // One added entry has a value and the other has a key alone, so both forms must survive the
    // footer.
    rewrite_parquet_file(input, output, {{"checksum", "v2"}, {"extra", std::nullopt}});
    auto before = ParquetFile::open(input);
    auto after = ParquetFile::open(output);
    // Rows are compared as decoded values, since encodings, codec and page borders may well differ
    // between the input and the rewritten file.
    EXPECT_EQ(testing::dump_rows(after), testing::dump_rows(before));
    ASSERT_EQ(after.row_group_count(), before.row_group_count());
    for (std::size_t g = 0; g < after.row_group_count(); ++g) {
      EXPECT_EQ(after.metadata().row_groups[g].num_rows, before.metadata().row_groups[g].num_rows);
      for (const auto& c : after.metadata().row_groups[g].columns) EXPECT_EQ(c.meta_data->codec, Codec::gzip);
    }
    // A file without any key/value metadata counts as one with an empty list. The new entries are
    // appended and nothing is replaced, so an equal key in the input would stay beside them.
    auto want = before.metadata().key_value_metadata.value_or(std::vector<KeyValue>{});
    want.push_back({"checksum", "v2"});
    want.push_back({"extra", std::nullopt});
    EXPECT_EQ(after.metadata().key_value_metadata, want);
    EXPECT_EQ(after.metadata().created_by, writer_created_by());
    // The sizes must match before the loop, which reads both schemas with the same index.
    ASSERT_EQ(after.metadata().schema.size(), before.metadata().schema.size());
    for (std::size_t i = 0; i < after.metadata().schema.size(); ++i) {
      const auto &a = after.metadata().schema[i], &b = before.metadata().schema[i];
      EXPECT_EQ(a.name, b.name);
      EXPECT_EQ(a.type, b.type);
      EXPECT_EQ(a.repetition, b.repetition);
      EXPECT_EQ(a.num_children, b.num_children);
      EXPECT_EQ(a.converted_type, b.converted_type);
      EXPECT_EQ(a.type_length, b.type_length);
      // Presence is compared first, then the encoded form, so a logical type must come through
      // unchanged and must not appear where the input had none.
      EXPECT_EQ(a.logical_type.has_value(), b.logical_type.has_value());
      if (a.logical_type) EXPECT_EQ(a.logical_type->encoded, b.logical_type->encoded);
    }
  }
}

// Page limits: at most 20,000 rows a page, whatever the batches, and n × 8192 records.
TEST(WriterTest, PagesHoldAtMostTwentyThousandRows) {
  // 20001 is one row more than a page may hold, 3 × 8192 = 24576 is a whole number of batches of
  // 8192, and 0 gives a row group without values.
  for (std::size_t rows : {std::size_t{20001}, std::size_t{3 * 8192}, std::size_t{0}}) {
    SCOPED_TRACE(rows);
    auto input = text_file(rows, [](std::size_t i) { return std::to_string(i % 7); });
    B output;
    rewrite_parquet_file(input, output, {});
    auto file = ParquetFile::open(output);
    ASSERT_EQ(file.row_group_count(), 1u);
    const auto& chunk = file.metadata().row_groups[0].columns[0];
    EXPECT_EQ(file.metadata().row_groups[0].num_rows, static_cast<std::int64_t>(rows));
    // An empty chunk ends here, because the checks below need at least one row: rows - 1 would
    // wrap around to a huge index.
    if (rows == 0) {
      EXPECT_EQ(chunk.meta_data->num_values, 0);
      continue;
    }
    auto pages = page_rows(output, chunk, static_cast<std::int64_t>(rows));
    for (auto n : pages) EXPECT_LE(n, 20000);
    // The differences cancel out to the total minus the first page's start, so this sum holds only
    // if the first page begins at row 0.
    EXPECT_EQ(std::accumulate(pages.begin(), pages.end(), std::int64_t{0}), static_cast<std::int64_t>(rows));
    auto batch = file.read_column(0, 0);
    EXPECT_EQ(batch.values.size(), rows);
    // The last row shows that nothing was lost or shifted at a page border: row 20000 holds "1"
    // (20000 % 7) and row 24575 holds "5".
    EXPECT_EQ(batch.values.bytes_at(rows - 1), std::to_string((rows - 1) % 7));
  }
}

// A dictionary past 1 MiB ends: the chunk has its dictionary page, then plain pages, and every
// value reads back.
TEST(WriterTest, DictionaryFallsBackToPlain) {
  // Each value is different and takes 44 bytes in plain form, a 4-byte length and 40 digits. At
  // most 23,831 of them fit in 1 MiB, so 40000 rows must outgrow the dictionary part of the way
  // through the chunk.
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
  // Steps of 997 reach from row 0 to row 39880, so the sample has values from the
  // dictionary-encoded pages as well as from the plain ones.
  for (std::size_t i = 0; i < rows; i += 997) EXPECT_EQ(batch.values.bytes_at(i), value(i));
  // The dictionary page itself stays within 1 MiB.
  std::size_t used = 0;
  // The page header is read straight from the file because it gives the size before compression,
  // which is what the limit applies to; the stored page is GZIP data.
  auto h = decode_page_header(Bytes(file_bytes).subspan(static_cast<std::size_t>(*m.dictionary_page_offset)), used);
  EXPECT_EQ(h.type, PageType::dictionary_page);
  EXPECT_LE(h.uncompressed_page_size, 1 << 20);
}

// Bounds in the column's order: texts compare as unsigned bytes; a column-index maximum cut to
// 64 bytes is rounded up so it still bounds the page; statistics are not cut.
TEST(WriterTest, StatisticsFollowTheSortOrder) {
  std::string long_max = std::string(70, 'z') + "tail";
  // The second text starts with byte 0xc3. Compared as unsigned bytes it is above 'z' (195 against
  // 122), but as signed chars it would be negative and sort below "a", so a wrong comparison would
  // change both bounds.
  auto bytes = text_file(3, [&](std::size_t i) { return i == 0 ? std::string("a") : i == 1 ? std::string("\xc3\xa9") : long_max; });
  auto file = ParquetFile::open(bytes);
  const auto& chunk = file.metadata().row_groups[0].columns[0];
  EXPECT_EQ(chunk.meta_data->statistics->min_value, "a");
  EXPECT_EQ(chunk.meta_data->statistics->max_value, "\xc3\xa9");  // above every ASCII text unsigned
  auto index = decode_column_index(Bytes(bytes).subspan(static_cast<std::size_t>(*chunk.column_index_offset),
                                                        static_cast<std::size_t>(*chunk.column_index_length)));
  // Three short rows make a single page, so the index has one entry and its maximum is that of the
  // whole chunk.
  ASSERT_EQ(index.max_values.size(), 1u);
  EXPECT_EQ(index.max_values[0], "\xc3\xa9");
  EXPECT_EQ(file.metadata().type_defined_column_orders, 1u);  // or readers ignore the bounds

  // Without the 0xc3 text the 74-byte text is the maximum, which is longer than the 64 bytes that
  // the column index keeps.
  auto cut = text_file(2, [&](std::size_t i) { return i == 0 ? std::string("b") : long_max; });
  auto f2 = ParquetFile::open(cut);
  const auto& c2 = f2.metadata().row_groups[0].columns[0];
  EXPECT_EQ(c2.meta_data->statistics->max_value, long_max);
  auto i2 = decode_column_index(Bytes(cut).subspan(static_cast<std::size_t>(*c2.column_index_offset),
                                                   static_cast<std::size_t>(*c2.column_index_length)));
  EXPECT_LE(i2.max_values[0].size(), 64u);
  // A plain cut would leave 64 letters 'z', a prefix of the real maximum and so smaller than it. A
  // reader that skips pages by this bound would then miss the row, hence the strict comparison.
  EXPECT_GT(i2.max_values[0], long_max);
}

// Optional and repeated columns keep nulls and list lengths through a write.
TEST(WriterTest, LevelsSurvive) {
  B out;
  const SchemaElement list = list_group("l"), middle = list_middle();
  // The schema is flat and depth first: the root has two children, but the list group and its
  // middle group are no columns themselves. The leaves are therefore "o" as column 0 and "element"
  // as column 1, and they are written in that order.
  ParquetWriter w(out,
                  {root(2), leaf("o", PhysicalType::int64, Repetition::optional), list, middle,
                   leaf("element", PhysicalType::int32, Repetition::optional)},
                  {});
  w.begin_row_group();
  Values o(PhysicalType::int64, 0);
  // Fixed-size values lie one after the other as raw bytes, 8 for each int64, and nulls take no
  // room there.
  for (std::int64_t x : {5, -7}) {
    o.fixed.resize(o.fixed.size() + 8);
    std::memcpy(o.fixed.data() + o.fixed.size() - 8, &x, 8);
  }
  // Four level entries for two values: the ones take 5 and -7 in turn, the zeros are nulls, giving
  // 5, null, -7, null.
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
  // Definition 3 is a value, 2 a null element, 1 an empty list and 0 a null list; repetition 0
  // starts a row and 1 continues it. The first three entries are thus [1, null, 2], the next two
  // are null and [], and the last is [3]. Six entries use up just three values, one for each 3.
  w.write_batch(e, ld, lr);
  w.close_column();
  w.end_row_group();
  w.close();
  auto file = ParquetFile::open(out);
  auto rows = testing::dump_rows(file);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(testing::show(json::Value(json::Array{rows[0][0], rows[1][0], rows[2][0], rows[3][0]})), R"(["5",null,"-7",null])");
  EXPECT_EQ(testing::show(json::Value(json::Array{rows[0][1], rows[1][1], rows[2][1], rows[3][1]})), R"([[1,null,2],null,[],[3]])");
  // Writing the file once more from what the reader delivers shows that the levels also survive
  // the path through the rewrite.
  B again;
  rewrite_parquet_file(out, again, {});
  EXPECT_EQ(testing::dump_rows(ParquetFile::open(again)), rows);
}

// INT96 values go through as their 12 bytes, with no bounds (the format defines no order).
TEST(WriterTest, Int96RoundTrip) {
  B out;
  ParquetWriter w(out, {root(1), leaf("t", PhysicalType::int96, Repetition::optional)}, {});
  w.begin_row_group();
  Values v(PhysicalType::int96, 0);
  // Two values of 12 bytes each, with a different number in each byte so that swapped or shifted
  // bytes would show.
  for (int i = 0; i < 24; ++i) v.fixed.push_back(static_cast<std::uint8_t>(i * 7));
  std::vector<std::int16_t> d{1, 0, 1};
  w.write_batch(v, d, {});
  w.close_column();
  w.end_row_group();
  w.close();
  auto file = ParquetFile::open(out);
  auto batch = file.read_column(0, 0);
  EXPECT_EQ(batch.values.fixed, v.fixed);
  EXPECT_EQ(batch.def, d);
  const auto& stats = *file.metadata().row_groups[0].columns[0].meta_data->statistics;
  // The statistics are still there for the null count; only the bounds are left out.
  EXPECT_FALSE(stats.min_value);
  EXPECT_EQ(stats.null_count, 1);
  B again;
  rewrite_parquet_file(out, again, {});
  EXPECT_EQ(ParquetFile::open(again).read_column(0, 0).values.fixed, v.fixed);
}

// A list of several row groups with every kind of column: unique texts past the dictionary's
// limit, repeating texts, optional numbers with nulls, lists, booleans. Its first row group is
// large enough for the rewrite to use threads, its second is not.
B mixed_list() {
  const SchemaElement list = list_group("l"), middle = list_middle();
  B out;
  // The root counts six children, with the list as one of them. Its two groups carry no data, so
  // the file has six leaf columns too.
  ParquetWriter w(out,
                  {root(6), leaf("id", PhysicalType::byte_array, Repetition::required, converted::utf8),
                   leaf("kind", PhysicalType::byte_array, Repetition::optional, converted::utf8),
                   leaf("score", PhysicalType::double_, Repetition::optional), list, middle,
                   leaf("element", PhysicalType::int32, Repetition::optional),
                   leaf("flag", PhysicalType::boolean, Repetition::required),
                   leaf("code", PhysicalType::int64, Repetition::required)},
                  {{"origin", "test"}});
  for (std::size_t rows : {std::size_t{45000}, std::size_t{3000}}) {
    w.begin_row_group();
    Values id(PhysicalType::byte_array, 0), kind(PhysicalType::byte_array, 0), score(PhysicalType::double_, 0),
        element(PhysicalType::int32, 0), flag(PhysicalType::boolean, 0), code(PhysicalType::int64, 0);
    std::vector<std::int16_t> kind_def, score_def, list_def, list_rep;
    for (std::size_t i = 0; i < rows; ++i) {
      // The multiplier scatters the ids without repeating one, as 1000003 is prime and greater
      // than the row count. In the large group an id has 20 characters, 24 bytes in plain form, so
      // 45000 of them take 1,080,000 bytes and just pass the 1 MiB limit; the 3000 of the small
      // group stay far below it.
      id.push_bytes(fmt::format("ST/HK/{:08d}/{}", i * 7919 % 1000003, rows));
      kind_def.push_back(i % 5 ? 1 : 0);
      // A value is pushed only where the level says it is present; a value for a null row would
      // shift all later values of the column.
      if (i % 5) kind.push_bytes(i % 3 ? "stock" : "warrant");
      score_def.push_back(i % 7 ? 1 : 0);
      if (i % 7) {
        // Eighths are exact in binary, so the numbers carry no rounding.
        double x = static_cast<double>(i % 1000) / 8;
        score.push_raw(std::string_view(reinterpret_cast<const char*>(&x), 8));
      }
      switch (i % 4) {  // null, [], [n], [n, null, n]
        case 0: list_def.push_back(0), list_rep.push_back(0); break;
        case 1: list_def.push_back(1), list_rep.push_back(0); break;
        default:
          // The third and fourth cases share this loop. Row 3 gives repetitions 0, 1, 1 and
          // definitions 3, 2, 3, and pushes only 93 and 95, which reads as [93, null, 95].
          for (std::size_t k = 0; k < (i % 4 == 2 ? 1u : 3u); ++k) {
            list_rep.push_back(k ? 1 : 0);
            list_def.push_back(k == 1 ? 2 : 3);
            if (k != 1) {
              auto x = static_cast<std::int32_t>(i * 31 + k);
              element.push_raw(std::string_view(reinterpret_cast<const char*>(&x), 4));
            }
          }
      }
      // Booleans are held as one byte per value in the batch, 0 or 1.
      flag.fixed.push_back(i % 3 == 0);
      // Each number repeats for nine rows, so this column has short runs and a dictionary much
      // smaller than its rows.
      auto c = static_cast<std::int64_t>(i / 9);
      code.push_raw(std::string_view(reinterpret_cast<const char*>(&c), 8));
    }
    // The columns are written in the order of the schema's leaves, each closed before the next.
    // The list is written through its element column, the only one that needs both kinds of
    // levels.
    w.write_batch(id, {}, {});
    w.close_column();
    w.write_batch(kind, kind_def, {});
    w.close_column();
    w.write_batch(score, score_def, {});
    w.close_column();
    w.write_batch(element, list_def, list_rep);
    w.close_column();
    w.write_batch(flag, {}, {});
    w.close_column();
    w.write_batch(code, {}, {});
    w.close_column();
    w.end_row_group();
  }
  w.close();
  return out;
}

// The rewrite packs the pages of a large row group on several threads, yet its file is byte for
// byte the one that the writer makes on the caller's thread alone from the same batches.
TEST(WriterTest, RewriteOnThreadsWritesTheSameBytes) {
  auto input = mixed_list();
  auto file = ParquetFile::open(input);
  ASSERT_EQ(file.row_group_count(), 2u);
  // The footer is part of the comparison, so the entries must stand in the order that the rewrite
  // uses: those of the input first, then the added one.
  std::vector<KeyValue> entries = file.metadata().key_value_metadata.value_or(std::vector<KeyValue>{});
  entries.push_back({"checksum", "7"});
  B alone;
  ParquetWriter w(alone, file.metadata().schema, entries);
  for (std::size_t g = 0; g < file.row_group_count(); ++g) {
    w.begin_row_group();
    for (std::size_t c = 0; c < file.columns().size(); ++c) {
      auto reader = file.column_reader(g, c);
      ColumnBatch batch;
      batch.values = Values(file.columns()[c].type, file.columns()[c].type_length);
      // The batch is cleared before each read, so that every write passes on just the newly read
      // page and no rows twice.
      for (batch.clear(); reader.next_page(batch); batch.clear()) w.write_batch(batch.values, batch.def, batch.rep);
      w.close_column();
    }
    w.end_row_group();
  }
  w.close();
  // Threads may finish their pages in a different order on each run, so the rewrite is repeated;
  // the order must not reach the file.
  for (int round = 0; round < 3; ++round) {
    B output;
    rewrite_parquet_file(input, output, {{"checksum", "7"}});
    ASSERT_EQ(output.size(), alone.size());
    EXPECT_TRUE(output == alone);
  }
  auto rewritten = ParquetFile::open(alone);
  EXPECT_EQ(testing::dump_rows(rewritten), testing::dump_rows(file));
  // The unique texts outgrew the dictionary: it ends and plain pages follow.
  const auto& ids = *rewritten.metadata().row_groups[0].columns[0].meta_data;
  EXPECT_TRUE(ids.dictionary_page_offset);
  EXPECT_NE(std::find(ids.encodings.begin(), ids.encodings.end(), Encoding::plain), ids.encodings.end());
}

// Batches that name the entries of another dictionary make the chunk that their values make,
// whatever that dictionary holds (the same text twice included) and wherever our own dictionary
// fills up.
TEST(WriterTest, EntriesOfADictionaryWriteAsTheirValues) {
  struct Case {
    const char* name;
    std::vector<std::string> dictionary;
    std::vector<std::vector<std::uint32_t>> batches;  // entry numbers per batch
    bool optional;                                    // then every third entry is a null
  };
  // Makes n entry numbers by stepping through the dictionary and wrapping at its end. A step with
  // no common factor with the entry count repeats nothing until all entries were used:
  // spread(5000, 30000, 7) names 5000 different entries.
  auto spread = [](std::size_t n, std::uint32_t entries, std::uint32_t step) {
    std::vector<std::uint32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(i * step % entries);
    return v;
  };
  std::vector<std::string> long_texts;
  // Each text takes 64 bytes in plain form, so 16,384 of them fill 1 MiB. The first batch of that
  // case names 5000 different ones and the second 25000, so the limit is reached inside the second
  // batch.
  for (int i = 0; i < 30000; ++i) long_texts.push_back(fmt::format("{:060d}", i * 7));
  const Case cases[] = {
      {"the same text in two entries", {"a", "b", "a", "c"}, {{0, 1, 2, 2, 0, 3, 1}, {2, 2, 0}}, false},
      {"nulls between", {"x", "y", "x"}, {{0, 2, 1, 1, 0}, {2, 1}}, true},
      {"our dictionary fills up within a batch", long_texts, {spread(5000, 30000, 7), spread(25000, 30000, 11)}, false},
      {"many rows of few entries", {"stock", "etf", "warrant"}, {spread(50000, 3, 1), spread(3000, 3, 2)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dictionary lives outside the lambda and so outlasts the chunks whose batches name its
    // entries, as write_entries requires.
    Values dictionary(PhysicalType::byte_array, 0);
    for (const auto& t : c.dictionary) dictionary.push_bytes(t);
    auto write = [&](bool by_entry) {
      B out;
      ParquetWriter w(out, {root(1), leaf("s", PhysicalType::byte_array, c.optional ? Repetition::optional : Repetition::required, converted::utf8)}, {});
      w.begin_row_group();
      auto chunk = w.chunk_builder(0);
      for (const auto& batch : c.batches) {
        std::vector<std::uint32_t> present;
        std::vector<std::int16_t> def;
        for (std::size_t i = 0; i < batch.size(); ++i) {
          // The null takes the place of the entry at that position, which is dropped. The batch
          // {0, 2, 1, 1, 0} gets the levels 1, 0, 1, 1, 0 and keeps the entries 0, 1, 1.
          if (c.optional && i % 3 == 1) {
            def.push_back(0);
            continue;
          }
          def.push_back(1);
          present.push_back(batch[i]);
        }
        // A required column takes no definition levels, so the ones collected above are thrown
        // away.
        if (!c.optional) def.clear();
        if (by_entry) {
          chunk.write_entries(dictionary, present, def, {});
        } else {
          Values values(PhysicalType::byte_array, 0);
          for (auto e : present) values.push_bytes(dictionary.bytes_at(e));
          chunk.write_batch(values, def, {});
        }
      }
      // The last page and the dictionary page are made only here, so this must come before the
      // chunk is added. No defer_packing is set, so the pages are packed within these calls.
      chunk.finish();
      w.add_column(std::move(chunk));
      w.end_row_group();
      w.close();
      return out;
    };
    auto by_value = write(false), by_entry = write(true);
    EXPECT_TRUE(by_entry == by_value);
    // Two files that are equally empty would pass the comparison above, so there must be rows as
    // well.
    EXPECT_FALSE(testing::dump_rows(ParquetFile::open(by_entry)).empty());
  }
  B out;
  ParquetWriter w(out, {root(1), leaf("s", PhysicalType::byte_array, Repetition::required)}, {});
  w.begin_row_group();
  auto chunk = w.chunk_builder(0);
  Values two(PhysicalType::byte_array, 0);
  two.push_bytes("a");
  two.push_bytes("b");
  // With two entries the valid numbers are 0 and 1, so 2 is the first one past the end.
  std::vector<std::uint32_t> beyond{0, 2};
  EXPECT_THROW(chunk.write_entries(two, beyond, {}, {}), ParquetError);
}

// A damaged page in any column of a large row group fails the rewrite with the reader's error,
// whichever thread meets it.
TEST(WriterTest, DamagedPageFailsTheRewriteOnThreads) {
  auto good = mixed_list();
  auto file = ParquetFile::open(good);
  // Columns are damaged one at a time, each in a fresh copy, so that the error must come from the
  // column under test.
  for (std::size_t c = 0; c < file.columns().size(); ++c) {
    SCOPED_TRACE(c);
    const auto& chunk = file.metadata().row_groups[0].columns[c];
    auto index = decode_offset_index(Bytes(good).subspan(static_cast<std::size_t>(*chunk.offset_index_offset),
                                                         static_cast<std::size_t>(*chunk.offset_index_length)));
    const auto& last = index.page_locations.back();
    B bad = good;
    // The last byte of a page belongs to the GZIP trailer, which holds the unpacked size. The XOR
    // always changes it, while the page header, the footer and the packed data stay intact, so the
    // fault shows only when the page is unpacked.
    bad[static_cast<std::size_t>(last.offset) + static_cast<std::size_t>(last.compressed_page_size) - 1] ^= 0x5a;
    B output;
    try {
      rewrite_parquet_file(bad, output, {});
      ADD_FAILURE() << "rewritten";
    } catch (const ParquetError& e) {
      // The message is checked too, so that a ParquetError raised for some other reason does not
      // pass.
      EXPECT_NE(std::string(e.what()).find("GZIP page"), std::string::npos) << e.what();
    }
  }
}

TEST(WriterTest, MalformedInputWritesNothing) {
  B output;
  // The magic stands at both ends and the four zero bytes between are a footer length of 0, so the
  // file looks like Parquet from outside but has no metadata to read.
  B junk{'P', 'A', 'R', '1', 0, 0, 0, 0, 'P', 'A', 'R', '1'};
  EXPECT_THROW(rewrite_parquet_file(junk, output, {{"checksum", "x"}}), ParquetError);
  EXPECT_TRUE(output.empty());
}

}  // namespace
}  // namespace engine_search::parquet
