/*
 * Builds the key and text pairs of one option row: texts copied from the holding come first, then
 * values computed from the two live records, and a last pass fills the computed keys still absent
 * with "--". The day count feeds both the displayed texts and the time input of the greeks, and
 * the strike and last prices are shared by premium, intrinsic value, time value and greeks. Prices
 * stay in Decimal with checked arithmetic, so a result that does not fit becomes a dash. Only the
 * greeks pass through double and the Black-Scholes functions.
 */
#include "engine/components/portfolio/option_entries.h"

#include <chrono>
#include <cmath>

#include "engine/app/labels.h"
#include "engine/components/portfolio/option_values.h"
#include "engine/components/portfolio/value_helpers.h"
#include "engine/components/quote/config/quote_app/tables.h"
#include "engine/runtime/clock.h"
#include "engine/util/display_decimal.h"

namespace engine::components::portfolio {

namespace {

using util::Decimal;
using util::json::Value;
using OptDecimal = std::optional<Decimal>;

// Keys that every row must carry, with or without live data. "implied_volatility_str" is not among
// them, so a row without live data lacks that key altogether: 19 entries instead of 20.
constexpr const char* kComputedKeys[] = {"remaining_days", "remaining_days_str", "premium",   "premium_str",
                                         "implied_volatility", "open_interest",  "intrinsic_value",
                                         "time_value", "delta", "theta", "gamma", "vega", "rho"};

// Appends without looking for an existing key, so the caller must put each key at most once per
// row.
void put(ExtraEntries& extra, std::string key, std::string text) {
  extra.emplace_back(std::move(key), Value(std::move(text)));
}

bool has(const ExtraEntries& extra, std::string_view key) {
  for (const auto& [k, v] : extra)
    if (k == key) return true;
  return false;
}

std::string text_or_dash(const OptDecimal& d) { return d ? d->to_string() : std::string("--"); }

// max(d, 0), a negative value becoming zero at its own scale.
OptDecimal not_below_zero(const OptDecimal& d) {
  if (!d) return std::nullopt;
  return util::decimal_clamp_non_negative(*d);
}

void add_greeks(ExtraEntries& extra, bool call, double k, double s, double sigma, double r, std::int64_t days) {
  // The current day counts in full, so T is (days + 1) / 365: 30 days left give 31 / 365, about
  // 0.085, and the expiry day itself still gives a non-zero divisor. T and its root are taken in
  // float and then widened; computing them in double would change the low digits of the greeks.
  const float t_f = static_cast<float>(days + 1) / 365.0f;
  const float sqrt_t_f = std::sqrt(t_f);
  const double t = t_f;
  const double sqrt_t = sqrt_t_f;
  const OptionPricingInputs in{k, s, sigma, r, t, sqrt_t};
  const double d1 = bs_d1(in);
  const double d2 = bs_d2(in);
  const double phi = normal_pdf_d1(in);
  const double discount = std::exp(-r * t);
  // Put-call parity: a put's delta is the call's minus 1.
  const double delta = call ? normal_cdf(d1) : normal_cdf(d1) - 1.0;
  // Theta is the yearly decay divided by 365, a value per calendar day. Vega and rho below are
  // divided by 100, so they tell the change per percentage point of volatility or rate.
  const double decay = -s * phi * sigma / (2.0 * sqrt_t);
  const double theta = call ? (decay - r * k * discount * normal_cdf(d2)) / 365.0
                            : (decay + r * k * discount * normal_cdf(-d2)) / 365.0;
  const double gamma = phi / (s * sigma * sqrt_t);
  const double vega = s * sqrt_t * phi / 100.0;
  const double rho = call ? k * t * discount * normal_cdf(d2) / 100.0 : -k * t * discount * normal_cdf(-d2) / 100.0;
  extra.emplace_back("delta", float_text_value(delta));
  extra.emplace_back("theta", float_text_value(theta));
  extra.emplace_back("gamma", float_text_value(gamma));
  extra.emplace_back("vega", float_text_value(vega));
  extra.emplace_back("rho", float_text_value(rho));
}

Decimal current_interest_rate() {
  return quote::config::quote_app::load_quote_tables()->extra_config.interest_rate;
}

}  // namespace

std::optional<std::int64_t> remaining_days(std::string_view text) {
  using namespace std::chrono;
  // The size is in bytes, so a full-width digit makes the text too long, and the digit test then
  // refuses signs and blanks.
  if (text.size() != 8) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const year_month_day expiry{year{num(0, 4)}, month{static_cast<unsigned>(num(4, 2))},
                              day{static_cast<unsigned>(num(6, 2))}};
  // The calendar type accepts impossible dates such as 20260230 without complaint; ok() is what
  // rejects them before the conversion to days.
  if (!expiry.ok()) return std::nullopt;
  // Today at the fixed offset UTC-05:00, no daylight saving.
  const auto local = runtime::wall_now() - hours(5);
  // Cutting to whole days after the shift makes the count change at 05:00 UTC. A past expiry gives
  // a negative count, which the caller shows as expired.
  const auto today = floor<days>(local);
  return (sys_days(expiry) - today).count();
}

std::optional<std::string> premium_percent_text(const Decimal& premium) {
  auto hundred = premium.checked_mul(Decimal(100));
  if (!hundred) return std::nullopt;
  Decimal rounded = hundred->round_half_away(2);
  // For 0.00004 the product is 0.004, which rounds to 0.00; the smallest step with the premium's
  // sign, 0.01, replaces it.
  if (rounded.is_zero() && !premium.is_zero()) rounded = Decimal::from_scaled(premium.is_negative() ? -1 : 1, 2);
  return display_decimal_text(util::DisplayDecimal{rounded, 2}) + "%";
}

void add_option_entries(ExtraEntries& extra, const api::UsOption& h, const stock::SharedStock& option,
                        const stock::SharedStock& underlying, const std::optional<Decimal>& interest_rate) {
  extra.reserve(kOptionExtraCapacity);
  put(extra, "underlying_counter_id",
      h.underlying_counter_id ? std::string(h.underlying_counter_id->text()) : std::string("--"));
  put(extra, "underlying_counter_id_name", h.underlying_counter_id_name);
  put(extra, "short_name", h.underlying_stock_code + " " + h.type);
  put(extra, "short_code", h.due_date + " " + h.strike_price);
  put(extra, "strike_price", h.strike_price);
  put(extra, "due_date", h.due_date);

  // Null when the underlying's id or either record is missing, or when the extra data holds
  // another kind of record. The whole computed block is then skipped and the final loop writes the
  // dashes.
  const stock::OptionData* data =
      (h.underlying_counter_id && option && underlying) ? std::get_if<stock::OptionData>(&*option->extra_data) : nullptr;
  if (data) {
    const OptDecimal& o = option->trading.data.last_done;
    const OptDecimal& u = underlying->trading.data.last_done;
    const OptDecimal& k = data->strike_price;
    // A 'C' anywhere in the text means a call; every other text, the empty one included, is
    // handled as a put.
    const bool call = data->direction.find('C') != std::string::npos;

    const auto days = remaining_days(data->expire_date);
    put(extra, "remaining_days", days ? std::to_string(*days) : std::string("--"));
    std::string days_text = "--";
    if (days) {
      if (*days < 0) days_text = app::label_text("Stock.Expired");
      else days_text = std::to_string(*days) + " " + app::label_text(*days <= 1 ? "Day" : "Days");
    }
    put(extra, "remaining_days_str", std::move(days_text));

    OptDecimal premium;
    if (o && k && u && !u->is_zero()) {
      // A call's premium is (strike + last - underlying) / underlying, a put's (last + underlying
      // - strike) / underlying. With 150, 3.2 and 150.25 the call gives 2.95 / 150.25 and the put
      // 3.45 / 150.25. Each step may fail to fit, and then the premium stays empty.
      OptDecimal num = call ? k->checked_add(*o) : o->checked_add(*u);
      if (num) num = call ? num->checked_sub(*u) : num->checked_sub(*k);
      if (num) premium = num->checked_div(*u);
    }
    put(extra, "premium", text_or_dash(premium));
    put(extra, "premium_str", premium ? premium_percent_text(*premium).value_or("--") : std::string("--"));

    const OptDecimal& iv = data->implied_volatility;
    put(extra, "implied_volatility", text_or_dash(iv));
    put(extra, "implied_volatility_str", iv ? format_percent_value_checked(*iv).value_or("--") : std::string("--"));
    put(extra, "open_interest", data->open_interest.to_string());

    OptDecimal intrinsic;
    // At 150.25 against a strike of 150 a call is worth 0.25, while a put comes to -0.25 and is
    // raised to 0.
    if (u && k) intrinsic = not_below_zero(call ? u->checked_sub(*k) : k->checked_sub(*u));
    put(extra, "intrinsic_value", text_or_dash(intrinsic));
    OptDecimal time_value;
    if (o && intrinsic) time_value = not_below_zero(o->checked_sub(*intrinsic));
    put(extra, "time_value", text_or_dash(time_value));

    // An unreadable expiry date counts as day 0 here, so the greeks are still computed although
    // the day count shows "--". An expired contract has a negative count and gets none.
    const std::int64_t d = days.value_or(0);
    if (k && u && data->dividend_to_expire && iv && iv->is_positive() && d >= 0) {
      // The greeks use the underlying's price less the dividends due until expiry, for example
      // 150.25 - 0.5 = 149.75; premium and intrinsic value above use the full price.
      if (auto spot = u->checked_sub(*data->dividend_to_expire)) {
        const Decimal rate = interest_rate ? *interest_rate : current_interest_rate();
        add_greeks(extra, call, k->to_double(), spot->to_double(), iv->to_double(), rate.to_double(), d);
      }
    }
  }
  for (const char* key : kComputedKeys)
    if (!has(extra, key)) put(extra, key, "--");
}

}  // namespace engine::components::portfolio
