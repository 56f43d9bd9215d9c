/*
 * Merges pushed quotes, depths, brokers and trades into a `Stock` in place and reports each
 * overwritten field as a group and a name. A list or detail push first updates the trade state,
 * then picks the session it writes to: over_night by its quote source, pre_post by the stored
 * state, trading otherwise. Option pushes go to trading and, if the record has them, to the option
 * terms. `Changes` does the compare, store and record steps, in which an absent, zero or empty
 * pushed value means "not sent" and leaves the stored one alone. The versions that return a list
 * wrap those that fill the caller's.
 */
#include "engine/components/stock/push_merge.h"

#include <fmt/format.h>

#include "engine/components/stock/stock_merge.h"
#include "engine/log/log.h"

namespace engine::components::stock {
namespace {

namespace g = change_group;
constexpr std::string_view proto_target = "engine::ws::binary::proto";

// The changed fields go into the caller's list, emptied first: a list kept from push to push
// allocates nothing once it has held the longest.
class Changes {
 public:
  StockChanges& list;

  explicit Changes(StockChanges& out) : list(out) { list.clear(); }

  void add(std::uint8_t group, std::string_view name) { list.push_back(StockChange{group, name}); }
  // Present and different.
  void opt(std::uint8_t group, std::string_view name, OptDecimal& stored, const OptDecimal& value) {
    // An absent value keeps what is stored, and equality is by value: a stored 1.1 against a
    // pushed 1.100 records nothing.
    if (value && stored != value) {
      stored = value;
      add(group, name);
    }
  }
  // Non-zero and different.
  template <class T>
  void num(std::uint8_t group, std::string_view name, T& stored, T value) {
    // A push cannot reset a number to zero this way: a stored `rise` of 3 stays 3 when 0 arrives.
    // Otherwise any difference is stored, whether higher or lower.
    if (value != 0 && stored != value) {
      stored = value;
      add(group, name);
    }
  }
  void dec(std::uint8_t group, std::string_view name, Decimal& stored, const Decimal& value) {
    if (!value.is_zero() && stored != value) {
      stored = value;
      add(group, name);
    }
  }
  void text(std::uint8_t group, std::string_view name, std::string& stored, const std::string& value) {
    if (!value.empty() && stored != value) {
      stored = value;
      add(group, name);
    }
  }
};

void common_trade_status(Changes& c, Stock& stock, std::int32_t status) {
  // 0 and -1 carry no state. The stored state then stays, and with it the session that the rest of
  // the merge chooses.
  if (status != 0 && status != -1 && status != stock.trade_status) {
    stock.trade_status = status;
    c.add(g::trade_status, "trade_status");
  }
}

// In these states, list, detail and trades pushes that are not overnight go to the pre_post
// session.
bool pre_post_state(std::int32_t status) { return status == 201 || status == 203 || status == 206; }

void market_price_check(Changes& c, Stock& stock, const OptDecimal& market_price, std::int64_t sequence,
                        std::int64_t timestamp) {
  // Compared through the read-only access first; `edit()` is called only when a write follows.
  if (!market_price || stock.pre_post->data.last_done == market_price) return;
  OptDecimal& stored = stock.pre_post.edit().data.last_done;
  // Logged before the store, because `stored` refers to the live field and would otherwise show
  // the new price twice.
  LOG_ERROR(proto_target, "market price mismatched( {} ): {} sequence {} timestamp {}", debug_optional(stored),
            debug_optional(market_price), sequence, timestamp);
  stored = market_price;
  c.add(g::pre_post, "last_done");
}

// Used in the pre_post branches, where the push's `market_price` has gone to pre_post and its
// `last_done` should equal the trading price already held. Unlike `Changes::opt`, it takes absence
// as a value: a stored 10 against an absent price is a mismatch, while two absent prices are
// equal.
template <class Push>
void last_done_check(Changes& c, Stock& stock, const Push& push) {
  OptDecimal& stored = stock.trading.data.last_done;
  if (stored == push.last_done) return;
  LOG_ERROR(proto_target, "last done mismatched( {} ): {}", debug_optional(stored), debug_record(push));
  stored = push.last_done;  // an absent pushed value clears it
  c.add(g::pre_post, "last_done");
}

// Shared steps 1 to 9 of the two option pushes.
template <class Push>
void option_trading_steps(Changes& c, Stock& stock, const Push& p) {
  // Option pushes write to the trading session whatever the trade state is; there is no overnight
  // or pre_post choice for them.
  QuoteData& d = stock.trading.data;
  c.opt(g::trading, "last_done", d.last_done, p.last_done);
  c.num(g::trading, "timestamp", d.timestamp, p.timestamp);
  c.num(g::trading, "sequence", d.sequence, p.sequence);
  c.text(g::trading, "open", d.open, p.open);
  c.opt(g::trading, "high", d.high, p.high);
  c.opt(g::trading, "low", d.low, p.low);
  // The stored `amount` takes the push's `total_amount`, and `balance` below its `total_balance`.
  c.num(g::trading, "amount", d.amount, p.total_amount);
  c.opt(g::trading, "balance", d.balance, p.total_balance);
  c.num(g::trading, "sub_status", d.sub_status, p.sub_status);
}

std::string debug_text(std::string_view s) { return fmt::format("\"{}\"", s); }

}  // namespace

std::string debug_optional(const OptDecimal& value) {
  return value ? fmt::format("Some({})", value->to_string()) : std::string("None");
}

// Doubled braces print as single ones. Names and arguments are paired by position only, so a field
// added to the text needs its argument at the same place.
std::string debug_record(const NewQuoteList& p) {
  return fmt::format(
      "NewQuoteList {{ counter_id: {}, last_done: {}, trade_status: {}, market_price: {}, timestamp: {}, "
      "sequence: {}, pretrade_close: {}, total_amount: {}, total_balance: {}, rise: {}, fall: {}, flatline: {}, "
      "sub_status: {}, inflow: {}, prev_close: {}, quote_src: {} }}",
      p.counter_id, debug_optional(p.last_done), p.trade_status, debug_optional(p.market_price), p.timestamp,
      p.sequence, debug_optional(p.pretrade_close), p.total_amount, debug_optional(p.total_balance), p.rise, p.fall,
      p.flatline, p.sub_status, debug_optional(p.inflow), debug_optional(p.prev_close), p.quote_src);
}

// Prints both `amount` and `total_amount`; `convert_push_detail` stores only the total in the
// session, and likewise for the balance.
std::string debug_record(const NewQuoteDetail& p) {
  return fmt::format(
      "NewQuoteDetail {{ counter_id: {}, last_done: {}, trade_status: {}, market_price: {}, timestamp: {}, "
      "sequence: {}, pretrade_close: {}, total_amount: {}, total_balance: {}, rise: {}, fall: {}, flatline: {}, "
      "sub_status: {}, open: {}, high: {}, low: {}, amount: {}, balance: {}, market_high: {}, market_low: {}, "
      "market_amount: {}, market_balance: {}, inflow: {}, avg_price: {}, update_kline: {}, volume_rate: {}, "
      "prev_close: {}, quote_src: {} }}",
      p.counter_id, debug_optional(p.last_done), p.trade_status, debug_optional(p.market_price), p.timestamp,
      p.sequence, debug_optional(p.pretrade_close), p.total_amount, debug_optional(p.total_balance), p.rise, p.fall,
      p.flatline, p.sub_status, debug_text(p.open), debug_optional(p.high), debug_optional(p.low), p.amount,
      debug_optional(p.balance), debug_optional(p.market_high), debug_optional(p.market_low), p.market_amount,
      debug_optional(p.market_balance), debug_optional(p.inflow), debug_optional(p.avg_price), p.update_kline,
      debug_optional(p.volume_rate), debug_optional(p.prev_close), p.quote_src);
}

void convert_push_list(const NewQuoteList& p, Stock& stock, StockChanges& out) {
  // Empties `out` even when nothing changes, so the list never holds the changes of an earlier
  // push.
  Changes c(out);
  // Has to run before the session is chosen, since `pre_post_state` reads the stored state: a push
  // that moves it from 105 to 201 is itself merged into pre_post.
  common_trade_status(c, stock, p.trade_status);
  const bool overnight = p.quote_src == kOvernightQuoteSource;
  // The overnight source wins over the state: an overnight push goes to over_night even in state
  // 201.
  if (!overnight && pre_post_state(stock.trade_status)) {
    QuoteData& d = stock.pre_post.edit().data;
    // `market_price` is the price of this session; the push's own `last_done` is only checked
    // against trading at the end.
    c.opt(g::pre_post, "last_done", d.last_done, p.market_price);
    c.opt(g::pre_post, "prev_close", d.prev_close, p.pretrade_close);
    c.num(g::pre_post, "timestamp", d.timestamp, p.timestamp);
    c.num(g::pre_post, "sequence", d.sequence, p.sequence);
    c.num(g::pre_post, "sub_status", d.sub_status, p.sub_status);
    last_done_check(c, stock, p);
    return;
  }
  const std::uint8_t group = overnight ? g::over_night : g::trading;
  // Both choices are lvalues, so `d` refers to the stored session and not to a copy; over_night is
  // opened for editing only when chosen.
  QuoteData& d = overnight ? stock.over_night.edit().data : stock.trading.data;
  c.opt(group, "last_done", d.last_done, p.last_done);
  c.num(group, "timestamp", d.timestamp, p.timestamp);
  c.num(group, "sequence", d.sequence, p.sequence);
  c.num(group, "amount", d.amount, p.total_amount);
  c.opt(group, "balance", d.balance, p.total_balance);
  c.num(group, "rise", d.rise, p.rise);
  c.num(group, "fall", d.fall, p.fall);
  c.num(group, "flatline", d.flatline, p.flatline);
  c.num(group, "sub_status", d.sub_status, p.sub_status);
  c.opt(group, "inflow", d.inflow, p.inflow);
  c.opt(group, "prev_close", d.prev_close, p.prev_close);
  market_price_check(c, stock, p.market_price, p.sequence, p.timestamp);
  // This push brings no high or low, so they are derived from its price. Overnight prices do not
  // take part.
  if (!overnight && p.last_done) {
    const Decimal& price = *p.last_done;
    QuoteData& t = stock.trading.data;
    StockData& sd = stock.stock_data;
    // With a high of 10.5 and a year high of 11, a price of 10.8 moves only the high, and 11.2
    // moves both. An equal price records nothing.
    if (!t.high || price > *t.high) {
      t.high = price;
      c.add(g::trading, "high");
      // Looked at only after the session's high has moved; a price at or below that high leaves
      // the year untouched.
      if (!sd.year_high || price > *sd.year_high) {
        sd.year_high = price;
        c.add(g::stock_data, "year_high");
      }
    }
    // Not an `else`: when neither bound is stored yet, the first price becomes both high and low.
    if (!t.low || price < *t.low) {
      t.low = price;
      c.add(g::trading, "low");
      if (!sd.year_low || price < *sd.year_low) {
        sd.year_low = price;
        c.add(g::stock_data, "year_low");
      }
    }
  }
}

void convert_push_detail(const NewQuoteDetail& p, Stock& stock, StockChanges& out) {
  Changes c(out);
  // Runs first for the same reason as in `convert_push_list`: the branch below depends on the
  // updated state.
  common_trade_status(c, stock, p.trade_status);
  const bool overnight = p.quote_src == kOvernightQuoteSource;
  if (!overnight && pre_post_state(stock.trade_status)) {
    QuoteData& d = stock.pre_post.edit().data;
    c.opt(g::pre_post, "last_done", d.last_done, p.market_price);
    // In this branch amount, balance, high and low come from the `market_` members, not from the
    // session totals used further down.
    c.num(g::pre_post, "amount", d.amount, p.market_amount);
    c.opt(g::pre_post, "balance", d.balance, p.market_balance);
    c.opt(g::pre_post, "high", d.high, p.market_high);
    c.opt(g::pre_post, "low", d.low, p.market_low);
    c.opt(g::pre_post, "prev_close", d.prev_close, p.pretrade_close);
    c.opt(g::pre_post, "avg_price", d.avg_price, p.avg_price);
    c.num(g::pre_post, "timestamp", d.timestamp, p.timestamp);
    c.num(g::pre_post, "sequence", d.sequence, p.sequence);
    c.num(g::pre_post, "sub_status", d.sub_status, p.sub_status);
    last_done_check(c, stock, p);
    return;
  }
  const std::uint8_t group = overnight ? g::over_night : g::trading;
  QuoteData& d = overnight ? stock.over_night.edit().data : stock.trading.data;
  c.opt(group, "last_done", d.last_done, p.last_done);
  c.num(group, "timestamp", d.timestamp, p.timestamp);
  c.num(group, "sequence", d.sequence, p.sequence);
  c.num(group, "amount", d.amount, p.total_amount);
  c.opt(group, "balance", d.balance, p.total_balance);
  c.num(group, "rise", d.rise, p.rise);
  c.num(group, "fall", d.fall, p.fall);
  c.num(group, "flatline", d.flatline, p.flatline);
  c.num(group, "sub_status", d.sub_status, p.sub_status);
  c.text(group, "open", d.open, p.open);
  // High and low are taken as sent, on any difference: a stored high of 10.5 becomes 10.3 when the
  // push says so.
  c.opt(group, "high", d.high, p.high);
  c.opt(group, "low", d.low, p.low);
  c.opt(group, "inflow", d.inflow, p.inflow);
  c.opt(group, "avg_price", d.avg_price, p.avg_price);
  // Set but not cleared here: a push with false leaves a stored true alone and records nothing.
  if (p.update_kline && !d.update_kline) {
    d.update_kline = true;
    c.add(group, "update_kline");
  }
  c.opt(group, "volume_rate", d.volume_rate, p.volume_rate);
  c.opt(group, "prev_close", d.prev_close, p.prev_close);
  market_price_check(c, stock, p.market_price, p.sequence, p.timestamp);
  if (!overnight) {
    StockData& sd = stock.stock_data;
    // The year range only widens, and from the pushed high and low rather than the last price: a
    // year high of 20 becomes 20.4 for a pushed 20.4 and stays for 19.9.
    if (p.high && (!sd.year_high || *p.high > *sd.year_high)) {
      sd.year_high = p.high;
      c.add(g::stock_data, "year_high");
    }
    if (p.low && (!sd.year_low || *p.low < *sd.year_low)) {
      sd.year_low = p.low;
      c.add(g::stock_data, "year_low");
    }
  }
}

void merge_push_quote(const OptionPricePush& p, Stock& stock, StockChanges& out) {
  Changes c(out);
  common_trade_status(c, stock, p.trade_status);
  option_trading_steps(c, stock, p);
  // Null for a record without option data; the trading fields merged above are kept in that case.
  if (OptionData* o = option_data(stock)) {
    c.dec(g::option_data, "open_interest", o->open_interest, p.open_interest);
    c.opt(g::option_data, "implied_volatility", o->implied_volatility, p.implied_volatility);
  }
}

void merge_push_option_quote(const OptionListPricePush& p, Stock& stock, StockChanges& out) {
  Changes c(out);
  common_trade_status(c, stock, p.trade_status);
  option_trading_steps(c, stock, p);
  if (OptionData* o = option_data(stock)) {
    // A zero volume counts as not sent, like an absent price, so the last known bid and ask stay.
    c.num(g::option_data, "bid_volume", o->bid_volume, p.bid_volume);
    c.opt(g::option_data, "bid_price", o->bid_price, p.bid_price);
    c.num(g::option_data, "ask_volume", o->ask_volume, p.ask_volume);
    c.opt(g::option_data, "ask_price", o->ask_price, p.ask_price);
    c.dec(g::option_data, "open_interest", o->open_interest, p.open_interest);
    c.opt(g::option_data, "implied_volatility", o->implied_volatility, p.implied_volatility);
  }
}

namespace {

// One allocation for the changes of a push: a detail push names at most a few dozen fields.
template <class Push>
StockChanges new_list(void (*merge)(const Push&, Stock&, StockChanges&), const Push& push, Stock& stock) {
  StockChanges out;
  // A longer list only costs another allocation.
  out.reserve(16);
  merge(push, stock, out);
  return out;
}

}  // namespace

// The name stands for two overloads; the pointer type of `new_list` selects the one that fills a
// list, so this does not call itself.
StockChanges convert_push_list(const NewQuoteList& p, Stock& stock) { return new_list(convert_push_list, p, stock); }
StockChanges convert_push_detail(const NewQuoteDetail& p, Stock& stock) {
  return new_list(convert_push_detail, p, stock);
}
StockChanges merge_push_quote(const OptionPricePush& p, Stock& stock) { return new_list(merge_push_quote, p, stock); }
StockChanges merge_push_option_quote(const OptionListPricePush& p, Stock& stock) {
  return new_list(merge_push_option_quote, p, stock);
}

StockChanges apply_depths_push(const DepthPush& p, Stock& stock) {
  const bool overnight = p.quote_src == kOvernightQuoteSource;
  // Only the quote source decides here: in state 201 a depth push still goes to trading.
  Quoting& session = overnight ? stock.over_night.edit() : stock.trading;
  // A false result from `merge_depths` is reported as an empty list, so the caller sees no change.
  if (!merge_depths(session, p.bid, p.ask, p.sequence)) return {};
  return {StockChange{overnight ? g::over_night : g::trading, "depths"}};
}

StockChanges apply_brokers_push(const BrokerPush& p, Stock& stock) {
  // Brokers have a single target, the trading session; neither source nor state is looked at.
  if (!merge_brokers(stock.trading, p.bid, p.ask, p.sequence)) return {};
  return {StockChange{g::trading, "brokers"}};
}

StockChanges apply_trades_push(const TradesPush& p, Stock& stock) {
  // A pointer, because the branches below point it at another session, which a reference could not
  // do.
  Quoting* session = &stock.trading;
  std::uint8_t group = g::trading;
  if (p.quote_src == kOvernightQuoteSource) {
    session = &stock.over_night.edit();
    // The group has to change together with the session, or the change would name the wrong one.
    group = g::over_night;
  } else if (pre_post_state(stock.trade_status)) {
    session = &stock.pre_post.edit();
    group = g::pre_post;
  }
  // The change is reported without a check, even for an empty list of trades.
  append_trades_keep_latest(session->trades, p.trades);
  return {StockChange{group, "trades"}};
}

}  // namespace engine::components::stock
