#include "engine-search/index/search_index.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace engine_search::index {
namespace {

using request::SecurityItem;
using V = std::vector<std::string>;

SecurityItem item(std::string_view counter) {
  SecurityItem it;
  it.counter_id = *engine::components::stock::parse_counter(counter);
  return it;
}

const V& values(const Document& d, Field f) { return d.texts[static_cast<std::size_t>(f)]; }

TEST(DocumentTest, ScoreTruncation) {
  const std::pair<double, std::uint64_t> cases[] = {
      {0, 2}, {1, 2}, {2.9, 2}, {-5, 2}, {std::nan(""), 2}, {3.7, 3}, {1e30, std::numeric_limits<std::uint64_t>::max()}};
  for (auto [in, out] : cases) EXPECT_EQ(document_score(in), out) << in;
}

TEST(DocumentTest, CodesAndNumbers) {
  struct Case {
    const char* counter;
    const char* code;
    const char* code2;
    std::uint64_t product, market;
  };
  const Case cases[] = {{"ST/HK/700", "00700", "700", 1, 1},
                        {"ST/HK/0", "00000", "", 1, 1},
                        {"ST/US/0AB", "0AB", "0AB", 1, 2},
                        {"ETF/SH/510300", "510300", "510300", 2, 3},
                        {"UT/XX/1", "1", "1", 3, 0}};
  for (const Case& c : cases) {
    const Document d = make_document(item(c.counter));
    EXPECT_EQ(values(d, Field::code), V{c.code}) << c.counter;
    EXPECT_EQ(values(d, Field::code2), V{c.code2}) << c.counter;
    EXPECT_EQ(values(d, Field::counter_id), V{c.counter});
    EXPECT_EQ(d.product, c.product) << c.counter;
    EXPECT_EQ(d.market, c.market) << c.counter;
  }
}

TEST(DocumentTest, NamesAndAliases) {
  SecurityItem a = item("ST/US/ABC");
  a.name = a.name_en = "ABC Corp";
  EXPECT_TRUE(values(make_document(a), Field::name_alias).empty());
  a.name_en = "ABC Corporation";
  EXPECT_EQ(values(make_document(a), Field::name_alias), V{"ABC Corp"});

  SecurityItem b = item("ST/HK/1");
  b.name = "甲乙";
  b.name_cn = "甲乙";
  b.name_en = "中";          // not ASCII: not in name_en
  b.name_hk = "abc";         // ASCII only: not in name_hk
  b.name_alias = " x ,, \u3000Y1 ,中文";
  b.name_alias_zh = "甲,b";
  b.name_pinyin = "jia yi  bing";
  b.name_alias_pinyin = "a, 丙";
  const Document d = make_document(b);
  EXPECT_TRUE(values(d, Field::name_alias_zh) == V{"甲"});
  EXPECT_TRUE(values(d, Field::name_en).empty());
  EXPECT_TRUE(values(d, Field::name_hk).empty());
  EXPECT_EQ(values(d, Field::name_cn), V{"甲乙"});
  EXPECT_EQ(values(d, Field::name_alias), (V{"x", "Y1"}));
  EXPECT_EQ(values(d, Field::name_pinyin), V{"jyb"});
  EXPECT_EQ(values(d, Field::name_alias_pinyin), (V{"jia yi  bing", "丙"}));

  b.name = "丙";  // differs from name_cn: the name becomes the first Chinese alias
  b.name_pinyin.clear();
  const Document e = make_document(b);
  EXPECT_EQ(values(e, Field::name_alias_zh), (V{"丙", "甲"}));
  EXPECT_TRUE(values(e, Field::name_pinyin).empty());
  EXPECT_EQ(values(e, Field::name_alias_pinyin), V{"丙"});
}

TEST(DocumentTest, PinyinInitialsTakeWholeCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"jia yi  bing", "jyb"}, {"\u00e0i h\u00e0o", "\u00e0h"}, {"\u01d8 l\u00fc", "\u01d8l"},
      {"\u4e2d wen", "\u4e2dw"}, {"\t x\n", "x"}
  };
  for (auto [pinyin, initials] : cases) {
    SecurityItem it = item("ST/HK/1");
    it.name_pinyin = pinyin;
    EXPECT_EQ(values(make_document(it), Field::name_pinyin), V{initials}) << pinyin;
  }
}

TEST(BuildTest, PostingsLengthsColumnsAndStore) {
  SecurityItem a = item("ST/HK/700");
  a.name = "腾讯控股";
  a.name_cn = "腾讯控股";
  a.name_en = "Tencent";
  a.score = 1000;
  SecurityItem b = item("ST/US/AAPL");
  b.name = "Apple";
  b.name_en = "Apple Inc";
  b.name_alias_zh = "苹果,果园";
  const std::vector<SecurityItem> items{a, b};
  auto built = build_search_index(make_schema(), items);
  ASSERT_TRUE(built.has_value()) << built.error();
  const SearchIndex& index = **built;
  EXPECT_EQ(index.doc_count(), 2u);
  EXPECT_THAT(index.column(Field::score), testing::ElementsAre(1000, 2));
  EXPECT_THAT(index.column(Field::market), testing::ElementsAre(1, 2));
  const Postings* p = index.field(Field::name_cn).find("控股");
  ASSERT_NE(p, nullptr);
  EXPECT_THAT(std::vector<std::uint32_t>(p->docs.begin(), p->docs.end()), testing::ElementsAre(0));
  EXPECT_EQ(p->positions[p->offsets[0]], 2u);
  EXPECT_EQ(p->offsets.size(), 2u);
  // Two aliases: the second starts after a gap, so 苹果 then 果园 never sit side by side.
  const Postings* guo = index.field(Field::name_alias_zh).find("果");
  ASSERT_NE(guo, nullptr);
  auto positions = [](const Postings* p, std::size_t i) {
    return std::vector<std::uint32_t>(p->positions.begin() + p->offsets[i], p->positions.begin() + p->offsets[i + 1]);
  };
  EXPECT_THAT(positions(guo, 0), testing::ElementsAre(1, 3));
  EXPECT_THAT(positions(index.field(Field::name_alias_zh).find("园"), 0), testing::ElementsAre(4));
  EXPECT_THAT(index.field(Field::name_alias_zh).lengths, testing::ElementsAre(0, 4));
  EXPECT_THAT(index.field(Field::name_en).lengths, testing::ElementsAre(5, 6));
  EXPECT_EQ(index.field(Field::code2).find("700")->docs.size(), 1u);
  EXPECT_EQ(index.stored(1).counter_id, "ST/US/AAPL");
  EXPECT_EQ(index.stored(1).name_en, "Apple Inc");
  EXPECT_EQ(index.stored(1).present & 0x08, 0);  // no name_cn
}

}  // namespace
}  // namespace engine_search::index
