// Private to engine/ws/text/packets and its tests: the records `text_dispatch` reads a message
// into, with libprotobuf's generated types inside.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "engine/proto/text_push_impl.h"
#include "engine/util/json/record.h"

namespace engine::ws::text::packets {

// The raw message: {"t": topic, "d": data} or [topic, data], read as an argument text (a repeated
// member is an error, so is anything but white space after the value).
struct ResponseHelper {
  std::string t;
  std::string d;
};

constexpr auto json_record(const ResponseHelper*) {
  using namespace engine::util::json;
  return record<ResponseHelper>("ResponseHelper", field("t", &ResponseHelper::t), field("d", &ResponseHelper::d));
}

enum class ResponseKind { MarketTime, News, QuoteChange, Normal };

constexpr auto json_enum(const ResponseKind*) {
  using engine::util::json::name;
  return std::array{name("MarketTime", ResponseKind::MarketTime), name("News", ResponseKind::News),
                    name("QuoteChange", ResponseKind::QuoteChange), name("Normal", ResponseKind::Normal)};
}

// "unknown variant `x`, expected one of `MarketTime`, `News`, `QuoteChange`, `Normal`".
std::expected<ResponseKind, std::string> read_response_kind(const util::json::Value& value);

// One decoded message. Normal data is the parsed JSON of the Base64 text, keys kept once.
struct Response {
  ResponseKind kind = ResponseKind::Normal;
  std::string topic;
  std::variant<proto::text::MarketTime, proto::text::Article, proto::text::QuoteChange, util::json::Value> data;
};

// {"type", "topic", "data"} → `Response`; any failure (kind, a missing or non-text member, data
// that does not decode) fails the whole read with its text.
std::expected<Response, std::string> read_text_response(const util::json::Value& value);

// "QuoteChange { topic: \"…\", data: QuoteChange { … } }"; Normal data as compact JSON.
std::string response_debug_text(const Response& response);

}  // namespace engine::ws::text::packets
