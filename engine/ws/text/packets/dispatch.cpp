/*
 * Turns one text frame from the socket into a `PushEvent`. `text_dispatch` reads the frame's topic
 * and payload, picks a kind from the topic's prefix, and hands an envelope of the three to
 * `read_text_response`, which decodes the base64 payload into the type for that kind. The result
 * then becomes JSON data with a matching command. A frame that can't be read still gives an event,
 * of type `unknown`; the only error returned is `MemberInfoMissing`. No state is kept between
 * frames.
 */
#include "engine/ws/text/packets/dispatch.h"

#include <unordered_map>
#include <utility>

#include "engine/log/log.h"
#include "engine/proto/debug_text.h"
#include "engine/util/base64.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"
#include "engine/ws/text/news/news.h"
#include "engine/ws/text/packets/response_impl.h"

namespace engine::ws::text::packets {

namespace json = util::json;
using binary::Command;
using binary::PushEvent;

namespace {

// Value of `c` in an `err` payload that makes `text_dispatch` return `MemberInfoMissing` instead
// of an error event.
constexpr std::uint64_t member_info_missing_code = 301001;

// A missing key and a value of the wrong type give different messages; the text is returned as a
// copy, so the object stays intact.
std::expected<std::string, std::string> member_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!v->is_string()) return std::unexpected("invalid type: " + json::describe(*v) + ", expected a string");
  return v->as_string();
}

// An object keeps each key once, at its first place with its last value, at every depth.
void keep_keys_once(json::Value& value) {
  if (value.is_array()) {
    for (auto& e : value.as_array()) keep_keys_once(e);
    return;
  }
  if (!value.is_object()) return;
  json::Object& members = value.as_object();
  // An object with fewer than two members can't repeat a key, so it skips the rebuild.
  if (members.size() > 1) {
    // `kept` never grows past its reserve, so the views into its keys stay valid.
    json::Object kept;
    kept.reserve(members.size());
    std::unordered_map<std::string_view, std::size_t> place;
    for (auto& m : members) {
      // For `{"a":1,"b":2,"a":3}` the first two members are kept at places 0 and 1; the second `a`
      // is found at place 0 and only replaces the value there, giving `{"a":3,"b":2}`.
      auto it = place.find(m.key);
      if (it == place.end()) {
        kept.push_back(std::move(m));
        // The view is taken from the key in `kept`, since the one in `m` has just been moved from.
        place.emplace(kept.back().key, kept.size() - 1);
      } else {
        kept[it->second].value = std::move(m.value);
      }
    }
    members = std::move(kept);
  }
  // Runs after the rebuild, so values dropped as duplicates are not walked.
  for (auto& m : members) keep_keys_once(m.value);
}

// The payload is JSON text inside base64. The parser gets a view of the decoded bytes, which stay
// alive in `bytes` until it returns. Either step's failure is passed on as its message alone.
std::expected<json::Value, std::string> decode_normal_data(std::string_view data) {
  auto bytes = util::base64_decode(data);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return std::unexpected(parsed.error().message);
  keep_keys_once(*parsed);
  return std::move(*parsed);
}

// Each key is written even when its field holds the default value, and an empty `change_values`
// becomes an empty array.
json::Value quote_change_json(const proto::text::QuoteChange& m) {
  json::Array values;
  values.reserve(static_cast<std::size_t>(m.change_values_size()));
  for (const auto& v : m.change_values()) values.emplace_back(v);
  return json::Value(json::Object{
      {"counter_id", json::Value(m.counter_id())},
      {"name", json::Value(m.name())},
      {"alert_time", json::Value::integer(m.alert_time())},
      {"id", json::Value(std::uint64_t{m.id()})},
      {"emotion", json::Value::integer(m.emotion())},
      {"alert_type", json::Value::integer(m.alert_type())},
      {"alert_name", json::Value(m.alert_name())},
      {"change_values", json::Value(std::move(values))},
      {"today_count", json::Value::integer(m.today_count())},
      {"lang", json::Value(m.lang())},
  });
}

json::Value market_time_json(const proto::text::MarketTime& m) {
  return json::Value(json::Object{
      {"market", json::Value(m.market())},
      {"trade_status", json::Value::integer(m.trade_status())},
      {"timestamp", json::Value::integer(m.timestamp())},
      {"delay_trade_status", json::Value::integer(m.delay_trade_status())},
      {"delay_timestamp", json::Value::integer(m.delay_timestamp())},
      {"sub_status", json::Value::integer(m.sub_status())},
      {"delay_sub_status", json::Value::integer(m.delay_sub_status())},
  });
}

std::string_view kind_name(ResponseKind kind) { return json::enum_name(kind); }

// Fallback for a frame that can't be read: the raw text is kept as the body, and `data` is not
// set. The text is logged before it is moved into the event.
PushEvent unreadable(std::string text) {
  LOG_DEBUG(log_target, "unsupported text ws message: {}", text);
  PushEvent event;
  event.type = "unknown";
  event.body = std::move(text);
  event.command = Command::from_number(Command::Close);
  return event;
}

}  // namespace

// Cuts the topic before its second slash: `quote/change/x` has slashes at 5 and 12 and gives
// `quote/change`. With one slash or none the whole topic comes back, so `news_v2/5` stays as it
// is. The result is a view into the argument and lives no longer than that text.
std::string_view topic_prefix(std::string_view topic) noexcept {
  std::size_t first = topic.find('/');
  if (first == std::string_view::npos) return topic;
  std::size_t second = topic.find('/', first + 1);
  return second == std::string_view::npos ? topic : topic.substr(0, second);
}

std::expected<ResponseKind, std::string> read_response_kind(const json::Value& value) {
  auto kind = json::read_enum<ResponseKind>(value);
  if (!kind) return std::unexpected(std::move(kind.error().message));
  return *kind;
}

