/*
 * Checks how typed records are read from and written to JSON. The structs and enums at the top are
 * described by constexpr json_enum and json_record functions, and the tests drive those
 * descriptions through read_text, read_json and to_json. The two readers are held to different
 * rules: read_text puts a line and column on its errors and refuses a repeated key, while
 * read_json gives conversion errors without a position and keeps the last of several equal keys.
 * Error texts are compared in full, so a change of wording or of column counting fails here.
 */
#include "engine/util/json/record.h"

#include <gtest/gtest.h>

#include "engine/log/capture.h"

namespace records_under_test {

namespace json = engine::util::json;

enum class Color { red_up, green_up };
// The unnamed pointer parameter carries no data; its type picks the overload, so each enum can
// have its own table under the same function name.
constexpr auto json_enum(const Color*) {
  return std::array{json::name("red_up", Color::red_up), json::name("green_up", Color::green_up)};
}

enum class Style { code_up, code_down };
// The alias gives code_up a second spelling for reading. Writing still yields "code_up", and the
// error for an unknown variant lists the two main names without "auto".
constexpr auto json_enum(const Style*) {
  return std::array{json::name("code_up", Style::code_up), json::name("code_down", Style::code_down),
                    json::alias_name("auto", Style::code_up)};
}

// Three names, where the other enums have two, because the error wording changes with the count:
// two are joined as "`a` or `b`", three follow "expected one of".
enum class Day { monday, week, month };
constexpr auto json_enum(const Day*) {
  return std::array{json::name("monday", Day::monday), json::name("week", Day::week), json::name("month", Day::month)};
}

struct Trade {
  std::string counter_id;
  std::int32_t count = 0;
  // A default other than zero lets the tests tell a kept default from a zeroed member.
  std::int32_t last_trade_session = 3;
  std::uint16_t subtypes = 0;
  bool registered = false;
};
// The order of the fields is also the order of elements in the array form, so moving one changes
// which inputs are accepted. The last three are optional and may be left out there too:
// ["ST/US/AAPL", 7, 1, 1025] stops before registered.
constexpr auto json_record(const Trade*) {
  using namespace engine::util::json;
  return record<Trade>("Trade", field("counter_id", &Trade::counter_id), field("count", &Trade::count),
                       field("last_trade_session", &Trade::last_trade_session).optional(),
                       field("subtypes", &Trade::subtypes).optional(), field("registered", &Trade::registered).optional());
}

struct Subscription {
  std::string counter;
  std::uint16_t subtypes = 0;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};
// Both keys fill the same member, and errors name the main key even when the text used the alias.
constexpr auto json_record(const Subscription*) {
  using namespace engine::util::json;
  return record<Subscription>("Subscription", field("counter", &Subscription::counter).alias("counter_id"),
                              field("subtypes", &Subscription::subtypes));
}

// A custom reader for one field: it either returns the converted text or an error of its own. The
// comparison comes after the upper-casing, so "bad" in any letter case is refused.
json::ReadResult<std::string> upper_text(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  std::string s = v.as_string();
  // std::toupper is undefined for negative values other than EOF, and char may be signed, hence
  // the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (s == "BAD") return std::unexpected(json::custom_error("bad text"));
  return s;
}

struct Holding {
  std::string code;
  std::optional<double> price;
  std::optional<std::string> note;
  Color color = Color::red_up;
  Style style = Style::code_up;
  std::optional<std::int64_t> max_nums;
  std::map<std::string, std::string> tags;
  std::vector<std::int64_t> levels;
};
// Puts each field option next to plain fields. The price has no option at all, yet may be absent
// because its type is std::optional; note differs from it in being left out of the output when
// empty, where price is written as null.
constexpr auto json_record(const Holding*) {
  using namespace engine::util::json;
  return record<Holding>("Holding", field("code", &Holding::code).read_with(upper_text), field("price", &Holding::price),
                         field("note", &Holding::note).skip_if_absent(), field("color", &Holding::color).tolerant(),
                         field("style", &Holding::style).tolerant().optional(),
                         field("max_nums", &Holding::max_nums).tolerant().optional(),
                         field("tags", &Holding::tags).optional(), field("levels", &Holding::levels).optional());
}

// A record whose own keys come first and whose remaining keys form a flattened part.
struct Amounts {
  std::string currency;
  std::int64_t total = 0;
};
constexpr auto json_record(const Amounts*) {
  using namespace engine::util::json;
  return record<Amounts>("Amounts", field("currency", &Amounts::currency), field("total", &Amounts::total));
}
struct FullAmounts {
  Amounts base;
  std::int64_t interest = 0;
  std::string note;
  std::optional<std::string> limit;
};
// The flattened part has an empty name because it has no key of its own: currency and total sit
// beside interest in the same object. As it is declared first, its keys are also written first.
constexpr auto json_record(const FullAmounts*) {
  using namespace engine::util::json;
  return record<FullAmounts>("FullAmounts", field("", &FullAmounts::base).flatten(),
                             field("interest", &FullAmounts::interest), field("note", &FullAmounts::note).optional(),
                             field("limit", &FullAmounts::limit).optional());
}

}  // namespace records_under_test

