// One holding of the account overview's lists: a stock (`StockHold`), a crypto position
// (`CryptoHold`) or a US option (`UsOption`). Each is read from one list element by its field
// table below (object by exact key, or an array in declared order); the lists that hold them drop
// an element that does not read (account_overview.h).
//
// Field rules: Decimal by the decimal rule (numbers or numeric text, "" and "--" are 0);
// std::optional<Decimal> by the optional-decimal rule (a fraction or exponent number, or plain
// text; "" and "--" give none; an integer number fails) with its key still required; the
// trading state by read_trade_status_lenient; texts are JSON strings only. A default (".optional()")
// applies to an absent key, never to null.
#pragma once

#include <optional>
#include <string>

#include "engine/components/markets/currency.h"
#include "engine/components/markets/markets_json.h"
#include "engine/components/portfolio/api/read_rules.h"
#include "engine/components/stock/counter.h"
#include "engine/components/stock/counter_json.h"
#include "engine/components/stock/trade_status.h"
#include "engine/helper/decode/de.h"
#include "engine/util/decimal.h"

namespace engine::components::portfolio::api {

using markets::Currency;
using stock::Counter;
using stock::TradeStatus;
using util::Decimal;

// A stock position of 33 fields. The members stand in the same order as the table below, which is
// also the order of the array form, so a new field should be added at the same place in both.
struct StockHold {
  Decimal achieves_diluted_pl;
  // The percentages are kept as text and not parsed, so a JSON number here fails the holding.
  std::string achieves_diluted_pl_percent;
  Decimal achieves_pl;
  std::string achieves_pl_percent;
  Decimal available_quantity;
  // None means that no cost was given, which is different from a cost of 0. The number 5.0 and the
  // text "5" both read as 5, but the integer 5 and null fail the holding.
  std::optional<Decimal> average_cost;
  // Checked while reading: the text "--" is accepted, but a text such as "nonsense" fails the
  // whole holding.
  Counter counter_id;
  // An unknown code such as "XYZ" is kept and can be read back; only a value that is no string
  // fails.
  Currency currency;
  std::optional<Decimal> diluted_avg_cost;
  Decimal last_done;
  std::string market;
  Decimal market_price;
  std::string name;
  std::string plevel;
  Decimal pretrade_close;
  Decimal pretrade_stock_invest_of_today;
  std::optional<Decimal> pretrade_today_pl;
  Decimal prev_close;
  // Optional in the table, so 0 can mean that the key was absent as well as that the value was 0,
  // "" or "--".
  Decimal night_last_done;
  Decimal night_prev_close;
  Decimal quantity;  // the decimal type's own reading: "" fails
  // Empty when the key is absent; this and the next text are optional although required fields
  // follow them.
  std::string settled_unavailable;
  std::string unsettle_unavailable;
  std::string security_name;
  Decimal stock_invest_of_today;
  std::string sum_invest;
  std::optional<Decimal> today_pl;
  // This initial value serves a record built in code. The key is required when reading, so it does
  // not stand in for a missing status.
  TradeStatus trade_status = TradeStatus::no_register_quote;
  // The last five members, from here on, have defaults, so an array that stops after trade_status,
  // with 28 values, still reads.
  std::string position_sign;
  std::string underlying_counter_id;  // kept as text
  std::string underlying_counter_id_name;
  // Text only: "150" is kept as written, and the number 150 fails the holding.
  std::string strike_price;
  std::string expiry_date;

