/*
 * Checks the tolerant readers by feeding them JSON text and comparing results, exact error wording
 * and captured log lines. The records at the top combine strict, tolerant and optional fields, and
 * User nests a Setting, so a failure can be absorbed by a single field or by the whole nested
 * record. The first tests read through these records, and the later ones mostly call single
 * readers on values made by parsed. A LogCapture has to exist before the read whose lines it
 * collects.
 */
#include "engine/helper/decode/de.h"

#include <gtest/gtest.h>

#include "engine/log/capture.h"

namespace settings_under_test {

namespace json = engine::util::json;
using engine::helper::decode::CostType;

// red_up is the first enumerator, and the tests expect it wherever a mode is null or unknown.
enum class ColorMode { red_up, green_up };
constexpr auto json_enum(const ColorMode*) {
  return std::array{json::name("red_up", ColorMode::red_up), json::name("green_up", ColorMode::green_up)};
}

// The case tables initialise only the first three members, so `language` keeps "en" on the
// expected side, and the defaulted equality compares it too.
struct Setting {
  ColorMode stock_color_mode = ColorMode::red_up;
  std::optional<std::int64_t> device_max_nums;
  CostType cost_type = CostType::average;
  std::string language = "en";
  friend bool operator==(const Setting&, const Setting&) = default;
};
constexpr auto json_record(const Setting*) {
  using namespace engine::util::json;
  namespace de = engine::helper::decode::de;
  // The fields differ in strictness on purpose. A tolerant field absorbs a bad value, but an
  // absent stock_color_mode still fails the record. cost_type is plain, so a bad one fails the
  // record as well, and an absent language keeps its default.
  return record<Setting>("Setting", field("stock_color_mode", &Setting::stock_color_mode).tolerant(),
                         field("device_max_nums", &Setting::device_max_nums).tolerant().read_with(de::read_optional_i64_lenient),
                         field("cost_type", &Setting::cost_type), field("language", &Setting::language).optional());
}

struct User {
  std::string member;
  Setting setting;
};
constexpr auto json_record(const User*) {
  using namespace engine::util::json;
  // Because `setting` is tolerant, a Setting that fails as a whole is replaced by a default one
  // while `member` is still read.
  return record<User>("User", field("member", &User::member), field("setting", &User::setting).tolerant());
}

struct Item {
  std::string code;
};
constexpr auto json_record(const Item*) {
  using namespace engine::util::json;
  // `code` is required, so an object without it counts as a bad element in the list tests.
  return record<Item>("Item", field("code", &Item::code));
}

struct SearchResult {
  std::vector<Item> product_list;
};
constexpr auto json_record(const SearchResult*) {
  using namespace engine::util::json;
  namespace de = engine::helper::decode::de;
  // skip_bad<Item> drops failing elements one at a time, so one broken Item does not cost the
  // whole list.
  return record<SearchResult>("SearchResult", field("product_list", &SearchResult::product_list).read_with(de::skip_bad<Item>));
}

}  // namespace settings_under_test

namespace engine::helper::decode::de {
namespace {

using settings_under_test::ColorMode;
using settings_under_test::SearchResult;
using settings_under_test::Setting;
using settings_under_test::User;

// Uses EXPECT because the ASSERT macros need a function returning void. Text that does not parse
// marks the test as failed and yields a default Value, so the caller never dereferences a missing
// result.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Both prefixes are std::string objects so that `+` with a literal builds the full expected
// message.
const std::string fallback = "fail to deserialize and fallback to default: ";
const std::string skip = "skip element due to deserializing error: ";

// Checks the log target of each event on the way, so a test comparing messages covers the target
// too.
std::vector<std::string> messages(const log::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.target, "engine::helper::decode::de");
    out.push_back(e.message);
  }
  return out;
}

