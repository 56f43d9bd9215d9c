/*
 * Reads a duration from a JSON number or text and formats one as short text. An integer counts
 * milliseconds, a float counts seconds, and a text names its unit or means milliseconds. Whole
 * counts go through split; floats are rounded to nanoseconds in integer arithmetic.
 */
#include "engine/helper/decode/duration.h"

#include <cmath>
#include <string>
#include <limits>

namespace engine::helper::decode::duration {
namespace {

// per_second must divide 10^9 evenly, as 1000, 10^6 and 10^9 do. For 1500 and 1000 this gives 1
// second and 500 × 1000000 nanoseconds.
Duration split(std::uint64_t n, std::uint64_t per_second) {
  return Duration{n / per_second, static_cast<std::uint32_t>((n % per_second) * (1000000000 / per_second))};
}

}  // namespace

std::chrono::nanoseconds Duration::to_chrono() const noexcept {
  constexpr auto max = std::numeric_limits<std::chrono::nanoseconds::rep>::max();
  // Compares by division because the multiplication below could overflow; durations that do not
  // fit are clamped to the maximum.
  if (seconds > static_cast<std::uint64_t>((max - nanos) / 1000000000)) return std::chrono::nanoseconds(max);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds) * 1000000000 + nanos);
}

json::ReadResult<Duration> duration_from_number(const json::Value& integer) {
  if (integer.kind() == json::Kind::signed_integer) return std::unexpected(json::invalid_value(integer, "a positive number"));
  if (integer.kind() != json::Kind::unsigned_integer) return std::unexpected(json::invalid_type(integer, "a number"));
  return split(integer.as_u64(), 1000);
}

json::ReadResult<Duration> duration_from_float_seconds(double seconds) {
  // isnormal rules out NaN, infinity, zero and subnormals, so 0.0 is refused although an unsigned
  // 0 is accepted.
  if (!(std::isnormal(seconds) && seconds > 0))
    return std::unexpected(json::invalid_value_text(json::describe(json::Value(seconds)), "a positive float"));
  // From 2^64 on, the cast to uint64 below would be undefined.
  if (seconds >= 18446744073709551616.0)
    return std::unexpected(json::custom_error("cannot convert float seconds to Duration: value is either too big or NaN"));
  double whole = std::floor(seconds);
  auto secs = static_cast<std::uint64_t>(whole);
  double fraction = seconds - whole;  // exact
  if (fraction == 0) return Duration{secs, 0};
  // fraction = m / 2^k exactly; nanos = m × 10^9 / 2^k rounded half to even, in integers so that
  // ties are decided on the exact value.
  int exp = 0;
  double mant = std::frexp(fraction, &exp);
  // frexp yields a mantissa in [0.5, 1), so scaling by 2^53 gives an exact integer. For 0.5, m is
  // 2^52 and k is 53, which makes 500000000 nanoseconds.
  auto m = static_cast<std::uint64_t>(std::ldexp(mant, 53));
  int k = 53 - exp;
  unsigned __int128 product = static_cast<unsigned __int128>(m) * 1000000000u;
  std::uint64_t nanos = 0;
  // The product stays below 2^83, so from k = 100 on the result rounds to 0 and the shifts are
  // skipped.
  if (k < 100) {
    unsigned __int128 q = product >> k;
    unsigned __int128 rem = product - (q << k);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (k - 1);
    if (rem > half || (rem == half && (q & 1))) ++q;
    nanos = static_cast<std::uint64_t>(q);
  }
  // Rounding can reach a full second, as with 0.9999999999. The carry cannot overflow, since a
  // double with a fraction lies below 2^53.
  if (nanos >= 1000000000) {
    ++secs;
    nanos -= 1000000000;
  }
  return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

json::ReadResult<Duration> parse_duration_text(std::string_view text) {
  std::size_t split_at = 0;
  // Splits after the last digit, so "1.5s" gives the number "1.5", which then fails at the dot.
  for (std::size_t i = text.size(); i > 0; --i)
    if (text[i - 1] >= '0' && text[i - 1] <= '9') {
      split_at = i;
      break;
    }
  std::string_view number = text.substr(0, split_at);
  std::string_view unit = text.substr(split_at);

  std::string_view digits = number.starts_with('+') ? number.substr(1) : number;
  std::uint64_t n = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9' || __builtin_mul_overflow(n, 10, &n) ||
        __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      ok = false;
      break;
    }
  }
  if (!ok) return std::unexpected(json::invalid_type_text(json::describe(json::Value(number)), "a number"));

  if (unit == "s") return Duration{n, 0};
  if (unit == "ms" || unit.empty()) return split(n, 1000);
  if (unit == "us" || unit == "\xCE\xBCs") return split(n, 1000000);
  if (unit == "ns") return split(n, 1000000000);
  return std::unexpected(json::invalid_value_text(json::describe(json::Value(unit)), "a time unit"));
}

json::ReadResult<Duration> read_duration(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::unsigned_integer:
    case json::Kind::signed_integer: return duration_from_number(value);
    case json::Kind::floating: return duration_from_float_seconds(value.as_double());
    case json::Kind::string: return parse_duration_text(value.as_string());
    default: return std::unexpected(json::invalid_type(value, "a number or a string"));
  }
}

std::string duration_display(std::uint64_t seconds, std::uint32_t nanos) {
  auto with_fraction = [](std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
      std::string f = std::to_string(fraction);
      // Restores leading zeros: 5000000 nanoseconds after 1 second become "005000000" and print as
      // 1.005s. A fraction longer than `digits` would make the subtraction wrap.
      f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
      while (f.back() == '0') f.pop_back();
      out += '.';
      out += f;
    }
    out += unit;
    return out;
  };
  if (seconds > 0) return with_fraction(seconds, nanos, 9, "s");
  if (nanos >= 1'000'000) return with_fraction(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  if (nanos >= 1'000) return with_fraction(nanos / 1'000, nanos % 1'000, 3, "µs");
  return std::to_string(nanos) + "ns";
}

std::string duration_display(std::chrono::nanoseconds d) {
  // Negative durations are shown as 0ns.
  const std::int64_t ns = d.count() < 0 ? 0 : d.count();
  return duration_display(static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000));
}

}  // namespace engine::helper::decode::duration
