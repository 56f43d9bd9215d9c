/*
 * Derives component settings from the user state, maps failed account fetches to error events and
 * turns decimals into sign tests and percentage texts. percent_text hands its quotient to
 * ratio_percent_text, which cuts through truncate_2 and truncate_places, so these percentages
 * share one cutting rule. The functions keep no state; portfolio_settings_from_user also reads the
 * process-wide configuration switch.
 */
#include "engine-signal/portfolio/portfolio.h"

#include <fmt/format.h>

#include "engine-signal/config/config.h"
#include "engine/helper/decode/de.h"

namespace engine_signal::portfolio {

namespace markets = engine::components::markets;

std::string portfolio_setting_debug(const PortfolioSetting& s) {
  return fmt::format(
      "Setting {{ currency: {}, config: Config {{ server_achieves_pl: {}, use_average_cost: {}, use_prepost_price: {}, "
      "use_overnight_price: {} }}, is_va: {} }}",
      markets::currency_name(s.currency), s.config.server_achieves_pl, s.config.use_average_cost,
      s.config.use_prepost_price, s.config.use_overnight_price, s.is_va);
}

PortfolioSetting portfolio_settings_from_user(const engine::components::user::UserState& state, std::string_view aaid,
                                              std::string_view account_channel) {
  PortfolioSetting out;
  const auto& context = state.account_context;
  // An empty name and "--" both mean that no base currency was chosen, so the channel of the
  // account context then picks the preference.
  std::string_view chosen = markets::currency_name(context.base_currency);
  if (!chosen.empty() && chosen != "--")
    out.currency = context.base_currency;
  else
    out.currency = context.account_channel == "vexo_sg" ? state.setting.currency_preference
                                                          : state.setting.zq_currency_preference;
  out.config.server_achieves_pl = config::portfolio_server_achieves_pl();
  out.config.use_average_cost = state.setting.cost_type == engine::helper::decode::CostType::average;
  out.config.use_prepost_price = state.setting.asset_us_prepostprice;
  out.config.use_overnight_price = context.asset_us_overnightprice;
  // The key is built from the arguments, not from the context's channel used above; an account
  // missing from the map leaves is_va false.
  if (auto it = state.accounts.find({std::string(account_channel), std::string(aaid)}); it != state.accounts.end())
    out.is_va = it->second.is_va;
  return out;
}

std::optional<ErrorEventKind> classify_error_event(std::string_view account_channel,
                                                   const engine::api::http::ApiError& error) {
  // as_http is reached only for HTTP errors; anything else makes no event, whatever its text says.
  if (!error.is_http()) return std::nullopt;
  const auto& http = error.as_http();
  switch (http.code) {
    case 401003:
    case 401004:
    case 401005:
    case 401008: return ErrorEventKind{app::ErrorKind::token_required, ""};
    case 402000:
    case 402001: return ErrorEventKind{app::ErrorKind::trade_token_required, std::string(account_channel)};
    case 402013: return ErrorEventKind{app::ErrorKind::trade_account_limited, http.message};
    default: return std::nullopt;
  }
}

bool decimal_is_positive(const Decimal& d) { return d.is_positive(); }
bool decimal_is_not_positive(const Decimal& d) { return !d.is_positive(); }
bool decimal_is_zero(const Decimal& d) { return d.is_zero(); }
// Zero is tested first, so a negative zero counts as non-negative whatever is_negative says of it.
bool decimal_is_non_negative(const Decimal& d) { return d.is_zero() || !d.is_negative(); }

bool is_closing_trade_status(engine::components::stock::TradeStatus status) {
  using engine::components::stock::TradeStatus;
  return status == TradeStatus::closing || status == TradeStatus::half_closing || status == TradeStatus::us_closing ||
         status == TradeStatus::us_prev_market_clean;
}

std::optional<Decimal> decimal_mul(const Decimal& a, const Decimal& b) { return a.checked_mul(b); }

Decimal truncate_places(const Decimal& d, std::uint32_t places) {
  if (places == 0) return d;
  Decimal cut = d.trunc(places);
  // A cut can leave a signed zero: -0.001 at two places would be -0.00, and abs makes it 0.00.
  if (cut.is_zero()) cut = cut.abs();
  // Rescaling pads short values, so 1.5 becomes 1.50; if it fails, the cut value is returned
  // unpadded.
  return cut.rescale(places).value_or(cut);
}

Decimal truncate_2(const Decimal& d) { return truncate_places(d, 2); }

std::string ratio_percent_text(const Decimal& ratio) {
  auto scaled = decimal_mul(ratio, Decimal(100));
  if (!scaled) return "--";
  Decimal p = truncate_2(*scaled);
  // A ratio of 0.00001 scales to 0.001 and cuts to 0.00, so it takes the branch below and shows
  // 0.01%; only a true zero shows 0.00%.
  if (!p.is_zero() || ratio.is_zero()) return p.to_string() + "%";
  return ratio.is_negative() ? "-0.01%" : "0.01%";
}

std::string percent_text(const Decimal& part, const Decimal& whole) {
  // This also keeps a zero divisor away from the division below.
  if (!whole.is_positive()) return "--";
  auto ratio = part.checked_div(whole);
  if (!ratio) return "--";
  return ratio_percent_text(*ratio);
}

}  // namespace engine_signal::portfolio
