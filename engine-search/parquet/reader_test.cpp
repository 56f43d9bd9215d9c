/*
 * Checks the Parquet reader from three sides: whole files against rows recorded as JSON, single
 * decoders on hand-written bytes, and malformed files that must end in ParquetError. The malformed
 * files come from raw_file, which lays pages, footer metadata, footer length and magic bytes
 * around whatever page headers it is given, then lets a callback bend the metadata before
 * encoding. The file tests open a ParquetFile first and then read its columns by row group and
 * column index. Table-driven cases run under SCOPED_TRACE, so a failure names its fixture or case.
 */
#include "engine-search/parquet/reader.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine-search/parquet/codec.h"
#include "engine-search/parquet/encoding.h"
#include "engine-search/parquet/parquet_test_support.h"
#include "engine-search/parquet/thrift.h"
#include "engine-search/parquet/writer.h"
#include "engine/util/json/parse.h"

namespace engine_search::parquet {
namespace {

namespace json = engine::util::json;

// Every fixture was written by another implementation; the rows beside it are what a third one
// reads. Our dump of every column must give the same rows, row groups and columns.
TEST(ReaderTest, ReadsWhatOtherImplementationsWrote) {
  const char* fixtures[] = {"wasm_v1_uncompressed", "wasm_v1_snappy", "wasm_v1_gzip",   "wasm_v1_brotli",
                            "wasm_v1_zstd",         "wasm_v1_lz4raw", "wasm_v2_zstd",   "wasm_dict_fallback",
                            "wasm_delta",           "wasm_empty",     "hyparquet_types", "hyparquet_no_rows"};
  // An ASSERT that fails leaves the whole test function, so the fixtures after a broken one aren't
  // visited; the EXPECT checks on row groups and columns let the loop go on.
  for (const char* name : fixtures) {
    SCOPED_TRACE(name);
    auto bytes = testing::read_fixture(std::string(name) + ".parquet");
    auto expected_text = testing::read_text_file(testing::fixture_path(std::string(name) + ".rows.json"));
    auto expected = json::parse(expected_text);
    // Stops here on unparsable JSON, since the lines below dereference the result.
    ASSERT_TRUE(expected);
    auto file = ParquetFile::open(bytes);
    auto dump = testing::dump_rows(file);
    std::vector<std::uint64_t> groups;
    // num_rows is signed in the metadata and the JSON side is read as unsigned, so it is cast to
    // let the two vectors compare directly.
    for (const auto& g : file.metadata().row_groups) groups.push_back(static_cast<std::uint64_t>(g.num_rows));
    std::vector<std::uint64_t> want_groups;
    for (const auto& g : expected->find("row_groups")->as_array()) want_groups.push_back(g.as_u64());
    EXPECT_EQ(groups, want_groups);
    std::vector<std::string> columns;
    for (const auto& f : file.fields()) columns.push_back(f.name);
    std::vector<std::string> want_columns;
    for (const auto& c : expected->find("columns")->as_array()) want_columns.push_back(c.as_string());
    EXPECT_EQ(columns, want_columns);
    const auto& rows = expected->find("rows")->as_array();
    // The row count, and then each row's width, must match before the loops index both sides by
    // the same r and c.
    ASSERT_EQ(dump.size(), rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const auto& want = rows[r].as_array();
      ASSERT_EQ(dump[r].size(), want.size());
      for (std::size_t c = 0; c < want.size(); ++c)
        ASSERT_TRUE(testing::same_value(dump[r][c], want[c]))
            << "row " << r << " column " << columns[c] << ": ours " << testing::show(dump[r][c]) << ", theirs "
            << testing::show(want[c]);
    }
  }
}

// A chunk read in parts from its data pages' places reads as the chunk read whole: each page on
// its own, and all of them as one part. Over the files of other writers (v1 and v2 pages, a
// dictionary overfilled into plain pages) and one of ours with many pages and nulls.
TEST(ReaderTest, ChunkReadInPartsReadsAsWhole) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  for (const char* name : {"wasm_v1_snappy", "wasm_v1_gzip", "wasm_v2_zstd", "wasm_dict_fallback", "wasm_delta", "wasm_empty",
                           "hyparquet_types", "list_items"})
    files.emplace_back(name, testing::read_fixture(std::string(name) + ".parquet"));
  {
    // 50000 optional strings of 40 characters. Row i is null when i divides by 7, which gives 7143
    // nulls and 42857 values, about 1.7 MB of text. The strings repeat only from row 30000 on: row
    // 30000 carries the text for 0 again.
    std::vector<std::uint8_t> out;
    ParquetWriter w(out, {testing::root(1), testing::leaf("name", PhysicalType::byte_array, Repetition::optional)}, {});
    w.begin_row_group();
    Values v(PhysicalType::byte_array, 0);
    std::vector<std::int16_t> def;
    for (std::size_t i = 0; i < 50000; ++i) {
      // A null is a definition level of 0 with no entry in v, so def ends up longer than v. Row 7
      // adds a level only; row 8 adds a level and a value.
      def.push_back(i % 7 == 0 ? 0 : 1);
      if (def.back()) v.push_bytes(fmt::format("{:0>40}", i % 30000));
    }
    // The repetition levels stay empty because the column is optional, not repeated.
    w.write_batch(v, def, {});
    w.close_column();
    w.end_row_group();
    w.close();
    // The writer has to be closed before this move, as it puts its output into out.
    files.emplace_back("ours, many pages", std::move(out));
  }
  // Compares the levels, both counts and the three value buffers, so a string with the right bytes
  // but a wrong offset counts as a difference too.
  auto same = [](const ColumnBatch& a, const ColumnBatch& b) {
    return a.def == b.def && a.rep == b.rep && a.entries == b.entries && a.records == b.records &&
           a.values.fixed == b.values.fixed && a.values.offsets == b.values.offsets && a.values.heap == b.values.heap;
  };
  // Counts the chunks with more than one data page. Reading in parts means little for a chunk of
  // one page, so the test ends by requiring a few larger ones.
  std::size_t split = 0;
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    auto file = ParquetFile::open(bytes);
    for (std::size_t g = 0; g < file.row_group_count(); ++g) {
      for (std::size_t c = 0; c < file.columns().size(); ++c) {
        SCOPED_TRACE(fmt::format("row group {} column {}", g, c));
        const Column& col = file.columns()[c];
        auto whole = file.read_column(g, c);
        auto reader = file.column_reader(g, c);
        auto pages = reader.data_pages();
        // The page list has to cover the chunk: its entries, nulls included, must add up to those
        // of the whole read. The sum also serves below as the length of the single part that spans
        // all pages.
        std::size_t entries = 0;
        for (const auto& p : pages) entries += p.entries;
        EXPECT_EQ(entries, whole.entries);
        ColumnBatch each, all;
        // Both batches need the column's type and length before any page is decoded into them.
        // They start empty and are filled by different routes.
        each.values = all.values = Values(col.type, col.type_length);
        // A fresh part is opened at each page's place, while the batch stays the same, so
        // next_page has to append to what earlier parts left there. The inner loop runs until the
        // part has no page left.
        for (const auto& p : pages) {
          auto part = reader.part(p, p.entries);
          while (part.next_page(each)) {
          }
        }
        // A chunk without data pages has no pages[0] to start from; its batch then stays empty and
        // must still equal the whole read.
        if (!pages.empty()) {
          auto part = reader.part(pages[0], entries);
          while (part.next_page(all)) {
          }
        }
        EXPECT_TRUE(same(each, whole));
        EXPECT_TRUE(same(all, whole));
        // The comparison adds 1 for a chunk of several pages and 0 otherwise.
        split += pages.size() > 1;
      }
    }
  }
  EXPECT_GE(split, 3u);  // chunks of several pages were among them
}

