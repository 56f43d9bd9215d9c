#include "engine/components/stock/stock_merge.h"

#include <algorithm>
#include <utility>

namespace engine::components::stock {
namespace {

namespace g = change_group;

// Decimals compare by value, optionals by presence first, texts by bytes, lists by position,
// the channel map by entries: the operators of the records give exactly these rules.
template <class T, class U>
void merge_field(StockChanges& changes, std::uint8_t group, std::string_view name, T& stored, U&& value) {
  if (!(stored == value)) {
    stored = std::forward<U>(value);
    changes.push_back(StockChange{group, name});
  }
}

#define MERGE(group, record, member, value) merge_field(changes, group, #member, (record).member, value)

// Merges `incoming` into the sorted side as inserting its rows one at a time would: a row
// replaces the stored row of its level, the last row of a level wins.
template <class Row, class Less>
void merge_side(std::vector<Row>& side, std::span<const Row> incoming, Less less) {
  if (incoming.empty()) return;
  // Sort by level keeping received order within a level, then keep the last row of each level.
  std::vector<const Row*> rows;
  rows.reserve(incoming.size());
  for (const Row& r : incoming) rows.push_back(&r);
  std::ranges::stable_sort(rows, [&](const Row* a, const Row* b) { return less(*a, *b); });
  std::vector<const Row*> unique;
  unique.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + 1 < rows.size() && !less(*rows[i], *rows[i + 1])) continue;  // a later row of this level wins
    unique.push_back(rows[i]);
  }
  std::vector<Row> merged;
  merged.reserve(side.size() + unique.size());
  auto it = side.begin();
  for (const Row* r : unique) {
    while (it != side.end() && less(*it, *r)) merged.push_back(std::move(*it++));
    if (it != side.end() && !less(*r, *it)) ++it;  // same level: replaced
    merged.push_back(*r);
  }
  while (it != side.end()) merged.push_back(std::move(*it++));
  side = std::move(merged);
}

bool depth_less(const Depth& a, const Depth& b) noexcept { return a.price_level < b.price_level; }
bool broker_less(const BrokerDepth& a, const BrokerDepth& b) noexcept { return a.price_level < b.price_level; }

template <class T>
std::span<const T> as_span(const std::vector<T>& v) {
  return {v.data(), v.size()};
}

}  // namespace

std::partial_ordering optional_decimal_cmp(const OptDecimal& a, const OptDecimal& b) noexcept {
  if (!a || !b) return a.has_value() <=> b.has_value();
  return *a <=> *b;
}

bool channel_info_equal(const ChannelInfo& a, const ChannelInfo& b) { return a == b; }

std::expected<std::int64_t, std::string> parse_optional_number(std::string text) {
  const std::string owned = std::move(text);
  std::string_view s = owned;
  if (s.empty() || s == "--") return 0;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(std::string(kInvalidDigit));
  }
  // Accumulate toward the sign so that INT64_MIN reads.
  std::int64_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::unexpected(std::string(kInvalidDigit));
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))) {
      return std::unexpected(std::string(negative ? kNegOverflow : kPosOverflow));
    }
  }
  return value;
}

void merge_price_fields(const OvernightPrice& price, QuoteData& data, StockChanges& changes) {
  MERGE(g::over_night, data, last_done, price.last_done);
  MERGE(g::over_night, data, high, price.high);
  MERGE(g::over_night, data, low, price.low);
  MERGE(g::over_night, data, prev_close, price.prev_close);
  MERGE(g::over_night, data, amount, price.amount);
  MERGE(g::over_night, data, balance, price.balance);
  MERGE(g::over_night, data, timestamp, price.timestamp);
}

