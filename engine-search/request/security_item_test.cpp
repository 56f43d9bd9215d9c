/*
 * Checks read_security_item on JSON texts run through json::parse. A table of small inputs pins
 * which objects are read and which are refused, and with what message; a second test reads an
 * object that fills every member and one that gives the counter alone.
 */
#include "engine-search/request/security_item.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/json/parse.h"

namespace engine_search::request {
namespace {

namespace json = engine::util::json;

TEST(SecurityItemTest, ReadsByTheItemRules) {
  struct Case {
    const char* text;
    const char* counter;  // of the record, or nullptr when it fails
    // Used only when counter is nullptr, so a row sets one of the two and leaves the other null.
    const char* error;    // a part of the failure text
  };
  std::vector<Case> cases = {
      {R"({"counter_id":"ST/HK/700"})", "ST/HK/700", nullptr},
      {R"({"counter_id":"--"})", "--", nullptr},
      {R"({"counter_id":""})", "--", nullptr},
      {R"({"score":1})", nullptr, "missing field `counter_id`"},
      {R"({"counter_id":"nosep"})", nullptr, "no prefix"},
      {R"({"counter_id":null})", nullptr, "invalid type"},
      {R"({"counter_id":"ST/HK/1","score":"1"})", nullptr, "invalid type"},
      {R"({"counter_id":"ST/HK/1","name":null})", nullptr, "invalid type"},
      {R"({"counter_id":"ST/HK/1","type":null})", nullptr, "invalid type"},
      {R"({"counter_id":"ST/HK/1","name_en":null,"name_cn_alias":null})", "ST/HK/1", nullptr},
      {R"({"counter_id":"ST/HK/1","name_en":5})", nullptr, "invalid type"},
      {R"({"counter_id":"ST/HK/1","name_hk":"a","name_zh_hk":"b"})", nullptr, "duplicate field `name_hk`"},
      {R"({"counter_id":"ST/HK/1","name":"a","name":"b"})", nullptr, "duplicate field `name`"},
      {R"({"counter_id":"ST/HK/1","unknown":[1,{"x":2}]})", "ST/HK/1", nullptr},
      {R"(["ST/HK/1"])", nullptr, "invalid type"},
      {R"("ST/HK/1")", nullptr, "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    // Parsing must succeed even for the text with "name" twice: the duplicate is the record
    // reader's to refuse. A failure here ends the test, skipping the remaining cases.
    ASSERT_TRUE(v);
    auto item = read_security_item(*v);
    if (c.counter) {
      ASSERT_TRUE(item) << item.error();
      EXPECT_EQ(item->counter_id.text(), c.counter);
    } else {
      ASSERT_FALSE(item);
      // A substring match, so the rest of the message may change. For "name_hk" with "name_zh_hk"
      // it expects the main name, not the alias.
      EXPECT_NE(item.error().find(c.error), std::string::npos) << item.error();
    }
  }
}

TEST(SecurityItemTest, FieldsAndDefaults) {
  auto v = json::parse(R"({"counter_id":"ST/US/AAPL","score":3,"type":"stock","name":"Apple","name_en":"Apple Inc",
    "name_cn":"苹果","name_zh_hk":"蘋果","name_cn_pinyin":"ping guo","name_en_alias":"aapl",
    "name_cn_alias":"苹果公司","name_cn_alias_pinyin":"pgsg"})");
  auto item = read_security_item(*v);
  ASSERT_TRUE(item);
  SecurityItem want;
  want.counter_id = *engine::components::stock::parse_counter("ST/US/AAPL");
  want.score = 3;
  want.type = "stock";
  want.name = "Apple";
  want.name_en = "Apple Inc";
  want.name_cn = "苹果";
  want.name_hk = "蘋果";
  want.name_pinyin = "ping guo";
  want.name_alias = "aapl";
  want.name_alias_zh = "苹果公司";
  want.name_alias_pinyin = "pgsg";
  // Compares every member; as the nine texts all differ, a key bound to the wrong member shows up
  // here.
  EXPECT_EQ(*item, want);
  // Absent optional members keep the struct's initial values.
  auto bare = read_security_item(*json::parse(R"({"counter_id":"ST/US/AAPL"})"));
  EXPECT_EQ(bare->score, 0);
  EXPECT_EQ(bare->name, "");
}

}  // namespace
}  // namespace engine_search::request
