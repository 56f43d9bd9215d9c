/*
 * Checks the reader of Base64-wrapped JSON through a helper that folds success and failure into
 * one string, so one table can hold both outcomes. Good cases compare the document written out
 * again as JSON, failing ones the exact error text, which pins the messages of each decoding step.
 */
#include "engine/ws/text/response_data.h"

#include <gtest/gtest.h>

#include "engine/util/base64.h"
#include "engine/util/json/write.h"

namespace engine::ws::text {
namespace {

using util::json::Value;

std::string read(const Value& member) {
  auto got = read_text_response_data(member);
  if (!got) return "error: " + got.error().message;
  return util::json::to_text(*got);
}

TEST(TextResponseData, Cases) {
  struct Case {
    const char* name;
    std::string data;
    std::string expected;
  };
  // The 129th opening bracket is the one refused, which is why the error below names column 129.
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  // Base64 offsets count from 0: the line break (byte 10) follows four symbols, so it is at offset
  // 4. JSON columns count from 1 in the decoded text: the stray `x` is the ninth character. "R"
  // fails where "Q" passes because its low four bits, which belong to no byte, are not zero.
  const Case cases[] = {
      {"padded object", util::base64_encode(std::string_view(R"({"a":1})")), R"({"a":1})"},
      {"blank around the document", util::base64_encode(std::string_view(" [1,\"x\",null] \n")), R"([1,"x",null])"},
      {"a bare scalar", util::base64_encode(std::string_view("true")), "true"},
      {"padding left out", "eyJhIjoxfQ", "error: Invalid padding"},
      {"surplus padding", "eyJhIjoxfQ===", "error: Invalid padding"},
      {"line break inside", "eyJh\nIjoxfQ==", "error: Invalid symbol 10, offset 4."},
      {"padding before the end", "ey=hIjoxfQ==", "error: Invalid symbol 61, offset 2."},
      {"one symbol in the last group", "eyJhI", "error: Invalid input length: 5"},
      {"unused bits of the last symbol", "eyJhIjoxfR==", "error: Invalid last symbol 82, offset 9."},
      {"url-safe alphabet", "-_-_", "error: Invalid symbol 45, offset 0."},
      {"empty data", "", "error: EOF while parsing a value at line 1 column 0"},
      {"text after the document", util::base64_encode(std::string_view(R"({"a":1} x)")),
       "error: trailing characters at line 1 column 9"},
      {"nested too deep", util::base64_encode(deep), "error: recursion limit exceeded at line 1 column 129"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(Value(c.data)), c.expected);
  }
}

TEST(TextResponseData, NotATextIsTheStringReadersError) {
  auto got = read_text_response_data(Value(std::int64_t{5}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "invalid type: integer `5`, expected a string");
  // The whole document is kept: keys in order, nothing lost on the way.
  const std::string doc = R"({"z":1,"a":{"b":[1.5,"c"]},"z":2})";
  // The repeated key `z` must come back twice, each in its own place.
  EXPECT_EQ(read(Value(util::base64_encode(doc))), doc);
}

}  // namespace
}  // namespace engine::ws::text