  friend bool operator==(const StockHold&, const StockHold&) = default;
};

// The unnamed pointer is never read; its type alone selects this table among the json_record
// overloads.
constexpr auto json_record(const StockHold*) {
  using namespace util::json;
  using helper::decode::decimal_from_number_or_text;
  using R = StockHold;
  // The order of the fields is the order of the array form: moving one changes which positional
  // value lands in which member. Without read_with a field follows its type's usual rule, so
  // last_done reads "" as 0. The quantity names read_decimal_standard so that an empty text fails
  // the holding instead of looking like a position of 0.
  return record<R>(
      "StockHold", field("achieves_diluted_pl", &R::achieves_diluted_pl),
      field("achieves_diluted_pl_percent", &R::achieves_diluted_pl_percent), field("achieves_pl", &R::achieves_pl),
      field("achieves_pl_percent", &R::achieves_pl_percent), field("available_quantity", &R::available_quantity),
      field("average_cost", &R::average_cost).read_with(decimal_from_number_or_text),
      field("counter_id", &R::counter_id), field("currency", &R::currency),
      field("diluted_avg_cost", &R::diluted_avg_cost).read_with(decimal_from_number_or_text),
      field("last_done", &R::last_done), field("market", &R::market), field("market_price", &R::market_price),
      field("name", &R::name), field("plevel", &R::plevel), field("pretrade_close", &R::pretrade_close),
      field("pretrade_stock_invest_of_today", &R::pretrade_stock_invest_of_today),
      field("pretrade_today_pl", &R::pretrade_today_pl).read_with(decimal_from_number_or_text),
      field("prev_close", &R::prev_close), field("night_last_done", &R::night_last_done).optional(),
      field("night_prev_close", &R::night_prev_close).optional(),
      field("quantity", &R::quantity).read_with(read_decimal_standard),
      field("settled_unavailable", &R::settled_unavailable).optional(),
      field("unsettle_unavailable", &R::unsettle_unavailable).optional(),
      field("security_name", &R::security_name), field("stock_invest_of_today", &R::stock_invest_of_today),
      field("sum_invest", &R::sum_invest),
      field("today_pl", &R::today_pl).read_with(decimal_from_number_or_text),
      field("trade_status", &R::trade_status).read_with(read_trade_status_lenient),
      field("position_sign", &R::position_sign).optional(),
      field("underlying_counter_id", &R::underlying_counter_id).optional(),
      field("underlying_counter_id_name", &R::underlying_counter_id_name).optional(),
      field("strike_price", &R::strike_price).optional(), field("expiry_date", &R::expiry_date).optional());
}

// A crypto position of 29 fields. Many names are shared with StockHold, but the order differs and
// so do some rules, so neither array form can be read as the other.
struct CryptoHold {
  Counter counter_id;
  std::string name;
  std::string plevel;
  Decimal quantity;  // the decimal rule: "" is 0
  Decimal available_quantity;
  Currency currency;
  // Follows the same rule as in StockHold: "" and "--" give none, and the key must be present.
  std::optional<Decimal> average_cost;
  Decimal prev_close;
  Decimal last_done;
  Decimal achieves_pl;
  std::string achieves_pl_percent;
  std::string security_name;
  std::string market;
  std::optional<Decimal> today_pl;
  std::string sum_invest;
  std::optional<Decimal> diluted_avg_cost;
  Decimal stock_invest_of_today;
  Decimal achieves_diluted_pl;
  std::string achieves_diluted_pl_percent;
  // Used only for a record built in code, since the table requires the key.
  TradeStatus trade_status = TradeStatus::no_register_quote;
  Decimal market_price;
  Decimal pretrade_close;
  Decimal pretrade_stock_invest_of_today;
  std::optional<Decimal> pretrade_today_pl;
  // Comes before settled_unavailable here, the reverse of StockHold; the table below keeps this
  // order for the array form.
  std::string unsettle_unavailable;
  std::string settled_unavailable;
  std::string position_sign;
  std::string security_type;
  // Required and last, so an array can leave nothing off its end: with 28 values it fails,
  // although three earlier fields have defaults.
  std::string timestamp;