// Checks run in a fixed order (object, `type`, `topic`, `data`), and the first failure decides the
// message. On success `kind` and the alternative held in `data` belong together, which
// `text_dispatch` relies on.
std::expected<Response, std::string> read_text_response(const json::Value& value) {
  if (!value.is_object()) return std::unexpected("invalid type: " + json::describe(value) + ", expected a map");
  const json::Value* type = value.find("type");
  if (type == nullptr) return std::unexpected(std::string("missing field `type`"));
  auto kind = read_response_kind(*type);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto topic = member_text(value, "topic");
  if (!topic) return std::unexpected(std::move(topic.error()));
  auto data = member_text(value, "data");
  if (!data) return std::unexpected(std::move(data.error()));

  Response out;
  out.kind = *kind;
  out.topic = std::move(*topic);
  // Generic because each decoder returns a different type. It moves `out` away, so it may run only
  // once per call, as the switch below ensures; the explicit move is needed because `out` is
  // captured by reference.
  auto take = [&](auto decoded) -> std::expected<Response, std::string> {
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out.data = std::move(*decoded);
    return std::move(out);
  };
  switch (*kind) {
    case ResponseKind::MarketTime: return take(proto::decode_market_time(*data));
    case ResponseKind::News: return take(proto::decode_news(*data));
    case ResponseKind::QuoteChange: return take(proto::decode_quote_change(*data));
    case ResponseKind::Normal: return take(decode_normal_data(*data));
  }
  // Reached only if `kind` holds a value outside the enumerators handled above.
  return std::unexpected(std::string("unknown kind"));
}

std::string response_debug_text(const Response& response) {
  std::string out(kind_name(response.kind));
  out += " { topic: ";
  json::append_quoted(out, response.topic);
  out += ", data: ";
  std::visit(
      [&](const auto& data) {
        // The choice is made at compile time for each alternative, so `debug_text` is not
        // instantiated for a JSON value.
        if constexpr (std::is_same_v<std::decay_t<decltype(data)>, json::Value>) out += json::to_text(data);
        else out += proto::debug_text(data);
      },
      response.data);
  out += " }";
  return out;
}

// Callers get an error only for the missing-member code; unreadable frames and other `err`
// messages arrive as ordinary events.
std::expected<PushEvent, MemberInfoMissing> text_dispatch(std::string text) {
  auto helper = json::read_text<ResponseHelper>(text);
  if (!helper) return unreadable(std::move(text));
  // A view into `helper->t`, so it must not be used once the topic is moved into the envelope.
  // `kind` below refers to string literals and stays valid.
  std::string_view prefix = topic_prefix(helper->t);
  // The comparison is exact. As a prefix keeps its slash, the news names match only a topic
  // without one, while the `quote/` names also match longer topics. Any other topic is read as
  // `Normal`, whose payload must be JSON.
  std::string_view kind = prefix == "quote/change"                                  ? "QuoteChange"
                          : prefix == "quote/markettime" || prefix == "quote/marketclear" ? "MarketTime"
                          : prefix == "news_v2" || prefix == "stock_news_v2" || prefix == "stock_news_hk_v2" ? "News"
                                                                                                           : "Normal";
  json::Value envelope(json::Object{{"type", json::Value(kind)},
                                    {"topic", json::Value(std::move(helper->t))},
                                    {"data", json::Value(std::move(helper->d))}});
  auto response = read_text_response(envelope);
  // Only the helper's strings were moved so far, so `text` is still whole for the fallback event.
  if (!response) return unreadable(std::move(text));
  // Building the debug text walks the entire payload, so it is done only when trace logging is on.
  if (log::enabled(log::Level::trace, log_target))
    LOG_TRACE(log_target, "receive text ws message: {}", response_debug_text(*response));

  PushEvent event;
  event.body = std::move(text);
  switch (response->kind) {
    case ResponseKind::QuoteChange:
      event.command = Command::from_number(Command::PushQuoteChange);
      // `std::get` throws if the variant holds another alternative; the kind set together with the
      // data in `read_text_response` rules that out, here and in the cases below.
      event.data = quote_change_json(std::get<proto::text::QuoteChange>(response->data));
      break;
    case ResponseKind::MarketTime:
      event.command = Command::from_number(Command::PushMarketTime);
      event.data = market_time_json(std::get<proto::text::MarketTime>(response->data));
      break;
    case ResponseKind::News:
      event.command = Command::from_number(Command::PushNews);
      event.data = news::news_article_to_json(std::get<proto::text::Article>(response->data));
      break;
    case ResponseKind::Normal: {
      json::Value& data = std::get<json::Value>(response->data);
      // Error messages share the `Normal` kind and are told apart by the exact topic `err`.
      if (response->topic == "err") {
        LOG_ERROR(log_target, "receive text websocket error message: {}", json::to_text(data));
        const json::Value* code = data.is_object() ? data.find("c") : nullptr;
        // The kind is tested before the number is read, so a code sent as the string "301001"
        // doesn't match and yields an ordinary error event. A payload that isn't an object has no
        // code at all.
        if (code != nullptr && code->kind() == json::Kind::unsigned_integer && code->as_u64() == member_info_missing_code)
          return std::unexpected(MemberInfoMissing{});
        event.type = "error";
        event.command = Command::from_number(Command::PushError);
        event.data = std::move(data);
        // Returns early so that the type stays `error` and isn't replaced by the topic below.
        return event;
      }
      event.command = Command::from_number(Command::PushNormal);
      event.data = std::move(data);
      break;
    }
  }
  // The event's type is the full topic, not the shortened prefix used to choose the kind.
  event.type = std::move(response->topic);
  return event;
}

}  // namespace engine::ws::text::packets
