/*
 * Checks the functions of search that turn text into records and records into text, plus the flag
 * reading and the cost levels. The inputs are literals and the outputs are compared directly, so
 * no runtime, server or JavaScript environment is involved. The promise tasks and their shared
 * state are not exercised here.
 */
#include "binding/search_js.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/util/json/parse.h"

namespace binding {
namespace {

using namespace std::chrono_literals;
using engine::components::markets::Market;
using engine::components::markets::MarketCode;
using engine::components::stock::ProductType;
namespace json = engine::util::json;

// For literals that are valid JSON only: the result is dereferenced without a check.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(SearchOptionsTest, ReadingCases) {
  EXPECT_EQ(read_search_options(R"({"tick": 600000})").value(), 600s);
  EXPECT_EQ(read_search_options(R"({"tick": "600s"})").value(), 600s);
  // A number with a fraction counts seconds, unlike the whole numbers above, which count
  // milliseconds. 600.5 is therefore 600500 ms.
  EXPECT_EQ(read_search_options(R"({"tick": 600.5})").value(), 600500ms);
  EXPECT_EQ(read_search_options("[600000]").value(), 600s);
  EXPECT_EQ(read_search_options(R"({"tick": 0})").value(), 0s);
  EXPECT_EQ(read_search_options(R"({"tick": 1, "other": [1, {"a": 2}]})").value(), 1ms);
  // Covers arrays of the wrong length, a missing, repeated, negative or null tick, values that are
  // neither object nor array, and text after the end of the object.
  for (const char* bad : {"[]", "[1, 2]", R"({"tock": 1})", R"({"tick": 1, "tick": 2})", R"({"tick": -1})", R"({"tick": null})",
                          "\"600s\"", "true", R"({"tick": 1} x)"}) {
    EXPECT_FALSE(read_search_options(bad).has_value()) << bad;
  }
  // Only the start is compared, because the reader adds the position after the message.
  EXPECT_THAT(read_search_options(R"({"tock": 1})").error(), testing::StartsWith("missing field `tick`"));
}

TEST(StockFilterTest, ReadingCases) {
  auto f = read_stock_filter(R"({"markets": ["HK", "US"], "products": ["ST", "ETF"], "term": "700"})");
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->markets, (std::vector<Market>{Market(MarketCode::HK), Market(MarketCode::US)}));
  EXPECT_EQ(f->products, (std::vector<ProductType>{ProductType::ST, ProductType::ETF}));
  EXPECT_EQ(f->term, "700");
  EXPECT_EQ(f->limit, 0u);
  EXPECT_FALSE(f->unsearchable);
  EXPECT_FALSE(f->is_code_exact_match);

  // The array form may stop after term, as the fields behind it are optional.
  auto a = read_stock_filter(R"([["HK", "US"], ["ST", "ETF"], "700"])");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->markets, f->markets);
  EXPECT_EQ(a->term, "700");

  // What is tolerated: the number in markets and the unknown product are dropped, the unknown
  // member x is skipped, and the flags take 1 and a text for true.
  auto lenient = read_stock_filter(R"({"markets": [1, "HK"], "products": ["XX"], "term": "", "x": {"y": [1]}, "unsearchable": 1,
                                       "is_code_exact_match": "yes", "limit": 5})");
  ASSERT_TRUE(lenient.has_value()) << lenient.error();
  EXPECT_EQ(lenient->markets, std::vector<Market>{Market(MarketCode::HK)});
  EXPECT_TRUE(lenient->products.empty());
  EXPECT_TRUE(lenient->unsearchable);
  EXPECT_TRUE(lenient->is_code_exact_match);
  EXPECT_EQ(lenient->limit, 5u);

  // Two elements are too few because term is missing; the message still names all six fields.
  EXPECT_THAT(read_stock_filter(R"([["HK"], ["ST"]])").error(), testing::HasSubstr("invalid length 2, expected struct StockFilter with 6 elements"));
  EXPECT_THAT(read_stock_filter(R"({"markets": [], "products": []})").error(), testing::StartsWith("missing field `term` at line 1 column"));
  EXPECT_THAT(read_stock_filter(R"({"markets": [], "products": [], "term": "a", "term": "b"})").error(),
              testing::StartsWith("duplicate field `term`"));
  // The limit must be a whole number of zero or more, and a number inside a text is not converted.
  for (const char* limit : {"-1", "2.5", "\"3\""}) {
    // The doubled braces are fmt's escape for literal ones; only the last pair takes the limit.
    EXPECT_FALSE(read_stock_filter(fmt::format(R"({{"markets": [], "products": [], "term": "", "limit": {}}})", limit)).has_value()) << limit;
  }
}

