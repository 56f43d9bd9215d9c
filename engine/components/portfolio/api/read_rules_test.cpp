/*
 * Pins down what the portfolio value readers accept and the exact wording of what they refuse.
 * Three of the tests are tables of JSON texts: each row is parsed, given to one reader, and the
 * outcome is flattened to a single string, either the value's text or the error message, and
 * compared with the expected one. The last test covers the null rule with plain strings. No server
 * or application setup is needed, because the readers depend only on the value passed in.
 */
#include "engine/components/portfolio/api/read_rules.h"

#include <gtest/gtest.h>

#include "engine/components/portfolio/api/record_test_support.h"

namespace engine::components::portfolio::api {
namespace {

using testing::parsed;

// One string serves both outcomes, so a row that should fail but reads, or the reverse, shows up
// as a plain text mismatch.
struct Case {
  const char* json;
  const char* expected;  // the value's text, or the error text
};

TEST(ReadTimeOfDay, ExactlyTwoDigitFieldsWithOptionalSeconds) {
  // The rows follow the order in which the reader checks: hour, separator, minute, then what is
  // left over. A seconds field that is out of range is reported as trailing text, not as a bad
  // component.
  const Case cases[] = {
      {R"("09:30")", "09:30:00"},
      {R"("23:59:59")", "23:59:59"},
      {R"("00:00:00")", "00:00:00"},
      {R"("24:00")", "the 'hour' component could not be parsed"},
      {R"("9:30")", "the 'hour' component could not be parsed"},
      {R"(" 09:30")", "the 'hour' component could not be parsed"},
      {R"("09-30")", "a character literal was not valid"},
      {R"("09:60")", "the 'minute' component could not be parsed"},
      {R"("09:30:00.5")", "unexpected trailing characters; the end of input was expected"},
      {R"("09:30:00Z")", "unexpected trailing characters; the end of input was expected"},
      {R"("09:30:")", "unexpected trailing characters; the end of input was expected"},
      {R"("09:30:60")", "unexpected trailing characters; the end of input was expected"},
      {"930", "invalid type: integer `930`, expected a string"},
      {"null", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = read_time_of_day(parsed(c.json));
    // Printing through time_of_day_text means an accepted time is compared with its seconds, so
    // "09:30" is expected as "09:30:00".
    EXPECT_EQ(r ? time_of_day_text(*r) : r.error().message, c.expected) << c.json;
  }
}

TEST(ReadTradeStatusLenient, LowBitsThenTheKnownSet) {
  // Codes outside the known set, such as 999 and 103, become -1, but "" and "--" become 0. A
  // fraction is cut off and not rounded: 1011.9 gives 1011.
  const Case cases[] = {
      {R"("108")", "108"},  {"108", "108"},        {"999", "-1"},          {R"("")", "0"},  {R"("--")", "0"},
      {"4294967404", "108"},  // 2^32 + 108
      {"1011.9", "1011"},   {"-1", "-1"},          {"103", "-1"},
      {R"("abc")", "cannot convert string abc to i64 with error invalid digit found in string"},
      {"true", "invalid type: boolean `true`, expected a number or a string"},
  };
  for (const auto& c : cases) {
    auto r = read_trade_status_lenient(parsed(c.json));
    EXPECT_EQ(r ? std::to_string(stock::trade_status_code(*r)) : r.error().message, c.expected) << c.json;
  }
}

TEST(ReadDecimalStandard, StrictTextsAndShortestDoubles) {
  // Spelled out again here and not shared with the reader, so a change of its wording makes the
  // test fail.
  constexpr const char* expected = "a Decimal type representing a fixed-point number";
  const std::string invalid_empty = std::string(R"(invalid value: string "", expected )") + expected;
  const std::string invalid_dash = std::string(R"(invalid value: string "--", expected )") + expected;
  const std::string null_type = std::string("invalid type: null, expected ") + expected;
  const std::string bool_type = std::string("invalid type: boolean `true`, expected ") + expected;
  // Its own row type, because the expected texts are built at run time and must be owned; Case
  // holds only pointers.
  const struct {
    const char* json;
    std::string expected;
  } cases[] = {
      {"100", "100"},        {"-3", "-3"},           {"0.1", "0.1"},         {"1.50", "1.5"},
      {"1e3", "1000"},       {R"("1.50")", "1.50"}, {R"("1.2e3")", "1200"}, {"18446744073709551615", "18446744073709551615"},
      {R"("")", invalid_empty}, {R"("--")", invalid_dash}, {"null", null_type}, {"true", bool_type},
  };
  for (const auto& c : cases) {
    auto r = read_decimal_standard(parsed(c.json));
    // The text is compared and not the number, so the scale counts: the JSON number 1.50 is
    // expected as "1.5" and the JSON text "1.50" as "1.50".
    EXPECT_EQ(r ? r->to_string() : r.error().message, c.expected) << c.json;
  }
}

TEST(NullAsEmpty, NullGivesTheEmptyValueOtherwiseTheTypesReading) {
  util::json::Context context;
  EXPECT_EQ(null_as_empty<std::string>(parsed("null"), context), std::string());
  EXPECT_EQ(null_as_empty<std::string>(parsed(R"("x")"), context), std::string("x"));
  // Only null is treated specially; the integer 1 still fails the string's own reading instead of
  // falling back to the empty value.
  EXPECT_FALSE(null_as_empty<std::string>(parsed("1"), context));
}

}  // namespace
}  // namespace engine::components::portfolio::api
