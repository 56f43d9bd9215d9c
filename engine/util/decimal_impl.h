// Private helpers of Decimal: a 256-bit unsigned integer for the intermediate results that do not
// fit 128 bits (products, aligned sums, long parsed texts), powers of ten, and the one routine
// that brings an exact intermediate to a representable Decimal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "engine/util/decimal.h"

namespace engine::util {

namespace decimal_detail {

inline constexpr std::array<std::uint64_t, 20> pow10_u64 = [] {
  std::array<std::uint64_t, 20> p{};
  std::uint64_t v = 1;
  for (auto& x : p) {
    x = v;
    v *= 10;
  }
  return p;
}();

// 10^k for k <= 38.
constexpr uint128 pow10_u128(unsigned k) noexcept {
  uint128 v = 1;
  for (unsigned i = 0; i < k; ++i) v *= 10;
  return v;
}

inline constexpr std::array<uint128, 39> pow10_table = [] {
  std::array<uint128, 39> p{};
  for (unsigned i = 0; i < p.size(); ++i) p[i] = pow10_u128(i);
  return p;
}();

// Little-endian 256-bit unsigned integer; only the operations Decimal needs.
struct Wide {
  std::array<std::uint64_t, 4> w{};

  static Wide from(uint128 v) noexcept {
    Wide r;
    r.w[0] = static_cast<std::uint64_t>(v);
    r.w[1] = static_cast<std::uint64_t>(v >> 64);
    return r;
  }
  bool is_zero() const noexcept { return (w[0] | w[1] | w[2] | w[3]) == 0; }
  bool fits_u128() const noexcept { return (w[2] | w[3]) == 0; }
  bool fits_mantissa() const noexcept { return (w[2] | w[3]) == 0 && (w[1] >> 32) == 0; }
  uint128 low128() const noexcept { return (uint128{w[1]} << 64) | w[0]; }

  // this * m; false when the product needs more than 256 bits.
  bool mul_small(std::uint64_t m) noexcept {
    std::uint64_t carry = 0;
    for (auto& limb : w) {
      const uint128 p = uint128{limb} * m + carry;
      limb = static_cast<std::uint64_t>(p);
      carry = static_cast<std::uint64_t>(p >> 64);
    }
    return carry == 0;
  }
  // this += a; false on a carry out of 256 bits.
  bool add_small(std::uint64_t a) noexcept {
    for (auto& limb : w) {
      const std::uint64_t before = limb;
      limb += a;
      if (limb >= before) return true;
      a = 1;
    }
    return false;
  }
  // this / d, returning the remainder.
  std::uint64_t divmod_small(std::uint64_t d) noexcept {
    uint128 rem = 0;
    for (int i = 3; i >= 0; --i) {
      const uint128 cur = (rem << 64) | w[i];
      w[i] = static_cast<std::uint64_t>(cur / d);
      rem = cur % d;
    }
    return static_cast<std::uint64_t>(rem);
  }
  // this * 10^k; false on overflow of 256 bits.
  bool mul_pow10(unsigned k) noexcept {
    while (k > 0) {
      const unsigned step = k > 19 ? 19 : k;
      if (!mul_small(pow10_u64[step])) return false;
      k -= step;
    }
    return true;
  }
};

inline int compare(const Wide& a, const Wide& b) noexcept {
  for (int i = 3; i >= 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  }
  return 0;
}

inline Wide add(const Wide& a, const Wide& b) noexcept {
  Wide r;
  unsigned carry = 0;
  for (int i = 0; i < 4; ++i) {
    const uint128 s = uint128{a.w[i]} + b.w[i] + carry;
    r.w[i] = static_cast<std::uint64_t>(s);
    carry = static_cast<unsigned>(s >> 64);
  }
  return r;
}

// a - b for a >= b.
inline Wide sub(const Wide& a, const Wide& b) noexcept {
  Wide r;
  std::uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t bi = b.w[i] + borrow;
    const bool under = bi < borrow || a.w[i] < bi;
    r.w[i] = a.w[i] - bi;
    borrow = under ? 1 : 0;
  }
  return r;
}

// Product of two values below 2^128.
inline Wide mul(uint128 a, uint128 b) noexcept {
  const std::uint64_t a0 = static_cast<std::uint64_t>(a), a1 = static_cast<std::uint64_t>(a >> 64);
  const std::uint64_t b0 = static_cast<std::uint64_t>(b), b1 = static_cast<std::uint64_t>(b >> 64);
  Wide r;
  const uint128 p00 = uint128{a0} * b0;
  const uint128 p01 = uint128{a0} * b1;
  const uint128 p10 = uint128{a1} * b0;
  const uint128 p11 = uint128{a1} * b1;
  r.w[0] = static_cast<std::uint64_t>(p00);
  uint128 mid = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
  r.w[1] = static_cast<std::uint64_t>(mid);
  uint128 high = (mid >> 64) + (p01 >> 64) + (p10 >> 64) + static_cast<std::uint64_t>(p11);
  r.w[2] = static_cast<std::uint64_t>(high);
  r.w[3] = static_cast<std::uint64_t>((high >> 64) + (p11 >> 64));
  return r;
}

// Where the dropped part of a value lies between two neighbouring results.
enum class Tail : std::uint8_t { zero, below_half, half, above_half };

// Tail of a remainder r out of a divisor whose half is `half`, with `sticky` telling whether
// non-zero digits were dropped below r already.
template <typename T>
Tail tail_of(T r, T half, bool sticky) noexcept {
  if (r == 0) return sticky ? Tail::below_half : Tail::zero;
  if (r < half) return Tail::below_half;
  if (r == half) return sticky ? Tail::above_half : Tail::half;
  return Tail::above_half;
}

// Whether a truncated magnitude moves one unit away from zero under `mode`.
inline bool rounds_up(Tail tail, bool odd, bool negative, Rounding mode) noexcept {
  if (tail == Tail::zero) return false;
  switch (mode) {
    case Rounding::toward_zero:
      return false;
    case Rounding::half_away_from_zero:
      return tail != Tail::below_half;
    case Rounding::half_even:
      return tail == Tail::above_half || (tail == Tail::half && odd);
    case Rounding::ceiling:
      return !negative;
    case Rounding::floor:
      return negative;
  }
  return false;
}

}  // namespace decimal_detail

// The private door into Decimal for the implementation files.
struct DecimalAccess {
  // A mantissa that fits; a zero never carries the sign.
  static Decimal make(uint128 mantissa, std::uint32_t scale, bool negative) noexcept {
    Decimal d;
    d.lo_ = static_cast<std::uint64_t>(mantissa);
    d.hi_ = static_cast<std::uint32_t>(mantissa >> 64);
    d.scale_ = static_cast<std::uint8_t>(scale);
    d.negative_ = negative && mantissa != 0;
    return d;
  }

  // Brings the exact value (magnitude / 10^scale, plus a dropped non-zero tail below the last
  // digit when `sticky`) to at most 28 places and 96 bits, rounding with `mode`. No value when
  // even its integer part does not fit. `scale` may be any size.
  static std::optional<Decimal> fit(decimal_detail::Wide magnitude, std::int64_t scale, bool negative,
                                    bool sticky, Rounding mode) noexcept;
};

}  // namespace engine::util
