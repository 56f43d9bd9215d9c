#include "engine/util/json/write.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <limits>

#include <gtest/gtest.h>

#include "engine/util/json/parse.h"

namespace engine::util::json {
namespace {

TEST(Write, EscapesOnlyWhatMustBeEscaped) {
  Writer w;
  w.string("a\"b\\c/d\b\f\n\r\t\x01\x1f\x7f\xC3\xA9");
  EXPECT_EQ(w.text(), "\"a\\\"b\\\\c/d\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"");
}

// Plain text is scanned a word at a time: every byte value at every place of a word, and next to
// the word's edges, is escaped as one byte at a time would be.
TEST(Write, EscapesAnyByteAtAnyOffset) {
  auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\f': return "\\f";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
    }
    if (c < 0x20) return "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 0xf];
    return std::string(1, static_cast<char>(c));
  };
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'x');
      text[at] = static_cast<char>(c);
      text[18 - at] = static_cast<char>(c);  // a second one, in another word
      std::string expected = "\"";
      for (char ch : text) expected += escaped(static_cast<unsigned char>(ch));
      expected += '"';
      std::string out;
      append_quoted(out, text);
      ASSERT_EQ(out, expected) << "byte " << c << " at " << at;
    }
  }
}

// Keys, strings and whole members go in with their separators in one step when they need no
// escape: texts of every length around a word, plain or escaped, empty, and the writer growing
// from empty, give what quoting each text alone and joining gives.
TEST(Write, MembersWithSeparatorsMatchQuotingAlone) {
  Writer w;
  std::string expected = "{";
  w.begin_object();
  for (std::size_t n = 0; n < 20; ++n) {
    const std::string plain(n, static_cast<char>('a' + n));
    std::string escaped = plain;
    escaped.insert(n / 2, 1, '"');
    for (const std::string& key : {plain, escaped}) {
      w.key(key);
      w.string(escaped);
      w.key(key + "!");
      w.string(plain);
      w.member(key + "?", plain);
      w.member(key + "?", escaped);
      if (expected.size() > 1) expected += ',';
      append_quoted(expected, key);
      expected += ':';
      append_quoted(expected, escaped);
      expected += ',';
      append_quoted(expected, key + "!");
      expected += ':';
      append_quoted(expected, plain);
      for (const std::string_view text : {std::string_view(plain), std::string_view(escaped)}) {
        expected += ',';
        append_quoted(expected, key + "?");
        expected += ':';
        append_quoted(expected, text);
      }
    }
  }
  w.end_object();
  expected += '}';
  EXPECT_EQ(w.text(), expected);

  // A text that is a view of the writer's own bytes is copied before the room for it is made.
  Writer self;
  self.begin_array();
  self.string("abcdefghijklmnop");
  for (int i = 0; i < 6; ++i) self.string(std::string_view(self.text()).substr(2, 16 + i));
  self.end_array();
  auto back = parse(self.text());
  ASSERT_TRUE(back) << self.text();
  EXPECT_EQ(back->as_array().size(), 7u);
  EXPECT_EQ(back->as_array()[1].as_string(), "abcdefghijklmnop");
}

TEST(Write, CompactInWrittenOrder) {
  Writer w;
  w.begin_object();
  w.key("z");
  w.number(std::uint64_t{1});
  w.key("a");
  w.begin_array();
  w.null();
  w.boolean(true);
  w.number(std::int64_t{-2});
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("n");
  w.number(std::numeric_limits<double>::quiet_NaN());
  w.key("i");
  w.number(-std::numeric_limits<double>::infinity());
  w.end_object();
  EXPECT_EQ(w.text(), R"({"z":1,"a":[null,true,-2,{}],"n":null,"i":null})");
}

TEST(Write, RoundTripsParsedText) {
  std::string text = R"({"a":[1,-2,1.5,"x"],"a":{"b":null,"c":false},"d":18446744073709551615})";
  auto v = parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_text(*v), text);
}

TEST(Write, DoubleForms) {
  struct Case {
    double d;
    const char* json;   // the writer's form
    const char* plain;  // the text form
  };
  const Case cases[] = {
      {2.0, "2.0", "2"},
      {100.0, "100.0", "100"},
      {0.25, "0.25", "0.25"},
      {1.5, "1.5", "1.5"},
      {0.5, "0.5", "0.5"},
      {1e16, "1e16", "10000000000000000"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {0.00001, "0.00001", "0.00001"},
      {0.000001, "1e-6", "0.000001"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {1e20, "1e20", "100000000000000000000"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {-1.25, "-1.25", "-1.25"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e308", nullptr},
      {5e-324, "5e-324", nullptr},
      {123456789.125, "123456789.125", "123456789.125"},
      {1e-107, "1e-107", nullptr},
      {-2.5e300, "-2.5e300", nullptr},
      {1e100, "1e100", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.d), c.json) << c.json;
    if (c.plain) EXPECT_EQ(format_double_plain(c.d), c.plain) << c.json;
  }
  EXPECT_EQ(format_double_plain(1.7976931348623157e308).size(), 309u);
}

TEST(Write, DoubleFormsReadBackExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    for (const std::string& text : {format_double(d), format_double_plain(d)}) {
      double back = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), back);
      ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
      ASSERT_EQ(back, d) << text;
    }
  }
}

}  // namespace
}  // namespace engine::util::json
