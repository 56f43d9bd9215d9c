// `text_dispatch`: one message of the text socket becomes one `PushEvent` for JavaScript.
//
// A message is {"t": topic, "d": data} (or ["topic", "data"]): both texts, each once, only white
// space after the value. The topic's prefix (the part before its second "/") picks the kind:
//   "quote/change"                                  QuoteChange  (data: Base64 protocol buffer)
//   "quote/markettime", "quote/marketclear"         MarketTime   (data: Base64 protocol buffer)
//   "news_v2", "stock_news_v2", "stock_news_hk_v2"  News         (data: Base64 protocol buffer)
//   anything else                                   Normal       (data: Base64 of one JSON text)
// and the event carries the decoded body as JSON, the whole topic as its type and the message
// text as its body:
//   QuoteChange  PushQuoteChange  {"counter_id", "name", "alert_time", "id", "emotion",
//                                  "alert_type", "alert_name", "change_values", "today_count", "lang"}
//   MarketTime   PushMarketTime   {"market", "trade_status", "timestamp", "delay_trade_status",
//                                  "delay_timestamp", "sub_status", "delay_sub_status"}
//   News         PushNews         the article's JSON (engine/ws/text/news)
//   Normal       PushNormal       the JSON data, each object key once (the last value of a repeat)
// The topic "err" is the back-end's error notice: logged, and an event of type "error" with
// command PushError, except that data {"c": 301001} means the socket has no member behind it:
// no event, `MemberInfoMissing` instead. A message that does not read (not such an object, a
// topic or data that is no text, data that does not decode) is still an event: type "unknown",
// command Close, data null, and a debug line "unsupported text ws message: " with the text.
//
// The caller (the receive loop) then hands the event to the private-event handler, which reads
// the topics "private", "watchlist/groups", "quote_level_downgrade" and "quote/marketclear" from
// the event's type and data, and sends it on.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "engine/ws/binary/command.h"

namespace engine::ws::text::packets {

// The one error of `text_dispatch`: the back-end reports a socket without member info.
struct MemberInfoMissing {
  static constexpr std::string_view message = "member id empty";
  friend bool operator==(const MemberInfoMissing&, const MemberInfoMissing&) = default;
};

// Log lines carry the client's target, so they land in the WebSocket log.
inline constexpr std::string_view log_target = "engine::ws::text::client";

std::expected<binary::PushEvent, MemberInfoMissing> text_dispatch(std::string text);

// The part of a topic before its second "/"; the whole topic when it has fewer than two.
std::string_view topic_prefix(std::string_view topic) noexcept;

}  // namespace engine::ws::text::packets
