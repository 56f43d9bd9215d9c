/*
 * Turns an export call into a promise and a started task. The exports that take an argument share
 * one template, given a reader and a start function for the same record type; user_quote follows
 * the same steps without reading. The settle handle and the channel move into the task, while the
 * promise goes back to the caller.
 */
#include "binding/quote_js.h"

#include <string>
#include <utility>

#include "engine/helper/tls/stage_probe.h"

namespace binding {
namespace {

template <class Record>
using Reader = ws_api::ReadOutcome<Record> (*)(std::string_view);
template <class Record>
using Start = void (*)(napi_env, Record, Deferred, Channel);

// Argument 0 read by `read`; its message thrown when the text does not read, before anything
// else exists.
template <class Record>
napi_value read_then_start(CallContext& cx, Reader<Record> read, Start<Record> start) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  auto record = read(text);
  if (!record) return js_throw_error(cx.env(), record.error());
  Channel channel = js_channel(cx.env());
  // From here on, an exception from a later step destroys the unsettled deferred, whose drop
  // queues the rejection.
  auto [promise, deferred] = js_promise(cx.env());
  // Must precede start, which spawns on the engine runtime when the environment has no home loop
  // context.
  cx.ensure_runtime();
  start(cx.env(), std::move(*record), std::move(deferred), std::move(channel));
  return promise;
}

}  // namespace

napi_value option_list(CallContext& cx) {
  return read_then_start<ws_api::ListParams>(cx, &ws_api::option_list_argument, &start_option_list);
}

napi_value quote_list(CallContext& cx) {
  return read_then_start<ws_api::ListParams>(cx, &ws_api::quote_list_argument, &start_quote_list);
}

napi_value quote_detail(CallContext& cx) {
  MC_STAGE(quote_export);
  return read_then_start<ws_api::DetailParams>(cx, &ws_api::quote_detail_argument, &start_quote_detail);
}

napi_value quote_kline(CallContext& cx) {
  return read_then_start<ws_api::KlineParams>(cx, &ws_api::quote_kline_argument, &start_quote_kline);
}

napi_value quote_trade(CallContext& cx) {
  return read_then_start<ws_api::TradeParams>(cx, &ws_api::quote_trade_argument, &start_quote_trade);
}

napi_value quote_order_book(CallContext& cx) {
  return read_then_start<ws_api::OrderBookParams>(cx, &ws_api::order_book_argument, &start_quote_order_book);
}

napi_value user_quote(CallContext& cx) {
  Channel channel = js_channel(cx.env());
  // With no text to read, there is no refusal by a reader before the promise exists.
  auto [promise, deferred] = js_promise(cx.env());
  cx.ensure_runtime();
  start_user_quote(cx.env(), std::move(deferred), std::move(channel));
  return promise;
}

}  // namespace binding
