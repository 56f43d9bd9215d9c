#include "engine/ws/binary/push.h"

#include "engine/components/stock/store/push_apply.h"
#include "engine/log/log.h"
#include "engine/proto/descriptors.h"
#include "engine/proto/messages_impl.h"
#include "engine/proto/push_json.h"
#include "engine/runtime/guarded.h"
#include "engine/util/json/write.h"
#include "engine/ws/binary/wire.h"

namespace engine::ws::binary {
namespace {

namespace gw = ::zq::quote::gateway;
namespace st = components::stock;
using util::json::Value;
constexpr std::string_view log_target = "engine::ws::binary::wire";

runtime::Guarded<MarketClearStarter>& installed_starter() {
  static runtime::Guarded<MarketClearStarter> starter;
  return starter;
}

using Prepared = std::expected<PreparedPush, std::string>;

template <class M>
std::expected<M, std::string> decode_typed(std::string_view body) {
  auto m = proto::decode<M>(body);
  if (!m) return std::unexpected(std::move(m.error().message));
  return std::move(*m);
}

// The reflective decode against the pool's descriptor; the message is of the generated type.
std::expected<proto::DynamicMessage, std::string> decode_reflective(std::string_view full_name, std::string_view body) {
  proto::ensure_descriptor_pool();
  const auto& type = proto::expect_message_found(proto::find_message_descriptor(full_name));
  auto m = proto::decode_dynamic_message(type, body);
  if (!m) return std::unexpected(std::move(m.error().message));
  return std::move(*m);
}

// The push JSON of a flat message (texts, integers, booleans and enumerations, no lists, nested
// messages or presence-tracked fields) written straight from its fields: what the library's
// printer gives with our options (schema names, fields at their default left out, 64-bit integers
// as texts, enumerations by name, field-number order), without its print-and-parse round trip.
// Nothing for any other shape, which then goes through the printer.
std::optional<Value> flat_message_json(const google::protobuf::Message& message) {
  namespace pb = google::protobuf;
  const pb::Descriptor* type = message.GetDescriptor();
  const pb::Reflection* reflection = message.GetReflection();
  util::json::Object out;
  out.reserve(static_cast<std::size_t>(type->field_count()));
  int last_number = 0;
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    if (field->number() < last_number || field->is_repeated() || field->has_presence()) return std::nullopt;
    last_number = field->number();
    if (!reflection->HasField(message, field)) continue;
    Value value;
    switch (field->cpp_type()) {
      case pb::FieldDescriptor::CPPTYPE_INT32: {
        const std::int32_t v = reflection->GetInt32(message, field);
        value = v < 0 ? Value(static_cast<std::int64_t>(v)) : Value(static_cast<std::uint64_t>(v));
        break;
      }
      case pb::FieldDescriptor::CPPTYPE_UINT32:
        value = Value(static_cast<std::uint64_t>(reflection->GetUInt32(message, field)));
        break;
      case pb::FieldDescriptor::CPPTYPE_INT64:
        value = Value(std::to_string(reflection->GetInt64(message, field)));
        break;
      case pb::FieldDescriptor::CPPTYPE_UINT64:
        value = Value(std::to_string(reflection->GetUInt64(message, field)));
        break;
      case pb::FieldDescriptor::CPPTYPE_BOOL:
        value = Value(reflection->GetBool(message, field));
        break;
      case pb::FieldDescriptor::CPPTYPE_STRING:
        if (field->type() == pb::FieldDescriptor::TYPE_BYTES) return std::nullopt;
        value = Value(reflection->GetString(message, field));
        break;
      case pb::FieldDescriptor::CPPTYPE_ENUM: {
        const int number = reflection->GetEnumValue(message, field);
        const pb::EnumValueDescriptor* named = field->enum_type()->FindValueByNumber(number);
        value = named ? Value(named->name())
                      : (number < 0 ? Value(static_cast<std::int64_t>(number)) : Value(static_cast<std::uint64_t>(number)));
        break;
      }
      default:
        return std::nullopt;
    }
    out.push_back(util::json::Member{field->name(), std::move(value)});
  }
  return Value(std::move(out));
}

std::expected<Value, std::string> price_push_json(const google::protobuf::Message& message) {
  if (auto flat = flat_message_json(message)) return std::move(*flat);
  return proto::dynamic_message_to_json(message);
}

template <class M>
const M& typed(const proto::DynamicMessage& dynamic) {
  return *google::protobuf::DynamicCastToGenerated<M>(&dynamic.message());
}

void trace(std::string_view format_head, const Value& json) {
  if (!log::enabled(log::Level::trace, log_target)) return;
  log::emit(log::Level::trace, log_target, std::string(format_head) + util::json::to_text(json));
}

PreparedPush event_of(std::string_view topic, std::uint32_t command, Value data, std::optional<st::Counter> counter) {
  PreparedPush p;
  p.event.type = std::string(topic);
  p.event.data = std::move(data);
  p.event.counter_id = std::move(counter);
  p.event.command = Command::from_number(command);
  return p;
}

// 102, 103: convert, then JSON. 106, 107: JSON, then convert.
template <class M, class Convert>
Prepared price_push(std::uint32_t command, std::string_view full_name, std::string_view body, bool json_first,
                    std::string_view topic, std::string_view trace_head, Convert convert) {
  auto dynamic = decode_reflective(full_name, body);
  if (!dynamic) return std::unexpected(std::move(dynamic.error()));
  const M& message = typed<M>(*dynamic);
  std::expected<Value, std::string> json;
  if (json_first) {
    json = price_push_json(dynamic->message());
    if (!json) return std::unexpected(std::move(json.error()));
  }
  auto record = convert(message);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!json_first) {
    json = price_push_json(dynamic->message());
    if (!json) return std::unexpected(std::move(json.error()));
  }
  trace(trace_head, *json);
  auto counter = record->counter_id;
  PreparedPush p = event_of(topic, command, std::move(*json), std::move(counter));
  p.record = std::move(*record);
  return p;
}

