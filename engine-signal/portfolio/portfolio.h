// Small pieces shared by the portfolio components: the settings a component derives from the
// user state, the error event a failed account fetch becomes, decimal comparisons with zero, and
// the two-place cut and percentage texts (always cut toward zero, never rounded).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine-signal/app/messages.h"
#include "engine/api/http/error.h"
#include "engine/components/markets/currency.h"
#include "engine/components/stock/trade_status.h"
#include "engine/components/user/user.h"
#include "engine/util/decimal.h"

namespace engine_signal::portfolio {

using engine::util::Decimal;

struct Config {
  bool server_achieves_pl = false;
  bool use_average_cost = false;
  bool use_prepost_price = false;
  bool use_overnight_price = false;
  friend bool operator==(const Config&, const Config&) = default;
};

struct PortfolioSetting {
  engine::components::markets::Currency currency;
  Config config;
  bool is_va = false;
  friend bool operator==(const PortfolioSetting&, const PortfolioSetting&) = default;
};

// Setting { currency: HKD, config: Config { server_achieves_pl: …, … }, is_va: … }
std::string portfolio_setting_debug(const PortfolioSetting& setting);

// The settings of the component showing (account_channel, aaid): the base currency of the
// account context, else the settings' currency preference ("vexo_sg") or the "zq" one; the
// switches from the process-wide configuration, the cost basis, the pre/post-market switch and the
// overnight switch; `is_va` from the account of exactly that channel and aaid.
PortfolioSetting portfolio_settings_from_user(const engine::components::user::UserState& state, std::string_view aaid,
                                              std::string_view account_channel);

// The error event of a failed fetch of the component on `account_channel`: only an HTTP error
// counts, by its back-end code (401003/4/5/8 token, 402000/1 trade token, 402013 limited).
struct ErrorEventKind {
  app::ErrorKind kind;
  std::string text;
  friend bool operator==(const ErrorEventKind&, const ErrorEventKind&) = default;
};
std::optional<ErrorEventKind> classify_error_event(std::string_view account_channel,
                                                   const engine::api::http::ApiError& error);

bool decimal_is_positive(const Decimal& d);
bool decimal_is_not_positive(const Decimal& d);
bool decimal_is_zero(const Decimal& d);
bool decimal_is_non_negative(const Decimal& d);

// CLOSING, HALF_CLOSING, US_CLOSING and US_PREV_MARKET_CLEAN.
bool is_closing_trade_status(engine::components::stock::TradeStatus status);

// The exact product; nothing when it leaves the decimal range.
std::optional<Decimal> decimal_mul(const Decimal& a, const Decimal& b);

// Cut toward zero to `places` and carry exactly that many (a zero result has no sign); 0 places
// leaves the decimal as it is.
Decimal truncate_places(const Decimal& d, std::uint32_t places);
Decimal truncate_2(const Decimal& d);
// truncate_2(r × 100) and "%"; a non-zero ratio that cuts to 0.00 shows ±0.01%. "--" when the
// product leaves the decimal range.
std::string ratio_percent_text(const Decimal& ratio);
// "--" when the whole is zero or negative or the division cannot be made; else
// ratio_percent_text(part / whole).
std::string percent_text(const Decimal& part, const Decimal& whole);

}  // namespace engine_signal::portfolio
