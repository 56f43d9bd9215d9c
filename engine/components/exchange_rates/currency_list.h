// The records of the back-end's currency list: one `CurrencyItem` per currency of an account
// channel, with its display texts, amounts, precisions and the four switches of its "json_config".
//
// Reading is strict: every one of the 14 keys of an item is required, a field that fails fails the
// item, and an item that fails fails the whole list. "json_config" is a JSON string whose content
// is itself JSON text (an object or array of the four switches, nested at most 128 deep), parsed
// in turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/components/markets/currency.h"
#include "engine/components/markets/markets_json.h"
#include "engine/helper/decode/de.h"
#include "engine/util/decimal.h"
#include "engine/util/json/record.h"

namespace engine::components::exchange_rates {

// The switches of "json_config"; each false when missing, read by the lenient flag rule.
struct CurrencyConfig {
  bool app_show = false;
  bool support_withdraw = false;
  bool support_exchange = false;
  bool support_deposit = false;
  friend bool operator==(const CurrencyConfig&, const CurrencyConfig&) = default;
};

struct CurrencyItem {
  markets::Currency currency;
  std::string currency_iso;
  std::string symbol;
  std::string icon;
  std::string logo;
  std::string abbreviation_multi_name;
  std::string multi_name;
  util::Decimal min_exchange_amount;
  util::Decimal min_withdrawal_amount;
  std::uint8_t exchange_rate_precision = 0;  // a count of decimal places; above 255 held as 255
  std::uint8_t amount_precision = 0;
  std::string amount_round_mode;
  std::string account_channel;
  CurrencyConfig json_config;
  friend bool operator==(const CurrencyItem&, const CurrencyItem&) = default;
};

// The data of the currency-list answer.
struct CurrencyListResponse {
  std::vector<CurrencyItem> configs;
};

// A non-negative JSON integer, 255 at most (larger ones are held as 255).
util::json::ReadResult<std::uint8_t> read_precision(const util::json::Value& value);
// A JSON string holding the JSON text of a `CurrencyConfig`.
util::json::ReadResult<CurrencyConfig> read_json_config(const util::json::Value& value);

constexpr auto json_record(const CurrencyConfig*) {
  using util::json::field;
  namespace de = helper::decode::de;
  return util::json::record<CurrencyConfig>(
      "CurrencyConfig", field("app_show", &CurrencyConfig::app_show).optional().read_with(de::read_flag_field),
      field("support_withdraw", &CurrencyConfig::support_withdraw).optional().read_with(de::read_flag_field),
      field("support_exchange", &CurrencyConfig::support_exchange).optional().read_with(de::read_flag_field),
      field("support_deposit", &CurrencyConfig::support_deposit).optional().read_with(de::read_flag_field));
}

constexpr auto json_record(const CurrencyItem*) {
  using util::json::field;
  using R = CurrencyItem;
  return util::json::record<R>(
      "CurrencyItem", field("currency", &R::currency), field("currency_iso", &R::currency_iso),
      field("symbol", &R::symbol), field("icon", &R::icon), field("logo", &R::logo),
      field("abbreviation_multi_name", &R::abbreviation_multi_name), field("multi_name", &R::multi_name),
      field("min_exchange_amount", &R::min_exchange_amount), field("min_withdrawal_amount", &R::min_withdrawal_amount),
      field("exchange_rate_precision", &R::exchange_rate_precision).read_with(read_precision),
      field("amount_precision", &R::amount_precision).read_with(read_precision),
      field("amount_round_mode", &R::amount_round_mode), field("account_channel", &R::account_channel),
      field("json_config", &R::json_config).read_with(read_json_config));
}

constexpr auto json_record(const CurrencyListResponse*) {
  return util::json::record<CurrencyListResponse>("CurrencyConfig",
                                                  util::json::field("configs", &CurrencyListResponse::configs));
}

}  // namespace engine::components::exchange_rates
