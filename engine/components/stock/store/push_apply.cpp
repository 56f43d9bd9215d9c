/*
 * Turns the body of a gateway push into a change of the stock store. The command number picks the
 * protobuf message and its converter; the converter fills a push record, and the record's type
 * then selects the apply_push overload that merges it. A decoding or conversion error is returned
 * before the store is touched, so a push is applied from a complete record or not at all. Quote
 * pushes go on to the candles after the record update, while depth, broker and trade pushes change
 * the record only.
 */
#include "engine/components/stock/store/push_apply.h"

#include <fmt/format.h>

#include "engine/components/stock/push_merge.h"
#include "engine/components/stock/stock_merge.h"
#include "engine/components/stock/trade_status.h"
#include "engine/proto/convert.h"
#include "engine/proto/messages_impl.h"

namespace engine::components::stock {
namespace {

namespace gw = zq::quote::gateway;
using proto::read_decimal_text;
using quote::line::KlineQuote;

// Each step either fills its part or leaves the first error, so the conversions read as a list.
class Reader {
 public:
  // Absent as long as each conversion has succeeded; read_push_into hands it out as its result.
  std::optional<std::string> error;

  Counter counter(const std::string& text) {
    auto c = counter_from_string(text);
    if (!c) {
      fail(c.error().message);
      // The empty counter only lets the remaining fields be read; the error already set makes
      // converted() discard the record.
      return Counter();
    }
    return *c;
  }
  std::int64_t number(const std::string& text) {
    auto n = parse_optional_number(text);
    if (!n) {
      fail(n.error());
      return 0;
    }
    return *n;
  }

