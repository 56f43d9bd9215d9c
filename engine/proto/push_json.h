// Field-by-field JSON writers of the pushes that do not go through the descriptor pool (market
// time, depth, broker, trades, order book), and the depth and broker arrays that the quote list
// and detail results reuse.
//
// Keys in the order below, nothing omitted (zeros, empty texts and empty lists are written), every
// integer a JSON integer with all its digits (64-bit ones too: this family never writes them as
// strings), texts as strings. They are pure functions; none can fail.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "engine/util/json/value.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace zq::quote::gateway {
class BrokerDepth;
class BrokerList;
class Depth;
class QuoteDetail;
class QuoteList;
class QuoteOptionListPrice;
class QuoteOptionPrice;
class OrderBookResponse_OrderBookArray;
class PushOrderBook;
class PushOrderBook_OrderBookArray;
class QuoteDepth;
class QuoteMarketTime;
class QuoteTrades;
}  // namespace zq::quote::gateway

namespace engine::proto {

namespace gw = ::zq::quote::gateway;

// Adds `key`: [{"price_level", "count", "volume", "price"}, …].
void json_value_field_depths(util::json::Object& out, std::string_view key,
                             const google::protobuf::RepeatedPtrField<gw::Depth>& rows);

// Adds `key`: [{"price_level", "brokers": [text, …]}, …].
void json_value_field_brokers(util::json::Object& out, std::string_view key,
                              const google::protobuf::RepeatedPtrField<gw::BrokerDepth>& rows);

// Adds `key`: null when `side` is null, else {"total_volume", "orders": [{"price_level", "price",
// "volume", "details": [{"id", "volume", "mp_id"}]}]}.
void order_book_array_to_json(util::json::Object& out, std::string_view key, const gw::PushOrderBook_OrderBookArray* side);
// The same for a side of the order-book answer.
void order_book_array_to_json(util::json::Object& out, std::string_view key, const gw::OrderBookResponse_OrderBookArray* side);

// {"market_status": [{"sub_market", "trade_status", "timestamp", "delay_trade_status",
// "delay_timestamp", "sub_status", "delay_sub_status"}]} (pushes 100 and 101).
util::json::Value quote_market_time_to_json(const gw::QuoteMarketTime& push);

// {"counter_id", "bid_depths", "ask_depths", "timestamp", "sequence", "quote_src"} (push 104).
util::json::Value quote_depth_to_json(const gw::QuoteDepth& push);

// {"counter_id", "sequence", "bid_brokers", "ask_brokers"} (push 105).
util::json::Value broker_list_to_json(const gw::BrokerList& push);

// {"counter_id", "trades": [{"price", "amount", "timestamp", "direction", "trade_type", "sequence",
// "exchange_id", "trade_session"}], "quote_src"} (push 108).
util::json::Value quote_trades_to_json(const gw::QuoteTrades& push);

// {"counter_id", "sequence", "asks", "bids"}, an absent side as null (pushes 109 and 110).
util::json::Value push_order_book_to_json(const gw::PushOrderBook& push);

// The JSON texts of the price pushes (102, 103, 106, 107), written straight from the decoded
// fields: what the library's printer gives with the push options (see descriptors.h: the schema's
// field names in field-number order, fields at their default left out, 64-bit integers as strings),
// as compact text, without a document in between. Each replaces what `out` holds and reuses its
// storage, so a caller that keeps a string from push to push allocates only for a longer text.
void quote_detail_json_text(const gw::QuoteDetail& push, std::string& out);
void quote_list_json_text(const gw::QuoteList& push, std::string& out);
void quote_option_price_json_text(const gw::QuoteOptionPrice& push, std::string& out);
void quote_option_list_price_json_text(const gw::QuoteOptionListPrice& push, std::string& out);

// The JSON texts of the depth, broker and trades pushes (104, 105, 108), written straight from the
// decoded fields: the same text as the compact writing of `quote_depth_to_json`,
// `broker_list_to_json` and `quote_trades_to_json`, without a document in between; into `out` as
// above.
void quote_depth_json_text(const gw::QuoteDepth& push, std::string& out);
void broker_list_json_text(const gw::BrokerList& push, std::string& out);
void quote_trades_json_text(const gw::QuoteTrades& push, std::string& out);

// The same texts as strings of their own.
template <class M>
std::string push_json_text(const M& push) {
  std::string out;
  if constexpr (std::is_same_v<M, gw::QuoteDetail>) quote_detail_json_text(push, out);
  else if constexpr (std::is_same_v<M, gw::QuoteList>) quote_list_json_text(push, out);
  else if constexpr (std::is_same_v<M, gw::QuoteOptionPrice>) quote_option_price_json_text(push, out);
  else if constexpr (std::is_same_v<M, gw::QuoteOptionListPrice>) quote_option_list_price_json_text(push, out);
  else if constexpr (std::is_same_v<M, gw::QuoteDepth>) quote_depth_json_text(push, out);
  else if constexpr (std::is_same_v<M, gw::BrokerList>) broker_list_json_text(push, out);
  else quote_trades_json_text(push, out);
  return out;
}

}  // namespace engine::proto
