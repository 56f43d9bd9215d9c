/*
 * Exercises the JSON reader end to end: which number kind a literal becomes, rounding, repeated
 * keys, the wording and place of syntax faults, the nesting limit, reuse of the thread's working
 * room, and mapping a parsed value back to its place in the text. Many texts also go through
 * `well_formed`, which has its own event handler and must give the same verdict as `parse`.
 */
#include "engine/util/json/parse.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/util/json/write.h"

namespace engine::util::json {
namespace {

TEST(Parse, KeepsNumberKindsApart) {
  // The literals sit on the edges between kinds: 18446744073709551615 is the largest 64-bit
  // unsigned integer, and the value one above it no longer fits and becomes a double. A fraction
  // or an exponent makes a double even when the number is whole, as in 1e2 and 2.0.
  auto v = parse(R"([0, 18446744073709551615, -1, -9223372036854775808, 1.5, 1e2, 18446744073709551616, -0, 2.0])");
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].kind(), Kind::unsigned_integer);
  EXPECT_EQ(a[1].as_u64(), 18446744073709551615ull);
  EXPECT_EQ(a[2].as_i64(), -1);
  EXPECT_EQ(a[3].as_i64(), INT64_MIN);
  EXPECT_EQ(a[4].as_double(), 1.5);
  EXPECT_EQ(a[5].kind(), Kind::floating);
  EXPECT_EQ(a[6].kind(), Kind::floating);
  EXPECT_EQ(a[6].as_double(), 18446744073709551616.0);
  EXPECT_EQ(a[7].kind(), Kind::floating);
  // -0.0 compares equal to 0.0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(a[7].as_double()));
  EXPECT_EQ(a[8].kind(), Kind::floating);
}

TEST(Parse, DoublesAreCorrectlyRounded) {
  // These are hard cases for rounding: the smallest normal double, the largest finite one, and
  // 9007199254740993, which is 2^53 + 1 and lies halfway between two doubles.
  for (const char* text : {"0.1", "2.2250738585072014e-308", "9007199254740993", "1.7976931348623157e308",
                           "0.30000000000000004", "123456789012345678901234567890"}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->to_double(), std::strtod(text, nullptr)) << text;
    EXPECT_TRUE(well_formed(text)) << text;
  }
}

TEST(Parse, KeepsRepeatedKeysInOrder) {
  auto v = parse(R"({"a":1,"b":2,"a":"x\n\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "a");
  EXPECT_EQ(o[2].key, "a");
  EXPECT_EQ(o[2].value.as_string(), "x\n\xC3\xA9\xF0\x9F\x98\x80");
  // With a repeated key, `find` gives the last member: the text of o[2], not the 1 stored first.
  EXPECT_EQ(v->find("a")->as_string(), o[2].value.as_string());
  EXPECT_EQ(v->find("z"), nullptr);
}

TEST(Parse, SyntaxFaultsNameTheFaultAndWhereReadingStopped) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count bytes from 1. In "[1 2]" the offending 2 is byte 4; in the three-line text the x
  // follows two spaces, hence column 3. Invalid UTF-8 is reported at the closing quote, not at the
  // bad byte: the three bytes ed a0 80 fill columns 2 to 4 and the fault is at 5.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[\n1,\n  x]", "expected value at line 3 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trUe", "expected ident at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().text(), c.error) << c.text;
    EXPECT_FALSE(well_formed(c.text)) << c.text;
  }
}

TEST(Parse, NestingIsLimitedTo128) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse(ok));
  EXPECT_TRUE(well_formed(ok));
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_FALSE(well_formed(deep));
  auto v = parse(deep);
  ASSERT_FALSE(v);
  // Column 129 is the first bracket past the limit; reading stops there without looking at the
  // rest.
  EXPECT_EQ(v.error().text(), "recursion limit exceeded at line 1 column 129");
  // None of these brackets is closed, yet the depth fault is the one reported, since it is met
  // long before the end of the text.
  std::string very_deep(100000, '[');
  EXPECT_EQ(parse(very_deep).error().message, "recursion limit exceeded");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error().message, "recursion limit exceeded");
}

// The reader keeps its working room from one text to the next on a thread: nothing a text left
// there, whether it stopped halfway (inside an escaped text or key, in a number) or was large
// enough for the room to be given back, shows in the next one.
TEST(Parse, EachTextStartsClean) {
  // Each finished object waits on the value stack until the array closes, so about 2000 of them
  // outgrow the 256 slots that are kept between parses. The escapes send keys and strings through
  // the shared text buffer as well.
  std::string large = "[";
  for (int i = 0; i < 2000; ++i) large += "{\"k\\u0041\":\"v\\n\"},";
  large += "0]";
  struct Case {
    std::string before;
    bool before_parses;
  };
  const std::vector<Case> cases = {
      {"[\"ab\\ncd", false},         // stopped inside an escaped text
      {"{\"ke\\ty", false},          // inside an escaped key
      {"{\"a\":[1,{\"b\":-1.5e", false},  // inside a number, containers open
      {"[1,2,3] x", false},           // after the document
      {large, true},                  // room grown past what is kept
  };
  // An escaped key, an escaped string and a double all go through the shared buffers, so anything
  // left there would appear in front of "tA", "x\ny" or 1.25.
  const std::string next = R"({"t\u0041":"x\ny","n":[1.25,-2,{"": "e\u00e9"}]})";
  const Value expected(Object{
      Member{"tA", Value("x\ny")},
      Member{"n", Value(Array{Value(1.25), Value(std::int64_t{-2}), Value(Object{Member{"", Value("e\xc3\xa9")}})})},
  });
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(parse(c.before)), c.before_parses) << c.before.substr(0, 40);
    auto v = parse(next);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(*v, expected) << to_text(*v) << " after " << c.before.substr(0, 40);
  }
}

TEST(Parse, PositionOfValues) {
  std::string text = "{\"a\": [1, {\"b\": \"xy\"}],\n \"c\": null}";
  auto v = parse(text);
  ASSERT_TRUE(v);
  // These must be references into the tree: `position_of` finds a node by its address, and a copy
  // would be reported at the end of the text.
  const Value& arr = v->as_object()[0].value;
  const Value& xy = arr.as_array()[1].as_object()[0].value;
  // The string "xy" with its quotes fills columns 17 to 20, and its key "b" ends at column 14,
  // which gives the three answers for the same value.
  EXPECT_EQ(position_of(text, *v, xy, Anchor::end), (Position{1, 20}));
  EXPECT_EQ(position_of(text, *v, xy, Anchor::first), (Position{1, 17}));
  EXPECT_EQ(position_of(text, *v, xy, Anchor::key_end), (Position{1, 14}));
  EXPECT_EQ(position_of(text, *v, arr, Anchor::before), (Position{1, 6}));
  const Value& null = v->as_object()[1].value;
  EXPECT_EQ(position_of(text, *v, null, Anchor::end), (Position{2, 10}));
}

}  // namespace
}  // namespace engine::util::json