namespace engine::util::json {
namespace {

using records_under_test::Color;
using records_under_test::Day;
using records_under_test::FullAmounts;
using records_under_test::Holding;
using records_under_test::Style;
using records_under_test::Subscription;
using records_under_test::Trade;

TEST(RecordText, ReadsObjectAndArrayForms) {
  // The keys are out of declared order, and the unknown "extra" holds nested values that must be
  // skipped whole before counter_id can be found.
  auto t = read_text<Trade>(R"({"count": 5, "extra": {"deep": [1, {"x": null}]}, "counter_id": "ST/HK/700"})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->counter_id, "ST/HK/700");
  EXPECT_EQ(t->count, 5);
  EXPECT_EQ(t->last_trade_session, 3);

  auto a = read_text<Trade>(R"(["ST/US/AAPL", 7, 1, 1025])");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->count, 7);
  EXPECT_EQ(a->last_trade_session, 1);
  EXPECT_EQ(a->subtypes, 1025);
}

TEST(RecordText, ErrorsCarryTheirTextAndPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count the bytes read when the fault was noticed. A wrong scalar is reported after it
  // was read: the string "1" fills columns 30 to 32, giving 32. A wrong sequence is reported
  // before its bracket, giving 15. A missing field is noticed at the closing brace, and a
  // duplicate right after the repeated key.
  const Case cases[] = {
      {R"({"counter_id": "a"})", "missing field `count` at line 1 column 19"},
      {R"({"count": 1})", "missing field `counter_id` at line 1 column 12"},
      {R"({"counter_id": "a", "count": 1, "count": 2})", "duplicate field `count` at line 1 column 39"},
      {R"({"counter_id": "a", "count": "1"})", "invalid type: string \"1\", expected i32 at line 1 column 32"},
      {R"({"counter_id": "a", "count": 1.0})", "invalid type: floating point `1.0`, expected i32 at line 1 column 32"},
      {R"({"counter_id": "a", "count": 2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 39"},
      {R"({"counter_id": "a", "count": 1, "subtypes": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 49"},
      {R"({"counter_id": "a", "count": 1, "subtypes": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 46"},
      {R"({"counter_id": "a", "count": 1, "registered": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 47"},
      {R"({"counter_id": [1], "count": 1})", "invalid type: sequence, expected a string at line 1 column 15"},
      {R"({"counter_id": null, "count": 1})", "invalid type: null, expected a string at line 1 column 19"},
      {R"([])", "invalid length 0, expected struct Trade with 5 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct Trade with 5 elements at line 1 column 5"},
      {R"(["a", 1, 3, 0, false, 9])", "trailing characters at line 1 column 23"},
      {R"("abc")", "invalid type: string \"abc\", expected struct Trade at line 1 column 5"},
      {R"(12)", "invalid type: integer `12`, expected struct Trade at line 1 column 2"},
      {"{\"counter_id\": \"a\",\n \"count\": 1} x", "trailing characters at line 2 column 14"},
      {R"({"counter_id": "a", "count": 1)", "EOF while parsing an object at line 1 column 30"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Trade>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(RecordText, DeepNestingInsideSkippedFieldIsRefused) {
  // The text before the brackets is 37 bytes long and its object already takes one level. With a
  // limit of 128, 127 brackets fit and the 128th is refused, at column 37 + 128 = 165. Skipped
  // values therefore count towards the limit like any others.
  std::string text = R"({"counter_id": "a", "count": 1, "x": )" + std::string(200, '[') + std::string(200, ']') + "}";
  auto r = read_text<Trade>(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 165");
}

TEST(RecordText, BadInputGivesTheReaderErrorNotACrash) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The UTF-8 fault sits at column 17 but is reported at 18, since the text is checked once its
  // closing quote is read. 1e999 overflows a double and is a syntax fault, whereas twenty nines
  // still fit one as 1e20 and fail later, as the wrong type for i32.
  const Case cases[] = {
      {"{\"counter_id\": \"\xff\", \"count\": 1}", "invalid unicode code point at line 1 column 18"},
      {R"({"counter_id": "a", "count": 1e999})", "number out of range at line 1 column 34"},
      {R"({"counter_id": "a", "count": 99999999999999999999})", "invalid type: floating point `1e20`, expected i32 at line 1 column 49"},
      {R"({"counter_id": "a", "cou)", "EOF while parsing a string at line 1 column 24"},
      {R"(["a", 1, [[[)", "EOF while parsing a list at line 1 column 12"},
  };
  for (const auto& c : cases) {
    auto r = read_text<Trade>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(RecordText, AliasSetsTheSameFieldAndRepeatsAreDuplicates) {
  // One list mixes the main key, the alias and the positional form, and the three must give equal
  // records.
  auto list = read_text<std::vector<Subscription>>(
      R"([{"counter": "A", "subtypes": 1}, {"counter_id": "B", "subtypes": 2}, ["C", 3]])");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<Subscription>{{"A", 1}, {"B", 2}, {"C", 3}}));

  auto dup = read_text<std::vector<Subscription>>(R"([{"counter": "A", "counter_id": "B", "subtypes": 1}])");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "duplicate field `counter` at line 1 column 30");
  auto missing = read_text<std::vector<Subscription>>(R"([{"counter": "A"}])");
  EXPECT_EQ(missing.error(), "missing field `subtypes` at line 1 column 17");
  // Column 0 means that nothing had been consumed when the opening brace showed the wrong kind.
  auto single = read_text<std::vector<Subscription>>(R"({"counter": "A", "subtypes": 1})");
  EXPECT_EQ(single.error(), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(RecordValue, RepeatsTakeTheLastValueAndExtraElementsAreAnInvalidLength) {
  // The first "count" could not be converted to an integer, yet the read succeeds: earlier repeats
  // are dropped before conversion.
  auto t = read_json<Trade>(R"({"counter_id": "a", "count": "bad", "count": 2, "count": 3})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->count, 3);
  // The same input gives "trailing characters" from read_text, which stops at the sixth element;
  // here the array is already complete, so its real length of 6 can be named.
  auto extra = read_json<Trade>(R"(["a", 1, 3, 0, false, 9])");
  EXPECT_EQ(extra.error(), "invalid length 6, expected fewer elements in array");
  auto missing = read_json<Trade>(R"({"counter_id": "a"})");
  EXPECT_EQ(missing.error(), "missing field `count`");
  auto syntax = read_json<Trade>(R"({"counter_id": "a")");
  EXPECT_EQ(syntax.error(), "EOF while parsing an object at line 1 column 18");
}

TEST(RecordValue, CustomReadersOptionalMembersAndMaps) {
  // Repeats inside a map follow the last-value rule as well, so "a" ends as "3". The code passes
  // through upper_text, and an explicit null leaves price empty.
  auto h = read_json<Holding>(R"({"code": "abc", "price": null, "color": "green_up", "tags": {"a": "1", "b": "2", "a": "3"}, "levels": [1, -2]})");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->code, "ABC");
  EXPECT_FALSE(h->price);
  EXPECT_EQ(h->tags.at("a"), "3");
  EXPECT_EQ(h->levels, (std::vector<std::int64_t>{1, -2}));

  // An absent std::optional member is no value, except in the positional form.
  auto no_price = read_json<Holding>(R"({"code": "abc", "color": "green_up"})");
  ASSERT_TRUE(no_price) << no_price.error();
  EXPECT_EQ(no_price->color, Color::green_up);
  // The positional form needs an element for price, because a std::optional type alone does not
  // make a position optional. The count of 8 covers every declared field, the optional ones
  // included.
  auto short_array = read_json<Holding>(R"(["abc"])");
  EXPECT_EQ(short_array.error(), "invalid length 1, expected struct Holding with 8 elements");

  EXPECT_EQ(read_json<Holding>(R"({"code": "bad", "color": "red_up"})").error(), "bad text");
  // The text reader adds the position to the custom error: column 14 is the end of "bad".
  auto text_error = read_text<Holding>(R"({"code": "bad", "color": "red_up"})");
  EXPECT_EQ(text_error.error(), "bad text at line 1 column 14");
}

TEST(RecordValue, TolerantFieldsFallBackWithOneErrorLine) {
  struct Case {
    std::string color;
    Color expected;
    std::string log;  // empty: no line
  };
  // An enum value may be a string or a map with a single key whose value is null. Everything else
  // falls back to red_up with one log line, except null, which falls back silently. The price is
  // checked in each case to show that a fallback does not disturb its neighbours.
  const Case cases[] = {
      {"null", Color::red_up, ""},
      {R"("blue")", Color::red_up, "unknown variant `blue`, expected `red_up` or `green_up`"},
      {R"({"green_up": null})", Color::green_up, ""},
      {R"({"green_up": 1})", Color::red_up, "invalid type: integer `1`, expected unit"},
      {R"({})", Color::red_up, "invalid value: map, expected map with a single key"},
      {R"({"red_up": null, "green_up": null})", Color::red_up, "invalid value: map, expected map with a single key"},
      {R"(7)", Color::red_up, "invalid type: integer `7`, expected string or map"},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so that the count of events covers this one read.
    log::LogCapture capture;
    auto h = read_json<Holding>(R"({"code": "x", "price": 1.5, "color": )" + c.color + "}");
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->color, c.expected) << c.color;
    EXPECT_EQ(h->price, 1.5);
    auto events = capture.events();
    if (c.log.empty()) {
      EXPECT_TRUE(events.empty()) << c.color;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.color;
      EXPECT_EQ(events[0].level, log::Level::error);
      EXPECT_EQ(events[0].target, "engine::helper::decode::de");
      EXPECT_EQ(events[0].message, "fail to deserialize and fallback to default: " + c.log);
    }
  }
}

TEST(RecordValue, EnumerationAliasesAndNames) {
  auto h = read_json<Holding>(R"({"code": "x", "color": "red_up", "style": "auto"})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->style, Style::code_up);
  log::LogCapture capture;
  // Names are matched by exact letter case, so this falls back to code_up although code_down is
  // close.
  h = read_json<Holding>(R"({"code": "x", "color": "red_up", "style": "Code_Down"})");
  EXPECT_EQ(h->style, Style::code_up);
  EXPECT_TRUE(capture.contains(
      "fail to deserialize and fallback to default: unknown variant `Code_Down`, expected `code_up` or `code_down`"));
  EXPECT_EQ(read_json<Day>(R"("year")").error(), "unknown variant `year`, expected one of `monday`, `week`, `month`");
  EXPECT_EQ(to_json(Style::code_down), R"("code_down")");
}

TEST(RecordWrite, DeclaredOrderAndSkippedAbsentMembers) {
  Holding h;
  h.code = "A\"B";
  h.price = 2.0;
  h.tags = {{"k", "v"}};
  // The absent note disappears while the absent max_nums becomes null, and an empty vector is
  // still written. The price 2.0 keeps its fraction, so it reads back as a floating value.
  EXPECT_EQ(to_json(h),
            R"({"code":"A\"B","price":2.0,"color":"red_up","style":"code_up","max_nums":null,"tags":{"k":"v"},"levels":[]})");
  // The two optionals swap states: note now appears at its declared place between price and color,
  // and price turns into null.
  h.note = "n";
  h.price.reset();
  EXPECT_EQ(to_json(h),
            R"({"code":"A\"B","price":null,"note":"n","color":"red_up","style":"code_up","max_nums":null,"tags":{"k":"v"},"levels":[]})");
  auto back = read_json<Holding>(to_json(h));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->note, "n");
}

TEST(RecordValue, FlattenedPartReadsTheUnclaimedKeys) {
  // The keys of the two parts are interleaved and "extra" belongs to neither, so it is ignored
  // rather than reported.
  auto full = read_json<FullAmounts>(R"({"total": 5, "interest": 2, "currency": "HKD", "extra": {"x": []}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->base.currency, "HKD");
  EXPECT_EQ(full->base.total, 5);
  EXPECT_EQ(full->interest, 2);
  EXPECT_EQ(to_json(*full), R"({"currency":"HKD","total":5,"interest":2,"note":"","limit":null})");

  // Errors: the own values as met, then the first missing own key, then the flattened part.
  struct Case {
    const char* json;
    const char* error;
  };
  // In the first case "total" comes earlier in the text, yet the error is about "interest",
  // because flattened values are converted after the record's own. Likewise a missing interest is
  // reported before the bad total. The array form is refused, as a flattened part has no
  // positions.
  const Case cases[] = {
      {R"({"total": "x", "interest": "y"})", "invalid type: string \"y\", expected i64"},
      {R"({"total": "x", "note": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"total": "x"})", "missing field `interest`"},
      {R"({"total": "x", "interest": 1})", "invalid type: string \"x\", expected i64"},
      {R"({"total": 1, "interest": 1})", "missing field `currency`"},
      {R"(["HKD", 1, 2])", "invalid type: sequence, expected struct FullAmounts"},
      {"null", "invalid type: null, expected struct FullAmounts"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_json<FullAmounts>(c.json).error(), c.error) << c.json;
  // Argument texts keep their positions inside the flattened part.
  EXPECT_EQ(read_text<FullAmounts>(R"({"interest": 1, "total": "x"})").error(),
            "invalid type: string \"x\", expected i64 at line 1 column 28");
}

}  // namespace
}  // namespace engine::util::json