StockChanges merge_stock_fields(StockFieldsRow row, Stock& stock) {
  StockChanges changes;
  StockData& sd = stock.stock_data;
  if (row.fields) MERGE(g::trade_status, stock, trade_status, row.fields->trade_status);
  MERGE(g::stock_data, sd, latency, row.latency);
  MERGE(g::stock_data, sd, sub_market, std::move(row.sub_market));
  MERGE(g::stock_data, sd, tags, std::move(row.tags));
  MERGE(g::stock_data, sd, amount_precision, row.amount_precision);
  MERGE(g::stock_data, sd, support_overnight, row.support_overnight);
  if (!row.fields) return changes;
  StockFields& f = *row.fields;
  MERGE(g::stock_data, sd, year_high, f.year_high);
  MERGE(g::stock_data, sd, year_low, f.year_low);
  MERGE(g::stock_data, sd, limit_up, std::move(f.limit_up));
  MERGE(g::stock_data, sd, limit_down, std::move(f.limit_down));
  MERGE(g::stock_data, sd, depth_rate, std::move(f.depth_rate));
  MERGE(g::stock_data, sd, lowest, std::move(f.lowest));
  MERGE(g::stock_data, sd, highest, std::move(f.highest));
  MERGE(g::stock_data, sd, prev_year_close, f.prev_year_close);
  MERGE(g::stock_data, sd, one_week_prev_close, f.one_week_prev_close);
  MERGE(g::stock_data, sd, one_month_prev_close, f.one_month_prev_close);
  MERGE(g::stock_data, sd, six_month_prev_close, f.six_month_prev_close);
  MERGE(g::stock_data, sd, one_year_prev_close, f.one_year_prev_close);
  MERGE(g::stock_data, sd, three_year_prev_close, f.three_year_prev_close);
  MERGE(g::stock_data, sd, ipo_price, std::move(f.ipo_price));
  MERGE(g::stock_data, sd, unit, f.unit);
  MERGE(g::stock_data, sd, ah_premium, std::move(f.ah_premium));
  MERGE(g::stock_data, sd, eps, f.eps);
  MERGE(g::stock_data, sd, eps_ttm, f.eps_ttm);
  MERGE(g::stock_data, sd, eps_forecast, f.eps_forecast);
  MERGE(g::stock_data, sd, total_shares, Decimal(f.total_shares));
  MERGE(g::stock_data, sd, circulating_shares, Decimal(f.circulating_shares));
  MERGE(g::stock_data, sd, dps, std::move(f.dps));
  MERGE(g::stock_data, sd, bps, f.bps);
  MERGE(g::stock_data, sd, dps_rate, f.dps_rate);
  MERGE(g::stock_data, sd, hk_shares, Decimal(f.hk_shares));
  MERGE(g::stock_data, sd, stock_template, f.stock_template);
  MERGE(g::stock_data, sd, ten_day_prev_close, f.ten_day_prev_close);
  MERGE(g::stock_data, sd, five_minutes_rise, std::move(f.five_minutes_rise));
  MERGE(g::stock_data, sd, industry_counter_id, f.industry_counter_id);
  MERGE(g::stock_data, sd, industry_name, std::move(f.industry_name));
  MERGE(g::stock_data, sd, stock_name, std::move(f.stock_name));
  MERGE(g::stock_data, sd, twenty_day_prev_close, f.twenty_day_prev_close);
  MERGE(g::stock_data, sd, market_cap, f.market_cap);
  MERGE(g::stock_data, sd, currency, std::move(f.currency));
  MERGE(g::stock_data, sd, close, std::move(f.close));
  if (f.period_backward_adj_factor) {
    MERGE(g::stock_data, sd, factor_a, OptDecimal(f.period_backward_adj_factor->factor_a));
    MERGE(g::stock_data, sd, factor_b, OptDecimal(f.period_backward_adj_factor->factor_b));
  }
  Quoting& t = stock.trading;
  merge_brokers(t, as_span(f.bid_brokers), as_span(f.ask_brokers), 0);
  push_changed_field(changes, g::trading, "brokers");
  merge_depths(t, as_span(f.bid_depths), as_span(f.ask_depths), 0);
  push_changed_field(changes, g::trading, "depths");
  QuoteData& td = t.data;
  MERGE(g::trading, td, last_done, f.last_done);
  MERGE(g::trading, td, open, std::move(f.open));
  MERGE(g::trading, td, prev_close, f.prev_close);
  MERGE(g::trading, td, high, f.high);
  MERGE(g::trading, td, low, f.low);
  MERGE(g::trading, td, timestamp, f.timestamp);
  MERGE(g::trading, td, amount, f.amount);
  MERGE(g::trading, td, balance, f.balance);
  MERGE(g::trading, td, last_done_time, f.last_done_time);
  MERGE(g::trading, td, volume_rate, f.volume_rate);
  MERGE(g::trading, td, inflow, f.inflow);
  MERGE(g::trading, td, rise, f.rise);
  MERGE(g::trading, td, fall, f.fall);
  MERGE(g::trading, td, flatline, f.flatline);
  MERGE(g::trading, td, sub_status, f.sub_status);
  QuoteData& pd = stock.pre_post.data;
  merge_field(changes, g::pre_post, "last_done", pd.last_done, f.market_price);
  merge_field(changes, g::pre_post, "timestamp", pd.timestamp, f.market_timestamp);
  merge_field(changes, g::pre_post, "amount", pd.amount, f.market_amount);
  merge_field(changes, g::pre_post, "balance", pd.balance, f.market_balance);
  merge_field(changes, g::pre_post, "high", pd.high, f.market_high);
  merge_field(changes, g::pre_post, "low", pd.low, f.market_low);
  merge_field(changes, g::pre_post, "prev_close", pd.prev_close, f.pretrade_close);
  if (f.overnight_price) merge_price_fields(*f.overnight_price, stock.over_night.data, changes);
  return changes;
}

