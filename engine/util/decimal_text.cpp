// Decimal text forms (plain and scientific notation, printing) and the conversions from and to
// double.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "engine/runtime/fault.h"
#include "engine/util/decimal.h"
#include "engine/util/decimal_impl.h"

namespace engine::util {

using decimal_detail::pow10_u64;
using decimal_detail::Wide;

namespace {

// Digits kept exactly while scanning; the rest only decide rounding. 60 digits hold every value
// the type can take with all 28 fraction digits and more, and stay far below 2^256.
constexpr int kKeptDigits = 60;

// A number scanned from text: magnitude * 10^exp10, plus a non-zero tail below the last kept
// digit when `sticky`.
struct Scanned {
  Wide magnitude;
  std::int64_t exp10 = 0;
  bool sticky = false;
  bool negative = false;
  bool any_digit = false;
  std::size_t end = 0;  // first character not taken
};

// [+|-] digits [. digits], stopping at the first character that does not belong.
Scanned scan_plain(std::string_view text) {
  Scanned s;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    s.negative = text[i] == '-';
    ++i;
  }
  bool seen_point = false;
  int kept = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (seen_point) break;
      seen_point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    s.any_digit = true;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (kept < kKeptDigits) {
      s.magnitude.mul_small(10);
      s.magnitude.add_small(digit);
      if (!s.magnitude.is_zero()) ++kept;  // leading zeros are not significant
      if (seen_point) --s.exp10;
    } else {
      if (!seen_point) ++s.exp10;  // an integer digit beyond those kept still shifts the value
      s.sticky |= digit != 0;
    }
  }
  s.end = i;
  return s;
}

std::expected<Decimal, std::string> finish(const Scanned& s, std::int64_t exponent) {
  const std::int64_t scale = -(s.exp10 + exponent);
  auto d = DecimalAccess::fit(s.magnitude, scale, s.negative, s.sticky, Rounding::half_even);
  if (!d) return std::unexpected(std::string("number overflows the decimal range"));
  return *d;
}

std::expected<Decimal, std::string> scan_error(std::string_view text, const Scanned& s) {
  if (text.empty()) return std::unexpected(std::string("empty text"));
  if (s.end < text.size()) return std::unexpected(std::string("invalid character"));
  return std::unexpected(std::string("no digits"));
}

// Reads plain or scientific notation; `exponent_required` selects the scientific grammar,
// `exponent_allowed` false the plain one.
std::expected<Decimal, std::string> parse_text(std::string_view text, bool exponent_allowed, bool exponent_required) {
  const Scanned s = scan_plain(text);
  if (!s.any_digit || (s.end < text.size() && !(exponent_allowed && (text[s.end] == 'e' || text[s.end] == 'E')))) {
    return scan_error(text, s);
  }
  if (s.end == text.size()) {
    if (exponent_required) return std::unexpected(std::string("missing exponent"));
    return finish(s, 0);
  }
  // Exponent: e|E [+|-] digits, then the end of the text.
  std::size_t i = s.end + 1;
  bool negative_exponent = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative_exponent = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::unexpected(std::string("invalid exponent"));
  std::int64_t exponent = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid exponent"));
    // Any exponent past a million already means overflow or zero; stop counting there.
    if (exponent < 1'000'000) exponent = exponent * 10 + (c - '0');
  }
  return finish(s, negative_exponent ? -exponent : exponent);
}

// Decimal digits of a mantissa, most significant first, into buf (at least 40 bytes); returns the
// count.
std::size_t mantissa_digits(uint128 m, char* buf) noexcept {
  char tmp[40];
  std::size_t n = 0;
  // Two divisions by 10^19 bring the value to 64-bit pieces, which divide by 10 cheaply.
  while (m >= pow10_u64[19]) {
    std::uint64_t chunk = static_cast<std::uint64_t>(m % pow10_u64[19]);
    m /= pow10_u64[19];
    for (int i = 0; i < 19; ++i) {
      tmp[n++] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  auto top = static_cast<std::uint64_t>(m);
  do {
    tmp[n++] = static_cast<char>('0' + top % 10);
    top /= 10;
  } while (top != 0);
  for (std::size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

}  // namespace

std::expected<Decimal, std::string> Decimal::parse(std::string_view text) { return parse_text(text, false, false); }

std::expected<Decimal, std::string> Decimal::parse_scientific(std::string_view text) {
  return parse_text(text, true, true);
}

Decimal Decimal::from_literal(std::string_view text) {
  if (auto d = parse_text(text, true, false)) return *d;
  fault(fmt::format("invalid decimal literal {}", text));
}

std::optional<Decimal> Decimal::from_double(double value) noexcept {
  if (!std::isfinite(value)) return std::nullopt;
  if (value == 0) return Decimal();
  // Shortest round-trip digits. Scientific notation on purpose: the fixed form of a large double
  // spells out its exact binary value (2^64 as 18446744073709551616), not the shortest digits.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (res.ec != std::errc()) return std::nullopt;
  auto d = parse_text(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), true, false);
  if (!d) return std::nullopt;
  return *d;
}

std::optional<Decimal> Decimal::from_double_text(double value) {
  auto d = parse(double_plain_text(value));
  if (!d) return std::nullopt;
  return *d;
}

void Decimal::append_to(std::string& out) const {
  char digits[40];
  const std::size_t n = mantissa_digits(mantissa(), digits);
  if (negative_) out.push_back('-');
  if (scale_ == 0) {
    out.append(digits, n);
  } else if (n > scale_) {
    out.append(digits, n - scale_);
    out.push_back('.');
    out.append(digits + (n - scale_), scale_);
  } else {
    out.append("0.");
    out.append(scale_ - n, '0');
    out.append(digits, n);
  }
}

std::string Decimal::to_string() const {
  std::string out;
  out.reserve(32);
  append_to(out);
  return out;
}

double Decimal::to_double() const noexcept {
  const uint128 m = mantissa();
  if (scale_ == 0 && m < (uint128{1} << 53)) {
    const auto v = static_cast<double>(static_cast<std::uint64_t>(m));
    return negative_ ? -v : v;
  }
  // The text route rounds correctly, where mantissa / 10^scale in doubles would round twice.
  std::string text;
  append_to(text);
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::string double_plain_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest digits come from the scientific form ("-1.25e-07"); they are then written out
  // without exponent, padded with zeros on whichever side needs them.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // value = 0.d1d2d3... * 10^(exponent + 1): `point` digits go before the decimal point.
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::expected<Decimal, std::string> decimal_from_text(std::string_view text) {
  if (text.empty() || text == "--") return Decimal();
  if (auto plain = Decimal::parse(text)) return *plain;
  auto scientific = Decimal::parse_scientific(text);
  if (scientific) return *scientific;
  return std::unexpected(fmt::format("cannot convert string {} to decimal with error {}", text, scientific.error()));
}

std::expected<std::optional<Decimal>, std::string> optional_decimal_from_text(std::string_view text) {
  if (text.empty() || text == "--") return std::optional<Decimal>();
  auto plain = Decimal::parse(text);
  if (plain) return std::optional<Decimal>(*plain);
  return std::unexpected(fmt::format("cannot convert string {} to decimal with error {}", text, plain.error()));
}

std::expected<Decimal, std::string> decimal_from_float(double value) {
  if (auto d = Decimal::from_double(value)) return *d;
  return std::unexpected(fmt::format("cannot convert float {} to decimal", double_plain_text(value)));
}

}  // namespace engine::util
