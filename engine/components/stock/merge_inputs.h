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

struct AdjustFactor {
  Decimal factor_a;
  Decimal factor_b;
};

// One stock row's field message.
struct StockFields {
  std::int32_t trade_status = -1;
  std::int32_t stock_template = 0;  // a known template's code
  OptDecimal last_done, prev_close, high, low, balance, year_high, year_low, market_price, market_balance,
      market_high, market_low, pretrade_close, volume_rate, prev_year_close, one_week_prev_close,
      one_month_prev_close, six_month_prev_close, one_year_prev_close, three_year_prev_close, inflow, eps, eps_ttm,
      eps_forecast, bps, dps_rate, ten_day_prev_close, twenty_day_prev_close, market_cap;
  std::string open, limit_up, limit_down, depth_rate, lowest, highest, ipo_price, dps, five_minutes_rise,
      industry_name, stock_name, currency, close;
  std::int64_t timestamp = 0, last_done_time = 0, market_timestamp = 0, rise = 0, fall = 0, flatline = 0;
  std::uint64_t amount = 0, market_amount = 0, total_shares = 0, circulating_shares = 0, hk_shares = 0;
  std::uint32_t unit = 0;
  std::int32_t sub_status = 0;
  std::vector<Depth> bid_depths, ask_depths;
  std::vector<BrokerDepth> bid_brokers, ask_brokers;
  std::optional<NewAhPremium> ah_premium;
  std::optional<AdjustFactor> period_backward_adj_factor;
  std::optional<OvernightPrice> overnight_price;
  Counter industry_counter_id;
};

struct StockFieldsRow {
  Counter counter;
  std::string sub_market;
  std::vector<std::string> tags;
  std::int32_t amount_precision = 0;
  bool latency = false;
  bool support_overnight = false;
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

}  // namespace engine::components::stock
