/*
 * Pins the JSON reader and the lookups of `KlineType` to literal results, including exact error
 * texts. Reader cases are parsed from JSON text first, so the parser settles which kind of number
 * the reader sees. The second test writes codes and lengths out again instead of taking them from
 * the implementation's table, so a wrong row there shows up.
 */
#include "engine/components/quote/line/kline_type.h"

#include <gtest/gtest.h>

#include "engine/util/json/parse.h"

namespace engine::components::quote::line {
namespace {

// A JSON fragment and the code it reads as, or the error text.
struct Case {
  std::string json;
  std::optional<KlineType> type;
  // Compared only when `type` is empty.
  std::string error;
};

// Integers wrap while fractions are clamped, so -1 ends as 65535 but -5.5 as 0.
TEST(KlineType, JsonReader) {
  const std::string unknown = "unknown engine::components::quote::line::KlineType: ";
  const Case cases[] = {
      {R"("per_minute")", KlineType::per_minute, ""},
      {R"("PER_MINUTE")", KlineType::per_minute, ""},
      {R"("Per_Minute")", KlineType::per_minute, ""},
      {R"("PER_DAY")", KlineType::per_day, ""},
      {R"("Per_Day")", KlineType::per_day, ""},
      {R"("per_quarter")", KlineType::per_quarter, ""},
      {R"("per_1_minute")", std::nullopt, unknown + "per_1_minute"},
      {R"(" per_day")", std::nullopt, unknown + " per_day"},
      {"1", KlineType::per_minute, ""},
      {"4000", KlineType::per_year, ""},
      {"4", std::nullopt, unknown + "4"},
      {"0", std::nullopt, unknown + "0"},
      {"1000.9", KlineType::per_day, ""},
      {"66536", KlineType::per_day, ""},
      {"-64536", KlineType::per_day, ""},
      {"-1", std::nullopt, unknown + "65535"},
      {"1e6", std::nullopt, unknown + "65535"},
      {"-5.5", std::nullopt, unknown + "0"},
      {"2e1", KlineType::per20_minute, ""},
      {"true", std::nullopt, "invalid type: boolean `true`, expected number or string"},
      {"null", std::nullopt, "invalid type: null, expected number or string"},
      {"[1]", std::nullopt, "invalid type: sequence, expected number or string"},
      {"{}", std::nullopt, "invalid type: map, expected number or string"},
  };
  for (const auto& c : cases) {
    auto value = util::json::parse(c.json);
    // A fragment that does not parse stops the test here, so it cannot pass for an error of the
    // reader.
    ASSERT_TRUE(value.has_value()) << c.json;
    auto r = read_kline_type(*value);
    if (c.type) {
      ASSERT_TRUE(r.has_value()) << c.json << " -> " << r.error().message;
      EXPECT_EQ(*r, *c.type) << c.json;
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().message, c.error) << c.json;
    }
  }
  // Inside a record, the reader's error carries its position.
  auto text = util::json::read_text<std::vector<KlineType>>(R"(["per_day", 7])");
  ASSERT_FALSE(text.has_value());
  // Column 13 is the 7 itself: the bracket, nine characters of quoted name, a comma and a space
  // come before it.
  EXPECT_EQ(text.error(), unknown + "7 at line 1 column 13");
}

TEST(KlineType, CodesAndLengths) {
  const std::pair<std::uint16_t, std::uint32_t> table[] = {
      {1, 60},      {2, 120},     {3, 180},     {5, 300},     {10, 600},     {15, 900},
      {20, 1200},   {30, 1800},   {45, 2700},   {60, 3600},   {120, 7200},   {180, 10800},
      {240, 14400}, {1000, 86400}, {2000, 604800}, {3000, 2419200}, {3500, 7862400}, {4000, 31536000},
  };
  for (auto [code, seconds] : table) {
    auto type = kline_from_code(code);
    ASSERT_TRUE(type.has_value()) << code;
    // Going back from type to code catches a lookup that returns the wrong entry.
    EXPECT_EQ(kline_code(*type), code);
    EXPECT_EQ(kline_period_seconds(*type), seconds) << code;
  }
  // Mostly neighbours of valid codes, such as 59 and 61 around 60, together with both ends of the
  // 16-bit range.
  for (std::uint16_t code : {0, 4, 6, 59, 61, 999, 1001, 2500, 4001, 65535})
    EXPECT_EQ(kline_from_code(code).error(), "unknown engine::components::quote::line::KlineType: " + std::to_string(code));
  EXPECT_EQ(kline_type_name(KlineType::per240_minute), "per240_minute");
}

}  // namespace
}  // namespace engine::components::quote::line
