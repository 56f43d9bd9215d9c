// The decimal and per-currency helpers with which the portfolio views compute what they show:
// truncated amounts and percentages, conversions by rate pairs, per-currency sums, the risk status
// record and the liquidation-window test.
//
// Display values are cut toward zero, not rounded; "truncated to N places" also raises a shorter
// scale to N (7 becomes 7.00) so the text always shows N decimals. An absent value is written "--".
//
// Additions and multiplications fault on overflow ("Addition overflowed", "Multiplication
// overflowed …") as the decimal operators do; amounts of real portfolios stay far below the limit.
// Each such helper also has a `_checked` form that gives no value instead, for callers that must
// not stop (the view render).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/components/exchange_rates/exchange_rates.h"
#include "engine/components/markets/currency.h"
#include "engine/components/portfolio/api/account_overview.h"
#include "engine/components/portfolio/api/account_risk.h"
#include "engine/components/portfolio/api/asset_distribution.h"
#include "engine/components/portfolio/api/fund_bond.h"
#include "engine/util/decimal.h"
#include "engine/util/json/value.h"

namespace engine::components::portfolio {

using exchange_rates::RatePair;
using exchange_rates::RateTable;
using markets::Currency;
using util::Decimal;

// A running total per currency.
using SumMap = std::unordered_map<Currency, Decimal>;

// Tested in this order: b below 0 gives 2; a above b gives 3; b equal to 0 gives 0; otherwise 1.
int decimal_sign_class(const Decimal& a, const Decimal& b) noexcept;

Decimal decimal_add(const Decimal& a, const Decimal& b);
std::optional<Decimal> decimal_add_checked(const Decimal& a, const Decimal& b) noexcept;

std::string decimal_to_string(const Decimal& d);

// Cut toward zero to `places`, then the scale raised to `places` when shorter (a value whose
// raised mantissa would not fit keeps its scale).
Decimal truncate_places(const Decimal& d, std::uint32_t places) noexcept;

// The JSON string of the text, or "--" when absent.
util::json::Value optional_decimal_text(const std::optional<Decimal>& d);
std::optional<Decimal> truncate_optional_decimal_2(const std::optional<Decimal>& d) noexcept;

// x × 100 truncated to 2 places followed by "%" ("12.34%", "-50.00%", "0.00%"); a non-zero x whose
// percentage is below 0.01 in magnitude gives "0.01%" or "-0.01%".
std::string format_percent_value(const Decimal& ratio);
std::optional<std::string> format_percent_value_checked(const Decimal& ratio) noexcept;

// "--" when n is absent, d is not above 0, or n / d or its percentage does not fit the decimal;
// otherwise the percentage text of n / d. Never faults.
std::string optional_ratio_percent_text(const std::optional<Decimal>& numerator, const Decimal& denominator);

// The float as a decimal rounded to 3 places, halves away from zero, its scale not raised
// (0.12345 gives "0.123", 1.5 stays "1.5"); a float with no decimal value (NaN, infinite, out of
// range) gives its own shortest text ("NaN", "inf"). Always a JSON string.
util::json::Value float_text_value(double value);

// An amount of 0 or more times the bid, a negative one times the offer.
Decimal convert_with_rate_pair(const RatePair& pair, const Decimal& amount);
std::optional<Decimal> convert_with_rate_pair_checked(const RatePair& pair, const Decimal& amount) noexcept;
// The amount converted by the currency's pair and truncated to 2 places; 0 without a pair.
Decimal convert_amount_truncated(const RateTable& rates, const Currency& currency, const Decimal& amount);
std::optional<Decimal> convert_amount_truncated_checked(const RateTable& rates, const Currency& currency,
                                                        const Decimal& amount) noexcept;
// The slice with its amount converted; name, pre and color copied.
api::ChartItem convert_chart_item(const RatePair& pair, const api::ChartItem& item);
std::optional<api::ChartItem> convert_chart_item_checked(const RatePair& pair, const api::ChartItem& item);

using exchange_rates::derive_rate_pair;
using exchange_rates::rate_table_entry;

// map[c] += v, from 0 when c is new.
void sum_map_add(SumMap& map, const Currency& currency, const Decimal& amount);
// False (map unchanged) when the sum does not fit.
bool sum_map_add_checked(SumMap& map, const Currency& currency, const Decimal& amount) noexcept;
// The sum of each entry converted by its currency's pair; entries without a pair are left out.
Decimal render_sum_map_values(const SumMap& map, const RateTable& rates);
std::optional<Decimal> render_sum_map_values_checked(const SumMap& map, const RateTable& rates) noexcept;
// A new map A + B (A unchanged).
SumMap render_sum_by_currency_a(const SumMap& a, const SumMap& b);
std::optional<SumMap> render_sum_by_currency_a_checked(const SumMap& a, const SumMap& b);
// B added into A, which is returned.
SumMap render_sum_by_currency_b(SumMap a, const SumMap& b);
std::optional<SumMap> render_sum_by_currency_b_checked(SumMap a, const SumMap& b);

// The five amounts of one holding row, keyed by its currency. The row type belongs to the views;
// they hand the totals an accessor giving this for a row.
struct RowAmounts {
  Currency currency;
  std::array<Decimal, 5> amounts;
};

// Five sum maps: the first amount of every row into the first map, and so on. `rows` by reference
// (pointers); `amounts_of(row)` gives a RowAmounts.
template <class Row, class Amounts>
std::array<SumMap, 5> render_totals_by_currency_a(const std::vector<const Row*>& rows, Amounts amounts_of) {
  std::array<SumMap, 5> out;
  for (const Row* row : rows) {
    RowAmounts a = amounts_of(*row);
    for (std::size_t i = 0; i < 5; ++i) sum_map_add(out[i], a.currency, a.amounts[i]);
  }
  return out;
}
// The same over a contiguous list of rows.
template <class Row, class Amounts>
std::array<SumMap, 5> render_totals_by_currency_b(const std::vector<Row>& rows, Amounts amounts_of) {
  std::array<SumMap, 5> out;
  for (const Row& row : rows) {
    RowAmounts a = amounts_of(row);
    for (std::size_t i = 0; i < 5; ++i) sum_map_add(out[i], a.currency, a.amounts[i]);
  }
  return out;
}
// Checked forms: no value when a sum does not fit.
template <class Row, class Amounts>
std::optional<std::array<SumMap, 5>> render_totals_by_currency_b_checked(const std::vector<Row>& rows, Amounts amounts_of) {
  std::array<SumMap, 5> out;
  for (const Row& row : rows) {
    RowAmounts a = amounts_of(row);
    for (std::size_t i = 0; i < 5; ++i)
      if (!sum_map_add_checked(out[i], a.currency, a.amounts[i])) return std::nullopt;
  }
  return out;
}

// Four sum maps over fund or bond holdings: amount, sum_recent_profit, holding_profit,
// recent_profit, each keyed by the holding's currency.
std::array<SumMap, 4> render_totals_by_currency_c(const std::vector<api::UTHold>& holdings);
std::optional<std::array<SumMap, 4>> render_totals_by_currency_c_checked(const std::vector<api::UTHold>& holdings);

// (last_done, prev_close) of a session quote when both are present and above 0. `Quote` has the
// members `last_done` and `prev_close`, each a std::optional<Decimal>.
struct QuotePair {
  Decimal last_done;
  Decimal prev_close;
  friend bool operator==(const QuotePair&, const QuotePair&) = default;
};
std::optional<QuotePair> positive_quote_pair(const std::optional<Decimal>& last_done,
                                             const std::optional<Decimal>& prev_close) noexcept;
template <class Quote>
std::optional<QuotePair> positive_quote_pair(const Quote& quote) noexcept {
  return positive_quote_pair(quote.last_done, quote.prev_close);
}

// The risk status of the views. Which figures the render passes as value, reference, base, floor
// and the two extras is the render's business.
struct RiskStatusRecord {
  std::optional<Decimal> optional_1;  // left absent here
  std::optional<Decimal> optional_2;  // left absent here
  Currency currency;
  Decimal value;  // v
  Decimal base;   // q
  Decimal floor;  // r
  Decimal extra_1;
  Decimal extra_2;
  api::RiskLevel level = api::RiskLevel::Safe;
  friend bool operator==(const RiskStatusRecord&, const RiskStatusRecord&) = default;
};

struct RiskStatusInputs {
  Decimal value;      // v
  Decimal reference;  // a
  Decimal base;       // q
  Decimal floor;      // r
  Decimal extra_1;    // s1
  Decimal extra_2;    // s2
  Currency currency;
  bool flag = false;  // set: Danger whatever the values
};

// The first test that holds: flag → Danger; sign class of (a, v) 0 or 1 → Safe; v > q and
// v ≥ q × 1.5 → MiddleLow; v > q and v ≥ q × 1.2 → Middle; v > q → MiddleHigh; v > r → Warning;
// else Danger.
RiskStatusRecord risk_status_record(const RiskStatusInputs& in);
std::optional<RiskStatusRecord> risk_status_record_checked(const RiskStatusInputs& in) noexcept;

// True when the engine clock's wall time, at UTC+08:00, is within [start_at, end_at) and the Unix
// time in seconds is outside [next_close_start, next_close_end).
bool liquidation_window_open(const api::AccountOverviewLiquidationList& entry);

}  // namespace engine::components::portfolio
