#include "engine-search/request/security_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine-search/parquet/parquet_test_support.h"
#include "engine-search/parquet/writer.h"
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
    auto rows = read_security_list(bytes);
    ASSERT_TRUE(rows) << rows.error();
    auto items = rows->items();
    EXPECT_EQ(items, through_json(bytes));
    std::vector<std::string> counters;
    for (const auto& i : items) counters.emplace_back(i.counter_id.text());
    EXPECT_EQ(counters, c.counters);
  }
  auto bytes = pq::testing::read_fixture("list_items.parquet");
  auto items = read_security_list(bytes)->items();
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

// A list of `groups` row groups of `rows` rows written by our writer. Texts and nulls vary by row
// group: name_cn_alias is null everywhere, name_hk only in the first row group, name_cn every
// third row; name_en is long and unique, so a large group spans several pages and overfills the
// dictionary.
std::vector<std::uint8_t> written_list(std::size_t groups, std::size_t rows, std::vector<SecurityItem>& want) {
  auto leaf = [](std::string name, pq::PhysicalType type, pq::Repetition rep) {
    std::optional<std::int32_t> text;
    if (type == pq::PhysicalType::byte_array) text = pq::converted::utf8;
    return pq::testing::leaf(std::move(name), type, rep, text);
  };
  using pq::PhysicalType, pq::Repetition;
  std::vector<pq::SchemaElement> schema{pq::testing::root(6),
                                        leaf("counter_id", PhysicalType::byte_array, Repetition::required),
                                        leaf("score", PhysicalType::double_, Repetition::optional),
                                        leaf("name_en", PhysicalType::byte_array, Repetition::optional),
                                        leaf("name_cn", PhysicalType::byte_array, Repetition::optional),
                                        leaf("name_hk", PhysicalType::byte_array, Repetition::optional),
                                        leaf("name_cn_alias", PhysicalType::byte_array, Repetition::optional)};
  std::vector<std::uint8_t> out;
  pq::ParquetWriter w(out, schema, {});
  for (std::size_t g = 0; g < groups; ++g) {
    std::vector<SecurityItem> items(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      auto& it = items[r];
      std::size_t n = g * rows + r;
      it.counter_id = *engine::components::stock::parse_counter(fmt::format("ST/HK/{:05d}", n));
      it.score = static_cast<double>(n) / 4;
      it.name_en = fmt::format("{:0>60}", n);
      if (n % 3 == 0) it.name_cn = fmt::format("腾讯{}", n % 11);
      if (g > 0) it.name_hk = fmt::format("騰訊{}", n % 5);
    }
    w.begin_row_group();
    auto column = [&](pq::PhysicalType type, bool optional, auto value) {
      pq::Values v(type, 0);
      std::vector<std::int16_t> def;
      for (const auto& it : items) {
        std::optional<std::string> x = value(it);
        if (optional) def.push_back(x ? 1 : 0);
        if (x) v.push_raw(*x);
      }
      w.write_batch(v, def, {});
      w.close_column();
    };
    auto text = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
    column(PhysicalType::byte_array, false, [](const SecurityItem& it) { return std::optional<std::string>(it.counter_id.text()); });
    column(PhysicalType::double_, true, [](const SecurityItem& it) {
      return std::optional<std::string>(std::string(reinterpret_cast<const char*>(&it.score), 8));
    });
    column(PhysicalType::byte_array, true, [&](const SecurityItem& it) { return text(it.name_en); });
    column(PhysicalType::byte_array, true, [&](const SecurityItem& it) { return text(it.name_cn); });
    column(PhysicalType::byte_array, true, [&](const SecurityItem& it) { return text(it.name_hk); });
    column(PhysicalType::byte_array, true, [](const SecurityItem&) { return std::optional<std::string>(); });
    w.end_row_group();
    want.insert(want.end(), items.begin(), items.end());
  }
  w.close();
  return out;
}

// Every record of every row group comes back, from our writer's file and from its rewrite (the
// kept file read again, and the kept file served as a new download), whatever the number of row
// groups and pages.
TEST(SecurityListTest, EveryRowGroupOfOurFilesReadsBack) {
  for (std::size_t groups : {1, 2, 4}) {
    for (std::size_t rows : {0, 1, 10, 20001}) {
      if (rows > 10 && groups != 2) continue;  // one large case: pages and a full dictionary
      SCOPED_TRACE(fmt::format("{} row groups of {} rows", groups, rows));
      std::vector<SecurityItem> want;
      auto file = written_list(groups, rows, want);
      auto items = read_security_list(file);
      ASSERT_TRUE(items) << items.error();
      EXPECT_EQ(items->size(), want.size());
      EXPECT_TRUE(items->items() == want);
      std::vector<std::uint8_t> kept, again;
      pq::rewrite_parquet_file(file, kept, {{"checksum", "1"}});
      pq::rewrite_parquet_file(kept, again, {{"checksum", "2"}});
      for (const auto* bytes : {&kept, &again}) {
        auto read = read_security_list(*bytes);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->size(), want.size());
        EXPECT_TRUE(read->items() == want);
      }
    }
  }
}

