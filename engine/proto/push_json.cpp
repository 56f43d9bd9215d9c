#include "engine/proto/push_json.h"

#include <cstdint>
#include <string>

#include "engine/proto/messages_impl.h"

namespace engine::proto {

namespace json = util::json;

namespace {

json::Value text(const std::string& s) { return json::Value(s); }
json::Value num(std::int64_t i) { return json::Value::integer(i); }
json::Value num(std::uint64_t u) { return json::Value(u); }
json::Value num(std::int32_t i) { return json::Value::integer(i); }
json::Value num(std::uint32_t u) { return json::Value(static_cast<std::uint64_t>(u)); }

template <typename Rows, typename Row>
json::Array array_of(const Rows& rows, Row&& row) {
  json::Array out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (const auto& r : rows) out.emplace_back(row(r));
  return out;
}

json::Value depth_row(const quote::Depth& d) {
  return json::Object{
      {"price_level", num(d.price_level())},
      {"count", num(d.count())},
      {"volume", num(d.volume())},
      {"price", text(d.price())},
  };
}

json::Value broker_row(const quote::BrokerDepth& b) {
  return json::Object{
      {"price_level", num(b.price_level())},
      {"brokers", array_of(b.brokers(), [](const std::string& id) { return text(id); })},
  };
}

// The push's order book and the order-book answer have sides of the same shape, as messages of
// their own.
template <typename Detail>
json::Value order_detail(const Detail& d) {
  return json::Object{{"id", num(d.id())}, {"volume", num(d.volume())}, {"mp_id", num(d.mp_id())}};
}

template <typename Item>
json::Value order_item(const Item& item) {
  return json::Object{
      {"price_level", num(item.price_level())},
      {"price", text(item.price())},
      {"volume", num(item.volume())},
      {"details", array_of(item.details(), [](const auto& d) { return order_detail(d); })},
  };
}

json::Value sub_market_time(const quote::QuoteMarketTime::SubMarketTime& t) {
  return json::Object{
      {"sub_market", text(t.sub_market())},
      {"trade_status", num(t.trade_status())},
      {"timestamp", num(t.timestamp())},
      {"delay_trade_status", num(t.delay_trade_status())},
      {"delay_timestamp", num(t.delay_timestamp())},
      {"sub_status", num(t.sub_status())},
      {"delay_sub_status", num(t.delay_sub_status())},
  };
}

json::Value trade(const quote::QuoteTrade& t) {
  return json::Object{
      {"price", text(t.price())},
      {"amount", num(t.amount())},
      {"timestamp", num(t.timestamp())},
      {"direction", num(t.direction())},
      {"trade_type", text(t.trade_type())},
      {"sequence", num(t.sequence())},
      {"exchange_id", num(t.exchange_id())},
      {"trade_session", num(t.trade_session())},
  };
}

}  // namespace

void json_value_field_depths(json::Object& out, std::string_view key,
                             const google::protobuf::RepeatedPtrField<quote::Depth>& rows) {
  out.push_back({std::string(key), array_of(rows, depth_row)});
}

void json_value_field_brokers(json::Object& out, std::string_view key,
                              const google::protobuf::RepeatedPtrField<quote::BrokerDepth>& rows) {
  out.push_back({std::string(key), array_of(rows, broker_row)});
}

namespace {

template <typename Side>
void side_to_json(json::Object& out, std::string_view key, const Side* side) {
  if (side == nullptr) {
    out.push_back({std::string(key), json::Value(nullptr)});
    return;
  }
  out.push_back({std::string(key), json::Object{
                                       {"total_volume", num(side->total_volume())},
                                       {"orders", array_of(side->orders(), [](const auto& i) { return order_item(i); })},
                                   }});
}

}  // namespace

void order_book_array_to_json(json::Object& out, std::string_view key, const quote::PushOrderBook::OrderBookArray* side) {
  side_to_json(out, key, side);
}

void order_book_array_to_json(json::Object& out, std::string_view key, const quote::OrderBookResponse::OrderBookArray* side) {
  side_to_json(out, key, side);
}

json::Value quote_market_time_to_json(const quote::QuoteMarketTime& push) {
  return json::Object{{"market_status", array_of(push.market_status(), sub_market_time)}};
}

json::Value quote_depth_to_json(const quote::QuoteDepth& push) {
  json::Object out;
  out.push_back({"counter_id", text(push.counter_id())});
  json_value_field_depths(out, "bid_depths", push.bid_depths());
  json_value_field_depths(out, "ask_depths", push.ask_depths());
  out.push_back({"timestamp", num(push.timestamp())});
  out.push_back({"sequence", num(push.sequence())});
  out.push_back({"quote_src", num(push.quote_src())});
  return out;
}

json::Value broker_list_to_json(const quote::BrokerList& push) {
  json::Object out;
  out.push_back({"counter_id", text(push.counter_id())});
  out.push_back({"sequence", num(push.sequence())});
  json_value_field_brokers(out, "bid_brokers", push.bid_brokers());
  json_value_field_brokers(out, "ask_brokers", push.ask_brokers());
  return out;
}

json::Value quote_trades_to_json(const quote::QuoteTrades& push) {
  return json::Object{
      {"counter_id", text(push.counter_id())},
      {"trades", array_of(push.trades(), trade)},
      {"quote_src", num(push.quote_src())},
  };
}

json::Value push_order_book_to_json(const quote::PushOrderBook& push) {
  json::Object out;
  out.push_back({"counter_id", text(push.counter_id())});
  out.push_back({"sequence", num(push.sequence())});
  order_book_array_to_json(out, "asks", push.has_asks() ? &push.asks() : nullptr);
  order_book_array_to_json(out, "bids", push.has_bids() ? &push.bids() : nullptr);
  return out;
}

}  // namespace engine::proto
