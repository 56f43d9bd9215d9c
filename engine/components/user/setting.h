// `Setting`: the signed-in user's settings record of 64 fields, as the back-end sends it inside
// the member answer. The engine reads four of them (the two currency preferences, the cost basis
// and the US pre/post-market switch); all 64 take part in equality, which decides whether a fresh
// load changes the user state.
//
// Reading is tolerant at two levels: the three enumerations and `device_max_nums` fall back to
// their defaults on their own (one ERROR line each on target "engine::helper::decode::de"); any
// other failure fails the record, which then falls back whole to `default_user_setting` with one
// line "fail to deserialize and fallback to default: {error}". So a bad settings value never
// fails the loading of the user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/components/markets/currency.h"
#include "engine/helper/decode/de.h"
#include "engine/util/json/record.h"

namespace engine::components::user {

using helper::decode::CostType;
using markets::Currency;

enum class StockColorMode : std::uint8_t { red_up, green_up };
enum class StockStyle : std::uint8_t { code_up, code_down };
enum class WatchlistOptionsClear : std::uint8_t { monday, week };

constexpr auto json_enum(const StockColorMode*) {
  using util::json::name;
  return std::array{name("red_up", StockColorMode::red_up), name("green_up", StockColorMode::green_up)};
}
constexpr auto json_enum(const StockStyle*) {
  using util::json::name;
  return std::array{name("code_up", StockStyle::code_up), name("code_down", StockStyle::code_down),
                    util::json::alias_name("auto", StockStyle::code_up)};
}
constexpr auto json_enum(const WatchlistOptionsClear*) {
  using util::json::name;
  return std::array{name("monday", WatchlistOptionsClear::monday), name("week", WatchlistOptionsClear::week)};
}

// Members in declaration order, which is also the order of the positional (array) form.
struct Setting {
  CostType cost_type = CostType::average;
  bool asset_us_prepostprice = false;
  bool p_trade_auth_on = false;
  Currency currency_preference;
  Currency zq_currency_preference;
  std::string lang;
  StockColorMode stock_color_mode = StockColorMode::red_up;
  bool watchlist_order_on = false;
  std::string watchlist_market_order;
  bool commission_card = false;
  std::optional<std::int64_t> device_max_nums;
  bool financing_double_check = false;
  std::string header_data;
  bool hide_empty_group = false;
  std::string list_interaction;
  bool login_notice_email = false;
  bool login_notice_sms = false;
  std::string message_prompt;
  std::string options_tab_layout;
  std::string options_tab_sort;
  std::string position_marker;
  std::string quote_tab_order;
  bool recommend = false;
  bool repeat_order_risk = false;
  StockStyle stock_style = StockStyle::code_up;
  bool subscribe_order_stock = false;
  std::string theme_preference;
  std::int64_t token_expire = 0;
  std::string token_expire_unit;
  bool trade_double_check = false;
  std::int64_t trade_expires_in = 0;
  bool trade_limit_notice = false;
  bool trade_sound_on = false;
  std::string two_factors_check;
  std::string watchlist_module_order;
  WatchlistOptionsClear wch_options_clear = WatchlistOptionsClear::monday;
  std::string time_zone;
  bool show_zero_hold = false;
  std::string hold_column_order;
  std::string hold_option_order;
  std::string desktop_config;
  std::string desktop_layout;
  std::string desktop_layout_auto;
  bool earnings_m = false;
  bool exright_m = false;
  bool live_m = false;
  bool symbol_change_m = false;
  bool symbol_delist_m = false;
  bool delegated_orders_panel = false;
  bool market_order_reminder = false;
  bool quick_modification_reconfirm = false;
  bool withdraw_reconfirm = false;
  bool trade_done_close_window = false;
  bool trader_mode = false;
  bool keep_form_after_trade = false;
  bool open_trader_mode_reconfirm = false;
  bool grid_trading_suspend = false;
  bool grid_trading_restart = false;
  bool grid_trading_cancel = false;
  bool skip_chart_trade_withdraw_confirm = false;
  bool skip_ladder_trade_confirm = false;
  bool ladder_trading_enable_trade_button = false;
  bool ladder_trading_enable_slide_modify = false;
  bool conditional_order_double_confirm = false;

  friend bool operator==(const Setting&, const Setting&) = default;
};

inline constexpr std::size_t setting_field_count = 64;

// The default record: average cost, both currency preferences "--", the first value of each
// enumeration, no device limit, zeros, false flags and empty texts.
Setting default_user_setting();

// The field index (0-63) of a key or alias, or nothing for an unknown key.
std::optional<std::size_t> setting_field_id(std::string_view key);

// The object form, strict: a failure of a failing kind, a field given twice (under its key and its
// alias) or a missing required field fails the record.
util::json::ReadResult<Setting> read_setting(const util::json::Value& value);
// The object, array or other JSON form (the error for a scalar expects "struct Setting").
util::json::ReadResult<Setting> read_setting_any(const util::json::Value& value);
// The value of the key "setting": null gives the default silently, a failure gives the default
// after the fallback line. Never fails (fits `.read_with`).
util::json::ReadResult<Setting> read_setting_or_default(const util::json::Value& value);

}  // namespace engine::components::user
