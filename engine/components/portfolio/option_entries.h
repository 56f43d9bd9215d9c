// The `extra` entries of an option holding's row: the contract's texts and the values computed
// from the live quotes of the option and its underlying: days to expiry, premium, intrinsic and
// time value, implied volatility and the greeks. Every value is a JSON string; a value that
// cannot be computed is "--".
#pragma once

#include <optional>

#include "engine/components/portfolio/api/holdings.h"
#include "engine/components/portfolio/holding_rows.h"
#include "engine/components/stock/store/stock_store.h"
#include "engine/util/decimal.h"

namespace engine::components::portfolio {

// Room for every key at once.
inline constexpr std::size_t kOptionExtraCapacity = 32;

// Appends the entries of `h` to `extra`. `option` and `underlying` are the live records of the
// option's and the underlying's counters (either may be null). `interest_rate` absent: the rate
// of the quote configuration in force.
void add_option_entries(ExtraEntries& extra, const api::UsOption& h, const stock::SharedStock& option,
                        const stock::SharedStock& underlying, const std::optional<util::Decimal>& interest_rate);

// The day count of an expiry written YYYYMMDD against today at UTC-05:00; none unless the text is
// exactly eight digits of a valid date.
std::optional<std::int64_t> remaining_days(std::string_view expire_date);

// "12.35%": premium × 100 rounded half away from zero to two places; a non-zero premium that
// rounds to zero shows ±0.01%.
std::optional<std::string> premium_percent_text(const util::Decimal& premium);

}  // namespace engine::components::portfolio
