// Decimal: the engine's fixed-point number for every amount, price and ratio.
//
// A value is sign × mantissa / 10^scale with a 96-bit unsigned mantissa and a scale of 0 to 28.
// The scale is part of the value's display form: 2.50 and 2.5 compare equal (and hash equal) but
// print as "2.50" and "2.5". There is no negative zero: every operation that yields zero yields it
// without a sign, keeping the scale it computed.
//
// Exactness. Addition, subtraction and multiplication are exact whenever the exact result fits
// (96-bit mantissa, scale at most 28). When it does not, the scale is lowered, rounding half to
// even, until it fits; only when even the integer part does not fit is the result an overflow.
// Division keeps the exact quotient when it has one at a scale of at most 28 (using the smallest
// scale at or above the dividend's scale minus the divisor's), and otherwise the quotient rounded
// half to even at the largest scale that fits.
//
// One deliberate rule of addition and subtraction: when one operand is zero the result is the
// other operand as it stands (negated when it is the one subtracted), so 0.000 + 1.5 is 1.5,
// not 1.500; otherwise the result carries the larger of the two scales.
//
// Overflow: the operators +, -, * and / raise a fault ("Addition overflowed",
// "Subtraction overflowed", "Multiplication overflowed …", "Division by zero",
// "Division overflowed"); the checked_* forms give no value instead.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace engine::util {

using uint128 = unsigned __int128;

// How a value is brought to fewer fraction digits.
enum class Rounding : std::uint8_t {
  toward_zero,          // cut: 1.259 -> 1.25, -1.259 -> -1.25
  half_away_from_zero,  // 1.245 -> 1.25, -1.245 -> -1.25
  half_even,            // 1.245 -> 1.24, 1.255 -> 1.26
  ceiling,              // toward positive infinity
  floor,                // toward negative infinity
};

class Decimal {
 public:
  static constexpr std::uint32_t max_scale = 28;
  static constexpr uint128 max_mantissa = (uint128{1} << 96) - 1;  // 79228162514264337593543950335

  // Zero with scale 0.
  constexpr Decimal() noexcept = default;

