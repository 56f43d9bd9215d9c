/*
 * Checks the JSON forms of counters, product kinds and sub-type bits, on their own and as fields
 * of a small record. Two entry points are used: read_json, whose errors here carry the bare
 * message, and read_text, whose errors end with a line and column. Written output is compared as
 * exact text, and one record is read back to show that the round trip keeps its fields.
 */
#include "engine/components/stock/counter_json.h"

#include <optional>

#include <gtest/gtest.h>

namespace engine::components::stock {
namespace {

namespace json = util::json;

struct Params {
  Counter counter_id;
  std::optional<ProductType> product;
  SubTypes sub_types;
};

// The written keys come out in this order, which the exact-text check on a whole record depends
// on. sub_types is marked optional, so the record in the failure test can leave it out.
constexpr auto json_record(const Params*) {
  return json::record<Params>("Params", json::field("counter_id", &Params::counter_id),
                              json::field("product", &Params::product),
                              json::field("sub_types", &Params::sub_types).optional());
}

TEST(CounterJson, ReadsTextsAndTheTwoEmptyForms) {
  struct Case {
    std::string_view json;
    std::string_view text;
  } cases[] = {
      {R"("st/hk/700")", "ST/HK/700"}, {R"("")", "--"}, {R"("--")", "--"}, {R"("OP/US/A/B")", "OP/US/A/B"},
  };
  for (const auto& c : cases) {
    auto read = json::read_json<Counter>(c.json);
    ASSERT_TRUE(read.has_value()) << c.json;
    EXPECT_EQ(read->text(), c.text);
  }
}

TEST(CounterJson, ParseFailuresAndWrongTypesFailTheRecord) {
  EXPECT_EQ(json::read_json<Counter>(R"("HSI")").error(), "no prefix (HSI)");
  EXPECT_EQ(json::read_json<Counter>("700").error(), "invalid type: integer `700`, expected a string");
  EXPECT_EQ(json::read_json<Counter>("null").error(), "invalid type: null, expected a string");
  auto in_record = json::read_text<Params>(R"({"counter_id": "IX/HSI", "product": null})");
  ASSERT_FALSE(in_record.has_value());
  // The compared prefix stops at the word column, so the position inside a record is left open.
  EXPECT_TRUE(in_record.error().starts_with("no market (IX/HSI) at line 1 column")) << in_record.error();
}

TEST(CounterJson, FromArgumentText) {
  EXPECT_EQ(counter_id_from_json_text(R"("ix/hk/HSI")").value().text(), "IX/HK/HSI");
  EXPECT_EQ(counter_id_from_json_text(R"("--")").value(), counter_default());
  // The text with its quotes is five characters long, so column 5 is the closing quote.
  EXPECT_EQ(counter_id_from_json_text(R"("HSI")").error(), "no prefix (HSI) at line 1 column 5");
  // A second value after the counter makes the whole text fail, even though the counter itself
  // parses.
  EXPECT_FALSE(counter_id_from_json_text(R"("ST/HK/700" 1)").has_value());
}

TEST(CounterJson, WritesTheEmptyCounterAndEmptyProductAsTheEmptyString) {
  EXPECT_EQ(json::to_json(counter_default()), R"("")");
  // The product part is empty, so market and code are dropped on writing.
  EXPECT_EQ(json::to_json(parse_counter("/HK/700").value()), R"("")");
  EXPECT_EQ(json::to_json(parse_counter("st/hk/700").value()), R"("ST/HK/700")");
  const Params p{parse_counter("ST/US/brk.b").value(), ProductType::ST, SubTypes::BASIC};
  EXPECT_EQ(json::to_json(p), R"({"counter_id":"ST/US/brk.b","product":"ST","sub_types":3})");
  auto back = json::read_json<Params>(json::to_json(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->counter_id, p.counter_id);
  EXPECT_EQ(back->product, p.product);
  EXPECT_EQ(back->sub_types, p.sub_types);
}

TEST(CounterJson, ReadProductType) {
  EXPECT_EQ(read_product_type(json::Value("Unknown")).value(), ProductType::Unknown);
  EXPECT_EQ(read_product_type(json::Value("TN")).value(), ProductType::TN);
  auto dashes = read_product_type(json::Value("--"));
  ASSERT_FALSE(dashes.has_value());
  EXPECT_EQ(dashes.error().message,
            "unknown variant `--`, expected one of `Unknown`, `ST`, `ETF`, `UT`, `WT`, `MMF`, `IX`, `ZQ`, "
            "`BK`, `OP`, `DLC`, `VA`, `PE`, `TN`");
  EXPECT_FALSE(read_product_type(json::Value("st")).has_value());
  EXPECT_FALSE(read_product_type(json::Value(std::uint64_t{1})).has_value());
}

TEST(CounterJson, ReadSubTypesKeepsTenBits) {
  // 1024 is bit 10, the first one above the ten that are kept, so nothing remains.
  EXPECT_EQ(read_sub_types(json::Value(std::uint64_t{1024})).value(), SubTypes{});
  EXPECT_EQ(read_sub_types(json::Value(std::uint64_t{1023})).value().bits(), 0x3ff);
  EXPECT_EQ(read_sub_types(json::Value(std::uint64_t{65535})).value().bits(), 0x3ff);
  // 65535 is the largest 16-bit value, so 65536 fails in the number read, before the upper bits
  // are cut.
  EXPECT_EQ(read_sub_types(json::Value(std::uint64_t{65536})).error().message,
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(read_sub_types(json::Value(std::int64_t{-1})).error().message, "invalid value: integer `-1`, expected u16");
  EXPECT_FALSE(read_sub_types(json::Value(1.5)).has_value());
  EXPECT_FALSE(read_sub_types(json::Value("3")).has_value());
}

}  // namespace
}  // namespace engine::components::stock
