// Conversions of gateway values into stock-record values and JSON.
//
// Decimal texts read as optional decimals: a text that does not parse (the empty text, "--",
// letters, a number too large) is simply no value, never an error and never logged.
#pragma once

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

// A decimal text as an optional decimal; the parse error is dropped.
std::optional<util::Decimal> read_decimal_text(std::string_view text);

// Never fails: the five price texts read as decimal texts, amount and timestamp copied.
components::stock::OvernightPrice convert_overnight_price(const zq::quote::gateway::Price& price);

// None when the counter text is no counter id (the prices are then not read); the empty text and
// "--" give the empty counter.
std::optional<components::stock::NewAhPremium> convert_ah_premium(const zq::quote::gateway::AHPremium& premium);

// {"is_evicted", "evicted_describe", "evicted_level_detail": [{"sub_market", "market"}]}, every key
// always written.
util::json::Value quote_level_status_to_json(const zq::quote::gateway::QuoteLevelStatus& status);

}  // namespace engine::proto