template <class M, class ToJson, class Convert>
Prepared record_push(std::uint32_t command, std::string_view body, std::string_view topic, std::string_view trace_head,
                     ToJson to_json, Convert convert) {
  auto message = decode_typed<M>(body);
  if (!message) return std::unexpected(std::move(message.error()));
  Value json = to_json(*message);
  auto record = convert(*message);
  if (!record) return std::unexpected(std::move(record.error()));
  trace(trace_head, json);
  auto counter = record->counter_id;
  PreparedPush p = event_of(topic, command, std::move(json), std::move(counter));
  p.record = std::move(*record);
  return p;
}

Prepared market_time_push(std::uint32_t command, std::string_view body, MarketClearSeen& seen) {
  auto notice = decode_typed<gw::QuoteMarketTime>(body);
  if (!notice) return std::unexpected(std::move(notice.error()));
  std::vector<std::string> cleared;
  if (command == Command::PushSubMarketClear) {
    std::vector<SubMarketTime> entries;
    entries.reserve(static_cast<std::size_t>(notice->market_status_size()));
    for (const auto& s : notice->market_status()) entries.push_back(SubMarketTime{s.sub_market(), s.timestamp()});
    cleared = market_clear_filter(entries, seen);
  }
  const std::string_view topic =
      command == Command::PushSubMarketClear ? "quote/sub_market_clear" : "quote/sub_market_time";
  PreparedPush p = event_of(topic, command, proto::quote_market_time_to_json(*notice), std::nullopt);
  p.cleared_sub_markets = std::move(cleared);
  return p;
}

Prepared order_book_push(std::uint32_t command, std::string_view body) {
  auto book = decode_typed<gw::PushOrderBook>(body);
  if (!book) return std::unexpected(std::move(book.error()));
  Value json = proto::push_order_book_to_json(*book);
  auto counter = st::counter_from_string(book->counter_id());
  if (!counter) return std::unexpected(std::move(counter.error().message));
  trace("wire receive PushOrderBook ", json);
  const std::string_view topic = command == Command::PushOrderBook ? "quote/total_view" : "quote/total_view_brief";
  return event_of(topic, command, std::move(json), std::move(*counter));
}

}  // namespace

void set_market_clear_starter(MarketClearStarter starter) {
  *installed_starter().lock() = std::move(starter);
}

