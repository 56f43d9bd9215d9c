// Decimal arithmetic, comparison and rounding. Text and double conversions are in
// decimal_text.cpp.
#include "engine/util/decimal.h"

#include <algorithm>
#include <array>
#include <bit>

#include "engine/runtime/fault.h"
#include "engine/util/decimal_impl.h"

namespace engine::util {

using decimal_detail::pow10_table;
using decimal_detail::pow10_u64;
using decimal_detail::rounds_up;
using decimal_detail::Tail;
using decimal_detail::tail_of;
using decimal_detail::Wide;

namespace {

// Scans from w[3], the most significant word, and gives 0 for zero. 2^96 has bit 32 of w[1] set,
// so the result is 97.
unsigned bit_length(const Wide& v) noexcept {
  for (int i = 3; i >= 0; --i) {
    if (v.w[i] != 0) return static_cast<unsigned>(i * 64 + 64 - std::countl_zero(v.w[i]));
  }
  return 0;
}

struct Divided {
  Wide quotient;
  Tail tail;
};

// magnitude / 10^k, with where the dropped digits lie. Lower chunks of digits are removed first so
// that only the last chunk decides between below, at and above half; the others only make the
// tail sticky.
Divided divide_pow10(Wide magnitude, std::int64_t k, bool sticky) noexcept {
  if (k == 0) return {magnitude, sticky ? Tail::below_half : Tail::zero};
  if (k > 77) {  // 2^256 < 10^78 / 2: the whole magnitude is below half a unit
    const bool nonzero = !magnitude.is_zero() || sticky;
    return {Wide{}, nonzero ? Tail::below_half : Tail::zero};
  }
  // 10^19 is the largest power of ten in 64 bits, so larger cuts go in chunks: k = 45 removes 19,
  // 19 and then 7 digits.
  while (k > 19) {
    sticky |= magnitude.divmod_small(pow10_u64[19]) != 0;
    k -= 19;
  }
  const std::uint64_t divisor = pow10_u64[static_cast<std::size_t>(k)];
  const std::uint64_t r = magnitude.divmod_small(divisor);
  return {magnitude, tail_of<std::uint64_t>(r, divisor / 2, sticky)};
}

// (2^96 - 1) / 10^d: the largest mantissa that can take d more places.
constexpr std::array<uint128, 29> max_over_pow10 = [] {
  std::array<uint128, 29> t{};
  for (std::size_t d = 0; d < t.size(); ++d) t[d] = Decimal::max_mantissa / pow10_table[d];
  return t;
}();

Wide scaled_up(uint128 mantissa, std::uint32_t by) noexcept {
  Wide w = Wide::from(mantissa);
  w.mul_pow10(by);  // at most 2^96 * 10^28, far below 2^256
  return w;
}

std::optional<Decimal> add_signed(const Decimal& a, const Decimal& b, bool negate_b) noexcept {
  const bool b_negative = b.is_negative() != negate_b;
  // A zero operand leaves the other one as it stands (scale included).
  if (b.is_zero()) return a;
  if (a.is_zero()) return DecimalAccess::make(b.mantissa(), b.scale(), b_negative);

  const bool same_sign = a.is_negative() == b_negative;
  const std::uint32_t scale = std::max(a.scale(), b.scale());
  // Fast path: both mantissas aligned to the common scale still fit 96 bits, so the sum fits 128.
  uint128 ma = a.mantissa(), mb = b.mantissa();
  // The limit is tested before multiplying because the product could wrap 128 bits. 2.5 + 0.125
  // has common scale 3: 25 becomes 2500, plus 125 is 2625, read as 2.625.
  bool aligned = true;
  if (a.scale() < b.scale()) {
    const std::uint32_t d = b.scale() - a.scale();
    aligned = ma <= max_over_pow10[d];
    if (aligned) ma *= pow10_table[d];
  } else if (b.scale() < a.scale()) {
    const std::uint32_t d = a.scale() - b.scale();
    aligned = mb <= max_over_pow10[d];
    if (aligned) mb *= pow10_table[d];
  }
  if (aligned) {
    // Unsigned subtraction must take the smaller from the larger, and the sign follows the larger.
    // The difference cannot exceed the larger aligned mantissa, so it needs no range check.
    if (!same_sign) {
      return ma >= mb ? DecimalAccess::make(ma - mb, scale, a.is_negative())
                      : DecimalAccess::make(mb - ma, scale, b_negative);
    }
    // A sum above 96 bits is not yet an overflow: it falls through to the wide path, where fit can
    // give up fraction digits.
    if (ma + mb <= Decimal::max_mantissa) return DecimalAccess::make(ma + mb, scale, a.is_negative());
  }
  const Wide wa = scaled_up(a.mantissa(), scale - a.scale());
  const Wide wb = scaled_up(b.mantissa(), scale - b.scale());
  if (same_sign) return DecimalAccess::fit(decimal_detail::add(wa, wb), scale, a.is_negative(), false, Rounding::half_even);
  if (decimal_detail::compare(wa, wb) >= 0) {
    return DecimalAccess::fit(decimal_detail::sub(wa, wb), scale, a.is_negative(), false, Rounding::half_even);
  }
  return DecimalAccess::fit(decimal_detail::sub(wb, wa), scale, b_negative, false, Rounding::half_even);
}

// Compares |a| and |b|.
std::strong_ordering compare_magnitude(const Decimal& a, const Decimal& b) noexcept {
  if (a.scale() == b.scale()) return a.mantissa() <=> b.mantissa();
  // The side with fewer fraction digits is scaled up exactly, as 2^96 * 10^28 fits Wide: 2.50
  // against 2.5 compares 250 with 25 * 10.
  if (a.scale() > b.scale()) {
    const Wide wb = decimal_detail::mul(b.mantissa(), pow10_table[a.scale() - b.scale()]);
    return decimal_detail::compare(Wide::from(a.mantissa()), wb) <=> 0;
  }
  const Wide wa = decimal_detail::mul(a.mantissa(), pow10_table[b.scale() - a.scale()]);
  return decimal_detail::compare(wa, Wide::from(b.mantissa())) <=> 0;
}

}  // namespace

// Brings magnitude / 10^scale into range by dropping the fewest fraction digits that make it fit,
// rounding with mode. sticky says that something non-zero below the magnitude is already gone.
// Adding 0.25 to 10^28 arrives as 10^30 + 25 at scale 2: k = 0 and k = 1 leave too large a
// quotient, k = 2 leaves 10^28 with a tail of 25 in 100, so the result is 10^28 at scale 0.
std::optional<Decimal> DecimalAccess::fit(Wide magnitude, std::int64_t scale, bool negative, bool sticky,
                                          Rounding mode) noexcept {
  // A negative scale means appending zeros to reach scale 0. Lost digits rule that out, and so
  // does a scale below -38, since 10^29 is already past 2^96.
  if (scale < 0) {
    if (magnitude.is_zero() && !sticky) return make(0, 0, false);
    if (sticky || scale < -38 || !magnitude.mul_pow10(static_cast<unsigned>(-scale)) || !magnitude.fits_mantissa()) {
      return std::nullopt;
    }
    return make(magnitude.low128(), 0, negative);
  }
  if (scale <= Decimal::max_scale && magnitude.fits_mantissa() && !sticky) {
    return make(magnitude.low128(), static_cast<std::uint32_t>(scale), negative);
  }
  // Fewest digits to drop: enough for the scale limit and, judged by bit length, never more than
  // the mantissa needs (10^k < 2^(bits-97) means the quotient still has more than 96 bits).
  std::int64_t k = std::max<std::int64_t>(scale - Decimal::max_scale, 0);
  const unsigned bits = bit_length(magnitude);
  // A 192-bit product starts at 95 * 30102 / 100000 = 28. The factor is just under log10(2), so
  // the estimate errs low and the loop corrects it.
  if (bits > 97) k = std::max<std::int64_t>(k, static_cast<std::int64_t>((bits - 97) * 30102ULL / 100000ULL));
  // Every attempt divides the untouched magnitude, so rounding happens once: 1.46 rounded by way
  // of 1.5 would end at 2 instead of 1. Rounding up to 2^96 moves on to the next k. k stops at
  // scale, since dropping more would cut integer digits.
  for (; k <= scale; ++k) {
    const Divided d = divide_pow10(magnitude, k, sticky);
    if (!d.quotient.fits_mantissa()) continue;
    uint128 q = d.quotient.low128();
    if (rounds_up(d.tail, (q & 1) != 0, negative, mode)) ++q;
    if (q <= Decimal::max_mantissa) return make(q, static_cast<std::uint32_t>(scale - k), negative);
  }
  return std::nullopt;
}

std::optional<Decimal> Decimal::from_parts(uint128 mantissa, std::uint32_t scale, bool negative) noexcept {
  if (mantissa > max_mantissa || scale > max_scale) return std::nullopt;
  return DecimalAccess::make(mantissa, scale, negative);
}

Decimal Decimal::from_scaled(std::int64_t mantissa, std::uint32_t scale) {
  if (scale > max_scale) fault("decimal scale above 28");
  const bool negative = mantissa < 0;
  const std::uint64_t magnitude = negative ? ~static_cast<std::uint64_t>(mantissa) + 1 : static_cast<std::uint64_t>(mantissa);
  return DecimalAccess::make(magnitude, scale, negative);
}

Decimal Decimal::abs() const noexcept { return DecimalAccess::make(mantissa(), scale_, false); }

Decimal Decimal::operator-() const noexcept { return DecimalAccess::make(mantissa(), scale_, !negative_); }

std::optional<Decimal> Decimal::checked_add(const Decimal& other) const noexcept {
  return add_signed(*this, other, false);
}

std::optional<Decimal> Decimal::checked_sub(const Decimal& other) const noexcept {
  return add_signed(*this, other, true);
}

std::optional<Decimal> Decimal::checked_mul(const Decimal& other) const noexcept {
  const bool negative = negative_ != other.negative_;
  const std::uint32_t scale = scale_ + other.scale_;
  const uint128 ma = mantissa(), mb = other.mantissa();
  // Two factors below 2^64 have a product that fits 128 bits: 1.5 * 0.25 is 15 * 25 = 375 at scale
  // 3, or 0.375.
  if ((ma >> 64) == 0 && (mb >> 64) == 0) {
    const uint128 p = ma * mb;
    if (p <= max_mantissa && scale <= max_scale) return DecimalAccess::make(p, scale, negative);
  }
  return DecimalAccess::fit(decimal_detail::mul(ma, mb), scale, negative, false, Rounding::half_even);
}

std::optional<Decimal> Decimal::checked_div(const Decimal& other) const noexcept {
  if (other.is_zero()) return std::nullopt;
  const bool negative = negative_ != other.negative_;
  const uint128 divisor = other.mantissa();
  // Long division one decimal digit at a time. The remainder stays below the divisor (< 2^96), so
  // remainder * 10 fits 128 bits.
  uint128 q = mantissa() / divisor;
  uint128 r = mantissa() % divisor;
  // Ranges from -28 to 28. 7 / 0.02 starts with q = 3, r = 1 at scale -2, and the loop below
  // appends 5 and 0 to reach 350.
  std::int32_t scale = static_cast<std::int32_t>(scale_) - static_cast<std::int32_t>(other.scale_);
  // Below scale 0 the digits are owed whatever the remainder.
  while (scale < 0) {
    const uint128 r10 = r * 10;
    const uint128 digit = r10 / divisor;
    r = r10 % divisor;
    // True when q * 10 + digit would exceed max_mantissa. These are integer digits, so none may be
    // given up and the quotient overflows.
    if (q > (max_mantissa - digit) / 10) return std::nullopt;
    q = q * 10 + digit;
    ++scale;
  }
  // Further digits only while the quotient is inexact and there is room for them.
  uint128 next_digit = 0;
  bool next_known = false;
  while (r != 0 && scale < static_cast<std::int32_t>(max_scale)) {
    const uint128 r10 = r * 10;
    const uint128 digit = r10 / divisor;
    // The mantissa is full. This digit is kept for rounding, and scale stays as it is because the
    // digit was not appended.
    if (q > (max_mantissa - digit) / 10) {
      next_digit = digit;
      r = r10 % divisor;
      next_known = true;
      break;
    }
    q = q * 10 + digit;
    r = r10 % divisor;
    ++scale;
  }
  // next_known matters even when r is 0: the digit that found no room may be non-zero and still
  // has to be rounded.
  if (r == 0 && !next_known) return DecimalAccess::make(q, static_cast<std::uint32_t>(scale), negative);
  if (!next_known) {
    const uint128 r10 = r * 10;
    next_digit = r10 / divisor;
    r = r10 % divisor;
  }
  // A 5 is exactly half only when no remainder follows it. 2 / 3 has next digit 6, so the last of
  // its 28 sixes becomes 7.
  const Tail tail = tail_of<uint128>(next_digit, 5, r != 0);
  if (rounds_up(tail, (q & 1) != 0, negative, Rounding::half_even)) {
    if (q < max_mantissa) return DecimalAccess::make(q + 1, static_cast<std::uint32_t>(scale), negative);
    // Rounding up 2^96 - 1 leaves the range: round again one place higher from the truncated
    // digits (the dropped tail is non-zero, so it is sticky).
    if (scale == 0) return std::nullopt;
    // 2^96 - 1 ends in 5, and with the sticky tail that is above half, so
    // 79228162514264337593543950335 becomes 7922816251426433759354395034.
    const uint128 last = q % 10;
    q /= 10;
    --scale;
    if (rounds_up(tail_of<uint128>(last, 5, true), (q & 1) != 0, negative, Rounding::half_even)) ++q;
  }
  return DecimalAccess::make(q, static_cast<std::uint32_t>(scale), negative);
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  if (auto r = a.checked_add(b)) return *r;
  fault("Addition overflowed");
}

Decimal operator-(const Decimal& a, const Decimal& b) {
  if (auto r = a.checked_sub(b)) return *r;
  fault("Subtraction overflowed");
}

Decimal operator*(const Decimal& a, const Decimal& b) {
  if (auto r = a.checked_mul(b)) return *r;
  fault("Multiplication overflowed " + a.to_string() + " * " + b.to_string());
}

Decimal operator/(const Decimal& a, const Decimal& b) {
  // Tested here because checked_div gives no value for both a zero divisor and an overflow, and
  // the messages differ.
  if (b.is_zero()) fault("Division by zero");
  if (auto r = a.checked_div(b)) return *r;
  fault("Division overflowed");
}

Decimal Decimal::round_dp(std::uint32_t places, Rounding mode) const noexcept {
  if (scale_ <= places) return *this;
  const uint128 p = pow10_table[scale_ - places];
  const uint128 m = mantissa();
  uint128 q = m / p;
  // q is a magnitude, so the directed modes need the sign: -1.21 to one place has q = 12,
  // remainder 1, and floor makes it 13, which is -1.3.
  if (rounds_up(tail_of<uint128>(m % p, p / 2, false), (q & 1) != 0, negative_, mode)) ++q;
  return DecimalAccess::make(q, places, negative_);  // q <= max / 10 + 1: always fits
}

std::optional<Decimal> Decimal::rescale(std::uint32_t scale, Rounding mode) const noexcept {
  if (scale > max_scale) return std::nullopt;
  if (scale <= scale_) return round_dp(scale, mode);
  const uint128 p = pow10_table[scale - scale_];
  if (mantissa() > max_mantissa / p) return std::nullopt;
  return DecimalAccess::make(mantissa() * p, scale, negative_);
}

Decimal Decimal::normalize() const noexcept {
  uint128 m = mantissa();
  std::uint32_t scale = scale_;
  if (m == 0) return DecimalAccess::make(0, 0, false);
  while (scale > 0 && m % 10 == 0) {
    m /= 10;
    --scale;
  }
  return DecimalAccess::make(m, scale, negative_);
}

std::optional<std::int64_t> Decimal::to_i64() const noexcept {
  const uint128 whole = mantissa() / pow10_table[scale_];
  constexpr uint128 limit = uint128{1} << 63;
  // The negative side reaches one further: 2^63 is accepted and its unsigned negation converts to
  // INT64_MIN, while the same whole part without a sign gives no value.
  if (negative_) {
    if (whole > limit) return std::nullopt;
    return static_cast<std::int64_t>(~static_cast<std::uint64_t>(whole) + 1);
  }
  if (whole >= limit) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

bool operator==(const Decimal& a, const Decimal& b) noexcept { return (a <=> b) == 0; }

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) noexcept {
  const int sa = a.signum(), sb = b.signum();
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::strong_ordering::equal;
  const std::strong_ordering m = compare_magnitude(a, b);
  // For two negatives the larger magnitude is the smaller value, so the order is reversed: -3
  // against -2 is greater by magnitude and gives less.
  return sa > 0 ? m : 0 <=> m;
}

std::size_t Decimal::hash() const noexcept {
  // Hashing the normalized form keeps this in step with operator==, which ignores scale: 2.50 and
  // 2.5 both hash mantissa 25 at scale 1.
  const Decimal n = normalize();
  const uint128 m = n.mantissa();
  std::uint64_t h = static_cast<std::uint64_t>(m) * 0x9E3779B97F4A7C15ULL;
  h ^= (static_cast<std::uint64_t>(m >> 64) + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2));
  h ^= (std::uint64_t{n.scale_} << 1 | (n.negative_ ? 1u : 0u)) * 0xC2B2AE3D27D4EB4FULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace engine::util