 private:
  void fail(std::string text) {
    // Later failures are dropped, so a push with a bad counter id and a bad rise reports the
    // counter id, which is read first.
    if (!error) error = std::move(text);
  }
};

// The record made in place in the expected value, which the return then hands over as it is.
template <class T, class M>
std::expected<T, std::string> converted(const M& m) {
  std::expected<T, std::string> out(std::in_place);
  // The record may be half filled at this point; assigning the error destroys it, so a caller can
  // never see a partial push.
  if (auto error = read_push_into(m, *out)) out = std::unexpected(std::move(*error));
  return out;
}

// A pushed state the table does not know becomes -1, which the merge's common step ignores.
std::int32_t known_status(std::int32_t code) { return trade_status_code(trade_status_from_code(code)); }

// The initialiser goes by position, and count and volume have the same type, so swapping them
// would still compile. The price stays the text that was sent and is not parsed.
Depth depth_row(const gw::Depth& d) { return Depth{d.price_level(), d.count(), d.volume(), d.price()}; }
BrokerDepth broker_row(const gw::BrokerDepth& b) {
  // The ids are packed straight from the message's range, without a list of strings in between.
  return BrokerDepth{b.price_level(), BrokerIds(b.brokers().begin(), b.brokers().end())};
}

// The part of the candle input that the four quote pushes have in common; the volume and average
// price keep their defaults unless the caller sets them.
KlineQuote base_view(std::int64_t timestamp, std::int32_t status, const OptDecimal& last_done,
                     std::uint64_t total_amount, const OptDecimal& total_balance) {
  KlineQuote q;
  q.timestamp = timestamp;
  q.trade_status = trade_status_from_code(status);
  // An absent last price reaches the candles as zero, not as absent.
  q.price = last_done.value_or(Decimal());
  q.totals = quote::line::KlineVolume{total_amount, total_balance};
  return q;
}

// Both steps use the same push: the record is merged first, then the candles get a view built from
// the push itself and not from the merged record. A value that the merge ignores or adjusts
// therefore still reaches the candles as it was sent.
template <class Push>
void update_then_candles(StockStore& store, const Push& push, void (*merge)(const Push&, Stock&, StockChanges&),
                         KlinePushKind kind) {
  store.update_stock(push.counter_id, [&](Stock& s, StockChanges& changes) { merge(push, s, changes); });
  store.apply_push(push.counter_id, kline_quote(push), kind);
}

// Message has to be named by the caller, since nothing in the arguments reveals it; Convert must
// accept that message and return an expected push record.
template <class Message, class Convert>
std::expected<void, std::string> decode_apply(StockStore& store, std::string_view body, Convert convert) {
  auto message = proto::decode<Message>(body);
  if (!message) return std::unexpected(std::move(message.error().message));
  auto record = convert(*message);
  if (!record) return std::unexpected(std::move(record.error()));
  // Overload resolution on the record type chooses the merge, so a new kind of push needs its own
  // apply_push overload besides a converter.
  apply_push(store, *record);
  return {};
}

}  // namespace

std::optional<std::string> read_push_into(const gw::QuoteList& m, NewQuoteList& p) {
  Reader r;
  p.counter_id = r.counter(m.counter_id());
  p.last_done = read_decimal_text(m.last_done());
  p.trade_status = known_status(m.trade_status());
  p.market_price = read_decimal_text(m.market_price());
  p.timestamp = m.timestamp();
  p.sequence = m.sequence();
  p.pretrade_close = read_decimal_text(m.pretrade_close());
  p.total_amount = m.total_amount();
  p.total_balance = read_decimal_text(m.total_balance());
  // These three counts arrive as text, and one that does not parse rejects the whole push. The
  // decimal fields bypass the Reader, so they never leave an error in it.
  p.rise = r.number(m.rise());
  p.fall = r.number(m.fall());
  p.flatline = r.number(m.flatline());
  p.sub_status = m.sub_status();
  p.inflow = read_decimal_text(m.inflow());
  p.prev_close = read_decimal_text(m.prev_close());
  p.quote_src = m.quote_src();
  // A member of a local object is not moved implicitly on return, so without std::move the text
  // would be copied.
  return std::move(r.error);
}

std::optional<std::string> read_push_into(const gw::QuoteDetail& m, NewQuoteDetail& p) {
  Reader r;
  p.counter_id = r.counter(m.counter_id());
  p.last_done = read_decimal_text(m.last_done());
  p.trade_status = known_status(m.trade_status());
  p.market_price = read_decimal_text(m.market_price());
  p.timestamp = m.timestamp();
  p.sequence = m.sequence();
  p.pretrade_close = read_decimal_text(m.pretrade_close());
  p.total_amount = m.total_amount();
  p.total_balance = read_decimal_text(m.total_balance());
  p.rise = r.number(m.rise());
  p.fall = r.number(m.fall());
  p.flatline = r.number(m.flatline());
  p.sub_status = m.sub_status();
  p.open = m.open();
  p.high = read_decimal_text(m.high());
  p.low = read_decimal_text(m.low());
  // Amount and balance are kept apart from total_amount and total_balance: kline_quote passes the
  // first pair on as the volume and the second as the totals.
  p.amount = m.amount();
  p.balance = read_decimal_text(m.balance());
  p.market_high = read_decimal_text(m.market_high());
  p.market_low = read_decimal_text(m.market_low());
  p.market_amount = m.market_amount();
  p.market_balance = read_decimal_text(m.market_balance());
  p.inflow = read_decimal_text(m.inflow());
  p.avg_price = read_decimal_text(m.avg_price());
  p.update_kline = m.update_kline();
  p.volume_rate = read_decimal_text(m.volume_rate());
  p.prev_close = read_decimal_text(m.prev_close());
  p.quote_src = m.quote_src();
  return std::move(r.error);
}

std::optional<std::string> read_push_into(const gw::QuoteOptionPrice& m, OptionPricePush& p) {
  Reader r;
  p.counter_id = r.counter(m.counter_id());
  p.last_done = read_decimal_text(m.last_done());
  p.trade_status = known_status(m.trade_status());
  p.timestamp = m.timestamp();
  p.sequence = m.sequence();
  p.open = m.open();
  p.high = read_decimal_text(m.high());
  p.low = read_decimal_text(m.low());
  p.amount = m.amount();
  p.balance = read_decimal_text(m.balance());
  p.total_amount = m.total_amount();
  p.total_balance = read_decimal_text(m.total_balance());
  p.sub_status = m.sub_status();
  // Built directly from the message field, so it carries a value in each push; a zero that was
  // sent cannot be told from a field left out.
  p.open_interest = Decimal(m.open_interest());
  p.implied_volatility = read_decimal_text(m.implied_volatility());
  return std::move(r.error);
}

std::optional<std::string> read_push_into(const gw::QuoteOptionListPrice& m, OptionListPricePush& p) {
  Reader r;
  p.counter_id = r.counter(m.counter_id());
  p.last_done = read_decimal_text(m.last_done());
  p.trade_status = known_status(m.trade_status());
  p.timestamp = m.timestamp();
  p.sequence = m.sequence();
  p.open = m.open();
  p.high = read_decimal_text(m.high());
  p.low = read_decimal_text(m.low());
  // This message supplies totals but no separate amount and balance, which is why its candle view
  // has no volume of its own.
  p.total_amount = m.total_amount();
  p.total_balance = read_decimal_text(m.total_balance());
  p.sub_status = m.sub_status();
  p.bid_volume = m.bid_volume();
  p.bid_price = read_decimal_text(m.bid_price());
  p.ask_volume = m.ask_volume();
  p.ask_price = read_decimal_text(m.ask_price());
  p.open_interest = Decimal(m.open_interest());
  p.implied_volatility = read_decimal_text(m.implied_volatility());
  return std::move(r.error);
}

std::optional<std::string> read_push_into(const gw::QuoteDepth& m, DepthPush& p) {
  Reader r;
  p.counter_id = r.counter(m.counter_id());
  // Rows are appended in the order of the message; nothing here sorts them or checks their price
  // levels.
  p.bid.reserve(static_cast<std::size_t>(m.bid_depths_size()));
  for (const auto& d : m.bid_depths()) p.bid.push_back(depth_row(d));
  p.ask.reserve(static_cast<std::size_t>(m.ask_depths_size()));
  for (const auto& d : m.ask_depths()) p.ask.push_back(depth_row(d));
  p.sequence = m.sequence();
  p.quote_src = m.quote_src();
  return std::move(r.error);
}

std::optional<std::string> read_push_into(const gw::BrokerList& m, BrokerPush& p) {
  Reader r;
  p.counter_id = r.counter(m.counter_id());
  for (const auto& b : m.bid_brokers()) p.bid.push_back(broker_row(b));
  for (const auto& b : m.ask_brokers()) p.ask.push_back(broker_row(b));
  p.sequence = m.sequence();
  return std::move(r.error);
}

std::optional<std::string> read_push_into(const gw::QuoteTrades& m, TradesPush& p) {
  Reader r;
  p.counter_id = r.counter(m.counter_id());
  const int n = m.trades_size();
  // Only the last kMaxTrades rows are converted, as a record keeps no more than that: with 1200
  // trades first is 200 and rows 200 to 1199 remain, with 1000 or fewer it is 0 and all remain.
  const int first = n > static_cast<int>(kMaxTrades) ? n - static_cast<int>(kMaxTrades) : 0;
  p.trades.reserve(static_cast<std::size_t>(n - first));
  for (int i = first; i < n; ++i) {
    const gw::QuoteTrade& t = m.trades(i);
    // The values go in by position and must follow the member order of Trade; several are
    // integers, so a wrong order could compile unnoticed.
    p.trades.push_back(Trade{t.sequence(), t.exchange_id(), t.price(), t.amount(), t.timestamp(), t.direction(),
                             t.trade_type(), t.trade_session()});
  }
  p.quote_src = m.quote_src();
  return std::move(r.error);
}

std::expected<NewQuoteList, std::string> new_quote_list(const gw::QuoteList& m) {
  return converted<NewQuoteList>(m);
}

std::expected<NewQuoteDetail, std::string> new_quote_detail(const gw::QuoteDetail& m) {
  return converted<NewQuoteDetail>(m);
}

std::expected<OptionPricePush, std::string> option_price_push(const gw::QuoteOptionPrice& m) {
  return converted<OptionPricePush>(m);
}

std::expected<OptionListPricePush, std::string> option_list_price_push(const gw::QuoteOptionListPrice& m) {
  return converted<OptionListPricePush>(m);
}

std::expected<DepthPush, std::string> depth_push(const gw::QuoteDepth& m) {
  return converted<DepthPush>(m);
}

std::expected<BrokerPush, std::string> broker_push(const gw::BrokerList& m) {
  return converted<BrokerPush>(m);
}

std::expected<TradesPush, std::string> trades_push(const gw::QuoteTrades& m) {
  return converted<TradesPush>(m);
}

KlineQuote kline_quote(const NewQuoteList& p) {
  return base_view(p.timestamp, p.trade_status, p.last_done, p.total_amount, p.total_balance);
}
// The only one of the four views that sets an average price.
KlineQuote kline_quote(const NewQuoteDetail& p) {
  KlineQuote q = base_view(p.timestamp, p.trade_status, p.last_done, p.total_amount, p.total_balance);
  q.volume = quote::line::KlineVolume{p.amount, p.balance};
  q.avg_price = p.avg_price;
  return q;
}
KlineQuote kline_quote(const OptionPricePush& p) {
  KlineQuote q = base_view(p.timestamp, p.trade_status, p.last_done, p.total_amount, p.total_balance);
  q.volume = quote::line::KlineVolume{p.amount, p.balance};
  return q;
}
KlineQuote kline_quote(const OptionListPricePush& p) {
  return base_view(p.timestamp, p.trade_status, p.last_done, p.total_amount, p.total_balance);
}

// The candle kind follows the content of the view: pushes that set a volume go in as detail, those
// with totals alone as list. The two option overloads below keep the same rule.
void apply_push(StockStore& store, const NewQuoteList& push) {
  update_then_candles(store, push, convert_push_list, KlinePushKind::list);
}
void apply_push(StockStore& store, const NewQuoteDetail& push) {
  update_then_candles(store, push, convert_push_detail, KlinePushKind::detail);
}
void apply_push(StockStore& store, const OptionPricePush& push) {
  update_then_candles(store, push, merge_push_quote, KlinePushKind::detail);
}
void apply_push(StockStore& store, const OptionListPricePush& push) {
  update_then_candles(store, push, merge_push_option_quote, KlinePushKind::list);
}
// One store update and no candle step; the merge returns its changes, and the lambda passes them
// to the store.
void apply_push(StockStore& store, const DepthPush& push) {
  store.update_stock(push.counter_id, [&](Stock& s) { return apply_depths_push(push, s); });
}
void apply_push(StockStore& store, const BrokerPush& push) {
  store.update_stock(push.counter_id, [&](Stock& s) { return apply_brokers_push(push, s); });
}
void apply_push(StockStore& store, const TradesPush& push) {
  store.update_stock(push.counter_id, [&](Stock& s) { return apply_trades_push(push, s); });
}

// Each case ties a command number to a message type. The compiler checks that the converter fits
// the message but not that the number does, and protobuf can accept a body of another type because
// it skips unknown fields.
std::expected<void, std::string> apply_push_body(StockStore& store, std::uint32_t command, std::string_view body) {
  switch (command) {
    case 102:
      return decode_apply<gw::QuoteDetail>(store, body, new_quote_detail);
    case 103:
      return decode_apply<gw::QuoteList>(store, body, new_quote_list);
    case 104:
      return decode_apply<gw::QuoteDepth>(store, body, depth_push);
    case 105:
      return decode_apply<gw::BrokerList>(store, body, broker_push);
    case 106:
      return decode_apply<gw::QuoteOptionPrice>(store, body, option_price_push);
    case 107:
      return decode_apply<gw::QuoteOptionListPrice>(store, body, option_list_price_push);
    case 108:
      return decode_apply<gw::QuoteTrades>(store, body, trades_push);
    default:
      // A command outside the table counts as success and its body is not decoded, so the caller
      // cannot tell an ignored push from an applied one.
      return {};
  }
}

}  // namespace engine::components::stock