// Texts read by the item reader's rules whether a dictionary holds them or a PLAIN page does, and
// whatever part of a large list they fall in: texts that are or are not UTF-8, first in the
// dictionary, then past a filler that overfills it, in each row group of a list large enough to be
// read on several threads. "name" is marked as text (bytes that are no UTF-8 make the row
// unreadable), "name_cn" is not (they read as null, so ""). The second row group's dictionary is
// UTF-8 as a whole though two of its entries are not: one ends inside a character the next ends.
TEST(SecurityListTest, TextsReadTheSameFromDictionaryAndPlainPages) {
  struct Group {
    std::vector<std::string> texts;
    std::vector<std::string> valid;  // those kept, in order
  };
  const std::vector<Group> groups = {
      {{"", "tencent", "腾讯", "abcdefgh腾讯abcdefghijklmnop腾讯", "\xF0\x9F\x98\x80 four bytes",
        "\xE8\x85",              // cut short
        "\xBE",                  // a lone continuation byte
        "abcdefghijklmno\xE8",   // cut short after an ASCII run
        "\xC0\xAF",              // overlong
        "\xED\xA0\x80",          // a surrogate
        "\xF4\x90\x80\x80",      // past U+10FFFF
        "ab\xFF"},
       {"", "tencent", "腾讯", "abcdefgh腾讯abcdefghijklmnop腾讯", "\xF0\x9F\x98\x80 four bytes"}},
      {{"腾讯", "\xE8\x85", "\xBE", "tencent"}, {"腾讯", "tencent"}},
  };
  auto leaf = [](std::string name, bool marked, pq::Repetition rep) {
    std::optional<std::int32_t> text;
    if (marked) text = pq::converted::utf8;
    return pq::testing::leaf(std::move(name), pq::PhysicalType::byte_array, rep, text);
  };
  std::vector<std::uint8_t> file;
  pq::ParquetWriter w(file, {pq::testing::root(3), leaf("counter_id", true, pq::Repetition::required), leaf("name", true, pq::Repetition::required),
                             leaf("name_cn", false, pq::Repetition::optional)}, {});
  const std::size_t filler = 12000;  // unique texts of 100 bytes: past the dictionary's 1 MiB
  std::size_t n = 0;
  std::vector<std::string> want;
  for (const auto& group : groups) {
    pq::Values counters(pq::PhysicalType::byte_array, 0), names(pq::PhysicalType::byte_array, 0), cn(pq::PhysicalType::byte_array, 0);
    std::vector<std::int16_t> def;
    auto row = [&](const std::string& name) {
      counters.push_bytes(fmt::format("ST/HK/{:05d}", n++));
      names.push_bytes(name);
      cn.push_bytes(name);
      def.push_back(1);
    };
    for (int round = 0; round < 2; ++round) {
      for (const auto& t : group.texts) row(t);
      want.insert(want.end(), group.valid.begin(), group.valid.end());
      if (round == 0)
        for (std::size_t i = 0; i < filler; ++i) row(fmt::format("{:0>100}", n));
    }
    w.begin_row_group();
    w.write_batch(counters, {}, {});
    w.close_column();
    w.write_batch(names, {}, {});
    w.close_column();
    w.write_batch(cn, def, {});
    w.close_column();
    w.end_row_group();
  }
  w.close();

  auto rows = read_security_list(file);
  ASSERT_TRUE(rows) << rows.error();
  auto items = rows->items();
  EXPECT_TRUE(items == through_json(file));
  std::vector<std::string> kept;
  for (const auto& it : items) {
    if (it.name.size() != 100) kept.push_back(it.name);
    EXPECT_EQ(it.name_cn, it.name);
  }
  EXPECT_EQ(kept, want);
  EXPECT_EQ(items.size(), groups.size() * filler + want.size());
}

// The decoded total of one read is bounded as a whole: past it the read is an error (not a list
// without the later row groups) and the rewrite fails; within it everything reads.
TEST(SecurityListTest, DecodedTotalIsBounded) {
  auto file = pq::testing::repetitive_list(2, 1000, std::string(1000, 'n'));
  ASSERT_LT(file.size(), 20000u);  // about 2 MB decoded, most of it in the names
  pq::ReadLimits tight;
  tight.max_total_decoded_bytes = 1'500'000;  // more than the first row group takes
  auto refused = read_security_list(file, tight);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("decodes to more than 1500000 bytes"), std::string::npos) << refused.error();
  std::vector<std::uint8_t> out;
  EXPECT_THROW(pq::rewrite_parquet_file(file, out, {}, tight), pq::DecodedSizeError);

  pq::ReadLimits roomy;
  roomy.max_total_decoded_bytes = 2'200'000;
  auto items = read_security_list(file, roomy);
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(items->size(), 2000u);
  out.clear();
  EXPECT_NO_THROW(pq::rewrite_parquet_file(file, out, {}, roomy));
}

// A list large enough to be read on several threads: a chunk that cannot be read costs its row
// group alone, and a decoded total past the limit is an error, not a shorter list.
TEST(SecurityListTest, LargeListLosesOnlyTheRowGroupItCannotRead) {
  const std::size_t rows = 10000;
  auto file = pq::testing::repetitive_list(3, rows, std::string(100, 'n'));
  auto read = read_security_list(file);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 3 * rows);

  // The last byte of the middle row group's names: their last page's checksum no longer holds.
  auto meta = pq::read_footer(file);
  const auto& names = *meta.row_groups[1].columns[1].meta_data;
  auto start = static_cast<std::size_t>(names.dictionary_page_offset.value_or(names.data_page_offset));
  auto broken = file;
  broken[start + static_cast<std::size_t>(names.total_compressed_size) - 6] ^= 0x5a;
  read = read_security_list(broken);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), 2 * rows);

  pq::ReadLimits tight;
  tight.max_total_decoded_bytes = 2 * rows * 110;
  read = read_security_list(file, tight);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find("decodes to more than"), std::string::npos) << read.error();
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
