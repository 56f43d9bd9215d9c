// The quote exports: `optionList`, `quoteList`, `quoteDetail`, `quoteKline`, `quoteTrade`,
// `quoteOrderBook` and `userQuote`.
//
// Each export reads its one JSON text (none for `userQuote`), throws the reader's message when the
// text does not read (no promise, no task), and otherwise returns a promise at once and starts one
// detached task (on the main environment's loop context, else on the engine runtime). The task
// runs the quote client's request on the dual connection's current binary client, records the
// asked sub types under the binding's owner, and settles right there on the loop context (or hands
// its result back through the module channel): the promise resolves with the {code, data} text of
// the answer, or rejects with the error's JSON text. Arguments past the first and the receiver are
// ignored.
#pragma once

#include "binding/channel.h"
#include "binding/js.h"
#include "binding/promise.h"
#include "binding/ws_api/params.h"

namespace binding {

napi_value option_list(CallContext& cx);
napi_value quote_list(CallContext& cx);
napi_value quote_detail(CallContext& cx);
napi_value quote_kline(CallContext& cx);
napi_value quote_trade(CallContext& cx);
napi_value quote_order_book(CallContext& cx);
napi_value user_quote(CallContext& cx);

// ----- the tasks (binding/quote_tasks.cpp) -----
// Each spawns its task, detached, on `env`'s loop context when that is the main environment's (the
// connection's home, binding/loop_context.h), else on the engine runtime (which must exist). The
// task owns the record, the settle handle and the channel reference until it settles or hands its
// result over.

void start_option_list(napi_env env, ws_api::ListParams params, Deferred deferred, Channel channel);
void start_quote_list(napi_env env, ws_api::ListParams params, Deferred deferred, Channel channel);
void start_quote_detail(napi_env env, ws_api::DetailParams params, Deferred deferred, Channel channel);
void start_quote_kline(napi_env env, ws_api::KlineParams params, Deferred deferred, Channel channel);
void start_quote_trade(napi_env env, ws_api::TradeParams params, Deferred deferred, Channel channel);
void start_quote_order_book(napi_env env, ws_api::OrderBookParams params, Deferred deferred, Channel channel);
void start_user_quote(napi_env env, Deferred deferred, Channel channel);

}  // namespace binding
