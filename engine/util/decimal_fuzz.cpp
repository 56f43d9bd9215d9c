// Fuzz target for Decimal's text readers and arithmetic: whatever parses prints back to text that
// parses to the same value and scale, and no operation on parsed values misbehaves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/util/decimal.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_round_trip(const engine::util::Decimal& d) {
  const std::string text = d.to_string();
  const auto again = engine::util::Decimal::parse(text);
  check(again && *again == d && again->scale() == d.scale() && again->to_string() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using engine::util::Decimal;
  using engine::util::Rounding;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Two operands: the input split at its first blank.
  const std::size_t cut = input.find(' ');
  const std::string_view first = input.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? std::string_view("3") : input.substr(cut + 1);

  const auto a = engine::util::decimal_from_text(first);
  const auto b = engine::util::decimal_from_text(second);
  (void)engine::util::optional_decimal_from_text(first);
  if (!a || !b) return 0;
  check_round_trip(*a);
  check_round_trip(*b);
  for (const auto& r : {a->checked_add(*b), a->checked_sub(*b), a->checked_mul(*b), a->checked_div(*b)}) {
    if (r) check_round_trip(*r);
  }
  // An exact sum (it kept the larger scale) gives the first operand back.
  if (const auto sum = a->checked_add(*b); sum && sum->scale() == std::max(a->scale(), b->scale())) {
    check(*sum - *b == *a);
  }
  for (std::uint32_t places : {0u, 2u, 16u}) {
    for (Rounding m : {Rounding::toward_zero, Rounding::half_away_from_zero, Rounding::half_even, Rounding::ceiling, Rounding::floor}) {
      const Decimal r = a->round_dp(places, m);
      check(r.scale() <= std::max(places, a->scale()));
      check((*a - r).abs() < Decimal(1));
    }
  }
  check(a->normalize() == *a && a->normalize().hash() == a->hash());
  (void)a->to_double();
  (void)a->to_i64();
  if (auto f = Decimal::from_double(a->to_double())) check_round_trip(*f);
  return 0;
}