StockChanges merge_option_fields(OptionFieldsRow row, Stock& stock) {
  StockChanges changes;
  StockData& sd = stock.stock_data;
  if (row.fields) MERGE(g::trade_status, stock, trade_status, row.fields->trade_status);
  MERGE(g::stock_data, sd, sub_market, std::move(row.sub_market));
  MERGE(g::stock_data, sd, tags, std::move(row.tags));
  if (!row.fields) return changes;
  OptionFields& f = *row.fields;
  MERGE(g::stock_data, sd, stock_template, f.stock_template);
  merge_depths(stock.trading, as_span(f.bid_depths), as_span(f.ask_depths), 0);
  push_changed_field(changes, g::trading, "depths");
  QuoteData& td = stock.trading.data;
  MERGE(g::trading, td, last_done, f.last_done);
  MERGE(g::trading, td, open, std::move(f.open));
  MERGE(g::trading, td, prev_close, f.prev_close);
  MERGE(g::trading, td, high, f.high);
  MERGE(g::trading, td, low, f.low);
  MERGE(g::trading, td, timestamp, f.timestamp);
  MERGE(g::trading, td, amount, f.amount);
  MERGE(g::trading, td, balance, f.balance);
  if (OptionData* o = option_data(stock)) {
    MERGE(g::option_data, *o, underlying_counter_id, f.underlying_counter_id);
    MERGE(g::option_data, *o, dividend_to_expire, f.dividend_to_expire);
    MERGE(g::option_data, *o, day_to_expire, f.day_to_expire);
    MERGE(g::option_data, *o, strike_price, f.strike_price);
    MERGE(g::option_data, *o, expire_date, std::move(f.expire_date));
    MERGE(g::option_data, *o, open_interest, f.open_interest);
    MERGE(g::option_data, *o, contract_multiplier, std::move(f.contract_multiplier));
    MERGE(g::option_data, *o, contract_type, std::move(f.contract_type));
    MERGE(g::option_data, *o, contract_size, std::move(f.contract_size));
    MERGE(g::option_data, *o, implied_volatility, f.implied_volatility);
    MERGE(g::option_data, *o, direction, std::move(f.direction));
  }
  return changes;
}

bool merge_depths(Quoting& session, std::span<const Depth> bids, std::span<const Depth> asks, std::int64_t sequence) {
  if (sequence != 0 && sequence < session.depths_sequence) return false;
  session.depths_sequence = sequence;
  merge_side(session.ask_depths, asks, depth_less);
  merge_side(session.bid_depths, bids, depth_less);
  return true;
}

bool merge_brokers(Quoting& session, std::span<const BrokerDepth> bids, std::span<const BrokerDepth> asks,
                   std::int64_t sequence) {
  if (sequence != 0 && sequence < session.brokers_sequence) return false;
  session.brokers_sequence = sequence;
  merge_side(session.ask_brokers, asks, broker_less);
  merge_side(session.bid_brokers, bids, broker_less);
  return true;
}

void append_trades_keep_latest(std::vector<Trade>& trades, std::span<const Trade> rows) {
  if (rows.size() >= kMaxTrades) {
    trades.assign(rows.end() - static_cast<std::ptrdiff_t>(kMaxTrades), rows.end());
    return;
  }
  const std::size_t total = trades.size() + rows.size();
  if (total > kMaxTrades) trades.erase(trades.begin(), trades.begin() + static_cast<std::ptrdiff_t>(total - kMaxTrades));
  trades.insert(trades.end(), rows.begin(), rows.end());
}

StockChanges merge_trades_by_session(std::span<const Trade> rows, Stock& stock) {
  Quoting* session = &stock.trading;
  std::uint8_t group = g::trading;
  switch (stock.trade_status) {
    case 201:
    case 203:
    case 206:
      session = &stock.pre_post;
      group = g::pre_post;
      break;
    case 207:
      session = &stock.over_night;
      group = g::over_night;
      break;
    default:
      break;
  }
  append_trades_keep_latest(session->trades, rows);
  return {StockChange{group, "trades"}};
}

#undef MERGE

}  // namespace engine::components::stock