TEST(ReadOrDefault, SettingsFieldsAndWholeRecord) {
  struct Case {
    std::string setting;
    Setting expected;
    std::vector<std::string> log;
  };
  // Rows with an empty log hold values that are converted, not replaced: "--" and "" become 0 and
  // null becomes no value. In the second row only the colour is logged, since 12.9 truncates to 12
  // and {"average": null} is a valid form of the name.
  const Case cases[] = {
      {R"({"stock_color_mode": "green_up", "device_max_nums": "12", "cost_type": "2"})",
       {ColorMode::green_up, 12, CostType::dilute}, {}},
      {R"({"stock_color_mode": "blue", "device_max_nums": 12.9, "cost_type": {"average": null}})",
       {ColorMode::red_up, 12, CostType::average},
       {fallback + "unknown variant `blue`, expected `red_up` or `green_up`"}},
      {R"({"stock_color_mode": null, "device_max_nums": "--", "cost_type": "1"})", {ColorMode::red_up, 0, CostType::average}, {}},
      {R"({"stock_color_mode": "red_up", "device_max_nums": "", "cost_type": "dilute"})",
       {ColorMode::red_up, 0, CostType::dilute}, {}},
      {R"({"stock_color_mode": "red_up", "device_max_nums": true, "cost_type": "dilute"})",
       {ColorMode::red_up, std::nullopt, CostType::dilute},
       {fallback + "invalid type: boolean `true`, expected a number or a string"}},
      {R"({"stock_color_mode": "red_up", "device_max_nums": null, "cost_type": "dilute"})",
       {ColorMode::red_up, std::nullopt, CostType::dilute}, {}},
      // A bad cost type or an absent required field fails the settings record, which falls back whole.
      {R"({"stock_color_mode": "green_up", "device_max_nums": 3, "cost_type": "fifo", "language": "zh-CN"})",
       Setting{}, {fallback + "unknown variant `fifo`, expected `average` or `dilute`"}},
      {R"({"stock_color_mode": "green_up", "device_max_nums": 3, "cost_type": 2})",
       Setting{}, {fallback + "invalid type: integer `2`, expected string or map"}},
      {R"({"device_max_nums": 3, "cost_type": "1"})", Setting{}, {fallback + "missing field `stock_color_mode`"}},
      {R"(null)", Setting{}, {}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the lines of earlier cases out of the comparison.
    log::LogCapture capture;
    // The case text is pasted in as raw JSON, so it may be an object or a bare null; `member`
    // shows that the outer record survives either way.
    auto user = json::read_json<User>(R"({"member": "m", "setting": )" + c.setting + "}");
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(user->member, "m");
    EXPECT_EQ(user->setting, c.expected) << c.setting;
    EXPECT_EQ(messages(capture), c.log) << c.setting;
    for (const auto& e : capture.events()) EXPECT_EQ(e.level, log::Level::error);
  }
}

TEST(ReadOrDefault, DirectCalls) {
  log::LogCapture capture;
  EXPECT_EQ(read_or_default<ColorMode>(parsed(R"("green_up")")), ColorMode::green_up);
  // Passing a reader replaces the type's own rule. "x" is no integer, so the result is the default
  // 0 and one line is logged; the call before it succeeds and logs nothing.
  EXPECT_EQ(read_or_default<std::int64_t>(parsed(R"("x")"), read_i64_lenient), 0);
  EXPECT_EQ(messages(capture),
            std::vector<std::string>{fallback + "cannot convert string x to i64 with error invalid digit found in string"});
}

TEST(ReadListSkipBad, DropsBadElementsWithOneInfoLineEach) {
  log::LogCapture capture;
  auto r = json::read_json<SearchResult>(R"({"product_list": [{"code": "a"}, 42, {"name": "x"}, {"code": "b"}]})");
  ASSERT_TRUE(r) << r.error();
  // 42 is not an object and {"name": "x"} has no code, so only "a" and "b" remain, in their
  // original order.
  ASSERT_EQ(r->product_list.size(), 2u);
  EXPECT_EQ(r->product_list[1].code, "b");
  EXPECT_EQ(messages(capture), (std::vector<std::string>{skip + "invalid type: integer `42`, expected struct Item",
                                                         skip + "missing field `code`"}));
  for (const auto& e : capture.events()) EXPECT_EQ(e.level, log::Level::info);

  // Without clearing, the two skip lines from above would still be there when the empty list is
  // checked for silence.
  capture.clear();
  auto empty = json::read_json<SearchResult>(R"({"product_list": []})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->product_list.empty());
  EXPECT_TRUE(capture.events().empty());

  // Null is not taken for an empty list; skipping applies to elements, not to the list value
  // itself.
  EXPECT_EQ(json::read_json<SearchResult>(R"({"product_list": null})").error(),
            "invalid type: null, expected array with maybe-error elements");
  // Broken JSON fails the whole read, since no elements exist before parsing succeeds. The text is
  // 33 characters long with its trailing space, so the column marks its end.
  EXPECT_EQ(json::read_json<SearchResult>(R"({"product_list": [{"code": "a"}, )").error(),
            "EOF while parsing a value at line 1 column 33");
}

TEST(Lenient, Integers) {
  struct Case {
    const char* json;
    std::expected<std::int64_t, std::string> expected;
  };
  // The same digits behave differently with and without quotes: "9223372036854775808" as text is
  // an overflow error, while the bare number is read as unsigned and wraps to INT64_MIN. Doubles
  // never fail here: 1e300 clamps and -0.9 truncates to 0.
  const Case cases[] = {
      {R"("+5")", 5},
      {R"("-17")", -17},
      {R"("")", 0},
      {R"("--")", 0},
      {R"(" 5")", std::unexpected("cannot convert string  5 to i64 with error invalid digit found in string")},
      {R"("1.5")", std::unexpected("cannot convert string 1.5 to i64 with error invalid digit found in string")},
      {R"("+")", std::unexpected("cannot convert string + to i64 with error invalid digit found in string")},
      {R"("9223372036854775807")", INT64_MAX},
      {R"("-9223372036854775808")", INT64_MIN},
      {R"("9223372036854775808")",
       std::unexpected("cannot convert string 9223372036854775808 to i64 with error number too large to fit in target type")},
      {R"("-9223372036854775809")",
       std::unexpected("cannot convert string -9223372036854775809 to i64 with error number too small to fit in target type")},
      {"18446744073709551615", -1},
      {"9223372036854775808", INT64_MIN},
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
      {"-0.9", 0},
      {"12.9", 12},
      {"-3", -3},
      {"null", std::unexpected("invalid type: null, expected a number or a string")},
      {"[1]", std::unexpected("invalid type: sequence, expected a number or a string")},
  };
  for (const auto& c : cases) {
    auto r = read_i64_lenient(parsed(c.json));
    if (c.expected) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message;
      EXPECT_EQ(*r, *c.expected) << c.json;
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message, c.expected.error()) << c.json;
    }
  }
  // Spaces around the JSON value are skipped by the parser, whereas the space inside the quotes in
  // " 5" above is part of the text and fails.
  EXPECT_EQ(json_read_int_lenient(R"( "42" )"), 42);
  // For these scalars the column is the last character of the value: 4 for true, 3 for "x" with
  // its quotes.
  EXPECT_EQ(json_read_int_lenient("true").error(), "invalid type: boolean `true`, expected a number or a string at line 1 column 4");
  EXPECT_EQ(json_read_int_lenient("\"x\"").error(),
            "cannot convert string x to i64 with error invalid digit found in string at line 1 column 3");
}

