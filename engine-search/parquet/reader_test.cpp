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
  for (const char* name : fixtures) {
    SCOPED_TRACE(name);
    auto bytes = testing::read_fixture(std::string(name) + ".parquet");
    auto expected_text = testing::read_text_file(testing::fixture_path(std::string(name) + ".rows.json"));
    auto expected = json::parse(expected_text);
    ASSERT_TRUE(expected);
    auto file = ParquetFile::open(bytes);
    auto dump = testing::dump_rows(file);
    std::vector<std::uint64_t> groups;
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

// The encodings at their corners, as byte strings.
TEST(ReaderTest, EncodingCorners) {
  using B = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  std::vector<Case> cases = {
      {"RLE run then bit-packed group", [] {
         std::vector<std::uint32_t> out;
         decode_rle_hybrid(B{0x06, 0x03, 0x03, 0x88, 0xc6, 0xfa}, 3, 11, out);  // 3×3, then 0..7 packed
         EXPECT_EQ(out, (std::vector<std::uint32_t>{3, 3, 3, 0, 1, 2, 3, 4, 5, 6, 7}));
       }},
      {"bit width 0 reads zeros from a run", [] {
         std::vector<std::uint32_t> out;
         decode_rle_hybrid(B{0x0a}, 0, 5, out);
         EXPECT_EQ(out, std::vector<std::uint32_t>(5, 0));
       }},
      {"RLE value wider than the bit width", [] {
         std::vector<std::uint32_t> out;
         EXPECT_THROW(decode_rle_hybrid(B{0x02, 0x04}, 2, 1, out), ParquetError);
       }},
      {"bit width above 32", [] {
         std::vector<std::uint32_t> out;
         EXPECT_THROW(decode_rle_hybrid(B{0x02, 0, 0, 0, 0, 0}, 33, 1, out), ParquetError);
       }},
      {"bit-packed run cut short", [] {
         std::vector<std::uint32_t> out;
         EXPECT_THROW(decode_rle_hybrid(B{0x03, 0x88}, 3, 8, out), ParquetError);
       }},
      {"BIT_PACKED levels are most significant bit first", [] {
         std::vector<std::uint32_t> out;
         // 0..7 in 3 bits each: 000 001 010 011 100 101 110 111
         EXPECT_EQ(decode_bit_packed_msb(B{0x05, 0x39, 0x77}, 3, 8, out), 3u);
         EXPECT_EQ(out, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
       }},
      {"DELTA_BINARY_PACKED wraps around", [] {
         // block 128, 1 miniblock, 2 values, first INT64_MAX, min delta 1, width 0
         Values v(PhysicalType::int64, 0);
         B data{0x80, 0x01, 0x01, 0x02, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02, 0x00};
         decode_delta_binary_packed(data, 2, v);
         std::int64_t second;
         std::memcpy(&second, v.fixed.data() + 8, 8);
         EXPECT_EQ(second, INT64_MIN);
       }},
      {"DELTA_BINARY_PACKED count differing from the page", [] {
         Values v(PhysicalType::int32, 0);
         B data{0x80, 0x01, 0x04, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00};
         EXPECT_THROW(decode_delta_binary_packed(data, 2, v), ParquetError);
       }},
      {"DELTA_BINARY_PACKED width above 64", [] {
         Values v(PhysicalType::int64, 0);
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
         for (int k = 0; k < 4; ++k) data.push_back(ab[k]), data.push_back(bb[k]);
         decode_byte_stream_split(data, 2, v);
         float out[2];
         std::memcpy(out, v.fixed.data(), 8);
         EXPECT_EQ(out[0], a);
         EXPECT_EQ(out[1], b);
       }},
      {"PLAIN byte array longer than the page", [] {
         Values v(PhysicalType::byte_array, 0);
         EXPECT_THROW(decode_plain(B{0xff, 0, 0, 0, 'a'}, 1, v), ParquetError);
       }},
      {"GZIP members back to back", [] {
         B one{'a', 'b'}, two{'c'};
         B z;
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

}  // namespace
}  // namespace engine_search::parquet
