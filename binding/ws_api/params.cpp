/*
 * Turns the JSON text of an export's argument into a typed record or an error message. Each record
 * type has a json_record overload that lists its fields; the pointer parameter is never read and
 * only selects the overload. The overloads stand in the namespace of their record, where
 * argument-dependent lookup from the reader's templates finds them. The read_* functions run
 * json::read_text on the type, and the *_argument functions add the export's wording to a failure
 * and leave a success untouched.
 */
#include "binding/ws_api/params.h"

#include <fmt/format.h>

#include "engine/components/quote/line/kline_type.h"
#include "engine/components/stock/counter_json.h"
#include "engine/helper/decode/de.h"
#include "engine/util/json/record.h"

namespace engine::ws::binary::client {

namespace {

namespace json = engine::util::json;

// The K-line enumerations are read as i32 first, so a value outside that range is the integer
// reader's fault; a value inside it but not listed names the allowed values in decimal.
json::ReadResult<std::int32_t> read_zero_or_one(const json::Value& value) {
  auto n = json::read<std::int32_t>(value);
  // The failure test must come first, since *n may be read only when a value is there; a failed
  // read then passes on with its own reason. An input of 2 gives "invalid value: 2, expected 0 or
  // 1".
  if (!n || *n == 0 || *n == 1) return n;
  return std::unexpected(json::custom_error(fmt::format("invalid value: {}, expected {} or {}", *n, 0, 1)));
}

// The accepted values are not a range: 1 is refused with "expected one of: 0, 100, 101, 102". The
// list stands both in the test and in the message, so a new session value has to go into both.
json::ReadResult<std::int32_t> read_kline_session(const json::Value& value) {
  auto n = json::read<std::int32_t>(value);
  if (!n || *n == 0 || *n == 100 || *n == 101 || *n == 102) return n;
  return std::unexpected(
      json::custom_error(fmt::format("invalid value: {}, expected one of: {}, {}, {}, {}", *n, 0, 100, 101, 102)));
}

}  // namespace

constexpr auto json_record(const KlineParams*) {
  using R = KlineParams;
  // The order of the fields is part of the input format: a record given as an array is matched by
  // position, and the first absent required field is the one reported. Only `registered` may be
  // left out, so an array needs at least seven elements.
  return json::record<R>("KlineParams", json::field("counter_id", &R::counter_id),
                         json::field("line_type", &R::line_type), json::field("line_num", &R::line_num),
                         json::field("timestamp", &R::timestamp).read_with(helper::decode::read_i64_lenient),
                         json::field("direction", &R::direction).read_with(read_zero_or_one),
                         json::field("adjust_type", &R::adjust_type).read_with(read_zero_or_one),
                         json::field("kline_session", &R::kline_session).read_with(read_kline_session),
                         json::field("registered", &R::registered).optional());
}

constexpr auto json_record(const TradeParams*) {
  using R = TradeParams;
  // The optional fields follow the two required ones, so an array of two elements is complete. An
  // array cannot skip a position: to give `trade_type` it must also hold the two fields before it.
  return json::record<R>("TradeParams", json::field("counter_id", &R::counter_id), json::field("count", &R::count),
                         json::field("last_trade_session", &R::last_trade_session).optional(),
                         json::field("last_sequence_id", &R::last_sequence_id)
                             .optional()
                             .read_with(helper::decode::read_i64_lenient),
                         json::field("trade_type", &R::trade_type).optional(),
                         json::field("subtypes", &R::subtypes).optional());
}

constexpr auto json_record(const OrderBookParams*) {
  using R = OrderBookParams;
  return json::record<R>("OrderBookParams", json::field("counter_id", &R::counter_id),
                         json::field("subtypes", &R::subtypes).optional(),
                         json::field("data_level", &R::data_level).optional());
}

}  // namespace engine::ws::binary::client

