// Conversions of gateway values into stock-record values and JSON.
//
// Decimal texts read as optional decimals: a text that does not parse (the empty text, "--",
// letters, a number too large) is simply no value, never an error and never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/components/stock/price_records.h"
#include "engine/util/decimal.h"
#include "engine/util/json/value.h"

namespace zq::quote::gateway {
class AHPremium;
class Price;
class QuoteLevelStatus;
}  // namespace zq::quote::gateway

namespace engine::proto {

// Every text but the usual short plain price: the full reader, its error dropped.
std::optional<util::Decimal> read_decimal_text_slow(std::string_view text);

// A decimal text as an optional decimal; the parse error is dropped. The usual price text,
// [-]digits[.digits] with at most 18 digits, is read here in one pass (the same decimal the full
// reader gives: mantissa and scale as written); any other text goes to the full reader.
inline std::optional<util::Decimal> read_decimal_text(std::string_view text) {
  if (text.empty()) return std::nullopt;  // the usual absent value, as the full reader has it
  std::size_t i = text[0] == '-' ? 1 : 0;
  std::int64_t mantissa = 0;
  int digits = 0;
  int fraction = -1;  // digits after the point, once one was seen
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && fraction < 0) {
      fraction = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++digits > 18) return read_decimal_text_slow(text);
    mantissa = mantissa * 10 + (c - '0');
    if (fraction >= 0) ++fraction;
  }
  if (digits == 0) return read_decimal_text_slow(text);
  return util::Decimal::from_scaled(text[0] == '-' ? -mantissa : mantissa,
                                    static_cast<std::uint32_t>(fraction < 0 ? 0 : fraction));
}

// Never fails: the five price texts read as decimal texts, amount and timestamp copied.
components::stock::OvernightPrice convert_overnight_price(const zq::quote::gateway::Price& price);

// None when the counter text is no counter id (the prices are then not read); the empty text and
// "--" give the empty counter.
std::optional<components::stock::NewAhPremium> convert_ah_premium(const zq::quote::gateway::AHPremium& premium);

// {"is_evicted", "evicted_describe", "evicted_level_detail": [{"sub_market", "market"}]}, every key
// always written.
util::json::Value quote_level_status_to_json(const zq::quote::gateway::QuoteLevelStatus& status);

}  // namespace engine::proto