  friend bool operator==(const CryptoHold&, const CryptoHold&) = default;
};

// Selected by the pointer's type, as for StockHold.
constexpr auto json_record(const CryptoHold*) {
  using namespace util::json;
  using helper::decode::decimal_from_number_or_text;
  using R = CryptoHold;
  // Here quantity has no read_with, so "" gives 0 where a StockHold would fail. The optional
  // decimals still need theirs, because it sets the stricter rule that refuses integers.
  return record<R>(
      "CryptoHold", field("counter_id", &R::counter_id), field("name", &R::name), field("plevel", &R::plevel),
      field("quantity", &R::quantity), field("available_quantity", &R::available_quantity),
      field("currency", &R::currency), field("average_cost", &R::average_cost).read_with(decimal_from_number_or_text),
      field("prev_close", &R::prev_close), field("last_done", &R::last_done), field("achieves_pl", &R::achieves_pl),
      field("achieves_pl_percent", &R::achieves_pl_percent), field("security_name", &R::security_name),
      field("market", &R::market), field("today_pl", &R::today_pl).read_with(decimal_from_number_or_text),
      field("sum_invest", &R::sum_invest),
      field("diluted_avg_cost", &R::diluted_avg_cost).read_with(decimal_from_number_or_text),
      field("stock_invest_of_today", &R::stock_invest_of_today),
      field("achieves_diluted_pl", &R::achieves_diluted_pl),
      field("achieves_diluted_pl_percent", &R::achieves_diluted_pl_percent),
      field("trade_status", &R::trade_status).read_with(read_trade_status_lenient),
      field("market_price", &R::market_price), field("pretrade_close", &R::pretrade_close),
      field("pretrade_stock_invest_of_today", &R::pretrade_stock_invest_of_today),
      field("pretrade_today_pl", &R::pretrade_today_pl).read_with(decimal_from_number_or_text),
      field("unsettle_unavailable", &R::unsettle_unavailable).optional(),
      field("settled_unavailable", &R::settled_unavailable).optional(),
      field("position_sign", &R::position_sign).optional(), field("security_type", &R::security_type),
      field("timestamp", &R::timestamp));
}

// A US option position of 28 fields. The terms of the contract, due_date and strike_price, are
// required texts here, while StockHold treats its expiry_date and strike_price as optional.
struct UsOption {
  Decimal achieves_diluted_pl;
  std::string achieves_diluted_pl_percent;
  Decimal achieves_pl;
  std::string achieves_pl_percent;
  Decimal available_quantity;
  std::optional<Decimal> average_cost;
  // Read by the decimal rule, so "" or "--" becomes 0; code that multiplies or divides by it has
  // to expect that.
  Decimal contract_multiplier;
  Counter counter_id;
  Currency currency;
  std::optional<Decimal> diluted_avg_cost;
  std::string due_date;
  Decimal last_done;
  std::string market;
  std::string name;
  Decimal prev_close;
  // Like CryptoHold and unlike StockHold, an empty text reads as 0.
  Decimal quantity;
  std::string settled_unavailable;
  std::string unsettle_unavailable;
  std::string security_name;
  Decimal stock_invest_of_today;
  std::string strike_price;
  std::string sum_invest;
  std::optional<Decimal> today_pl;
  // Used only for a record built in code, since the table requires the key.
  TradeStatus trade_status = TradeStatus::no_register_quote;
  std::string type;
  std::string underlying_stock_code;
  // Read or default: null gives none silently, a value that is no counter id gives none with the
  // fallback line.
  std::optional<Counter> underlying_counter_id;
  // Empty when the key is absent, but null fails the holding, unlike the id above.
  std::string underlying_counter_id_name;

  friend bool operator==(const UsOption&, const UsOption&) = default;
};

// Selected by the pointer's type, as for StockHold.
constexpr auto json_record(const UsOption*) {
  using namespace util::json;
  using helper::decode::decimal_from_number_or_text;
  using R = UsOption;
  // The underlying_counter_id needs both marks: optional() covers an absent key, and tolerant()
  // turns a value that does not read into none, so a bad id does not cost the whole option. The
  // name next to it is only optional, so a null there still fails.
  return record<R>(
      "UsOption", field("achieves_diluted_pl", &R::achieves_diluted_pl),
      field("achieves_diluted_pl_percent", &R::achieves_diluted_pl_percent), field("achieves_pl", &R::achieves_pl),
      field("achieves_pl_percent", &R::achieves_pl_percent), field("available_quantity", &R::available_quantity),
      field("average_cost", &R::average_cost).read_with(decimal_from_number_or_text),
      field("contract_multiplier", &R::contract_multiplier), field("counter_id", &R::counter_id),
      field("currency", &R::currency),
      field("diluted_avg_cost", &R::diluted_avg_cost).read_with(decimal_from_number_or_text),
      field("due_date", &R::due_date), field("last_done", &R::last_done), field("market", &R::market),
      field("name", &R::name), field("prev_close", &R::prev_close), field("quantity", &R::quantity),
      field("settled_unavailable", &R::settled_unavailable).optional(),
      field("unsettle_unavailable", &R::unsettle_unavailable).optional(),
      field("security_name", &R::security_name), field("stock_invest_of_today", &R::stock_invest_of_today),
      field("strike_price", &R::strike_price), field("sum_invest", &R::sum_invest),
      field("today_pl", &R::today_pl).read_with(decimal_from_number_or_text),
      field("trade_status", &R::trade_status).read_with(read_trade_status_lenient), field("type", &R::type),
      field("underlying_stock_code", &R::underlying_stock_code),
      field("underlying_counter_id", &R::underlying_counter_id).tolerant().optional(),
      field("underlying_counter_id_name", &R::underlying_counter_id_name).optional());
}

// One element of a holdings list; the error is the reader's text.
std::expected<StockHold, std::string> read_stock_hold(const util::json::Value& value);
// The result holds either a complete holding or the error text, never a partly filled record.
std::expected<CryptoHold, std::string> read_crypto_hold(const util::json::Value& value);
std::expected<UsOption, std::string> read_us_option(const util::json::Value& value);

}  // namespace engine::components::portfolio::api
