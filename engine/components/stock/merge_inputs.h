// The converted answer rows that the merges fold into a `Stock`: list rows of stocks and options.
// The quote requests fill them from the gateway's answers; every value is already read (decimal
// texts to optional decimals, counters parsed, trade states checked).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/components/stock/counter.h"
#include "engine/components/stock/price_records.h"
#include "engine/components/stock/stock_record.h"

namespace engine::components::stock {

// Either factor is absent when its text did not read.
struct AdjustFactor {
  OptDecimal factor_a;
  OptDecimal factor_b;
};

// One stock row's field message.
struct StockFields {
  // Stays -1 until a state is filled in; the push merges treat the same value as no state.
  std::int32_t trade_status = -1;
  std::int32_t stock_template = 0;  // a known template's code
  // Absent and zero differ here: 0 is a value that was read, an empty optional means that there is
  // none.
  OptDecimal last_done, prev_close, high, low, balance, year_high, year_low, market_price, market_balance,
      market_high, market_low, pretrade_close, volume_rate, prev_year_close, one_week_prev_close,
      one_month_prev_close, six_month_prev_close, one_year_prev_close, three_year_prev_close, inflow, eps, eps_ttm,
      eps_forecast, bps, dps_rate, ten_day_prev_close, twenty_day_prev_close, market_cap;
  std::string open, limit_up, limit_down, depth_rate, lowest, highest, ipo_price, dps, five_minutes_rise,
      industry_name, stock_name, currency, close;
  // These have no absent form, so a zero cannot tell a missing value from a real zero.
  std::int64_t timestamp = 0, last_done_time = 0, market_timestamp = 0, rise = 0, fall = 0, flatline = 0;
  std::uint64_t amount = 0, market_amount = 0, total_shares = 0, circulating_shares = 0, hk_shares = 0;
  std::uint32_t unit = 0;
  std::int32_t sub_status = 0;
  std::vector<Depth> bid_depths, ask_depths;
  std::vector<BrokerDepth> bid_brokers, ask_brokers;
  std::optional<NewAhPremium> ah_premium;
  // Absence has two levels: no pair at all, or a pair in which a factor is missing. A reader has
  // to test both.
  std::optional<AdjustFactor> period_backward_adj_factor;
  std::optional<OvernightPrice> overnight_price;
  // Not optional, unlike `underlying_counter_id` of the option rows, so a row without an industry
  // can only leave it default-constructed.
  Counter industry_counter_id;
};

struct StockFieldsRow {
  Counter counter;
  std::string sub_market;
  std::vector<std::string> tags;
  std::int32_t amount_precision = 0;
  bool latency = false;
  bool support_overnight = false;
  // May be empty while the members above are filled; test it before reading a price.
  std::optional<StockFields> fields;
};

// One option row's field message.
struct OptionFields {
  std::int32_t trade_status = -1;
  std::int32_t stock_template = 0;
  OptDecimal last_done, prev_close, high, low, balance, strike_price, implied_volatility, dividend_to_expire;
  std::string open, expire_date, contract_multiplier, contract_type, contract_size, direction;
  std::int64_t timestamp = 0, day_to_expire = 0;
  std::uint64_t amount = 0;
  Decimal open_interest;
  std::vector<Depth> bid_depths, ask_depths;
  std::optional<Counter> underlying_counter_id;
};

struct OptionFieldsRow {
  Counter counter;
  std::string sub_market;
  std::vector<std::string> tags;
  std::optional<OptionFields> fields;
};

// A stock detail answer, each field already of the stored field's kind.
struct StockDetailFields {
  // The detail merges compare this like any other field, so a row left at -1 replaces a stored
  // 105, whereas the push merges skip -1.
  std::int32_t trade_status = -1;
  bool latency = false;
  OptDecimal eps, eps_ttm;
  std::string depth_rate;
  OptDecimal year_high, year_low;
  std::string lowest, highest;
  // `Decimal` here, although the list rows carry the same counts as `std::uint64_t`.
  Decimal total_shares, circulating_shares;
  std::string dividend_yield;
  OptDecimal bps;
  // Limits are texts, so the merge compares their spelling: "10" and "10.0" count as different,
  // while an `eps` of 1.1 equals one of 1.100.
  std::string limit_up, limit_down;
  std::optional<NewAhPremium> ah_premium;
  // Two separate factors where the list rows use an optional `AdjustFactor`, so each is present or
  // absent by itself.
  OptDecimal factor_a, factor_b;
  std::uint32_t unit = 0;
  OptDecimal dps_rate;
  std::int32_t upgrade = 0;
  std::vector<std::string> available_levels;
  OptDecimal prev_year_close;
  std::string currency, exchange;
  Decimal hk_shares;
  OptDecimal eps_forecast, market_cap;
  std::string stock_name;
  // Merged into `stock_data.stock_template`; the two sides use different names.
  std::int32_t tpl = 0;
  bool short_sell = false;
  std::string ticker_size;
  // Compared by content: the order in which items were inserted does not matter, and one changed
  // member of one item records `channel_info` once.
  ChannelInfo channel_info;
  Counter industry_counter_id;
  std::string industry_name;
  std::int32_t show_kline_type = 0;
  std::string base_large_balance, sub_market;
  std::vector<std::string> tags;
  std::int64_t first_kline_timestamp = 0;
  std::vector<std::string> stock_derivatives;
  // An absent value clears the stored one and is recorded. The rate inside is text, so "8" against
  // "8.0" is a change.
  std::optional<NewAdrRate> adr_rate;
  std::int32_t cnconnect_neue = 0, constituent_stock = 0, amount_precision = 0;
  bool support_overnight = false;
  // Merged and recorded even when both lists are empty, so an answer without brokers still gives a
  // brokers change.
  std::vector<BrokerDepth> bid_brokers, ask_brokers;
  std::vector<Depth> bid_depths, ask_depths;
  OptDecimal last_done;
  std::string open;
  OptDecimal prev_close, high, low;
  std::uint64_t amount = 0;
  OptDecimal balance;
  std::int64_t timestamp = 0;
  OptDecimal volume_rate, inflow;
  std::int64_t rise = 0, fall = 0, flatline = 0;
  std::int32_t sub_status = 0;
  OptDecimal market_price;
  // Becomes the timestamp of the pre_post session, not of the trading one.
  std::int64_t market_timestamp = 0;
  std::uint64_t market_amount = 0;
  OptDecimal market_balance, market_high, market_low, pretrade_close;
  // An exception to the rule that absence is merged: without this value the overnight prices are
  // not recorded as changed.
  std::optional<OvernightPrice> overnight_price;
  // Independent of `overnight_price`: the overnight depths change is recorded even when that is
  // absent.
  std::vector<Depth> overnight_bid_depths, overnight_ask_depths;
};

// Has no broker lists, so an option merge records a depths change but no brokers change.
struct OptionDetailRecord {
  std::int32_t trade_status = -1;
  std::string sub_market;
  std::vector<std::string> tags;
  std::string exchange;
  ChannelInfo channel_info;
  std::string currency;
  std::int32_t tpl = 0;
  std::string stock_name;
  std::vector<std::string> stock_derivatives;
  std::vector<Depth> bid_depths, ask_depths;
  std::int32_t sub_status = 0;
  std::int64_t timestamp = 0;
  OptDecimal last_done;
  std::string open;
  OptDecimal high, low, prev_close;
  std::uint64_t amount = 0;
  OptDecimal balance;
  std::int64_t day_to_expire = 0;
  // Left out, like `direction`, when the target holds no option data; trade state and amount are
  // merged all the same.
  OptDecimal strike_price;
  std::string expire_date;
  Decimal open_interest;
  std::string contract_multiplier, contract_type, contract_size;
  OptDecimal implied_volatility;
  std::string direction;
  std::optional<Counter> underlying_counter_id;
  OptDecimal historical_volatility, dividend_to_expire;
};

struct WarrantDetailRecord {
  std::int32_t trade_status = -1;
  bool latency = false;
  std::int32_t tpl = 0;
  std::string stock_name;
  std::vector<std::string> tags;
  std::string sub_market, exchange;
  ChannelInfo channel_info;
  std::vector<std::string> stock_derivatives;
  std::string currency;
  std::vector<BrokerDepth> bid_brokers, ask_brokers;
  std::vector<Depth> bid_depths, ask_depths;
  std::int64_t timestamp = 0;
  OptDecimal last_done;
  std::string open;
  OptDecimal high, low, prev_close;
  // Zero is merged like any other value: a stored 3 becomes 0 when the row leaves this unset.
  std::uint64_t amount = 0;
  OptDecimal balance;
  std::int32_t sub_status = 0;
  std::string expire_date, last_trade_date;
  std::int64_t min_trading_unit = 0;
  OptDecimal outstanding_ratio;
  Decimal outstanding_qty;
  OptDecimal implied_volatility, conversion_ratio;
  std::string category;
  // When absent, it clears the underlying stored in the warrant record.
  std::optional<Counter> underlying_counter_id;
  OptDecimal strike_price, strike_price_ceiling, strike_price_floor, call_price;
  std::int64_t day_to_expire = 0;
  OptDecimal dividend_to_expire;
};

}  // namespace engine::components::stock
