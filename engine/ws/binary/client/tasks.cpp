/*
 * Runs one quote request per task and keeps the subscription records in step with it. Tasks that
 * carry sub types follow one order: ask the shared state, send the request under the send turn the
 * ask gave, then record the outcome. The turn is taken out of `asked` for the request, while
 * `asked` itself is kept for the record step. The kline and quote-level tasks carry no sub types
 * and skip both asking and recording. The context holds raw pointers to the stores and the state,
 * which must stay valid until the task ends.
 */
#include "engine/ws/binary/client/tasks.h"

#include "engine/api/request/envelope.h"
#include "engine/components/stock/store/answer_merge.h"
#include "engine/log/log.h"
#include "engine/proto/debug_text.h"
#include "engine/proto/messages_impl.h"
#include "engine/ws/binary/client/quote_convert.h"
#include "engine/ws/binary/client/request.h"
#include "engine/ws/binary/client/subscribe.h"
#include "engine/ws/state/ws_state.h"

namespace engine::ws::binary::client {
namespace {

namespace st = components::stock;
using api::http::ApiError;

// The gateway subscribes a request's sub types as it answers, so the request is ordered with the
// subscribes and releases of the shared state: it asks there first and is queued under the ask's
// send turn. Nothing to ask without sub types, counters or state.
bool asks_subscriptions(const QuoteTaskContext& ctx, std::span<const Counter> counters, SubTypes mask) {
  return !mask.empty() && !counters.empty() && ctx.subscription_state;
}

// Takes the context by reference and the counters as a span, so it has to be awaited while both
// still exist, as the tasks below do at once. With nothing to ask it gives an empty
// `AskedSubscriptions`, on which callers run `take_turn()` and the record step just the same.
runtime::Task<state::AskedSubscriptions> ask_subscriptions(QuoteTaskContext& ctx, std::span<const Counter> counters,
                                                            SubTypes mask) {
  if (!asks_subscriptions(ctx, counters, mask)) co_return state::AskedSubscriptions();
  std::vector<SubscriptionEntry> entries;
  make_subscription_entries(counters, mask, entries);
  co_return co_await state::ws_state_ask(*ctx.subscription_state, std::move(entries));
}

// A non-zero mask is recorded for the binding whatever the outcome: the store first, then the
// shared state, one lock after the other.
void record_subscriptions(QuoteTaskContext& ctx, std::span<const Counter> counters, SubTypes mask, bool success,
                          state::AskedSubscriptions asked = {}) {
  if (mask.empty()) return;
  std::vector<SubscriptionEntry> entries;
  make_subscription_entries(counters, mask, entries);
  if (ctx.subscriptions) ctx.subscriptions->add(binding_owner, entries);
  // With a shared state the callback is not called, even if it is set. After a failure the bits
  // stay wanted there, so a later subscribe sends them.
  if (ctx.subscription_state)
    state::ws_state_note_asked(std::move(asked), entries, success);
  else if (ctx.note_requests)
    ctx.note_requests(entries, success);
}

// Turns the codec's failure into an `ApiError`, so that a task can return it as its own error.
template <typename Message>
std::expected<Message, ApiError> decode_body(std::string_view bytes) {
  auto decoded = proto::decode<Message>(bytes);
  if (!decoded) return std::unexpected(api::request::decode_protobuf_error(decoded.error().message));
  return std::move(*decoded);
}

// The mask cannot be sent as it is, because the numbers depend on the counter too: `LIST` is 1 for
// a stock and 3 for an option. An empty mask adds no number.
template <typename Request>
void add_sub_types(Request& request, const Counter& counter, SubTypes mask) {
  for (auto t : st::collect_subscribe_types(counter, mask)) request.add_sub_type(static_cast<gw::SubscribeType>(t));
}

}  // namespace

// Rows can come over the socket or over HTTP, but only the socket subscribes the counters. Success
// for the record therefore needs both rows and `on_socket`; rows from HTTP are recorded with
// false.
api::http::AsyncResult<gw::GetStocksFieldsResponse> quote_list_task(QuoteTaskContext ctx, std::vector<Counter> counters,
                                                                     SubTypes sub_types) {
  state::AskedSubscriptions asked = co_await ask_subscriptions(ctx, counters, sub_types);
  // The record step needs `counters` after the request, so the fetch gets a copy to consume.
  std::vector<Counter> listed = counters;
  bool on_socket = false;
  auto rows = co_await fetch_stock_list(ctx.client, std::move(listed), sub_types, *ctx.store, &on_socket,
                                        asked.take_turn());
  record_subscriptions(ctx, counters, sub_types, rows.has_value() && on_socket, std::move(asked));
  co_return rows;
}

// Takes the same steps as `quote_list_task`, for options. A change to the order of ask, fetch and
// record belongs in both.
api::http::AsyncResult<gw::OptionFieldsResponse> option_list_task(QuoteTaskContext ctx, std::vector<Counter> counters,
                                                                   SubTypes sub_types) {
  state::AskedSubscriptions asked = co_await ask_subscriptions(ctx, counters, sub_types);
  std::vector<Counter> listed = counters;
  bool on_socket = false;
  auto rows = co_await fetch_option_list(ctx.client, std::move(listed), sub_types, *ctx.store, &on_socket,
                                         asked.take_turn());
  record_subscriptions(ctx, counters, sub_types, rows.has_value() && on_socket, std::move(asked));
  co_return rows;
}

api::http::AsyncResult<QuoteDetailResponse> quote_detail_task(QuoteTaskContext ctx, Counter counter, SubTypes sub_types) {
  // The span points at this coroutine's own `counter`, so the counter must not be moved into the
  // request: the record step reads it afterwards. The client can be moved, since nothing after the
  // request uses it.
  const std::span<const Counter> one(&counter, 1);
  // Most details ask no sub types: no coroutine for the ask then.
  state::AskedSubscriptions asked;
  if (asks_subscriptions(ctx, one, sub_types)) asked = co_await ask_subscriptions(ctx, one, sub_types);
  bool on_socket = false;
  auto detail = co_await quote_detail_request(std::move(ctx.client), counter, sub_types, *ctx.store, &on_socket,
                                              asked.take_turn());
  record_subscriptions(ctx, one, sub_types, detail.has_value() && on_socket, std::move(asked));
  co_return detail;
}

// Has no sub types, so it neither asks nor records. The store is touched only when the caller
// wants the series registered and asked with timestamp 0; a request at 1700000000 returns its rows
// and leaves the store alone.
api::http::AsyncResult<std::vector<components::quote::line::Kline>> quote_kline_task(QuoteTaskContext ctx,
                                                                                     KlineParams params) {
  gw::KlineRequest request;
  request.set_counter_id(std::string(params.counter_id.text()));
  request.set_line_type(static_cast<std::uint32_t>(params.line_type));
  request.set_line_num(params.line_num);
  request.set_timestamp(params.timestamp);
  request.set_direction(static_cast<gw::KlineRequest_Direction>(params.direction));
  request.set_adjust_type(static_cast<gw::KlineRequest_AdjustType>(params.adjust_type));
  request.set_kline_session(static_cast<gw::KlineRequest_Session>(params.kline_session));
  request.set_new_version_kline(true);
  // `request` is still needed after encoding, because the error log prints it.
  Bytes body = proto::encode(request);
  auto answer = co_await binary_client_request(ctx.client, Command::from_number(Command::QuoteKline), std::nullopt,
                                               std::move(body));
  if (!answer) {
    LOG_ERROR(log_target, "quote kline err {} , request {}", api::http::api_error_display(answer.error()),
              proto::debug_text(request));
    co_return std::unexpected(std::move(answer.error()));
  }
  auto decoded = decode_body<gw::KlineResponse>(answer->body);
  if (!decoded) co_return std::unexpected(std::move(decoded.error()));
  std::vector<components::quote::line::Kline> rows;
  rows.reserve(decoded->klines_size());
  for (const auto& k : decoded->klines()) rows.push_back(convert_kline_row(k));
  if (params.registered && params.timestamp == 0) {
    // Keeps the last two rows: with 3 rows `from` is 1, and rows 1 and 2 are stored. The size is
    // compared first because it is unsigned, and with one row `size() - 2` would wrap round to a
    // huge index. An empty answer registers an empty series.
    const std::size_t from = rows.size() > 2 ? rows.size() - 2 : 0;
    st::KlineSeries series{params.line_type, params.adjust_type,
                           std::vector<components::quote::line::Kline>(rows.begin() + from, rows.end())};
    ctx.store->register_kline(params.counter_id, std::move(series));
  }
  co_return rows;
}

// Goes over the socket only, so it needs no `on_socket` flag: a decoded answer is a success.
// Failures are kept in `result` instead of being returned at once, because the record step has to
// run for them too.
api::http::AsyncResult<std::vector<st::Trade>> quote_trade_task(QuoteTaskContext ctx, TradeParams params) {
  gw::GetTradesRequest request;
  request.set_counter_id(std::string(params.counter_id.text()));
  request.set_last_sequence_id(params.last_sequence_id);
  request.set_count(params.count);
  request.set_trade_type(params.trade_type);
  add_sub_types(request, params.counter_id, params.subtypes);
  request.set_last_trade_session(params.last_trade_session);
  // Encoded before the ask, so the send turn is not held during the encoding.
  Bytes body = proto::encode(request);
  const std::span<const Counter> one(&params.counter_id, 1);
  state::AskedSubscriptions asked = co_await ask_subscriptions(ctx, one, params.subtypes);
  auto answer = co_await binary_client_request(ctx.client, Command::from_number(Command::QuoteTrade), std::nullopt,
                                               std::move(body), std::nullopt, asked.take_turn());
  api::http::Result<std::vector<st::Trade>> result;
  if (!answer) {
    result = std::unexpected(std::move(answer.error()));
  } else if (auto decoded = decode_body<gw::GetTradesResponse>(answer->body); !decoded) {
    result = std::unexpected(std::move(decoded.error()));
  } else {
    std::vector<st::Trade> rows;
    rows.reserve(decoded->trades_size());
    for (const auto& t : decoded->trades()) rows.push_back(convert_trade_row(t));
    // Must come before the move into `result`, which leaves `rows` without its trades.
    st::merge_trades_answer(*ctx.store, params.counter_id, rows);
    result = std::move(rows);
  }
  record_subscriptions(ctx, one, params.subtypes, result.has_value(), std::move(asked));
  co_return result;
}

// The gateway can answer with a book and still refuse some of the sub types. The refusal becomes a
// push event and shrinks what is recorded, but the caller still gets the book as a success.
api::http::AsyncResult<gw::OrderBookResponse> quote_order_book_task(QuoteTaskContext ctx, OrderBookParams params) {
  gw::OrderBookRequest request;
  request.set_counter_id(std::string(params.counter_id.text()));
  add_sub_types(request, params.counter_id, params.subtypes);
  request.set_data_level(params.data_level);
  Bytes body = proto::encode(request);
  const std::span<const Counter> one(&params.counter_id, 1);
  state::AskedSubscriptions asked = co_await ask_subscriptions(ctx, one, params.subtypes);
  auto answer = co_await binary_client_request(ctx.client, Command::from_number(Command::QuoteOrderBook), std::nullopt,
                                               std::move(body), std::nullopt, asked.take_turn());
  api::http::Result<gw::OrderBookResponse> result;
  // Narrowed only by a decoded answer, so a failed request is recorded with the whole mask it
  // asked for.
  SubTypes mask = params.subtypes;
  if (!answer) {
    result = std::unexpected(std::move(answer.error()));
  } else {
    result = decode_body<gw::OrderBookResponse>(answer->body);
  }
  if (result) {
    std::vector<std::int32_t> numbers(result->rejected().begin(), result->rejected().end());
    const SubTypes rejected = st::sub_types_from_subscribe_types(numbers);
    if (!rejected.empty()) {
      LOG_INFO("engine::ws::dual", "rejected order book: {}", rejected);
      // The event carries the whole requested mask, not only the refused bits.
      PushEvent event = rejected_subscription_event(params.counter_id, params.subtypes);
      co_await binary_client_channel_send(ctx.client, std::move(event));
      // With `TOTAL_VIEW | DEPTH` requested and `TOTAL_VIEW` refused, `DEPTH` is left to record.
      // If all requested bits are refused, the mask is empty and `record_subscriptions` returns
      // without noting anything.
      mask = SubTypes::from_bits(params.subtypes.bits() & ~rejected.bits());
    }
  }
  record_subscriptions(ctx, one, mask, result.has_value(), std::move(asked));
  co_return result;
}

// Uses nothing of the context but the client, so the store and subscription pointers may be null
// here.
api::http::AsyncResult<gw::QuoteLevelStatus> user_quote_task(QuoteTaskContext ctx) {
  auto answer = co_await binary_client_request(ctx.client, Command::from_number(Command::QuoteLevelStatus), std::nullopt,
                                               Bytes());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return decode_body<gw::QuoteLevelStatus>(answer->body);
}

}  // namespace engine::ws::binary::client
