// Display decimals: amounts that travel to JavaScript already formatted, as a decimal together
// with the number of fraction digits to show; and the non-negative clamp shared by the rate tables
// and the holding rows.
#pragma once

#include <cstdint>
#include <string>

#include "engine/util/decimal.h"

namespace engine::util {

struct DisplayDecimal {
  Decimal value;
  // Fraction digits to show; negative means there is no amount to show ("--").
  std::int32_t precision = 0;

  // The amount that is not there: written "--".
  static DisplayDecimal none() noexcept { return DisplayDecimal{Decimal(), -1}; }

  friend bool operator==(const DisplayDecimal&, const DisplayDecimal&) = default;
};

// The shown text:
//  - precision below 0: "--";
//  - precision 0: the value's own text, unrounded, all its fraction digits;
//  - precision p above 0: the value cut toward zero to p fraction digits (never rounded up), then
//    padded with zeros to exactly p; a cut that leaves zero carries no minus sign (-0.004 with
//    precision 2 is "0.00").
std::string display_decimal_text(const DisplayDecimal& d);

// The JSON value of a display decimal field: its text as a JSON string, never a JSON number
// ("\"1.25\"", "\"--\""). The JSON writer puts the key in front of it.
std::string json_value_dashed(const DisplayDecimal& d);
void append_json_value_dashed(std::string& out, const DisplayDecimal& d);

// The value unchanged when it is above zero; otherwise zero with the value's scale, so a clamped
// amount keeps its display form (-1.25 gives 0.00).
Decimal decimal_clamp_non_negative(const Decimal& value) noexcept;

}  // namespace engine::util
