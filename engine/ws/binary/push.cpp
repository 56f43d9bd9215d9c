#include "engine/ws/binary/push.h"

#include <type_traits>

#include "engine/components/stock/store/push_apply.h"
#include "engine/log/log.h"
#include "engine/proto/messages_impl.h"
#include "engine/proto/push_json.h"
#include "engine/runtime/guarded.h"
#include "engine/util/json/write.h"
#include "engine/ws/binary/wire.h"
#include "engine/ws/transport/frame_buffers.h"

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

// The quote pushes decode into one message of their type per thread, kept from push to push: a
// parse into it reuses the texts' buffers and rows, so once warm the decode allocates nothing (a
// kept message holds on to the rows of its largest push, which a packet's size bounds). The step
// never suspends between the decode and the last read of the message.
template <class M>
M& scratch_message() {
  thread_local M message;
  return message;
}

// The storage of the last data text that a consumer copied out and let go: the next push's text is
// written into it, so once warm a push's text allocates nothing. The storage of a rare long text
// (a full trades list) is not kept.
constexpr std::size_t kept_text_capacity = 64 * 1024;
std::string& spare_data_text() {
  thread_local std::string text;
  return text;
}

void trace(std::string_view format_head, const Value& json) {
  if (!log::enabled(log::Level::trace, log_target)) return;
  log::emit(log::Level::trace, log_target, std::string(format_head) + util::json::to_text(json));
}

void trace(std::string_view format_head, const std::string& json_text) {
  if (!log::enabled(log::Level::trace, log_target)) return;
  log::emit(log::Level::trace, log_target, std::string(format_head) + json_text);
}

PreparedPush event_of(std::string_view topic, std::uint32_t command, Value data, std::optional<st::Counter> counter) {
  PreparedPush p;
  p.event.type = std::string(topic);
  p.event.data = std::move(data);
  p.event.counter_id = std::move(counter);
  p.event.command = Command::from_number(command);
  return p;
}

