/*
 * Checks the two text-map readers, which share their conversion rules but log under different
 * targets. A log capture stands beside the conversions, because a left-out member shows only as a
 * missing key and, for some kinds, a debug line. Further tests cover repeated keys, error
 * positions and use as record fields.
 */
#include <gtest/gtest.h>

#include "engine/helper/decode/map_string_string.h"
#include "engine/helper/decode/std_map_string_string.h"
#include "engine/log/capture.h"

namespace engine::helper::decode {
namespace {

TEST(TextMap, TurnsScalarsIntoTexts) {
  log::LogCapture capture;
  auto m = read_map_string_string(std::string_view(
      R"({"a": 1, "b": -2, "c": 1.5, "d": true, "e": false, "f": " x ", "g": "", "h": "  ", "i": 2.0, "j": 1e2,
          "k": 1e16, "l": 0.000001, "m": 1.5e-7, "n": 0.25, "o": 0, "p": -0.0, "q": 18446744073709551616,
          "r": "\u3000\t", "s": "é"})"));
  ASSERT_TRUE(m) << m.error();
  // "g", "h" and "r" are missing because they are empty or all white space; " x " keeps its
  // spaces. 1e2 is a double despite its whole value and so gives "100.0", and "q" is 2^64, one
  // past the unsigned range, so it takes the float form too.
  const CompactTextMap expected = {{"a", "1"},      {"b", "-2"},   {"c", "1.5"},    {"d", "1"},      {"e", "0"},
                                   {"f", " x "},    {"i", "2.0"},  {"j", "100.0"},  {"k", "1e16"},   {"l", "1e-6"},
                                   {"m", "1.5e-7"}, {"n", "0.25"}, {"o", "0"},      {"p", "-0.0"},   {"q", "1.8446744073709552e19"},
                                   {"s", "é"}};
  EXPECT_EQ(*m, expected);
  // Blank texts are dropped without a debug line.
  EXPECT_TRUE(capture.events().empty());
}

TEST(TextMap, LeavesOutWhatCannotBeAText) {
  log::LogCapture capture;
  auto m = read_std_map_string_string(R"({"a": null, "b": [1,2], "c": {"x": "y"}, "d": "v"})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, (TextMap{{"d", "v"}}));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 3u);
  // The reader walks an unordered map, so the order of the lines is not fixed; a multiset compares
  // them without regard to it.
  std::multiset<std::string> lines;
  for (const auto& e : events) {
    EXPECT_EQ(e.level, log::Level::debug);
    EXPECT_EQ(e.target, "engine::helper::decode::std_map_string_string");
    lines.insert(e.message);
  }
  EXPECT_EQ(lines, (std::multiset<std::string>{"ignore non-string-able value: null", "ignore non-string-able value: [1,2]",
                                               "ignore non-string-able value: {\"x\":\"y\"}"}));
}

TEST(TextMap, LaterRepeatReplacesBeforeConversion) {
  log::LogCapture capture;
  auto m = read_map_string_string(std::string_view(R"({"k": "text", "j": 1, "k": null})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (CompactTextMap{{"j", "1"}}));
  // One event only: the null that replaced "text" is logged, and the earlier value was never
  // converted.
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].target, "engine::helper::decode::map_string_string");
  EXPECT_TRUE(read_map_string_string(std::string_view("{}"))->empty());
}

TEST(TextMap, RefusesWhatIsNotAnObject) {
  // The reported column depends on the kind of value: 0 for the array at the start, but 3, the
  // closing quote, for the string "x". The unfinished object below fails in the parser, before the
  // map check.
  EXPECT_EQ(read_map_string_string(std::string_view("[1]")).error(), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(read_std_map_string_string(R"("x")").error(), "invalid type: string \"x\", expected a map at line 1 column 3");
  EXPECT_EQ(read_std_map_string_string(R"({"a": )").error(), "EOF while parsing a value at line 1 column 6");
  auto v = util::json::parse("null");
  EXPECT_EQ(read_map_string_string(*v).error().message, "invalid type: null, expected a map");
}

struct HttpConfig {
  CompactTextMap headers;
  TextMap client_features;
};
constexpr auto json_record(const HttpConfig*) {
  using namespace engine::util::json;
  // Both readers are overloaded, so the lambdas name the overload that takes a parsed value.
  return record<HttpConfig>(
      "HttpConfig",
      field("headers", &HttpConfig::headers).optional().read_with([](const Value& v) { return read_map_string_string(v); }),
      field("client_features", &HttpConfig::client_features).alias("features").optional().read_with([](const Value& v) {
        return read_std_map_string_string(v);
      }));
}

TEST(TextMap, AsRecordFields) {
  auto c = util::json::read_text<HttpConfig>(R"({"headers": {"x-a": 1}, "features": {"f": true}})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->headers.at("x-a"), "1");
  EXPECT_EQ(c->client_features.at("f"), "1");
  // Column 15 is the closing quote of "x" inside the record's text, not a position counted from
  // the start of the field.
  EXPECT_EQ(util::json::read_text<HttpConfig>(R"({"headers": "x"})").error(),
            "invalid type: string \"x\", expected a map at line 1 column 15");
}

}  // namespace
}  // namespace engine::helper::decode