TEST(Lenient, TextFromNumberOrText) {
  // 18446744073709551615 keeps its digits here, although the integer reader turns it into -1.
  // Doubles are written without an exponent, so 1e21 becomes 22 digits.
  const std::pair<const char*, const char*> ok[] = {
      {R"("abc")", "abc"}, {"true", "true"}, {"false", "false"}, {"-12", "-12"},   {"18446744073709551615", "18446744073709551615"},
      {"2.0", "2"},        {"0.5", "0.5"},   {"1e21", "1000000000000000000000"}, {"1.5e-7", "0.00000015"}};
  for (const auto& [json, text] : ok) EXPECT_EQ(text_from_number_or_text(parsed(json)).value(), text) << json;
  EXPECT_EQ(text_from_number_or_text(parsed("null")).error().message, "invalid type: null, expected a number or a string");
  EXPECT_EQ(text_from_number_or_text(parsed("{}")).error().message, "invalid type: map, expected a number or a string");
}

TEST(Lenient, Booleans) {
  // Numbers are compared with zero, not truncated first, so 0.5 is true; -0.0 equals 0.0 and is
  // false.
  const std::pair<const char*, bool> ok[] = {
      {"true", true},  {"false", false}, {"2", true},       {"0", false},       {"0.0", false},   {"-0.0", false},
      {"0.5", true},   {"-1", true},     {R"("YES")", true}, {R"("Yes")", true}, {R"("1")", true}, {R"("True")", true},
      {R"("")", false}, {R"("No")", false}, {R"("false")", false}, {R"("0")", false}};
  for (const auto& [json, b] : ok) EXPECT_EQ(read_flag_field(parsed(json)).value(), b) << json;
  EXPECT_EQ(read_flag_field(parsed(R"("TRUE")")).error().message, "invalid value: string \"TRUE\", expected YES or NO");
  EXPECT_EQ(read_flag_field(parsed(R"("y")")).error().message, "invalid value: string \"y\", expected YES or NO");
  EXPECT_EQ(read_flag_field(parsed("null")).error().message, "invalid type: null, expected bool, number or string");
  EXPECT_EQ(read_lenient_bool(R"("yes")"), true);
  // A sequence is reported at column 0, unlike the scalars in the integer test.
  EXPECT_EQ(read_lenient_bool(R"([true])").error(), "invalid type: sequence, expected bool, number or string at line 1 column 0");
}

