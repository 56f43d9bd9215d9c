// The typed records of the quote pushes that change the store, as the receive loop hands them
// over: decimal texts read as optional decimals (unreadable text is absent), counts sent as text
// read with `parse_optional_number`, counters parsed, everything else copied.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/components/stock/stock_record.h"

namespace engine::components::stock {

// `quote_src` of a quote of the US overnight session.
inline constexpr std::int32_t kOvernightQuoteSource = 21;

// The defaults stand for "not sent", so a count that really falls to 0 does not reach the stock.
// `debug_record` prints the fields in this order, so a moved field has to move there too.
struct NewQuoteList {
  Counter counter_id;
  // Absence is not always skipped: in state 201 an absent value clears the trading last done.
  OptDecimal last_done;
  // -1 is ignored just as 0 is.
  std::int32_t trade_status = 0;
  // Becomes the last done of `pre_post`, even while the stock is in state 105.
  OptDecimal market_price;
  std::int64_t timestamp = 0;
  std::int64_t sequence = 0;
  OptDecimal pretrade_close;
  std::uint64_t total_amount = 0;
  OptDecimal total_balance;
  std::int64_t rise = 0;
  std::int64_t fall = 0;
  std::int64_t flatline = 0;
  std::int32_t sub_status = 0;
  OptDecimal inflow;
  OptDecimal prev_close;
  std::int32_t quote_src = 0;
};

// In state 201 the `market_` fields feed `pre_post`; in state 105 the plain open, high and low
// feed trading.
struct NewQuoteDetail {
  Counter counter_id;
  OptDecimal last_done;
  std::int32_t trade_status = 0;
  OptDecimal market_price;
  std::int64_t timestamp = 0;
  std::int64_t sequence = 0;
  OptDecimal pretrade_close;
  std::uint64_t total_amount = 0;
  OptDecimal total_balance;
  std::int64_t rise = 0;
  std::int64_t fall = 0;
  std::int64_t flatline = 0;
  std::int32_t sub_status = 0;
  std::string open;
  OptDecimal high;
  OptDecimal low;
  std::uint64_t amount = 0;
  OptDecimal balance;
  OptDecimal market_high;
  OptDecimal market_low;
  std::uint64_t market_amount = 0;
  OptDecimal market_balance;
  OptDecimal inflow;
  OptDecimal avg_price;
  // Can only switch the stored flag on; false leaves it as it is.
  bool update_kline = false;
  OptDecimal volume_rate;
  OptDecimal prev_close;
  std::int32_t quote_src = 0;
};

struct OptionPricePush {
  Counter counter_id;
  OptDecimal last_done;
  std::int32_t trade_status = 0;
  std::int64_t timestamp = 0;
  std::int64_t sequence = 0;
  std::string open;
  OptDecimal high;
  OptDecimal low;
  std::uint64_t amount = 0;
  OptDecimal balance;
  // This total, not `amount`, becomes the stock's trading amount.
  std::uint64_t total_amount = 0;
  OptDecimal total_balance;
  std::int32_t sub_status = 0;
  // A plain decimal, so unlike the prices it has no absent form.
  Decimal open_interest;
  OptDecimal implied_volatility;
};

struct OptionListPricePush {
  Counter counter_id;
  OptDecimal last_done;
  std::int32_t trade_status = 0;
  std::int64_t timestamp = 0;
  std::int64_t sequence = 0;
  std::string open;
  OptDecimal high;
  OptDecimal low;
  std::uint64_t total_amount = 0;
  OptDecimal total_balance;
  std::int32_t sub_status = 0;
  std::uint64_t bid_volume = 0;
  OptDecimal bid_price;
  std::uint64_t ask_volume = 0;
  OptDecimal ask_price;
  Decimal open_interest;
  OptDecimal implied_volatility;
};

struct DepthPush {
  Counter counter_id;
  std::vector<Depth> bid;
  std::vector<Depth> ask;
  // Compared with the sequence stored for the same session; a lower one makes the whole push
  // change nothing.
  std::int64_t sequence = 0;
  std::int32_t quote_src = 0;
};

// Has no `quote_src`, so it cannot ask for the overnight session.
struct BrokerPush {
  Counter counter_id;
  std::vector<BrokerDepth> bid;
  std::vector<BrokerDepth> ask;
  std::int64_t sequence = 0;
};

struct TradesPush {
  Counter counter_id;
  std::vector<Trade> trades;  // in the order received
  std::int32_t quote_src = 0;
};

}  // namespace engine::components::stock
