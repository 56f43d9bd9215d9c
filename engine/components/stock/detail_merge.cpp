/*
 * Merges a full detail answer for a stock, an option or a warrant into the stored Stock and
 * gathers the changes by group. The three merges share one course: trade status and descriptive
 * data first, then order book lists and quote figures, then the part special to the kind. The
 * option and warrant merges end early when the stock has no data block of their kind, after the
 * common part has been applied. Each merge consumes its record, and a thin wrapper around it
 * supplies a fresh change list and returns it.
 */
#include "engine/components/stock/detail_merge.h"

#include "engine/components/stock/stock_merge.h"

namespace engine::components::stock {
namespace {

namespace g = change_group;

// Lends a vector to the merge helpers without copying its elements. The span owns nothing, so the
// vector must outlive the call and keep its size meanwhile; here the vectors belong to the
// caller's record, which lives through the merge. An empty vector gives a span of length 0.
template <class T>
std::span<const T> as_span(const std::vector<T>& v) {
  return {v.data(), v.size()};
}

}  // namespace

// Applies a stock answer to `stock` in place and adds to `changes`, which the caller owns and
// which is not cleared here. Members of `f` handed over with std::move must be treated as used up
// afterwards, so a record can be merged once. Besides the parts shared with options and warrants,
// this merge covers the extended hours and the overnight order book.
void merge_stock_detail_into(StockDetailFields&& f, Stock& stock, StockChanges& changes) {
  StockData& sd = stock.stock_data;
  // Trade status sits directly on the stock, not in its stock_data, and has a change group of its
  // own.
  MC_MERGE(g::trade_status, stock, trade_status, f.trade_status);
  MC_MERGE(g::stock_data, sd, latency, f.latency);
  MC_MERGE(g::stock_data, sd, eps, f.eps);
  MC_MERGE(g::stock_data, sd, eps_ttm, f.eps_ttm);
  // `f` has a name and is therefore an lvalue in here, so a member that should be moved rather
  // than copied needs its own std::move.
  MC_MERGE(g::stock_data, sd, depth_rate, std::move(f.depth_rate));
  MC_MERGE(g::stock_data, sd, year_high, f.year_high);
  MC_MERGE(g::stock_data, sd, year_low, f.year_low);
  MC_MERGE(g::stock_data, sd, lowest, std::move(f.lowest));
  MC_MERGE(g::stock_data, sd, highest, std::move(f.highest));
  MC_MERGE(g::stock_data, sd, total_shares, f.total_shares);
  MC_MERGE(g::stock_data, sd, circulating_shares, f.circulating_shares);
  MC_MERGE(g::stock_data, sd, dividend_yield, std::move(f.dividend_yield));
  MC_MERGE(g::stock_data, sd, bps, f.bps);
  MC_MERGE(g::stock_data, sd, limit_up, std::move(f.limit_up));
  MC_MERGE(g::stock_data, sd, limit_down, std::move(f.limit_down));
  MC_MERGE(g::stock_data, sd, ah_premium, std::move(f.ah_premium));
  MC_MERGE(g::stock_data, sd, factor_a, f.factor_a);
  MC_MERGE(g::stock_data, sd, factor_b, f.factor_b);
  MC_MERGE(g::stock_data, sd, unit, f.unit);
  MC_MERGE(g::stock_data, sd, dps_rate, f.dps_rate);
  MC_MERGE(g::stock_data, sd, upgrade, f.upgrade);
  MC_MERGE(g::stock_data, sd, available_levels, std::move(f.available_levels));
  MC_MERGE(g::stock_data, sd, prev_year_close, f.prev_year_close);
  MC_MERGE(g::stock_data, sd, currency, std::move(f.currency));
  MC_MERGE(g::stock_data, sd, exchange, std::move(f.exchange));
  MC_MERGE(g::stock_data, sd, hk_shares, f.hk_shares);
  MC_MERGE(g::stock_data, sd, eps_forecast, f.eps_forecast);
  MC_MERGE(g::stock_data, sd, market_cap, f.market_cap);
  MC_MERGE(g::stock_data, sd, stock_name, std::move(f.stock_name));
  // The answer's tpl lands under a different name, stock_template.
  MC_MERGE(g::stock_data, sd, stock_template, f.tpl);
  MC_MERGE(g::stock_data, sd, short_sell, f.short_sell);
  MC_MERGE(g::stock_data, sd, ticker_size, std::move(f.ticker_size));
  MC_MERGE(g::stock_data, sd, channel_info, std::move(f.channel_info));
  MC_MERGE(g::stock_data, sd, industry_counter_id, f.industry_counter_id);
  MC_MERGE(g::stock_data, sd, industry_name, std::move(f.industry_name));
  MC_MERGE(g::stock_data, sd, show_kline_type, f.show_kline_type);
  MC_MERGE(g::stock_data, sd, base_large_balance, std::move(f.base_large_balance));
  MC_MERGE(g::stock_data, sd, sub_market, std::move(f.sub_market));
  MC_MERGE(g::stock_data, sd, tags, std::move(f.tags));
  MC_MERGE(g::stock_data, sd, first_kline_timestamp, f.first_kline_timestamp);
  MC_MERGE(g::stock_data, sd, stock_derivatives, std::move(f.stock_derivatives));
  MC_MERGE(g::stock_data, sd, adr_rate, std::move(f.adr_rate));
  MC_MERGE(g::stock_data, sd, cnconnect_neue, f.cnconnect_neue);
  MC_MERGE(g::stock_data, sd, constituent_stock, f.constituent_stock);
  MC_MERGE(g::stock_data, sd, amount_precision, f.amount_precision);
  MC_MERGE(g::stock_data, sd, support_overnight, f.support_overnight);
  // The broker and depth lists are lent as spans rather than moved, so they stay in `f` after the
  // call.
  merge_brokers(stock.trading, as_span(f.bid_brokers), as_span(f.ask_brokers), 0);
  // There is no condition here: brokers are passed on as changed after each stock detail merge,
  // even if the new lists equal the old ones. The same holds for the depths pushes.
  push_changed_field(changes, g::trading, "brokers");
  merge_depths(stock.trading, as_span(f.bid_depths), as_span(f.ask_depths), 0);
  push_changed_field(changes, g::trading, "depths");
  // The reference makes the merges below write straight into the stock. Quote figures live one
  // level deeper than the brokers and depths, which are merged on stock.trading itself.
  QuoteData& t = stock.trading.data;
  MC_MERGE(g::trading, t, last_done, f.last_done);
  MC_MERGE(g::trading, t, open, std::move(f.open));
  MC_MERGE(g::trading, t, prev_close, f.prev_close);
  MC_MERGE(g::trading, t, high, f.high);
  MC_MERGE(g::trading, t, low, f.low);
  MC_MERGE(g::trading, t, amount, f.amount);
  MC_MERGE(g::trading, t, balance, f.balance);
  MC_MERGE(g::trading, t, timestamp, f.timestamp);
  MC_MERGE(g::trading, t, volume_rate, f.volume_rate);
  MC_MERGE(g::trading, t, inflow, f.inflow);
  MC_MERGE(g::trading, t, rise, f.rise);
  MC_MERGE(g::trading, t, fall, f.fall);
  MC_MERGE(g::trading, t, flatline, f.flatline);
  MC_MERGE(g::trading, t, sub_status, f.sub_status);
  // `f` goes in after many of its members were handed over with std::move, open, highest and
  // lowest among them, so this step must not rely on those. A new std::move above this point has
  // to be checked against what this call reads.
  merge_extended_hours(f, stock, changes);
  // The overnight book is kept apart from the regular one. Both pushes use the field name
  // "depths", and the group tells them apart.
  merge_depths(stock.over_night, as_span(f.overnight_bid_depths), as_span(f.overnight_ask_depths), 0);
  push_changed_field(changes, g::over_night, "depths");
}

// Applies an option answer in two stages: the part common to securities, then the contract terms.
// Unlike the stock and warrant merges it touches no brokers.
void merge_option_detail_into(OptionDetailRecord&& f, Stock& stock, StockChanges& changes) {
  StockData& sd = stock.stock_data;
  MC_MERGE(g::trade_status, stock, trade_status, f.trade_status);
  MC_MERGE(g::stock_data, sd, sub_market, std::move(f.sub_market));
  MC_MERGE(g::stock_data, sd, tags, std::move(f.tags));
  MC_MERGE(g::stock_data, sd, exchange, std::move(f.exchange));
  MC_MERGE(g::stock_data, sd, channel_info, std::move(f.channel_info));
  MC_MERGE(g::stock_data, sd, currency, std::move(f.currency));
  MC_MERGE(g::stock_data, sd, stock_template, f.tpl);
  MC_MERGE(g::stock_data, sd, stock_name, std::move(f.stock_name));
  MC_MERGE(g::stock_data, sd, stock_derivatives, std::move(f.stock_derivatives));
  merge_depths(stock.trading, as_span(f.bid_depths), as_span(f.ask_depths), 0);
  push_changed_field(changes, g::trading, "depths");
  QuoteData& t = stock.trading.data;
  MC_MERGE(g::trading, t, sub_status, f.sub_status);
  MC_MERGE(g::trading, t, timestamp, f.timestamp);
  MC_MERGE(g::trading, t, last_done, f.last_done);
  MC_MERGE(g::trading, t, open, std::move(f.open));
  MC_MERGE(g::trading, t, high, f.high);
  MC_MERGE(g::trading, t, low, f.low);
  MC_MERGE(g::trading, t, prev_close, f.prev_close);
  MC_MERGE(g::trading, t, amount, f.amount);
  MC_MERGE(g::trading, t, balance, f.balance);
  OptionData* o = option_data(stock);
  // Without an option block the contract terms are dropped, but what was merged above stays in the
  // stock and its entries stay in `changes`.
  if (!o) return;
  MC_MERGE(g::option_data, *o, day_to_expire, f.day_to_expire);
  MC_MERGE(g::option_data, *o, strike_price, f.strike_price);
  MC_MERGE(g::option_data, *o, expire_date, std::move(f.expire_date));
  MC_MERGE(g::option_data, *o, open_interest, f.open_interest);
  MC_MERGE(g::option_data, *o, contract_multiplier, std::move(f.contract_multiplier));
  MC_MERGE(g::option_data, *o, contract_type, std::move(f.contract_type));
  MC_MERGE(g::option_data, *o, contract_size, std::move(f.contract_size));
  MC_MERGE(g::option_data, *o, implied_volatility, f.implied_volatility);
  MC_MERGE(g::option_data, *o, direction, std::move(f.direction));
  MC_MERGE(g::option_data, *o, underlying_counter_id, f.underlying_counter_id);
  MC_MERGE(g::option_data, *o, historical_volatility, f.historical_volatility);
  MC_MERGE(g::option_data, *o, dividend_to_expire, f.dividend_to_expire);
}

// Applies a warrant answer in the same two stages as the option merge, with latency and brokers
// added to the common part.
void merge_warrant_detail_into(WarrantDetailRecord&& f, Stock& stock, StockChanges& changes) {
  StockData& sd = stock.stock_data;
  MC_MERGE(g::trade_status, stock, trade_status, f.trade_status);
  MC_MERGE(g::stock_data, sd, latency, f.latency);
  MC_MERGE(g::stock_data, sd, stock_template, f.tpl);
  MC_MERGE(g::stock_data, sd, stock_name, std::move(f.stock_name));
  MC_MERGE(g::stock_data, sd, tags, std::move(f.tags));
  MC_MERGE(g::stock_data, sd, sub_market, std::move(f.sub_market));
  MC_MERGE(g::stock_data, sd, exchange, std::move(f.exchange));
  MC_MERGE(g::stock_data, sd, channel_info, std::move(f.channel_info));
  MC_MERGE(g::stock_data, sd, stock_derivatives, std::move(f.stock_derivatives));
  MC_MERGE(g::stock_data, sd, currency, std::move(f.currency));
  merge_brokers(stock.trading, as_span(f.bid_brokers), as_span(f.ask_brokers), 0);
  push_changed_field(changes, g::trading, "brokers");
  merge_depths(stock.trading, as_span(f.bid_depths), as_span(f.ask_depths), 0);
  push_changed_field(changes, g::trading, "depths");
  QuoteData& t = stock.trading.data;
  MC_MERGE(g::trading, t, timestamp, f.timestamp);
  MC_MERGE(g::trading, t, last_done, f.last_done);
  MC_MERGE(g::trading, t, open, std::move(f.open));
  MC_MERGE(g::trading, t, high, f.high);
  MC_MERGE(g::trading, t, low, f.low);
  MC_MERGE(g::trading, t, prev_close, f.prev_close);
  MC_MERGE(g::trading, t, amount, f.amount);
  MC_MERGE(g::trading, t, balance, f.balance);
  MC_MERGE(g::trading, t, sub_status, f.sub_status);
  WarrantData* w = warrant_data(stock);
  // As with options, a missing block ends the merge here and keeps the common part already
  // applied.
  if (!w) return;
  // Warrant terms are merged under g::option_data, the group the option merge uses as well. Names
  // such as expire_date and strike_price occur in both, so a reader of the changes cannot tell an
  // option from a warrant by group and field alone.
  MC_MERGE(g::option_data, *w, expire_date, std::move(f.expire_date));
  MC_MERGE(g::option_data, *w, last_trade_date, std::move(f.last_trade_date));
  MC_MERGE(g::option_data, *w, min_trading_unit, f.min_trading_unit);
  MC_MERGE(g::option_data, *w, outstanding_ratio, f.outstanding_ratio);
  MC_MERGE(g::option_data, *w, outstanding_qty, f.outstanding_qty);
  MC_MERGE(g::option_data, *w, implied_volatility, f.implied_volatility);
  MC_MERGE(g::option_data, *w, conversion_ratio, f.conversion_ratio);
  MC_MERGE(g::option_data, *w, category, std::move(f.category));
  MC_MERGE(g::option_data, *w, underlying_counter_id, f.underlying_counter_id);
  MC_MERGE(g::option_data, *w, strike_price, f.strike_price);
  MC_MERGE(g::option_data, *w, strike_price_ceiling, f.strike_price_ceiling);
  MC_MERGE(g::option_data, *w, strike_price_floor, f.strike_price_floor);
  MC_MERGE(g::option_data, *w, call_price, f.call_price);
  MC_MERGE(g::option_data, *w, day_to_expire, f.day_to_expire);
  MC_MERGE(g::option_data, *w, dividend_to_expire, f.dividend_to_expire);
}

// Runs the merge on a new list, so the result holds the changes of this one answer; use the _into
// form to collect several merges in one list. Room is reserved up front to spare regrowth while
// entries are added.
StockChanges merge_stock_detail(StockDetailFields&& f, Stock& stock) {
  StockChanges changes;
  changes.reserve(kChangesRoom);
  merge_stock_detail_into(std::move(f), stock, changes);
  return changes;
}

// The returned list can hold common changes even when the stock has no option block, so a filled
// list does not prove that contract terms were merged.
StockChanges merge_option_detail(OptionDetailRecord&& f, Stock& stock) {
  StockChanges changes;
  changes.reserve(kChangesRoom);
  merge_option_detail_into(std::move(f), stock, changes);
  return changes;
}

StockChanges merge_warrant_detail(WarrantDetailRecord&& f, Stock& stock) {
  StockChanges changes;
  changes.reserve(kChangesRoom);
  // The std::move is required: `f` is an lvalue by name, and the _into form accepts an rvalue.
  merge_warrant_detail_into(std::move(f), stock, changes);
  return changes;
}

}  // namespace engine::components::stock