  // Any integer up to 64 bits, exactly, scale 0.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  constexpr Decimal(T value) noexcept {  // NOLINT: implicit on purpose, `amount > 0` reads well
    if constexpr (std::is_signed_v<T>) {
      const auto v = static_cast<std::int64_t>(value);
      negative_ = v < 0;
      lo_ = negative_ ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
    } else {
      lo_ = static_cast<std::uint64_t>(value);
    }
  }

  // sign × mantissa / 10^scale; no value when the mantissa needs more than 96 bits or the scale is
  // above 28.
  static std::optional<Decimal> from_parts(uint128 mantissa, std::uint32_t scale, bool negative) noexcept;
  // mantissa / 10^scale for small literals in code (from_scaled(250, 2) is 2.50). Faults when the
  // scale is above 28.
  static Decimal from_scaled(std::int64_t mantissa, std::uint32_t scale);

  // Plain notation: optional "+" or "-", digits with at most one ".", at least one digit ("5.",
  // ".5" accepted); nothing else, no blanks. Keeps the number of fraction digits as the scale;
  // fraction digits beyond what fits are rounded half to even. An integer part beyond 96 bits
  // fails. The error is a short reason ("empty text", "invalid character", …).
  static std::expected<Decimal, std::string> parse(std::string_view text);
  // Scientific notation: a plain-notation mantissa, "e" or "E", and an integer exponent with an
  // optional sign ("1.5e3" is 1500, "1.50e1" is 15.0, "25e-3" is 0.025). The exponent is
  // required.
  static std::expected<Decimal, std::string> parse_scientific(std::string_view text);
  // Plain notation, else scientific; faults on anything else. For constants and tests.
  static Decimal from_literal(std::string_view text);

  // The decimal type's conversion from a double: the shortest decimal digits that read back as
  // the same double (0.1 is 0.1, 5.0 is 5, 1e-7 is 0.0000001), rounded half to even where they
  // need more than 28 places. No value for NaN, the infinities and magnitudes beyond the range.
  static std::optional<Decimal> from_double(double value) noexcept;
  // The other road from a double: its shortest text without exponent (double_plain_text) read in
  // plain notation. Gives the same value as from_double; no value when that text does not parse.
  static std::optional<Decimal> from_double_text(double value);

  std::uint32_t scale() const noexcept { return scale_; }
  uint128 mantissa() const noexcept { return (uint128{hi_} << 64) | lo_; }
  bool is_zero() const noexcept { return lo_ == 0 && hi_ == 0; }
  bool is_negative() const noexcept { return negative_; }  // strictly below zero
  bool is_positive() const noexcept { return !negative_ && !is_zero(); }
  // -1, 0 or 1.
  int signum() const noexcept { return is_zero() ? 0 : (negative_ ? -1 : 1); }

  Decimal abs() const noexcept;
  Decimal operator-() const noexcept;

  std::optional<Decimal> checked_add(const Decimal& other) const noexcept;
  std::optional<Decimal> checked_sub(const Decimal& other) const noexcept;
  std::optional<Decimal> checked_mul(const Decimal& other) const noexcept;
  // No value for a zero divisor or a quotient beyond the range.
  std::optional<Decimal> checked_div(const Decimal& other) const noexcept;

  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  friend Decimal operator/(const Decimal& a, const Decimal& b);
  Decimal& operator+=(const Decimal& other) { return *this = *this + other; }
  Decimal& operator-=(const Decimal& other) { return *this = *this - other; }
  Decimal& operator*=(const Decimal& other) { return *this = *this * other; }
  Decimal& operator/=(const Decimal& other) { return *this = *this / other; }

  // Brings the value to at most `places` fraction digits; a value with no more than that many is
  // returned unchanged (its scale is never raised): with 3 places and halves away from zero, 1.5
  // stays 1.5 and 0.12345 becomes 0.123.
  Decimal round_dp(std::uint32_t places, Rounding mode) const noexcept;
  Decimal trunc(std::uint32_t places = 0) const noexcept { return round_dp(places, Rounding::toward_zero); }
  Decimal round_half_away(std::uint32_t places = 0) const noexcept {
    return round_dp(places, Rounding::half_away_from_zero);
  }
  Decimal round_half_even(std::uint32_t places = 0) const noexcept { return round_dp(places, Rounding::half_even); }
  Decimal ceil(std::uint32_t places = 0) const noexcept { return round_dp(places, Rounding::ceiling); }
  Decimal floor(std::uint32_t places = 0) const noexcept { return round_dp(places, Rounding::floor); }

  // Exactly `scale` fraction digits: lowered with `mode`, or raised by appending zeros. No value
  // when the scale is above 28 or the raised mantissa does not fit (1e27 at scale 2).
  std::optional<Decimal> rescale(std::uint32_t scale, Rounding mode = Rounding::half_even) const noexcept;
  // The same value with trailing fraction zeros removed (2.500 -> 2.5, 100 stays 100).
  Decimal normalize() const noexcept;

  // "-" when negative, the integer digits ("0" when none), then "." and exactly `scale` fraction
  // digits when the scale is above 0: 2.50 prints "2.50", zero with scale 0 prints "0".
  std::string to_string() const;
  void append_to(std::string& out) const;
  // Nearest double (correctly rounded).
  double to_double() const noexcept;
  // The integer part (truncated toward zero); no value outside the signed 64-bit range.
  std::optional<std::int64_t> to_i64() const noexcept;

  friend bool operator==(const Decimal& a, const Decimal& b) noexcept;
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept;

  // Equal values (whatever their scales) give equal hashes.
  std::size_t hash() const noexcept;

 private:
  std::uint64_t lo_ = 0;  // mantissa bits 0-63
  std::uint32_t hi_ = 0;  // mantissa bits 64-95
  std::uint8_t scale_ = 0;
  bool negative_ = false;  // never set together with a zero mantissa

  friend struct DecimalAccess;
};

static_assert(sizeof(Decimal) == 16);
static_assert(std::is_trivially_copyable_v<Decimal>);

// The shortest decimal text of a double that reads back as the same double, without exponent,
// without fraction when the value is integral (2.0 -> "2", 0.5 -> "0.5", 1e21 -> "1000000000000000000000");
// "NaN", "inf" and "-inf" for the values that are no number. This is a double's ordinary display
// form in the engine's messages.
std::string double_plain_text(double value);

// Required decimal from text: the empty text and "--" give zero; otherwise plain notation, then
// scientific notation. Fails with "cannot convert string {text} to decimal with error {reason}",
// the reason being the scientific parse's.
std::expected<Decimal, std::string> decimal_from_text(std::string_view text);
// Optional decimal from text: the empty text and "--" give no value; otherwise plain notation only.
// Fails with "cannot convert string {text} to decimal with error {reason}".
std::expected<std::optional<Decimal>, std::string> optional_decimal_from_text(std::string_view text);
// Decimal from a double by Decimal::from_double; fails with "cannot convert float {} to decimal",
// the double written by double_plain_text.
std::expected<Decimal, std::string> decimal_from_float(double value);

}  // namespace engine::util

template <>
struct std::hash<engine::util::Decimal> {
  std::size_t operator()(const engine::util::Decimal& d) const noexcept { return d.hash(); }
};

// Formats as Decimal::to_string, so log lines and messages show the decimal's own text.
template <>
struct fmt::formatter<engine::util::Decimal> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const engine::util::Decimal& d, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(d.to_string(), ctx);
  }
};
