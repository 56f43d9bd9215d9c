/*
 * Writes a stock as JSON by walking its members in a fixed order and handing each to the `put`
 * overload for its C++ type, which writes the key and then the value. `stock_to_json` owns a
 * writer and takes the finished text from it, while the other two public functions write into a
 * writer of the caller, so their objects can be nested in larger ones. Members with a structure of
 * their own have separate helpers that open and close the inner object. Nothing is discovered
 * automatically: a new member reaches the JSON only when a line is added for it, at the place
 * where its key should stand.
 */
#include "engine/components/stock/stock_json.h"

#include <algorithm>

#include "engine/util/json/write.h"

namespace engine::components::stock {
namespace {

using util::json::Writer;

// Written as a string so that a reader that parses numbers as doubles can neither round the value
// nor drop its trailing zeros.
void put(Writer& w, std::string_view key, const Decimal& d) {
  w.key(key);
  w.string(d.to_string());
}
// The key is written even when the value is absent, so the set of keys does not depend on which
// decimals are filled.
void put(Writer& w, std::string_view key, const OptDecimal& d) {
  w.key(key);
  if (d) {
    w.string(d->to_string());
  } else {
    w.null();
  }
}
void put(Writer& w, std::string_view key, const std::string& s) {
  w.key(key);
  w.string(s);
}
// A string literal passed as the value would land here, because pointer to bool is a standard
// conversion and beats building a `std::string`. Pass a real `std::string` for text.
void put(Writer& w, std::string_view key, bool b) {
  w.key(key);
  w.boolean(b);
}
void put(Writer& w, std::string_view key, std::int64_t i) {
  w.key(key);
  w.number(i);
}
// Without this overload a 32-bit value would convert equally well to the bool and to both 64-bit
// forms, and the call would be ambiguous. The same holds for the unsigned form below.
void put(Writer& w, std::string_view key, std::int32_t i) { put(w, key, std::int64_t{i}); }
void put(Writer& w, std::string_view key, std::uint64_t u) {
  w.key(key);
  w.number(u);
}
void put(Writer& w, std::string_view key, std::uint32_t u) { put(w, key, std::uint64_t{u}); }
// Used by both counter overloads, so the empty counter looks the same whether or not the member is
// optional.
void counter_text(Writer& w, const Counter& c) { w.string(c.is_default() ? std::string_view{} : c.text()); }
void put(Writer& w, std::string_view key, const Counter& c) {
  w.key(key);
  counter_text(w, c);
}
// Two kinds of absence stay apart here: no counter gives null, a default counter gives an empty
// string.
void put(Writer& w, std::string_view key, const std::optional<Counter>& c) {
  w.key(key);
  if (c) {
    counter_text(w, *c);
  } else {
    w.null();
  }
}
void put(Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.key(key);
  w.begin_array();
  for (const auto& s : list) w.string(s);
  w.end_array();
}

void write_ah_premium(Writer& w, const SharedOptional<NewAhPremium>& ah) {
  w.key("ah_premium");
  // The key is already out, so a value has to follow before leaving; null serves as that value.
  if (!ah) return w.null();
  w.begin_object();
  put(w, "counter_id", ah->counter_id);
  put(w, "last_done", ah->last_done);
  put(w, "prev_close", ah->prev_close);
  w.end_object();
}

void write_adr_rate(Writer& w, const SharedOptional<NewAdrRate>& adr) {
  w.key("adr_rate");
  if (!adr) return w.null();
  w.begin_object();
  put(w, "counter_id", adr->counter_id);
  put(w, "rate", adr->rate);
  w.end_object();
}

// Keys are written sorted so that equal maps give equal texts.
void write_channel_info(Writer& w, const ChannelInfo& info) {
  w.key("channel_info");
  // Pointers into `info` are sorted instead of copies of its entries; they stay valid because the
  // map is not changed in the meantime.
  std::vector<const ChannelInfo::value_type*> entries;
  entries.reserve(info.size());
  for (const auto& e : info) entries.push_back(&e);
  // Sorts by the key through a projection. The explicit reference return type matters: with a
  // plain `auto` result every comparison would copy two strings.
  std::ranges::sort(entries, {}, [](const auto* e) -> const std::string& { return e->first; });
  w.begin_object();
  for (const auto* e : entries) {
    w.key(e->first);
    w.begin_object();
    put(w, "tradeable", e->second.tradeable);
    put(w, "margin", e->second.margin);
    put(w, "restricted", e->second.restricted);
    put(w, "sip_status", e->second.sip_status);
    w.end_object();
  }
  w.end_object();
}

// `ah_premium`, `channel_info` and `adr_rate` are nested objects and go through their own writers,
// which write the key themselves; the other members are single `put` calls.
void write_stock_data(Writer& w, const StockData& d) {
  w.begin_object();
  put(w, "year_high", d.year_high);
  put(w, "year_low", d.year_low);
  put(w, "limit_up", d.limit_up);
  put(w, "limit_down", d.limit_down);
  write_ah_premium(w, d.ah_premium);
  put(w, "depth_rate", d.depth_rate);
  put(w, "lowest", d.lowest);
  put(w, "highest", d.highest);
  put(w, "prev_year_close", d.prev_year_close);
  put(w, "unit", d.unit);
  put(w, "stock_template", d.stock_template);
  put(w, "factor_a", d.factor_a);
  put(w, "factor_b", d.factor_b);
  put(w, "ten_day_prev_close", d.ten_day_prev_close);
  put(w, "five_minutes_rise", d.five_minutes_rise);
  put(w, "latency", d.latency);
  put(w, "sub_market", d.sub_market);
  put(w, "tags", d.tags);
  put(w, "eps", d.eps);
  put(w, "eps_ttm", d.eps_ttm);
  put(w, "eps_forecast", d.eps_forecast);
  put(w, "total_shares", d.total_shares);
  put(w, "circulating_shares", d.circulating_shares);
  put(w, "dps", d.dps);
  put(w, "bps", d.bps);
  put(w, "dps_rate", d.dps_rate);
  put(w, "hk_shares", d.hk_shares);
  put(w, "industry_counter_id", d.industry_counter_id);
  put(w, "industry_name", d.industry_name);
  put(w, "stock_name", d.stock_name);
  put(w, "twenty_day_prev_close", d.twenty_day_prev_close);
  put(w, "market_cap", d.market_cap);
  put(w, "currency", d.currency);
  put(w, "dividend_yield", d.dividend_yield);
  put(w, "available_levels", d.available_levels);
  put(w, "exchange", d.exchange);
  put(w, "one_week_prev_close", d.one_week_prev_close);
  put(w, "one_month_prev_close", d.one_month_prev_close);
  put(w, "six_month_prev_close", d.six_month_prev_close);
  put(w, "one_year_prev_close", d.one_year_prev_close);
  put(w, "three_year_prev_close", d.three_year_prev_close);
  put(w, "ipo_price", d.ipo_price);
  put(w, "cnconnect_neue", d.cnconnect_neue);
  put(w, "short_sell", d.short_sell);
  put(w, "ticker_size", d.ticker_size);
  write_channel_info(w, d.channel_info);
  put(w, "base_large_balance", d.base_large_balance);
  put(w, "first_kline_timestamp", d.first_kline_timestamp);
  put(w, "stock_derivatives", d.stock_derivatives);
  write_adr_rate(w, d.adr_rate);
  put(w, "close", d.close);
  put(w, "upgrade", d.upgrade);
  put(w, "show_kline_type", d.show_kline_type);
  put(w, "constituent_stock", d.constituent_stock);
  put(w, "amount_precision", d.amount_precision);
  put(w, "support_overnight", d.support_overnight);
  w.end_object();
}

// Opens no object: the fields go into the one `write_extra_data` has opened, right after its
// "type", so this may only be called from between that begin and end.
void write_option(Writer& w, const OptionData& o) {
  put(w, "day_to_expire", o.day_to_expire);
  put(w, "strike_price", o.strike_price);
  put(w, "expire_date", o.expire_date);
  put(w, "open_interest", o.open_interest);
  put(w, "contract_multiplier", o.contract_multiplier);
  put(w, "contract_type", o.contract_type);
  put(w, "contract_size", o.contract_size);
  put(w, "implied_volatility", o.implied_volatility);
  put(w, "direction", o.direction);
  put(w, "underlying_counter_id", o.underlying_counter_id);
  put(w, "historical_volatility", o.historical_volatility);
  put(w, "dividend_to_expire", o.dividend_to_expire);
  put(w, "bid_volume", o.bid_volume);
  put(w, "bid_price", o.bid_price);
  put(w, "ask_volume", o.ask_volume);
  put(w, "ask_price", o.ask_price);
}

// Adds to the caller's open object as `write_option` does. Some keys, such as `strike_price`,
// occur in both forms, so a reader has to look at "type" first.
void write_warrant(Writer& w, const WarrantData& o) {
  put(w, "day_to_expire", o.day_to_expire);
  put(w, "strike_price", o.strike_price);
  put(w, "expire_date", o.expire_date);
  put(w, "underlying_counter_id", o.underlying_counter_id);
  put(w, "implied_volatility", o.implied_volatility);
  put(w, "dividend_to_expire", o.dividend_to_expire);
  put(w, "last_trade_date", o.last_trade_date);
  put(w, "min_trading_unit", o.min_trading_unit);
  put(w, "outstanding_ratio", o.outstanding_ratio);
  put(w, "outstanding_qty", o.outstanding_qty);
  put(w, "conversion_ratio", o.conversion_ratio);
  put(w, "category", o.category);
  put(w, "strike_price_ceiling", o.strike_price_ceiling);
  put(w, "strike_price_floor", o.strike_price_floor);
  put(w, "call_price", o.call_price);
}

void write_extra_data(Writer& w, const ExtraData& extra) {
  w.begin_object();
  // The key is written ahead of the branches, so each branch must begin with exactly one string
  // value before it adds further keys.
  w.key("type");
  if (const auto* o = std::get_if<OptionData>(&extra)) {
    w.string("option");
    write_option(w, *o);
  } else if (const auto* wt = std::get_if<WarrantData>(&extra)) {
    w.string("warrant");
    write_warrant(w, *wt);
  } else {
    // Catches whatever is neither an option nor a warrant and adds no fields. A new alternative of
    // the variant would also come out as "underlying" until it gets its own branch.
    w.string("underlying");
  }
  w.end_object();
}

void write_quoting(Writer& w, std::string_view key, const Quoting& q) {
  w.key(key);
  w.begin_object();
  w.key("data");
  write_quote_data_json(w, q.data);
  w.end_object();
}

}  // namespace

// Public, unlike the helpers above; `write_quoting` reaches it through the header's declaration.
void write_quote_data_json(Writer& w, const QuoteData& d) {
  w.begin_object();
  put(w, "last_done", d.last_done);
  put(w, "last_done_time", d.last_done_time);
  put(w, "sub_status", d.sub_status);
  put(w, "timestamp", d.timestamp);
  put(w, "sequence", d.sequence);
  put(w, "amount", d.amount);
  put(w, "balance", d.balance);
  put(w, "rise", d.rise);
  put(w, "fall", d.fall);
  put(w, "flatline", d.flatline);
  put(w, "inflow", d.inflow);
  put(w, "avg_price", d.avg_price);
  put(w, "prev_close", d.prev_close);
  put(w, "open", d.open);
  put(w, "high", d.high);
  put(w, "low", d.low);
  put(w, "update_kline", d.update_kline);
  put(w, "volume_rate", d.volume_rate);
  w.end_object();
}

void write_stock_json(Writer& w, const Stock& s) {
  w.begin_object();
  put(w, "counter", s.counter);
  put(w, "trade_status", s.trade_status);
  w.key("stock_data");
  write_stock_data(w, s.stock_data);
  w.key("extra_data");
  write_extra_data(w, *s.extra_data);
  write_quoting(w, "trading", s.trading);
  // A session nobody filled holds no block and reads as an empty `Quoting`, so its object is
  // written with default values and is never null. The same goes for `over_night`.
  write_quoting(w, "pre_post", *s.pre_post);
  write_quoting(w, "over_night", *s.over_night);
  w.end_object();
}

std::string stock_to_json(const Stock& stock) {
  Writer w;
  write_stock_json(w, stock);
  return w.take();
}

}  // namespace engine::components::stock