// 102 to 108: decode, convert, then the JSON text (whose writer cannot fail, so the order of the
// two leaves the errors as they were). The push is built where the caller receives it, its record
// in its own slot: nothing is moved on the way. The topic is a fixed text, or read from the message.
template <class Record, class M, class Topic, class ToText>
Prepared quote_push(std::uint32_t command, std::string_view body, Topic topic, std::string_view trace_head,
                    ToText to_text) {
  Prepared out(std::in_place);
  M& message = scratch_message<M>();
  if (auto decoded = proto::decode_generated(message, body); !decoded) {
    out = std::unexpected(std::move(decoded.error().message));
    return out;
  }
  PreparedPush& p = *out;
  Record& record = p.record.emplace<Record>();
  if (auto error = st::read_push_into(message, record)) {
    out = std::unexpected(std::move(*error));
    return out;
  }
  if constexpr (std::is_invocable_v<Topic&, const M&>) {
    p.event.type = topic(message);
  } else {
    p.event.type = topic;
  }
  p.event.data_text = std::move(spare_data_text());
  to_text(message, p.event.data_text);
  trace(trace_head, p.event.data_text);
  p.event.counter_id = record.counter_id;
  p.event.command = Command::from_number(command);
  return out;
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
      return quote_push<st::NewQuoteDetail, gw::QuoteDetail>(command, body, "quote/detail", "wire receive PushPrice ",
                                                             proto::quote_detail_json_text);
    case Command::PushListPrice:
      return quote_push<st::NewQuoteList, gw::QuoteList>(command, body, "quote/list", "wire receive PushListPrice ",
                                                         proto::quote_list_json_text);
    case Command::PushDepth:
      return quote_push<st::DepthPush, gw::QuoteDepth>(command, body, "quote/depths", "wire receive PushDepth: ",
                                                       proto::quote_depth_json_text);
    case Command::PushBroker:
      return quote_push<st::BrokerPush, gw::BrokerList>(command, body, "quote/brokers", "wire receive PushBroker ",
                                                         proto::broker_list_json_text);
    case Command::PushOptionPrice:
      return quote_push<st::OptionPricePush, gw::QuoteOptionPrice>(
          command, body, "quote/detail", "wire receive PushOptionPrice: ", proto::quote_option_price_json_text);
    case Command::PushOptionListPrice:
      return quote_push<st::OptionListPricePush, gw::QuoteOptionListPrice>(
          command, body, "quote/list", "wire receive PushOptionListPrice: ", proto::quote_option_list_price_json_text);
    case Command::PushTrade: {
      auto topic = [](const gw::QuoteTrades& trades) {
        return trades_topic(trades.trades_size() > 0 ? trades.trades(0).trade_session() : 0, trades.trades_size() > 0);
      };
      return quote_push<st::TradesPush, gw::QuoteTrades>(command, body, topic, "wire receive PushTrade ",
                                                         proto::quote_trades_json_text);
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

// A push read and converted whose consumer had no room for it.
struct WaitingPush {
  PreparedPush prepared;
  PushEvent event;
};

namespace {

packets::IntakeError channel_closed() { return packets::IntakeError{"channel closed"}; }

enum class Delivery : std::uint8_t { delivered, closed, wait };

// Hands the event to the wire's sink, or else its channel, when either takes it now.
Delivery try_deliver(Wire& wire, PushEvent& event) {
  if (auto sink = wire.push_sink.load()) {
    switch (sink->try_take(event)) {
      case PushSink::Take::taken: return Delivery::delivered;
      case PushSink::Take::ended: return Delivery::closed;
      case PushSink::Take::full: return Delivery::wait;
    }
  }
  auto sent = wire.push_tx.try_send(std::move(event));
  if (sent) return Delivery::delivered;
  if (sent.error().reason == runtime::TrySendError<PushEvent>::Reason::closed) return Delivery::closed;
  event = std::move(sent.error().value);
  return Delivery::wait;
}

}  // namespace

WirePacketStep step_push_event(Wire& wire, PushEvent event) {
  switch (try_deliver(wire, event)) {
    case Delivery::delivered: return WirePacketStep{};
    case Delivery::closed: return WirePacketStep{std::unexpected(channel_closed()), nullptr};
    case Delivery::wait: break;
  }
  return WirePacketStep{{}, std::make_shared<WaitingPush>(WaitingPush{PreparedPush{}, std::move(event)})};
}

WirePacketStep step_known_push(Wire& wire, packets::PushPacket push, MarketClearSeen& market_clear) {
  auto prepared = prepare_push(push.command, push.body, market_clear);
  if (!prepared) return WirePacketStep{std::unexpected(packets::IntakeError{std::move(prepared.error())}), nullptr};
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
  switch (try_deliver(wire, event)) {
    case Delivery::delivered:
      // A sink copies the text out and leaves it here; a channel has taken it along.
      if (std::string& spare = spare_data_text();
          event.data_text.capacity() > spare.capacity() && event.data_text.capacity() <= kept_text_capacity)
        spare.swap(event.data_text);
      // The same for the body: a sink has copied what it needs.
      transport::give_back_frame_buffer(std::move(event.body));
      apply_prepared_push(components::stock::ensure_stock_store(), *prepared);
      return WirePacketStep{};
    case Delivery::closed:
      return WirePacketStep{std::unexpected(channel_closed()), nullptr};
    case Delivery::wait:
      break;
  }
  auto waiting = std::make_shared<WaitingPush>(WaitingPush{std::move(*prepared), std::move(event)});
  return WirePacketStep{{}, std::move(waiting)};
}

runtime::Task<std::expected<void, packets::IntakeError>> finish_wire_packet(Wire& wire,
                                                                           std::shared_ptr<WaitingPush> waiting) {
  bool delivered = false;
  bool answered = false;  // the sink took the push or has ended
  for (auto sink = wire.push_sink.load(); sink; sink = wire.push_sink.load()) {
    const auto taken = sink->try_take(waiting->event);
    if (taken != PushSink::Take::full) {
      delivered = taken == PushSink::Take::taken;
      answered = true;
      break;
    }
    co_await sink->room();
  }
  if (!answered) {
    // No sink (any more): the channel, waiting for room there.
    auto sent = co_await wire.push_tx.send(std::move(waiting->event));
    delivered = sent.has_value();
  }
  std::expected<void, packets::IntakeError> result;
  if (delivered) {
    apply_prepared_push(components::stock::ensure_stock_store(), waiting->prepared);
  } else {
    result = std::unexpected(channel_closed());
  }
  co_return result;
}

runtime::Task<std::expected<void, packets::IntakeError>> handle_known_push(Wire& wire, packets::PushPacket push,
                                                                          MarketClearSeen& market_clear) {
  auto step = step_known_push(wire, std::move(push), market_clear);
  std::expected<void, packets::IntakeError> result = std::move(step.result);
  if (step.waiting) {
    auto finished = co_await finish_wire_packet(wire, std::move(step.waiting));
    result = std::move(finished);
  }
  flush_push_sink(wire);
  co_return result;
}

}  // namespace engine::ws::binary