std::string_view trades_topic(std::int32_t first_trade_session, bool has_trades) noexcept {
  if (!has_trades) return "quote/trades";
  switch (first_trade_session) {
    case 1: return "quote/pretrades";
    case 2: return "quote/aftertrades";
    case 4: return "quote/nighttrades";
    default: return "quote/trades";
  }
}

std::expected<PreparedPush, std::string> prepare_push(std::uint32_t command, std::string_view body,
                                                      MarketClearSeen& seen) {
  switch (command) {
    case Command::PushSubMarketClear:
    case Command::PushSubMarketTime:
      return market_time_push(command, body, seen);
    case Command::PushPrice:
      return price_push<gw::QuoteDetail>(command, "zq.quote.gateway.QuoteDetail", body, false, "quote/detail",
                                         "wire receive PushPrice ", st::new_quote_detail);
    case Command::PushListPrice:
      return price_push<gw::QuoteList>(command, "zq.quote.gateway.QuoteList", body, false, "quote/list",
                                       "wire receive PushListPrice ", st::new_quote_list);
    case Command::PushDepth:
      return record_push<gw::QuoteDepth>(command, body, "quote/depths", "wire receive PushDepth: ",
                                         proto::quote_depth_to_json, st::depth_push);
    case Command::PushBroker:
      return record_push<gw::BrokerList>(command, body, "quote/brokers", "wire receive PushBroker ",
                                         proto::broker_list_to_json, st::broker_push);
    case Command::PushOptionPrice:
      return price_push<gw::QuoteOptionPrice>(command, "zq.quote.gateway.QuoteOptionPrice", body, true,
                                              "quote/detail", "wire receive PushOptionPrice: ", st::option_price_push);
    case Command::PushOptionListPrice:
      return price_push<gw::QuoteOptionListPrice>(command, "zq.quote.gateway.QuoteOptionListPrice", body, true,
                                                  "quote/list", "wire receive PushOptionListPrice: ",
                                                  st::option_list_price_push);
    case Command::PushTrade: {
      auto trades = decode_typed<gw::QuoteTrades>(body);
      if (!trades) return std::unexpected(std::move(trades.error()));
      const auto topic =
          trades_topic(trades->trades_size() > 0 ? trades->trades(0).trade_session() : 0, trades->trades_size() > 0);
      Value json = proto::quote_trades_to_json(*trades);
      auto record = st::trades_push(*trades);
      if (!record) return std::unexpected(std::move(record.error()));
      trace("wire receive PushTrade ", json);
      auto counter = record->counter_id;
      PreparedPush p = event_of(topic, command, std::move(json), std::move(counter));
      p.record = std::move(*record);
      return p;
    }
    case Command::PushOrderBook:
    case Command::PushOrderBookBrief:
      return order_book_push(command, body);
    default:
      return std::unexpected(std::string("not a known push"));
  }
}

void apply_prepared_push(st::StockStore& store, const PreparedPush& push) {
  std::visit(
      [&store](const auto& record) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(record)>, std::monostate>) st::apply_push(store, record);
      },
      push.record);
}

runtime::Task<std::expected<void, packets::IntakeError>> handle_known_push(Wire& wire, packets::PushPacket push,
                                                                          MarketClearSeen& market_clear) {
  auto prepared = prepare_push(push.command, push.body, market_clear);
  if (!prepared) {
    packets::IntakeError failed{std::move(prepared.error())};
    co_return std::unexpected(std::move(failed));
  }
  if (!prepared->cleared_sub_markets.empty()) {
    MarketClearStarter starter = *installed_starter().lock();
    if (starter) {
      starter(std::move(prepared->cleared_sub_markets));
    } else {
      LOG_WARN(log_target, "no market clear driver for {} sub markets", prepared->cleared_sub_markets.size());
    }
  }
  PushEvent event = std::move(prepared->event);
  event.body = std::move(push.body);
  auto sent = co_await wire.push_tx.send(std::move(event));
  if (!sent) {
    packets::IntakeError closed{"channel closed"};
    co_return std::unexpected(std::move(closed));
  }
  apply_prepared_push(components::stock::ensure_stock_store(), *prepared);
  co_return std::expected<void, packets::IntakeError>();
}

}  // namespace engine::ws::binary