namespace binding::ws_api {

namespace {

namespace json = engine::util::json;

// One element of a subscription list; "counter" is matched before "counter_id" and both fill the
// one field, so giving both is a repeat.
struct Subscription {
  Counter counter;
  SubTypes subtypes;
};

constexpr auto json_record(const Subscription*) {
  // Unlike in the other records here, `subtypes` is required: an element with only a counter
  // fails, and with it the whole list.
  return json::record<Subscription>("Subscription", json::field("counter", &Subscription::counter).alias("counter_id"),
                                    json::field("subtypes", &Subscription::subtypes));
}

// The whole input is quoted before the reason, so `{}` for a quote list starts "invalid quote list
// params: {}: ". The text is passed as a format argument, so braces in it are not taken as
// placeholders.
template <class T>
ReadOutcome<T> with_message(ReadOutcome<T> read, std::string_view lead, std::string_view text) {
  if (!read) return std::unexpected(fmt::format("invalid {} params: {}: {}", lead, text, read.error()));
  return read;
}

// Leaves the input text out, unlike with_message.
template <class T>
ReadOutcome<T> with_topics_message(ReadOutcome<T> read) {
  if (!read) return std::unexpected(fmt::format("invalid topics: {}", read.error()));
  return read;
}

}  // namespace

// The return type is deduced, so this definition has to stay above the read_text call that uses
// it.
constexpr auto json_record(const ListParams*) {
  return json::record<ListParams>("ListParams", json::field("counter_ids", &ListParams::counter_ids),
                                  json::field("subtypes", &ListParams::subtypes).optional());
}

constexpr auto json_record(const DetailParams*) {
  return json::record<DetailParams>("DetailParams", json::field("counter_id", &DetailParams::counter_id),
                                    json::field("subtypes", &DetailParams::subtypes).optional());
}

ReadOutcome<ListParams> read_list_params(std::string_view text) { return json::read_text<ListParams>(text); }
ReadOutcome<DetailParams> read_detail_params(std::string_view text) { return json::read_text<DetailParams>(text); }
ReadOutcome<KlineParams> read_kline_params(std::string_view text) { return json::read_text<KlineParams>(text); }
ReadOutcome<TradeParams> read_trade_params(std::string_view text) { return json::read_text<TradeParams>(text); }
ReadOutcome<OrderBookParams> read_order_book_params(std::string_view text) {
  return json::read_text<OrderBookParams>(text);
}

// Reads into the local Subscription, which carries the JSON field names, then copies each element
// into the engine's entry type. An empty array gives an empty list, and repeated counters stay as
// separate entries.
ReadOutcome<std::vector<SubscriptionEntry>> read_subscriptions(std::string_view text) {
  auto list = json::read_text<std::vector<Subscription>>(text);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<SubscriptionEntry> entries;
  entries.reserve(list->size());
  for (const auto& s : *list) entries.push_back(SubscriptionEntry{s.counter, s.subtypes});
  return entries;
}

// Checks only that the value is an array of strings; whether a text names a real topic is not
// examined here.
ReadOutcome<std::vector<std::string>> read_topic_texts(std::string_view text) {
  return json::read_text<std::vector<std::string>>(text);
}

ReadOutcome<ListParams> quote_list_argument(std::string_view text) {
  return with_message(read_list_params(text), "quote list", text);
}
// Reads the same record as quote_list_argument; only the lead words of the message differ.
ReadOutcome<ListParams> option_list_argument(std::string_view text) {
  return with_message(read_list_params(text), "option list", text);
}
ReadOutcome<DetailParams> quote_detail_argument(std::string_view text) {
  return with_message(read_detail_params(text), "quote detail", text);
}
ReadOutcome<KlineParams> quote_kline_argument(std::string_view text) {
  return with_message(read_kline_params(text), "quote kline", text);
}
ReadOutcome<TradeParams> quote_trade_argument(std::string_view text) {
  return with_message(read_trade_params(text), "quote trade", text);
}
ReadOutcome<OrderBookParams> order_book_argument(std::string_view text) {
  return with_message(read_order_book_params(text), "order book", text);
}
ReadOutcome<std::vector<SubscriptionEntry>> subscriptions_argument(std::string_view text) {
  return with_topics_message(read_subscriptions(text));
}
ReadOutcome<std::vector<std::string>> topic_texts_argument(std::string_view text) {
  return with_topics_message(read_topic_texts(text));
}

}  // namespace binding::ws_api
