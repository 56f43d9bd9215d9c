/*
 * Checks the duration reader against tables of JSON texts. Each text is parsed to a JSON value and
 * handed to read_duration, and the result or the exact error message is compared, so the tables
 * also fix which numbers arrive as integers and which as doubles. The last test reads a duration
 * as a record field, where errors gain a position.
 */
#include "engine/helper/decode/duration.h"

#include <gtest/gtest.h>

namespace engine::helper::decode::duration {
namespace {

// 1500 and 1500.0 differ a thousandfold, being milliseconds and seconds. 18446744073709551615
// splits into 18446744073709551 s and 615 ms, so the largest unsigned count still fits.
// 0.99999999999 rounds up to 1000000000 ns, which must carry into the seconds to keep nanos in
// range.
TEST(Duration, ReadsNumbersAndTexts) {
  struct Case {
    const char* json;
    Duration expected;
  };
  const Case cases[] = {
      {"1500", {1, 500000000}},
      {"0", {0, 0}},
      {"18446744073709551615", {18446744073709551, 615000000}},
      {"1.5", {1, 500000000}},
      {"1500.0", {1500, 0}},
      // 1/1024 s and 3/1024 s are exact doubles that end in half a nanosecond: ties go to even.
      {"0.0009765625", {0, 976562}},
      {"0.0029296875", {0, 2929688}},
      {"0.0000000005", {0, 1}},  // the double is a little above half a nanosecond
      {"0.99999999999", {1, 0}},
      {R"("5")", {0, 5000000}},
      {R"("5s")", {5, 0}},
      {R"("+5s")", {5, 0}},
      {R"("05ms")", {0, 5000000}},
      {R"("250us")", {0, 250000}},
      {R"("250μs")", {0, 250000}},
      {R"("7ns")", {0, 7}},
      {R"("1234567890123ns")", {1234, 567890123}},
      {R"("18446744073709551615s")", {18446744073709551615ull, 0}},
  };
  for (const auto& c : cases) {
    auto v = util::json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto d = read_duration(*v);
    // ASSERT leaves the test at the first refused case, because the next line dereferences the
    // result.
    ASSERT_TRUE(d) << c.json << ": " << d.error().message;
    EXPECT_EQ(*d, c.expected) << c.json << " gave " << d->seconds << " s " << d->nanos << " ns";
  }
}

// 18446744073709551616 is one past the unsigned 64-bit range, so it arrives as a double and is
// refused as seconds. The micro sign in "5µs" is a different character from the Greek letter
// accepted in "250μs". In "10ms5" the last digit ends the text, so all of it counts as the number.
TEST(Duration, RefusesWithTheReadErrors) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"-1", "invalid value: integer `-1`, expected a positive number"},
      {"0.0", "invalid value: floating point `0.0`, expected a positive float"},
      {"-0.0", "invalid value: floating point `-0.0`, expected a positive float"},
      {"-1.5", "invalid value: floating point `-1.5`, expected a positive float"},
      {"1e-310", "invalid value: floating point `1e-310`, expected a positive float"},
      {"1e20", "cannot convert float seconds to Duration: value is either too big or NaN"},
      {"18446744073709551616", "cannot convert float seconds to Duration: value is either too big or NaN"},
      {R"("5 s")", "invalid value: string \" s\", expected a time unit"},
      {R"("5S")", "invalid value: string \"S\", expected a time unit"},
      {R"("5MS")", "invalid value: string \"MS\", expected a time unit"},
      {R"("5µs")", "invalid value: string \"µs\", expected a time unit"},
      {R"("1.5s")", "invalid type: string \"1.5\", expected a number"},
      {R"("s")", "invalid type: string \"\", expected a number"},
      {R"("")", "invalid type: string \"\", expected a number"},
      {R"("10ms5")", "invalid type: string \"10ms5\", expected a number"},
      {R"("18446744073709551616ms")", "invalid type: string \"18446744073709551616\", expected a number"},
      {R"("-5x")", "invalid type: string \"-5\", expected a number"},
      {"null", "invalid type: null, expected a number or a string"},
      {"true", "invalid type: boolean `true`, expected a number or a string"},
      {"{}", "invalid type: map, expected a number or a string"},
  };
  for (const auto& c : cases) {
    auto v = util::json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto d = read_duration(*v);
    ASSERT_FALSE(d) << c.json;
    EXPECT_EQ(d.error().message, c.error) << c.json;
  }
}

struct Options {
  std::optional<Duration> timeout;
};
constexpr auto json_record(const Options*) {
  using namespace engine::util::json;
  return record<Options>("Options", field("timeout", &Options::timeout));
}

TEST(Duration, AsARecordField) {
  auto o = util::json::read_text<Options>(R"({"timeout": "2s"})");
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->timeout, (Duration{2, 0}));
  EXPECT_EQ(o->timeout->to_chrono(), std::chrono::seconds(2));
  // Column 17 is the closing quote of "2 s", the last character of the refused value.
  EXPECT_EQ(util::json::read_text<Options>(R"({"timeout": "2 s"})").error(),
            "invalid value: string \" s\", expected a time unit at line 1 column 17");
  // 64-bit nanoseconds reach only about 292 years, so this many seconds has to clamp instead of
  // wrapping.
  EXPECT_EQ((Duration{18446744073709551615ull, 0}.to_chrono()), std::chrono::nanoseconds::max());
}

}  // namespace
}  // namespace engine::helper::decode::duration