// The encodings at their corners, as byte strings.
TEST(ReaderTest, EncodingCorners) {
  using B = std::vector<std::uint8_t>;
  // Each case carries its own check, because the decoders differ in arguments and in what counts
  // as a right result.
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  std::vector<Case> cases = {
      {"RLE run then bit-packed group", [] {
         std::vector<std::uint32_t> out;
         // An even header is a run: 0x06 >> 1 = 3 repeats of the next byte. An odd header is
         // bit-packed: 0x03 >> 1 = 1 group of eight values, which at 3 bits each fills the last
         // three bytes.
         decode_rle_hybrid(B{0x06, 0x03, 0x03, 0x88, 0xc6, 0xfa}, 3, 11, out);  // 3×3, then 0..7 packed
         EXPECT_EQ(out, (std::vector<std::uint32_t>{3, 3, 3, 0, 1, 2, 3, 4, 5, 6, 7}));
       }},
      {"bit width 0 reads zeros from a run", [] {
         std::vector<std::uint32_t> out;
         // 0x0a announces a run of 5. At width 0 the value takes no bytes, so the input ends right
         // after the header.
         decode_rle_hybrid(B{0x0a}, 0, 5, out);
         EXPECT_EQ(out, std::vector<std::uint32_t>(5, 0));
       }},
      {"RLE value wider than the bit width", [] {
         std::vector<std::uint32_t> out;
         // 0x02 is a run of one; its value 4 needs three bits where the width allows two.
         EXPECT_THROW(decode_rle_hybrid(B{0x02, 0x04}, 2, 1, out), ParquetError);
       }},
      {"bit width above 32", [] {
         std::vector<std::uint32_t> out;
         // The input has bytes enough for the run, so the width of 33 is what must be refused.
         EXPECT_THROW(decode_rle_hybrid(B{0x02, 0, 0, 0, 0, 0}, 33, 1, out), ParquetError);
       }},
      {"bit-packed run cut short", [] {
         std::vector<std::uint32_t> out;
         // One group of eight 3-bit values needs three bytes and only one follows the header.
         EXPECT_THROW(decode_rle_hybrid(B{0x03, 0x88}, 3, 8, out), ParquetError);
       }},
      {"BIT_PACKED levels are most significant bit first", [] {
         std::vector<std::uint32_t> out;
         // 0..7 in 3 bits each: 000 001 010 011 100 101 110 111
         EXPECT_EQ(decode_bit_packed_msb(B{0x05, 0x39, 0x77}, 3, 8, out), 3u);
         // The call above returns the bytes it used: 8 values of 3 bits are 24 bits, so 3.
         EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
       }},
      {"DELTA_BINARY_PACKED wraps around", [] {
         // block 128, 1 miniblock, 2 values, first INT64_MAX, min delta 1, width 0
         Values v(PhysicalType::int64, 0);
         // The ten bytes from 0xfe to 0x01 are the zigzag varint of INT64_MAX, and 0x02 is the
         // minimum delta 1. A width of 0 means that no packed bits follow, so the second value is
         // the first plus 1, which has to wrap instead of overflowing.
         B data{0x80, 0x01, 0x01, 0x02, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02, 0x00};
         decode_delta_binary_packed(data, 2, v);
         std::int64_t second;
         std::memcpy(&second, v.fixed.data() + 8, 8);
         EXPECT_EQ(second, INT64_MIN);
       }},
      {"DELTA_BINARY_PACKED count differing from the page", [] {
         Values v(PhysicalType::int32, 0);
         // The header claims 0xffffffff values while the page says 2. The mismatch must be refused
         // before the claimed count sizes anything.
         B data{0x80, 0x01, 0x04, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00};
         EXPECT_THROW(decode_delta_binary_packed(data, 2, v), ParquetError);
       }},
      {"DELTA_BINARY_PACKED width above 64", [] {
         Values v(PhysicalType::int64, 0);
         // The last byte is the bit width of the only miniblock, one above the 64 bits of the
         // type's value.
         B data{0x80, 0x01, 0x01, 0x02, 0x00, 0x00, 65};
         EXPECT_THROW(decode_delta_binary_packed(data, 2, v), ParquetError);
       }},
      {"DELTA_BYTE_ARRAY prefix longer than the previous value", [] {
         Values v(PhysicalType::byte_array, 0);
         // prefixes [0, 5], suffixes lengths [1, 0], suffix "a"
         B data{0x80, 0x01, 0x01, 0x02, 0x00, 0x0a, 0x00, 0x00,  //
                0x80, 0x01, 0x01, 0x02, 0x02, 0x01, 0x00, 0x00, 'a'};
         EXPECT_THROW(decode_delta_byte_array(data, 2, v, 1 << 20), ParquetError);
       }},
      {"BYTE_STREAM_SPLIT of floats", [] {
         Values v(PhysicalType::float_, 0);
         float a = 1.5f, b = -2.25f;
         auto ab = std::bit_cast<std::array<std::uint8_t, 4>>(a), bb = std::bit_cast<std::array<std::uint8_t, 4>>(b);
         B data;
         // Stream k holds byte k of every value, so the input runs a0 b0 a1 b1 a2 b2 a3 b3 and the
         // decoder has to gather each float from four places.
         for (int k = 0; k < 4; ++k) data.push_back(ab[k]), data.push_back(bb[k]);
         decode_byte_stream_split(data, 2, v);
         float out[2];
         std::memcpy(out, v.fixed.data(), 8);
         EXPECT_EQ(out[0], a);
         EXPECT_EQ(out[1], b);
       }},
      {"PLAIN byte array longer than the page", [] {
         Values v(PhysicalType::byte_array, 0);
         // The little-endian length prefix says 255 bytes and a single byte is left.
         EXPECT_THROW(decode_plain(B{0xff, 0, 0, 0, 'a'}, 1, v), ParquetError);
       }},
      {"GZIP members back to back", [] {
         B one{'a', 'b'}, two{'c'};
         B z;
         // The second call appends its member after the first in z, and the reader has to inflate
         // both as one stream: 2 + 1 = 3 bytes.
         gzip_compress(one, 6, z);
         gzip_compress(two, 6, z);
         B out;
         decompress(Codec::gzip, z, 3, out);
         EXPECT_EQ(out, (B{'a', 'b', 'c'}));
         EXPECT_THROW(decompress(Codec::gzip, z, 2, out), ParquetError);  // inflates to more
         EXPECT_THROW(decompress(Codec::gzip, z, 4, out), ParquetError);  // to less
       }},
      {"old LZ4 framing and LZO refused by name", [] {
         B out;
         // EXPECT_THROW can't look at the text, so the exception is caught by hand; ADD_FAILURE
         // covers the path where nothing is thrown.
         try {
           decompress(Codec::lz4, B{1}, 1, out);
           ADD_FAILURE();
         } catch (const ParquetError& e) {
           EXPECT_NE(std::string(e.what()).find("LZ4"), std::string::npos);
         }
         EXPECT_THROW(decompress(Codec::lzo, B{1}, 1, out), ParquetError);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// A one-column file (INT32 "v", required) of raw pages, for hostile variants.
struct RawPage {
  // Written as given: raw_file doesn't compare the sizes in the header with the body, which lets a
  // case make them disagree.
  PageHeader header;
  std::vector<std::uint8_t> body;
};

// Puts a group "g" of one child between the root and the file's column.
void insert_group(FileMetaData& m, std::optional<Repetition> repetition) {
  SchemaElement group;
  group.name = "g";
  group.num_children = 1;
  group.repetition = repetition;
  // The schema is a flat list in depth-first order with the root at 0. Going in at 1 makes the
  // group the root's child and turns the following "v" into the group's own, now at index 2. The
  // root's child count stays right at 1, but the chunk's path_in_schema is left to the caller.
  m.schema.insert(m.schema.begin() + 1, group);
}

// Builds the file front to back and returns its bytes. Offsets are noted while the pages are
// written, since the footer has to point back at them. num_values goes into the metadata as given,
// whatever the page headers claim.
std::vector<std::uint8_t> raw_file(std::vector<RawPage> pages, Codec codec, std::int64_t num_values,
                                   const std::function<void(FileMetaData&)>& tweak = {}) {
  std::vector<std::uint8_t> out{'P', 'A', 'R', '1'};
  std::optional<std::int64_t> dictionary;
  // -1 stands for no data page yet, as only the first one's offset is kept.
  std::int64_t data = -1;
  for (auto& p : pages) {
    if (p.header.type == PageType::dictionary_page && !dictionary) dictionary = static_cast<std::int64_t>(out.size());
    if (p.header.type != PageType::dictionary_page && data < 0) data = static_cast<std::int64_t>(out.size());
    encode_page_header(p.header, out);
    out.insert(out.end(), p.body.begin(), p.body.end());
  }
  FileMetaData m;
  m.schema = {testing::root(1), testing::leaf("v", PhysicalType::int32, Repetition::required)};
  ColumnMetaData cm;
  cm.type = PhysicalType::int32;
  cm.encodings = {Encoding::plain};
  cm.path_in_schema = {"v"};
  cm.codec = codec;
  cm.num_values = num_values;
  // Without a data page the offset falls back to 4, just behind the leading magic.
  cm.data_page_offset = data < 0 ? 4 : data;
  cm.dictionary_page_offset = dictionary;
  // Everything after the 4 magic bytes belongs to the one chunk, page headers included. The
  // uncompressed total repeats this number even for a compressed codec.
  cm.total_compressed_size = static_cast<std::int64_t>(out.size()) - 4;
  cm.total_uncompressed_size = cm.total_compressed_size;
  ColumnChunk cc;
  cc.file_offset = 4;
  cc.meta_data = cm;
  RowGroup g;
  g.columns = {cc};
  // A required, unrepeated column has one value per row, so the value count serves as the row
  // count.
  g.num_rows = num_values;
  m.row_groups = {g};
  m.num_rows = num_values;
  // Runs on complete metadata and before encoding, so a tweak changes just the field it targets
  // and the footer length still fits the result.
  if (tweak) tweak(m);
  std::size_t at = out.size();
  encode_file_metadata(m, out);
  auto len = static_cast<std::uint32_t>(out.size() - at);
  // The footer length is four little-endian bytes between the footer and the closing magic.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  out.insert(out.end(), {'P', 'A', 'R', '1'});
  return out;
}

// stored is the body's size in the file and inflated the size after decompression; they are
// separate so that a case can claim a false one of either.
PageHeader data_header(std::int32_t values, Encoding encoding, std::size_t stored, std::size_t inflated) {
  PageHeader h;
  h.type = PageType::data_page;
  h.compressed_page_size = static_cast<std::int32_t>(stored);
  h.uncompressed_page_size = static_cast<std::int32_t>(inflated);
  DataPageHeader d;
  d.num_values = values;
  d.encoding = encoding;
  h.data_page = d;
  return h;
}

PageHeader dictionary_header(std::int32_t values, std::size_t size) {
  PageHeader h;
  h.type = PageType::dictionary_page;
  // One size serves for both, so the dictionary bodies have to be uncompressed.
  h.compressed_page_size = h.uncompressed_page_size = static_cast<std::int32_t>(size);
  h.dictionary_page = DictionaryPageHeader{values, Encoding::plain};
  return h;
}

// Hostile files: each is an error with a text (never a crash, a hang or a huge allocation), and
// the row and rewrite paths survive them too.
TEST(ReaderTest, HostileFilesAreErrors) {
  using B = std::vector<std::uint8_t>;
  // The INT32 values 1 and 2 in PLAIN form, also used as a dictionary of two entries.
  B two_ints{1, 0, 0, 0, 2, 0, 0, 0};
  auto good = raw_file({{data_header(2, Encoding::plain, 8, 8), two_ints}}, Codec::uncompressed, 2);
  auto with_footer_length = [&](std::uint32_t len) {
    B f = good;
    // The length sits in the four bytes before the closing magic, hence 8 from the end.
    for (int i = 0; i < 4; ++i) f[f.size() - 8 + i] = static_cast<std::uint8_t>(len >> (8 * i));
    return f;
  };
  // Wraps any bytes as a footer with a true length, so the Thrift decoding is reached and has to
  // find the fault itself.
  auto with_footer = [](B footer) {
    B f{'P', 'A', 'R', '1'};
    f.insert(f.end(), footer.begin(), footer.end());
    auto len = static_cast<std::uint32_t>(footer.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    f.insert(f.end(), {'P', 'A', 'R', '1'});
    return f;
  };
  B deep;
  // Each 0x1c is a field header that opens another struct, so this is 300 levels with no stop
  // byte, far past ThriftReader::max_depth.
  for (int i = 0; i < 300; ++i) deep.push_back(0x1c);
  B gz;
  // Inflates to 8 bytes, while the case that uses it claims 16.
  gzip_compress(two_ints, 6, gz);
  struct Case {
    const char* name;
    B file;
    const char* error;
  };
  // Each file has one fault, and the text beside it must occur in the error. Dictionary page
  // bodies start with the bit width: 0x03, 0x02, 0x05 is width 3, a run of one, index 5 in a
  // dictionary of 2. In the huge list, 0xfc means structs with the size in a varint, here
  // 33554431, with one byte left.
  std::vector<Case> cases = {
      {"footer length past the file", with_footer_length(0x00ffffff), "does not fit"},
      {"encrypted footer", [&] { B f = good; f[f.size() - 1] = 'E'; return f; }(), "encrypted"},
      {"page larger than its chunk", raw_file({{data_header(2, Encoding::plain, 500, 8), two_ints}}, Codec::uncompressed, 2),
       "larger than its column chunk"},
      {"page larger than the cap", raw_file({{data_header(2, Encoding::plain, 8, 1 << 30), two_ints}}, Codec::uncompressed, 2),
       "larger than the limit"},
      {"lying inflated size", raw_file({{data_header(2, Encoding::plain, gz.size(), 16), gz}}, Codec::gzip, 2),
       "inflated size differs"},
      {"dictionary index out of range",
       raw_file({{dictionary_header(2, 8), two_ints}, {data_header(1, Encoding::rle_dictionary, 3, 3), B{0x03, 0x02, 0x05}}},
                Codec::uncompressed, 1),
       "out of range"},
      {"bit width above 32",
       raw_file({{dictionary_header(2, 8), two_ints}, {data_header(1, Encoding::rle_dictionary, 7, 7), B{40, 0x02, 1, 0, 0, 0, 0}}},
                Codec::uncompressed, 1),
       "above 32"},
      {"huge delta count",
       raw_file({{data_header(1, Encoding::delta_binary_packed, 9, 9), B{0x80, 0x01, 0x04, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00}}},
                Codec::uncompressed, 1),
       "DELTA_BINARY_PACKED"},
      {"huge Thrift list count", with_footer(B{0x15, 0x02, 0x19, 0xfc, 0xff, 0xff, 0xff, 0x0f, 0x00}), "list size"},
      {"deep nesting", with_footer(deep), "nesting"},
      {"num_children that does not fit",
       raw_file({{data_header(2, Encoding::plain, 8, 8), two_ints}}, Codec::uncompressed, 2,
                [](FileMetaData& m) { m.schema[0].num_children = 7; }),
       "more children"},
      {"grandchildren that leave a child of the root missing",
       raw_file({{data_header(2, Encoding::plain, 8, 8), two_ints}}, Codec::uncompressed, 2,
                [](FileMetaData& m) {
                  insert_group(m, {});
                  // The root now claims two children, but the group takes "v" as its own, so the
                  // list ends before the second one.
                  m.schema[0].num_children = 2;
                }),
       "more children"},
      {"chunk outside the file",
       raw_file({{data_header(2, Encoding::plain, 8, 8), two_ints}}, Codec::uncompressed, 2,
                [](FileMetaData& m) { m.row_groups[0].columns[0].meta_data->data_page_offset = 1 << 30; }),
       "outside the file"},
      {"negative value count", raw_file({{data_header(-5, Encoding::plain, 8, 8), two_ints}}, Codec::uncompressed, 2),
       "bad value count"},
      {"values past the page", raw_file({{data_header(9, Encoding::plain, 8, 8), two_ints}}, Codec::uncompressed, 9),
       "past the end"},
      {"old LZ4 framing", raw_file({{data_header(2, Encoding::plain, 8, 8), two_ints}}, Codec::lz4, 2), "LZ4"},
      {"definition level above the column's maximum",  // 2 of width 2 may say 3
       raw_file({{data_header(2, Encoding::plain, 6, 6), B{2, 0, 0, 0, 0x04, 0x03}}}, Codec::uncompressed, 2,
                [](FileMetaData& m) {
                  // An optional leaf in an optional group has a maximum definition level of 2,
                  // which takes 2 bits. The page's levels are a length of 2, then 0x04 for a run
                  // of two and the value 3: it fits the bits but not the schema.
                  insert_group(m, Repetition::optional);
                  m.schema[2].repetition = Repetition::optional;
                  m.row_groups[0].columns[0].meta_data->path_in_schema = {"g", "v"};
                }),
       "above the column's maximum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when nothing throws, and then the search for the expected text fails, so a file
    // that reads without an error is caught as well.
    std::string error;
    try {
      auto file = ParquetFile::open(c.file);
      // Opening reads just the metadata for some of these faults; the ones inside pages show up
      // when the columns are decoded.
      for (std::size_t g = 0; g < file.row_group_count(); ++g)
        for (std::size_t k = 0; k < file.columns().size(); ++k) file.read_column(g, k);
    } catch (const ParquetError& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << "got: " << error;
    std::vector<std::uint8_t> out;
    // The same bytes go through the rewrite path with a fresh output, and there only the exception
    // type is checked.
    EXPECT_THROW(rewrite_parquet_file(c.file, out, {}), ParquetError);
  }
  // The well-formed file the variants come from reads.
  auto file = ParquetFile::open(good);
  // If the base file were broken itself, the cases above could fail for the wrong reason.
  EXPECT_EQ(file.read_column(0, 0).values.size(), 2u);
}

}  // namespace
}  // namespace engine_search::parquet
