/*
 * Formats portfolio amounts and ratios, converts amounts with bid and offer rates, adds them up
 * per currency and grades risk. Many operations come in two forms: the plain one uses Decimal
 * operators, which fault when a result does not fit, and the checked one reports that through an
 * empty result or false. Sums per currency gather in a SumMap through the sum_map_add pair, and a
 * RateTable then reduces such a map to one total. Only the liquidation window depends on the
 * clock.
 */
#include "engine/components/portfolio/value_helpers.h"

#include <chrono>

#include "engine/runtime/clock.h"
#include "engine/util/json/write.h"

namespace engine::components::portfolio {

namespace {

const Decimal kHundred{100};

// x × 100 truncated to 2 places as text, or none when x × 100 does not fit.
std::optional<std::string> percent_text(const Decimal& ratio) noexcept {
  auto p = ratio.checked_mul(kHundred);
  if (!p) return std::nullopt;
  // Digits are cut, not rounded: 0.01239 gives 1.239 and shows 1.23%.
  Decimal t = truncate_places(*p, 2);
  // A non-zero ratio must not look like zero: 0.00004 is cut to 0.00 and shows 0.01% instead, with
  // a minus sign if negative.
  if (!t.is_zero() || ratio.is_zero()) return t.to_string() + "%";
  return ratio.is_negative() ? "-0.01%" : "0.01%";
}

// Tests run from strongest to weakest: the flag alone means Danger, then a value that is not
// negative and at least the reference is Safe. What is left is graded against base and floor.
// `checked` selects how an overflow shows: an empty result, or a fault in the plain product.
std::optional<api::RiskLevel> risk_level_of(const RiskStatusInputs& in, bool checked) {
  using api::RiskLevel;
  if (in.flag) return RiskLevel::Danger;
  const int cls = decimal_sign_class(in.reference, in.value);
  if (cls == 0 || cls == 1) return RiskLevel::Safe;
  const Decimal& v = in.value;
  const Decimal& q = in.base;
  if (v > q) {
    // The limits are 1.5 and 1.2 times the base. For a base of 100, a value of 150 is MiddleLow,
    // 120 Middle and 110 MiddleHigh. Both limits are computed before either comparison, so one
    // that does not fit leaves the level undecided.
    std::optional<Decimal> high = checked ? q.checked_mul(Decimal::from_scaled(15, 1)) : q * Decimal::from_scaled(15, 1);
    std::optional<Decimal> mid = checked ? q.checked_mul(Decimal::from_scaled(12, 1)) : q * Decimal::from_scaled(12, 1);
    if (!high || !mid) return std::nullopt;
    if (v >= *high) return RiskLevel::MiddleLow;
    if (v >= *mid) return RiskLevel::Middle;
    return RiskLevel::MiddleHigh;
  }
  // Reached with a value not above the base: above the floor it is a Warning, at or below the
  // floor Danger.
  if (v > in.floor) return RiskLevel::Warning;
  return RiskLevel::Danger;
}

RiskStatusRecord status_record(const RiskStatusInputs& in, api::RiskLevel level) {
  RiskStatusRecord out;
  out.currency = in.currency;
  out.value = in.value;
  out.base = in.base;
  out.floor = in.floor;
  out.extra_1 = in.extra_1;
  out.extra_2 = in.extra_2;
  out.level = level;
  return out;
}

}  // namespace

// The order of the tests sets the result. A negative b gives 2 whatever a is, and a > b is tested
// before b = 0, so (5, 0) gives 3 while (-1, 0) gives 0; (1, 2) gives 1. risk_level_of treats 0
// and 1 alike.
int decimal_sign_class(const Decimal& a, const Decimal& b) noexcept {
  if (b.is_negative()) return 2;
  if (a > b) return 3;
  if (b.is_zero()) return 0;
  return 1;
}

Decimal decimal_add(const Decimal& a, const Decimal& b) { return a + b; }
std::optional<Decimal> decimal_add_checked(const Decimal& a, const Decimal& b) noexcept { return a.checked_add(b); }

std::string decimal_to_string(const Decimal& d) { return d.to_string(); }

// Cuts extra digits and pads missing ones, so 1.239 becomes 1.23 and 1.5 becomes 1.50 at two
// places. If the padded number does not fit, the unpadded one is returned: the value is right,
// with fewer places shown.
Decimal truncate_places(const Decimal& d, std::uint32_t places) noexcept {
  Decimal cut = d.trunc(places);
  if (cut.scale() >= places) return cut;
  return cut.rescale(places).value_or(cut);
}

util::json::Value optional_decimal_text(const std::optional<Decimal>& d) {
  return util::json::Value(d ? d->to_string() : std::string("--"));
}

std::optional<Decimal> truncate_optional_decimal_2(const std::optional<Decimal>& d) noexcept {
  if (!d) return std::nullopt;
  return truncate_places(*d, 2);
}

// Same text as percent_text, for callers that know the product fits.
std::string format_percent_value(const Decimal& ratio) {
  const Decimal p = ratio * kHundred;  // faults when it does not fit
  Decimal t = truncate_places(p, 2);
  if (!t.is_zero() || ratio.is_zero()) return t.to_string() + "%";
  return ratio.is_negative() ? "-0.01%" : "0.01%";
}

std::optional<std::string> format_percent_value_checked(const Decimal& ratio) noexcept { return percent_text(ratio); }

std::string optional_ratio_percent_text(const std::optional<Decimal>& numerator, const Decimal& denominator) {
  // A zero or negative denominator gives no meaningful share, so it shows a dash like a missing
  // numerator.
  if (!numerator || !denominator.is_positive()) return "--";
  auto ratio = numerator->checked_div(denominator);
  if (!ratio) return "--";
  // A quotient that fits but whose percentage does not (above about 7.9e26) is no value either,
  // rather than a fault in the middle of a render.
  return percent_text(*ratio).value_or("--");
}

// Three places, ties away from zero. A double that Decimal cannot represent, such as NaN, is
// written by the JSON number formatter, still as a string.
util::json::Value float_text_value(double value) {
  if (auto d = Decimal::from_double(value)) return util::json::Value(d->round_half_away(3).to_string());
  return util::json::Value(util::json::format_double(value));
}

// A negative amount is converted at the offer, zero and positive amounts at the bid. With a bid of
// 7.8 and an offer of 7.9, 100 becomes 780 and -100 becomes -790.
Decimal convert_with_rate_pair(const RatePair& pair, const Decimal& amount) {
  return amount.is_negative() ? amount * pair.offer : amount * pair.bid;
}

std::optional<Decimal> convert_with_rate_pair_checked(const RatePair& pair, const Decimal& amount) noexcept {
  return amount.is_negative() ? amount.checked_mul(pair.offer) : amount.checked_mul(pair.bid);
}

Decimal convert_amount_truncated(const RateTable& rates, const Currency& currency, const Decimal& amount) {
  auto it = rates.find(currency);
  // A currency without a rate counts as zero and is not an error.
  if (it == rates.end()) return Decimal{};
  return truncate_places(convert_with_rate_pair(it->second, amount), 2);
}

std::optional<Decimal> convert_amount_truncated_checked(const RateTable& rates, const Currency& currency,
                                                        const Decimal& amount) noexcept {
  auto it = rates.find(currency);
  // Zero for an unknown currency, as in the plain form; an empty result therefore means only that
  // the product did not fit.
  if (it == rates.end()) return Decimal{};
  auto converted = convert_with_rate_pair_checked(it->second, amount);
  if (!converted) return std::nullopt;
  return truncate_places(*converted, 2);
}

// Only the amount changes; the other members are copied as they are.
api::ChartItem convert_chart_item(const RatePair& pair, const api::ChartItem& item) {
  api::ChartItem out = item;
  out.amount = convert_with_rate_pair(pair, item.amount);
  return out;
}

std::optional<api::ChartItem> convert_chart_item_checked(const RatePair& pair, const api::ChartItem& item) {
  auto amount = convert_with_rate_pair_checked(pair, item.amount);
  if (!amount) return std::nullopt;
  api::ChartItem out = item;
  out.amount = *amount;
  return out;
}

// A currency seen for the first time starts from zero.
void sum_map_add(SumMap& map, const Currency& currency, const Decimal& amount) {
  auto [it, inserted] = map.try_emplace(currency, Decimal{});
  it->second = decimal_add(it->second, amount);
}

// The sum is checked before the map is written, so on false the map is exactly as it was, without
// even a new zero entry.
bool sum_map_add_checked(SumMap& map, const Currency& currency, const Decimal& amount) noexcept {
  auto it = map.find(currency);
  const Decimal current = it == map.end() ? Decimal{} : it->second;
  auto sum = current.checked_add(amount);
  if (!sum) return false;
  map.insert_or_assign(currency, *sum);
  return true;
}

Decimal render_sum_map_values(const SumMap& map, const RateTable& rates) {
  Decimal total;
  for (const auto& [currency, amount] : map) {
    auto it = rates.find(currency);
    // Amounts in a currency without a rate are left out of the total.
    if (it == rates.end()) continue;
    total = decimal_add(total, convert_with_rate_pair(it->second, amount));
  }
  return total;
}

// Gives up at the first product or partial sum that does not fit, even if later amounts of
// opposite sign would have brought the total back into range.
std::optional<Decimal> render_sum_map_values_checked(const SumMap& map, const RateTable& rates) noexcept {
  Decimal total;
  for (const auto& [currency, amount] : map) {
    auto it = rates.find(currency);
    if (it == rates.end()) continue;
    auto converted = convert_with_rate_pair_checked(it->second, amount);
    if (!converted) return std::nullopt;
    auto sum = total.checked_add(*converted);
    if (!sum) return std::nullopt;
    total = *sum;
  }
  return total;
}

SumMap render_sum_by_currency_a(const SumMap& a, const SumMap& b) { return render_sum_by_currency_b(a, b); }

std::optional<SumMap> render_sum_by_currency_a_checked(const SumMap& a, const SumMap& b) {
  return render_sum_by_currency_b_checked(a, b);
}

// `a` is taken by value and serves as the result, so the caller's map stays unchanged. Currencies
// found in only one map are kept.
SumMap render_sum_by_currency_b(SumMap a, const SumMap& b) {
  for (const auto& [currency, amount] : b) sum_map_add(a, currency, amount);
  return a;
}

// On overflow the partly summed copy is dropped and neither of the caller's maps has changed.
std::optional<SumMap> render_sum_by_currency_b_checked(SumMap a, const SumMap& b) {
  for (const auto& [currency, amount] : b)
    if (!sum_map_add_checked(a, currency, amount)) return std::nullopt;
  return a;
}

// Callers pick the totals by position: amount, sum_recent_profit, holding_profit, recent_profit.
// The checked form must keep the same order.
std::array<SumMap, 4> render_totals_by_currency_c(const std::vector<api::UTHold>& holdings) {
  std::array<SumMap, 4> out;
  for (const auto& h : holdings) {
    sum_map_add(out[0], h.currency, h.amount);
    sum_map_add(out[1], h.currency, h.sum_recent_profit);
    sum_map_add(out[2], h.currency, h.holding_profit);
    sum_map_add(out[3], h.currency, h.recent_profit);
  }
  return out;
}

std::optional<std::array<SumMap, 4>> render_totals_by_currency_c_checked(const std::vector<api::UTHold>& holdings) {
  std::array<SumMap, 4> out;
  for (const auto& h : holdings) {
    // The first sum that does not fit discards all four maps, so a caller never gets partial
    // totals.
    if (!sum_map_add_checked(out[0], h.currency, h.amount) || !sum_map_add_checked(out[1], h.currency, h.sum_recent_profit) ||
        !sum_map_add_checked(out[2], h.currency, h.holding_profit) || !sum_map_add_checked(out[3], h.currency, h.recent_profit))
      return std::nullopt;
  }
  return out;
}

// Both prices must be above zero, which lets a caller divide by either one.
std::optional<QuotePair> positive_quote_pair(const std::optional<Decimal>& last_done,
                                             const std::optional<Decimal>& prev_close) noexcept {
  if (!last_done || !prev_close || !last_done->is_positive() || !prev_close->is_positive()) return std::nullopt;
  return QuotePair{*last_done, *prev_close};
}

// The dereference relies on `checked` being false: the limits then come from plain products and
// are never empty, so a level is always returned.
RiskStatusRecord risk_status_record(const RiskStatusInputs& in) { return status_record(in, *risk_level_of(in, false)); }

std::optional<RiskStatusRecord> risk_status_record_checked(const RiskStatusInputs& in) noexcept {
  auto level = risk_level_of(in, true);
  if (!level) return std::nullopt;
  return status_record(in, *level);
}

// True when the time of day at UTC+08:00 lies in the entry's daily window and the present instant
// is outside its closing period. Both ranges include their start and exclude their end.
bool liquidation_window_open(const api::AccountOverviewLiquidationList& entry) {
  using namespace std::chrono;
  const auto now = runtime::wall_now();
  const auto since_epoch = duration_cast<nanoseconds>(now.time_since_epoch());
  // The fixed zone UTC+08:00; floor keeps times before the epoch on the right day.
  const auto local = since_epoch + hours(8);
  const auto day = duration_cast<nanoseconds>(days(1));
  // The remainder takes the sign of the dividend: one hour before midnight of the first epoch day
  // is -1 h, and adding a day turns it into 23:00.
  auto time_of_day = local % day;
  if (time_of_day < nanoseconds::zero()) time_of_day += day;
  const api::TimeOfDay tod{time_of_day};
  if (tod < entry.start_at || tod >= entry.end_at) return false;
  // The closing period is compared in epoch seconds, so the unshifted time is used here; the
  // eight-hour shift serves only the time of day.
  const std::int64_t seconds = floor<std::chrono::seconds>(since_epoch).count();
  return seconds >= entry.next_close_end || seconds < entry.next_close_start;
}

}  // namespace engine::components::portfolio
