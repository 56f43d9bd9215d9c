// Spans of time read from JSON option records: an integer counts milliseconds, a double counts
// seconds, a text is digits with an optional unit ("s", "ms" or none, "us" or "μs", "ns").
// Log target "engine::helper::decode::duration" (nothing is logged).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/util/json/record.h"

namespace engine::helper::decode::duration {

namespace json = engine::util::json;

// Whole seconds and the nanoseconds of the last second (0 to 999999999).
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  // Saturates at the largest std::chrono::nanoseconds.
  std::chrono::nanoseconds to_chrono() const noexcept;
  friend bool operator==(const Duration&, const Duration&) = default;
};

// Dispatches on the kind: integers to duration_from_number, doubles to
// duration_from_float_seconds, texts to parse_duration_text; anything else
// "invalid type: …, expected a number or a string".
json::ReadResult<Duration> read_duration(const json::Value& value);

// Milliseconds; a negative integer is "invalid value: integer `-1`, expected a positive number".
json::ReadResult<Duration> duration_from_number(const json::Value& integer);
// Seconds, rounded to the nearest nanosecond (ties to even). Zero, negative and subnormal values
// are "invalid value: …, expected a positive float"; 2^64 s or more is
// "cannot convert float seconds to Duration: value is either too big or NaN".
json::ReadResult<Duration> duration_from_float_seconds(double seconds);
// Split after the last ASCII digit into the number (an optional "+" and digits, at most
// 18446744073709551615, else "invalid type: string \"…\", expected a number") and the unit
// (else "invalid value: string \"…\", expected a time unit"); the number is checked first.
json::ReadResult<Duration> parse_duration_text(std::string_view text);

// The short display form of log lines: the largest unit that is at least one ("s", "ms", "µs",
// else "ns") with the rest as a fraction without trailing zeros ("16.5s", "850ms", "1.5ms").
std::string duration_display(std::uint64_t seconds, std::uint32_t nanos);
std::string duration_display(std::chrono::nanoseconds d);  // negative counts as zero

}  // namespace engine::helper::decode::duration

namespace engine::util::json {
template <>
struct ReadJson<helper::decode::duration::Duration> {
  static ReadResult<helper::decode::duration::Duration> read(const Value& v, const Context&) {
    return helper::decode::duration::read_duration(v);
  }
};
}  // namespace engine::util::json
