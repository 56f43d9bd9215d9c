/*
 * Reads the settings record from JSON by means of one table, `fields`, which ties each key to a
 * reader kind and a member of Setting. The object form finds its row by key or alias, the array
 * form by position; both start from the default record and hand each value to read_field, which
 * picks the reader and writes through the member pointer. Both stop at the first error and return
 * no partial record. read_setting_or_default wraps the two and turns such an error into the
 * default record.
 */
#include "engine/components/user/setting.h"

#include <array>
#include <variant>

#include "engine/components/markets/markets_json.h"

namespace engine::components::user {

namespace json = util::json;
namespace de = helper::decode::de;

namespace {

// Selects the reader in read_field. `flag` and `strict_flag` both fill a bool but use different
// readers, so moving a field from one to the other can change which values it accepts. color,
// style, clear and optional_integer fall back to a default on their own and cannot fail the
// record.
enum class Kind : std::uint8_t {
  text,
  flag,
  strict_flag,
  integer,
  currency,
  cost,
  color,
  style,
  clear,
  optional_integer,
};

using Member = std::variant<std::string Setting::*, bool Setting::*, std::int64_t Setting::*, Currency Setting::*,
                            CostType Setting::*, StockColorMode Setting::*, StockStyle Setting::*,
                            WatchlistOptionsClear Setting::*, std::optional<std::int64_t> Setting::*>;

// One row of the table. `kind` and `member` must agree: a row with Kind::flag and a pointer to an
// integer member would compile, but std::get in `store` would throw std::bad_variant_access when
// the field is read.
struct FieldSpec {
  std::string_view key;
  std::string_view alias;  // empty: none
  Kind kind;
  // Concerns absence only: an optional field that is present with an unreadable value still fails
  // the record, unless its kind has its own fallback.
  bool required;
  Member member;
};

using F = FieldSpec;

// Declaration order: the index is the position in the array form.
const std::array<FieldSpec, setting_field_count> fields = {{
    F{"cost_type", "", Kind::cost, true, &Setting::cost_type},
    F{"asset_us_prepostprice", "", Kind::flag, true, &Setting::asset_us_prepostprice},
    F{"p_trade_auth_on", "p_trade_auth", Kind::flag, true, &Setting::p_trade_auth_on},
    F{"currency_preference", "", Kind::currency, true, &Setting::currency_preference},
    F{"zq_currency_preference", "", Kind::currency, true, &Setting::zq_currency_preference},
    F{"lang", "", Kind::text, true, &Setting::lang},
    F{"stock_color_mode", "stock_color_preference", Kind::color, true, &Setting::stock_color_mode},
    F{"watchlist_order_on", "wch_order_on", Kind::flag, true, &Setting::watchlist_order_on},
    F{"watchlist_market_order", "wch_order", Kind::text, true, &Setting::watchlist_market_order},
    F{"commission_card", "", Kind::flag, false, &Setting::commission_card},
    F{"device_max_nums", "", Kind::optional_integer, true, &Setting::device_max_nums},
    F{"financing_double_check", "", Kind::flag, false, &Setting::financing_double_check},
    F{"header_data", "", Kind::text, false, &Setting::header_data},
    F{"hide_empty_group", "", Kind::flag, false, &Setting::hide_empty_group},
    F{"list_interaction", "", Kind::text, false, &Setting::list_interaction},
    F{"login_notice_email", "", Kind::flag, false, &Setting::login_notice_email},
    F{"login_notice_sms", "", Kind::flag, false, &Setting::login_notice_sms},
    F{"message_prompt", "", Kind::text, false, &Setting::message_prompt},
    F{"options_tab_layout", "", Kind::text, false, &Setting::options_tab_layout},
    F{"options_tab_sort", "", Kind::text, false, &Setting::options_tab_sort},
    F{"position_marker", "", Kind::text, false, &Setting::position_marker},
    F{"quote_tab_order", "", Kind::text, false, &Setting::quote_tab_order},
    F{"recommend", "", Kind::flag, false, &Setting::recommend},
    F{"repeat_order_risk", "", Kind::flag, false, &Setting::repeat_order_risk},
    F{"stock_style", "", Kind::style, false, &Setting::stock_style},
    F{"subscribe_order_stock", "", Kind::flag, false, &Setting::subscribe_order_stock},
    F{"theme_preference", "", Kind::text, false, &Setting::theme_preference},
    F{"token_expire", "", Kind::integer, false, &Setting::token_expire},
    F{"token_expire_unit", "", Kind::text, false, &Setting::token_expire_unit},
    F{"trade_double_check", "", Kind::flag, false, &Setting::trade_double_check},
    F{"trade_expires_in", "", Kind::integer, false, &Setting::trade_expires_in},
    F{"trade_limit_notice", "", Kind::flag, false, &Setting::trade_limit_notice},
    F{"trade_sound_on", "", Kind::flag, false, &Setting::trade_sound_on},
    F{"two_factors_check", "", Kind::text, false, &Setting::two_factors_check},
    F{"watchlist_module_order", "wch_module_order", Kind::text, false, &Setting::watchlist_module_order},
    F{"wch_options_clear", "", Kind::clear, false, &Setting::wch_options_clear},
    F{"time_zone", "", Kind::text, false, &Setting::time_zone},
    F{"show_zero_hold", "", Kind::flag, false, &Setting::show_zero_hold},
    F{"hold_column_order", "", Kind::text, false, &Setting::hold_column_order},
    F{"hold_option_order", "", Kind::text, false, &Setting::hold_option_order},
    F{"desktop_config", "", Kind::text, false, &Setting::desktop_config},
    F{"desktop_layout", "", Kind::text, false, &Setting::desktop_layout},
    F{"desktop_layout_auto", "", Kind::text, false, &Setting::desktop_layout_auto},
    F{"earnings_m", "", Kind::flag, false, &Setting::earnings_m},
    F{"exright_m", "", Kind::flag, false, &Setting::exright_m},
    F{"live_m", "", Kind::flag, false, &Setting::live_m},
    F{"symbol_change_m", "", Kind::flag, false, &Setting::symbol_change_m},
    F{"symbol_delist_m", "", Kind::flag, false, &Setting::symbol_delist_m},
    F{"delegated_orders_panel", "", Kind::flag, false, &Setting::delegated_orders_panel},
    F{"market_order_reminder", "", Kind::flag, false, &Setting::market_order_reminder},
    F{"quick_modification_reconfirm", "", Kind::strict_flag, false, &Setting::quick_modification_reconfirm},
    F{"withdraw_reconfirm", "", Kind::strict_flag, false, &Setting::withdraw_reconfirm},
    F{"trade_done_close_window", "", Kind::strict_flag, false, &Setting::trade_done_close_window},
    F{"trader_mode", "", Kind::strict_flag, false, &Setting::trader_mode},
    F{"keep_form_after_trade", "", Kind::strict_flag, false, &Setting::keep_form_after_trade},
    F{"open_trader_mode_reconfirm", "", Kind::strict_flag, false, &Setting::open_trader_mode_reconfirm},
    F{"grid_trading_suspend", "", Kind::strict_flag, false, &Setting::grid_trading_suspend},
    F{"grid_trading_restart", "", Kind::strict_flag, false, &Setting::grid_trading_restart},
    F{"grid_trading_cancel", "", Kind::strict_flag, false, &Setting::grid_trading_cancel},
    F{"skip_chart_trade_withdraw_confirm", "", Kind::strict_flag, false, &Setting::skip_chart_trade_withdraw_confirm},
    F{"skip_ladder_trade_confirm", "", Kind::strict_flag, false, &Setting::skip_ladder_trade_confirm},
    F{"ladder_trading_enable_trade_button", "", Kind::strict_flag, false, &Setting::ladder_trading_enable_trade_button},
    F{"ladder_trading_enable_slide_modify", "", Kind::strict_flag, false, &Setting::ladder_trading_enable_slide_modify},
    F{"conditional_order_double_confirm", "", Kind::strict_flag, false, &Setting::conditional_order_double_confirm},
}};

// Writes the value through the member pointer, or hands back the error and leaves `out` as it was.
// M is named at each call, because it also selects the pointer type expected in the variant.
template <class M>
std::optional<json::ReadError> store(Setting& out, const Member& member, json::ReadResult<M> r) {
  if (!r) return std::move(r.error());
  out.*std::get<M Setting::*>(member) = std::move(*r);
  return std::nullopt;
}

// Reads one field value into `out`; the error of a failing kind, nothing otherwise.
std::optional<json::ReadError> read_field(const FieldSpec& f, const json::Value& v, Setting& out) {
  switch (f.kind) {
    case Kind::text: return store<std::string>(out, f.member, json::read<std::string>(v));
    case Kind::flag: return store<bool>(out, f.member, de::read_flag_field(v));
    case Kind::strict_flag: return store<bool>(out, f.member, json::read<bool>(v));
    case Kind::integer: return store<std::int64_t>(out, f.member, de::read_i64_lenient(v));
    case Kind::currency: return store<Currency>(out, f.member, json::read<Currency>(v));
    case Kind::cost: return store<CostType>(out, f.member, de::read_cost_type(v));
    // read_or_default gives a plain value, not a result; it is wrapped here only to fit `store`,
    // which therefore has no error to report for this kind.
    case Kind::color:
      return store<StockColorMode>(out, f.member, json::ReadResult<StockColorMode>(de::read_or_default<StockColorMode>(v)));
    case Kind::style:
      return store<StockStyle>(out, f.member, json::ReadResult<StockStyle>(de::read_or_default<StockStyle>(v)));
    case Kind::clear:
      return store<WatchlistOptionsClear>(
          out, f.member, json::ReadResult<WatchlistOptionsClear>(de::read_or_default<WatchlistOptionsClear>(v)));
    // device_max_nums is a required field of this kind: its key must be there, but an unreadable
    // value just leaves it without a number.
    case Kind::optional_integer:
      return store<std::optional<std::int64_t>>(
          out, f.member,
          json::ReadResult<std::optional<std::int64_t>>(
              de::read_or_default<std::optional<std::int64_t>>(v, de::read_optional_i64_lenient)));
  }
  // A new Kind needs a case above. Without one its fields would end here, keeping their defaults
  // with no error.
  return std::nullopt;
}

// Reads the array form, where element i belongs to row i of the table. Inserting or reordering
// rows therefore changes the meaning of existing arrays.
json::ReadResult<Setting> read_positional(const json::Value& value) {
  const json::Array& array = value.as_array();
  // Checked before any element is read, so an array of 65 fails whatever it holds.
  if (array.size() > setting_field_count)
    return std::unexpected(json::invalid_length(array.size(), "fewer elements in array"));
  Setting out = default_user_setting();
  for (std::size_t i = 0; i < setting_field_count; ++i) {
    // A short array is accepted if only optional fields are cut off. The last required row is
    // device_max_nums at index 10, so at least 11 elements are needed; arrays of 9 and of 10 both
    // fail at index 10, because row 9 is optional.
    if (i >= array.size()) {
      if (fields[i].required)
        return std::unexpected(json::invalid_length(i, "struct Setting with 64 elements"));
      // `out` already holds the default for this field.
      continue;
    }
    if (auto err = read_field(fields[i], array[i], out)) return std::unexpected(std::move(*err));
  }
  return out;
}

}  // namespace

// The values come from the member initialisers of Setting, so changing one there also changes what
// absent fields and the whole-record fallback give.
Setting default_user_setting() { return Setting{}; }

std::optional<std::size_t> setting_field_id(std::string_view key) {
  // A plain search in table order. The test for an empty alias keeps an empty key from matching
  // the rows that have none; without it such a key would give index 0.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
  return std::nullopt;
}

json::ReadResult<Setting> read_setting(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct Setting"));
  const json::Object& object = value.as_object();
  Setting out = default_user_setting();
  // Kept by field index, not by key, so a key and its alias share one entry.
  std::array<bool, setting_field_count> seen{};
  for (std::size_t m = 0; m < object.size(); ++m) {
    const json::Member& member = object[m];
    auto id = setting_field_id(member.key);
    // Unknown keys are skipped without an error, so extra fields in the answer do no harm.
    if (!id) continue;
    // The same key given again later: the later one stands, as in a parsed map.
    if (json::detail::has_later_key(object, m, member.key)) continue;
    const FieldSpec& f = fields[*id];
    // Reached only by two different spellings, since repeats of the same key were skipped above.
    // With "lang" twice, the last one is read and the earlier value is not even looked at;
    // "wch_order" beside "watchlist_market_order" is an error, reported under the main key.
    if (seen[*id]) return std::unexpected(json::duplicate_field(f.key));
    seen[*id] = true;
    if (auto err = read_field(f, member.value, out)) return std::unexpected(std::move(*err));
  }
  // Runs after all members were read, so an unreadable value is reported before a missing field.
  // Of several missing fields, the first in table order is named.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return std::unexpected(json::missing_field(fields[i].key));
  return out;
}

json::ReadResult<Setting> read_setting_any(const json::Value& value) {
  // Only arrays branch off here; scalars and null go on to read_setting, which rejects whatever is
  // not an object.
  if (value.is_array()) return read_positional(value);
  return read_setting(value);
}

json::ReadResult<Setting> read_setting_or_default(const json::Value& value) {
  // The reader is passed in explicitly so that the array form is accepted here too. The result
  // type can carry an error, but this function returns a plain record in it.
  return de::read_or_default<Setting>(value, [](const json::Value& v) { return read_setting_any(v); });
}

}  // namespace engine::components::user