TEST(Lenient, CostType) {
  EXPECT_EQ(read_cost_type(parsed(R"("1")")).value(), CostType::average);
  EXPECT_EQ(read_cost_type(parsed(R"({"average": null})")).value(), CostType::average);
  EXPECT_EQ(read_cost_type(parsed(R"("2")")).value(), CostType::dilute);
  // The number is refused even though 2 is the enumerator's own value; only the text "2" is a
  // code.
  EXPECT_EQ(read_cost_type(parsed("2")).error().message, "invalid type: integer `2`, expected string or map");
  EXPECT_EQ(json::default_value<CostType>(), CostType::average);
  // Writing uses the name, so a value read from "2" goes out as "dilute".
  EXPECT_EQ(json::to_json(CostType::dilute), R"("dilute")");
}

TEST(Decimals, RequiredAndOptionalRules) {
  using util::Decimal;
  struct Case {
    const char* json;
    const char* required;  // text of the decimal, or the error
    const char* optional;  // text of the decimal, "none", or the error
  };
  // A double carries no scale, so 5.0 becomes "5", while the text "0.10" keeps its last zero. The
  // empty texts separate the two readers: zero when required, no value when optional.
  const Case cases[] = {
      {"12", "12", "invalid type: integer `12`, expected an float or a string"},
      {"-3", "-3", "invalid type: integer `-3`, expected an float or a string"},
      {"1.25", "1.25", "1.25"},
      {"5.0", "5", "5"},
      {R"("0.10")", "0.10", "0.10"},
      {R"("1.5e3")", "1500", nullptr},
      {R"("")", "0", "none"},
      {R"("--")", "0", "none"},
      {"null", "invalid type: null, expected a number or a string", "invalid type: null, expected an float or a string"},
      {"true", "invalid type: boolean `true`, expected a number or a string",
       "invalid type: boolean `true`, expected an float or a string"},
  };
  for (const auto& c : cases) {
    auto r = read_decimal_value(parsed(c.json));
    EXPECT_EQ(r ? r->to_string() : r.error().message, c.required) << c.json;
    // A null entry marks the scientific notation row, whose optional result is an error checked by
    // its beginning at the end of this test.
    if (!c.optional) continue;
    auto o = decimal_from_number_or_text(parsed(c.json));
    // The outer test separates failure from success, the inner one an absent decimal from a
    // present one, so one text column covers three outcomes.
    EXPECT_EQ(o ? (*o ? (*o)->to_string() : "none") : o.error().message, c.optional) << c.json;
  }
  // Text that is not a number fails with the decimal parser's reason in the fixed frame.
  for (const char* bad : {R"("1,5")", R"("abc")"}) {
    auto r = read_decimal_value(parsed(bad));
    ASSERT_FALSE(r) << bad;
    // Strips the two JSON quotes, because the message shows the bare text.
    std::string text = std::string(bad).substr(1, std::strlen(bad) - 2);
    EXPECT_TRUE(r.error().message.starts_with("cannot convert string " + text + " to decimal with error "))
        << r.error().message;
  }
  // Scientific notation is where the readers part: the required one turns "1.5e3" into 1500, the
  // optional one refuses "1e3".
  auto sci = decimal_from_number_or_text(parsed(R"("1e3")"));
  ASSERT_FALSE(sci);
  EXPECT_TRUE(sci.error().message.starts_with("cannot convert string 1e3 to decimal with error ")) << sci.error().message;
}

}  // namespace
}  // namespace engine::helper::decode::de