TEST(SearchAnswerTest, RowsAndQuery) {
  engine_search::request::SecurityItem a;
  a.counter_id = *engine::components::stock::parse_counter("ST/HK/700");
  a.type = "ST";
  a.name = "腾讯\"";
  // A default item shows the fallbacks: empty texts throughout, except the region, which is
  // written as two dashes.
  engine_search::request::SecurityItem empty;
  EXPECT_EQ(search_answer_text("local", {a, empty}),
            R"({"type":"local","data":[{"counter_id":"ST/HK/700","prefix":"ST","market":"HK","code":"00700","region":"HK","type":"ST","name":"腾讯\""},)"
            R"({"counter_id":"","prefix":"","market":"","code":"","region":"--","type":"","name":""}]})");
  EXPECT_EQ(search_answer_text("server", {}), R"({"type":"server","data":[]})");

  engine_search::stock::StockFilter f;
  f.term = "";
  json::Writer w;
  w.value(remote_search_query(f));
  EXPECT_EQ(w.text(), R"({"k":"","market":"","product":""})");
  // A market outside the known codes keeps its own text and is sent as it is.
  f.markets = {Market(MarketCode::HK), Market::other("XX")};
  f.products = {ProductType::ST, ProductType::OP};
  f.term = "a b";
  f.unsearchable = f.is_code_exact_match = true;
  json::Writer w2;
  w2.value(remote_search_query(f));
  EXPECT_EQ(w2.text(), R"({"k":"a b","market":"HK,XX","product":"ST,OP","unsearchable":"0,1","is_code_exact_match":"true"})");
}

// The element without a counter_id and the number 5 are skipped, so index 1 of the result is
// ST/HK/1. The unknown member x in front does not disturb the reading.
TEST(SearchAnswerTest, RemoteResultReading) {
  auto list = read_search_result(parse(R"({"x": 1, "product_list": [{"counter_id": "ST/US/A", "name": "A"}, {"name": "no id"}, 5,
                                             {"counter_id": "ST/HK/1", "name_zh_hk": "甲"}]})"));
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].name_hk, "甲");
  EXPECT_EQ(read_search_result(parse(R"([[]])"))->size(), 0u);
  // Each of these breaks the outer shape, where nothing can be skipped: list missing, null or
  // repeated, wrong array length, or neither object nor array.
  for (const char* bad : {R"({})", R"({"product_list": null})", R"({"product_list": [], "product_list": []})", "[]", "[[], []]", "3", "null"}) {
    EXPECT_FALSE(read_search_result(parse(bad)).has_value()) << bad;
  }
  EXPECT_EQ(read_search_result(parse("{}")).error(), "missing field `product_list`");
}

// Two cases are easy to break: a repeated key takes its last value, and one flag that is not a
// boolean makes the whole answer undecided although the wanted flag reads false.
TEST(SearchAnswerTest, FeatureFlagReading) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {R"({"flags": {"engine.search.remote": false}})", false},
      {R"({"flags": {"engine.search.remote": true}})", true},
      {R"({"flags": {"engine.search.remote": true, "engine.search.remote": false}})", false},
      {R"({"flags": {}})", std::nullopt},
      {R"({"flags": {"engine.search.remote": false, "x": 1}})", std::nullopt},
      {R"({"other": 1})", std::nullopt},
      {R"([{"engine.search.remote": false}])", false},
      {R"("x")", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_remote_flag(parse(text)), want) << text;
}

TEST(SearchAnswerTest, CostLadderAndDisplay) {
  using L = engine::log::Level;
  // Takes values on both sides of each threshold: 9999 us is still trace and 10 ms already debug.
  const std::pair<std::chrono::nanoseconds, L> ladder[] = {{0ns, L::trace}, {9999us, L::trace}, {10ms, L::debug}, {99ms, L::debug},
                                                           {100ms, L::info}, {999ms, L::info}, {1s, L::warn}, {90s, L::warn}};
  for (auto [d, level] : ladder) EXPECT_EQ(search_cost_level(d), level) << d.count();
  // The display picks the largest unit that gives at least one and drops trailing zeros, yet keeps
  // every digit that counts: one nanosecond over a second shows all nine decimals.
  EXPECT_EQ(duration_display(1500us), "1.5ms");
  EXPECT_EQ(duration_display(12us), "12µs");
  EXPECT_EQ(duration_display(100ns), "100ns");
  EXPECT_EQ(duration_display(1000000001ns), "1.000000001s");
}

}  // namespace
}  // namespace binding
