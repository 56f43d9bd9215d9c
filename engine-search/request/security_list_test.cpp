#include "engine-search/request/security_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine-search/parquet/parquet_test_support.h"
#include "engine/util/json/parse.h"

namespace engine_search::request {
namespace {

namespace json = engine::util::json;
namespace pq = engine_search::parquet;

// The slow path the columnar one must match: each row as a JSON object of every top-level column,
// read by `read_security_item`.
std::vector<SecurityItem> through_json(std::span<const std::uint8_t> bytes) {
  auto file = pq::ParquetFile::open(bytes);
  std::vector<SecurityItem> out;
  const auto& schema = file.metadata().schema;
  for (std::size_t g = 0; g < file.row_group_count(); ++g) {
    auto rows = static_cast<std::size_t>(file.metadata().row_groups[g].num_rows);
    std::vector<ColumnCells> columns;
    for (const auto& f : file.fields()) {
      if (!f.column) {
        columns.emplace_back();
        continue;
      }
      const auto& c = file.columns()[*f.column];
      columns.emplace_back(schema[c.schema_index], c, file.read_column(g, *f.column));
    }
    for (std::size_t r = 0; r < rows; ++r) {
      json::Object object;
      bool readable = true;
      for (std::size_t f = 0; f < columns.size(); ++f) {
        Cell c = columns[f].next();
        json::Value v;
        switch (c.kind) {
          case Cell::Kind::null: break;
          case Cell::Kind::boolean: v = json::Value(c.boolean); break;
          case Cell::Kind::number: v = json::Value(c.number); break;
          case Cell::Kind::text: v = json::Value(std::string(c.text)); break;
          case Cell::Kind::unreadable: readable = false; break;
        }
        object.push_back({file.fields()[f].name, std::move(v)});
      }
      if (!readable) continue;
      if (auto item = read_security_item(json::Value(std::move(object)))) out.push_back(std::move(*item));
    }
  }
  return out;
}

TEST(SecurityListTest, ColumnsGiveWhatTheJsonPathGives) {
  struct Case {
    const char* fixture;
    std::vector<std::string> counters;  // of the records kept, in order
  };
  std::vector<Case> cases = {
      // Kept: a plain row, "--" with a name_cn that is no UTF-8 in an unmarked column (read as ""),
      // and "" with every optional name null. Dropped: null "type", null counter, a counter
      // without separators, null "name", an infinite score (null), a "name" that is no UTF-8, a
      // counter over 32 bytes.
      {"list_items", {"ST/HK/700", "--", "--"}},
      {"list_score_text", {}},  // a score column of texts: every record refused
      {"list_both_hk", {}},     // both names of name_hk: every record a duplicate field
      {"list_int_score", {"ST/HK/700"}},  // an integer score reads; a null score does not
      {"list_no_counter", {}},
      {"wasm_v1_gzip", {}},  // no counter column at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    auto bytes = pq::testing::read_fixture(std::string(c.fixture) + ".parquet");
    auto items = read_security_list(bytes);
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(*items, through_json(bytes));
    std::vector<std::string> counters;
    for (const auto& i : *items) counters.emplace_back(i.counter_id.text());
    EXPECT_EQ(counters, c.counters);
  }
  auto bytes = pq::testing::read_fixture("list_items.parquet");
  auto items = *read_security_list(bytes);
  EXPECT_EQ(items[0].score, 10.5);
  EXPECT_EQ(items[0].type, "stock");
  EXPECT_EQ(items[0].name, "騰訊");
  EXPECT_EQ(items[0].name_en, "");
  EXPECT_EQ(items[0].name_cn, "腾讯");
  EXPECT_EQ(items[0].name_hk, "騰訊");
  EXPECT_EQ(items[0].name_pinyin, "teng xun");
  EXPECT_EQ(items[0].name_alias, "tencent,tc");
  EXPECT_EQ(items[0].name_alias_zh, "腾讯控股");
  EXPECT_EQ(items[0].name_alias_pinyin, "tx");
  EXPECT_EQ(items[1].name_en, "Tencent");
  EXPECT_EQ(items[1].name_cn, "");
}

TEST(SecurityListTest, FileThatIsNoParquetIsAnError) {
  std::vector<std::uint8_t> not_parquet{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'};
  EXPECT_FALSE(read_security_list(not_parquet));
  EXPECT_FALSE(read_security_list({}));
}

TEST(SecurityListTest, VersionIsTheFirstChecksumEntry) {
  auto bytes = pq::testing::read_fixture("list_items.parquet");
  EXPECT_EQ(file_version(pq::read_footer(bytes)), "20240101");
  pq::FileMetaData m;
  EXPECT_EQ(file_version(m), "");
  m.key_value_metadata = std::vector<pq::KeyValue>{{"Checksum", "x"}, {"checksum", std::nullopt}, {"checksum", "y"}};
  EXPECT_EQ(file_version(m), "");
}

}  // namespace
}  // namespace engine_search::request
