/*
 * Turns text push bodies into generated protobuf messages or plain records, with an error text in
 * place of the value on failure. Base64 bodies share one path: three public decoders pick the
 * message type, and one template decodes the text and parses the bytes. JSON notices go through
 * the record layer instead, where a field table per type drives the reading. The functions share
 * no state, so calls need no order.
 */
#include "engine/proto/text_push_impl.h"

#include <utility>

#include "engine/proto/codec.h"
#include "engine/util/base64.h"
#include "engine/util/json/record.h"

namespace engine::proto {

namespace {

// Both stages report through the same string type: a Base64 error is passed on as it stands, while
// a protobuf error gives up just its message text.
template <typename M>
std::expected<M, std::string> decode_body(std::string_view data) {
  auto bytes = util::base64_decode(data);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  M message;
  // The view borrows the decoded bytes, so `bytes` has to stay alive until decode_into() returns.
  auto decoded = decode_into(message, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!decoded) return std::unexpected(std::move(decoded.error().message));
  return message;
}

// The JSON form of a `MarketTime`, read through the record layer for its exact error texts.
struct MarketTimeJson {
  std::string market;
  std::int32_t trade_status = 0;
  std::int64_t timestamp = 0;
  std::int32_t delay_trade_status = 0;
  std::int64_t delay_timestamp = 0;
  std::int32_t sub_status = 0;
  std::int32_t delay_sub_status = 0;
};

// The order of fields here is also the order of values in the array form, so moving a line changes
// what an array means. The quoted name appears in error texts such as "expected struct
// MarketTime".
constexpr auto json_record(const MarketTimeJson*) {
  using namespace engine::util::json;
  return record<MarketTimeJson>("MarketTime", field("market", &MarketTimeJson::market),
                                field("trade_status", &MarketTimeJson::trade_status),
                                field("timestamp", &MarketTimeJson::timestamp),
                                field("delay_trade_status", &MarketTimeJson::delay_trade_status),
                                field("delay_timestamp", &MarketTimeJson::delay_timestamp),
                                field("sub_status", &MarketTimeJson::sub_status),
                                field("delay_sub_status", &MarketTimeJson::delay_sub_status));
}

}  // namespace

constexpr auto json_record(const WatchlistEvent*) {
  using namespace engine::util::json;
  // Without an `operation` key the default empty string stands, while a missing `group_id` is an
  // error.
  return record<WatchlistEvent>("WatchlistEvent", field("group_id", &WatchlistEvent::group_id),
                                field("operation", &WatchlistEvent::operation).optional());
}

std::expected<text::MarketTime, std::string> decode_market_time(std::string_view data) {
  return decode_body<text::MarketTime>(data);
}

std::expected<text::QuoteChange, std::string> decode_quote_change(std::string_view data) {
  return decode_body<text::QuoteChange>(data);
}

std::expected<text::Article, std::string> decode_news(std::string_view data) { return decode_body<text::Article>(data); }

std::expected<text::MarketTime, std::string> read_market_time_json(const util::json::Value& data) {
  auto read = util::json::read_value<MarketTimeJson>(data);
  if (!read) return std::unexpected(std::move(read.error()));
  text::MarketTime out;
  out.set_market(std::move(read->market));
  out.set_trade_status(read->trade_status);
  out.set_timestamp(read->timestamp);
  out.set_delay_trade_status(read->delay_trade_status);
  out.set_delay_timestamp(read->delay_timestamp);
  out.set_sub_status(read->sub_status);
  out.set_delay_sub_status(read->delay_sub_status);
  return out;
}

std::expected<std::vector<WatchlistEvent>, std::string> read_watchlist_events_json(const util::json::Value& data) {
  return util::json::read_value<std::vector<WatchlistEvent>>(data);
}

}  // namespace engine::proto
