// The text push channel's protocol-buffer bodies and their decoders, for .cpp files only (it pulls
// in libprotobuf through the generated classes).
//
// A body arrives as the standard Base64 text of one message. Decoding is strict Base64 first (its
// error texts are those of engine/util/base64.h), then the wire walker with the nesting budget 100
// for the top-level fields, then libprotobuf on the bytes the walker accepted; the error is then
// the whole "failed to decode Protobuf message: …" text. Nothing of a failed body is kept.
//
// The generated records keep the rules the channel promises: last occurrence wins for scalars,
// optional sub-messages merge, lists append, int32 keeps the low 32 bits, any non-zero bool is
// true, the two enumerations are open (an unnamed number is kept), number lists come packed or not.
//
//   auto article = engine::proto::decode_news(data);     // expected<text_push::Article, std::string>
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proto/text_push.pb.h"
#include "engine/util/json/value.h"

namespace engine::proto {

namespace text = ::text_push;

std::expected<text::MarketTime, std::string> decode_market_time(std::string_view data);
std::expected<text::QuoteChange, std::string> decode_quote_change(std::string_view data);
std::expected<text::Article, std::string> decode_news(std::string_view data);

// The market-clear notice: a `MarketTime` as a JSON object of its seven keys (all required,
// others ignored) or an array of the seven values in field order. The status keys must be
// integers that fit 32 bits, the timestamps integers that fit 64 bits.
std::expected<text::MarketTime, std::string> read_market_time_json(const util::json::Value& data);

// One change of the user's watchlist groups: {"group_id": i64, "operation": text (empty when
// absent)}, or an array of the group id and optionally the operation.
struct WatchlistEvent {
  std::int64_t group_id = 0;
  std::string operation;
  friend bool operator==(const WatchlistEvent&, const WatchlistEvent&) = default;
};

// The watchlist notice: a JSON array of `WatchlistEvent` in array order; one element that fails
// fails the whole list.
std::expected<std::vector<WatchlistEvent>, std::string> read_watchlist_events_json(const util::json::Value& data);

}  // namespace engine::proto
