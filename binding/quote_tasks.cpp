// The tasks of the quote exports. Each binds the quote client's task to the process-wide dual
// connection (its current binary client, read once and kept for the whole request, its
// subscription store and state) and to the stock store, awaits it, writes the typed result as JSON
// and settles the promise with it. A task of the main environment runs on its loop context
// (binding/loop_context.h), on the JavaScript thread itself, where the connection lives too, and
// settles there on the spot: a request crosses no thread at all. Elsewhere (a worker environment,
// no loop context) it runs on the engine runtime and hands the settle over through the module
// channel. The engine side never sees a settle handle or the module channel.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "binding/loop_context.h"
#include "binding/quote_js.h"
#include "binding/result_json.h"
#include "binding/ws_api/quote_json.h"
#include "engine/api/core/error.h"
#include "engine/components/stock/store/stock_store.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/proto/messages_impl.h"
#include "engine/runtime/spawn.h"
#include "engine/ws/binary/client/tasks.h"
#include "engine/ws/dual/dual_ws.h"

namespace binding {
namespace {

namespace client = engine::ws::binary::client;
namespace gw = ::zq::quote::gateway;
using engine::api::http::ApiError;
using engine::api::http::Result;
using engine::components::quote::line::Kline;
using engine::components::stock::Trade;
using engine::runtime::Task;

// The context of one request on the process-wide pair, made on first use. The subscription
// store and the subscription state are locked one after the other by the client's task (the
// store first), never together.
client::QuoteTaskContext dual_context() {
  engine::ws::dual::DualWs& dual = engine::ws::dual::ensure_dual_ws();
  return client::QuoteTaskContext{*dual.binary(), &engine::components::stock::ensure_stock_store(),
                                  &dual.subscription_store, {}, &dual.subscription_state};
}

// The most room the buffer of answer texts keeps between answers.
constexpr std::size_t kept_text_room = 256 * 1024;

// What a closing channel does with a result: every quote task drops it with a warning, except the
// quote-level task, which drops it without a word.
enum class WhenClosing { warn, drop };

// A writer that appends the whole {"code": 0, "data": …} text to a string.
template <class Answer, class Write>
inline constexpr bool appends_text = std::is_invocable_v<Write&, std::string&, const Answer&>;

// The {"code": 0, "data": …} text of an answer: `write` either gives the whole text, appends it,
// gives the data as a tree or writes it straight into the writer.
template <class Answer, class Write>
std::string answer_text(const Answer& answer, Write& write) {
  if constexpr (appends_text<Answer, Write>) {
    std::string out;
    out.reserve(4096);
    write(out, answer);
    return out;
  } else if constexpr (std::is_invocable_v<Write&, engine::util::json::Writer&, const Answer&>) {
    return ws_api::ok_answer_text([&](engine::util::json::Writer& w) { write(w, answer); });
  } else if constexpr (std::is_same_v<std::invoke_result_t<Write&, const Answer&>, std::string>) {
    return write(answer);
  } else {
    return quote_response_to_json(0, write(answer));
  }
}

// The thread's buffer of answer texts, emptied, its room kept between answers up to
// `kept_text_room`: a block of an answer's size, allocated and freed for each, is one the allocator
// first sweeps its small free lists for.
std::string& kept_answer_buffer() {
  thread_local std::string kept;
  kept.clear();
  if (kept.capacity() > kept_text_room) kept.shrink_to_fit();
  return kept;
}

// Settles with the result: {"code": 0, "data": write(answer)} resolves, an error's JSON text
// rejects. On the environment's loop context that happens right here; elsewhere the text is written
// here, on the runtime, and the answer is freed here too: the JavaScript thread only makes the
// string and settles. The task's referenced channel handle travels inside the settle closure and
// is given up on the JavaScript thread right after the settle: dropped here at the task's end, it
// would queue a closure of its own for that (one more closure per call, and one more wake-up of
// the JavaScript thread whenever it had already taken the settle's batch). A closing channel drops
// the closure (the settle handle's drop rule then settles the promise, and the handle's own drop
// queues its decrement behind that).
template <class Answer, class Write>
void hand_over(napi_env env, Channel channel, Deferred deferred, Result<Answer> result, Write write,
               WhenClosing closing = WhenClosing::warn) {
  // The answer's text, or the error's to reject with. On the loop context the closure below runs
  // at once, on this thread, so an answer written by appending goes into the thread's kept buffer
  // (`kept`) instead of a string of its own.
  std::expected<std::string, std::string> text;
  const std::string* kept = nullptr;
  if (result) {
    if constexpr (appends_text<Answer, Write>) {
      if (running_loop_of(env)) {
        std::string& buffer = kept_answer_buffer();
        write(buffer, *result);
        kept = &buffer;
      }
    }
    if (kept == nullptr) text = answer_text(*result, write);
  } else {
    text = std::unexpected(engine::api::http::api_error_to_json(result.error()));
  }
  const Channel sender = channel.unreferenced_clone();
  auto settle = [channel = std::move(channel), deferred = std::move(deferred), text = std::move(text),
                 kept](napi_env env) mutable {
    if (text) {
      const std::string_view answer = kept != nullptr ? std::string_view(*kept) : std::string_view(*text);
      std::move(deferred).resolve(env, js_new_string(env, answer));
    } else {
      std::move(deferred).reject(env, js_new_string(env, text.error()));
    }
    MC_STAGE(quote_settled);
    channel.unreference(env);
  };
  MC_STAGE(quote_handed);
  JsClosure closure = std::move(settle);
  // A closure that reads the kept buffer always runs here: the loop it was written on is this
  // thread's, running now.
  if (run_here_if_on_loop(env, closure)) return;
  if (closing == WhenClosing::warn)
    send_or_warn(sender, std::move(closure));
  else
    (void)sender.send(std::move(closure));
}

Task<void> option_list_run(napi_env env, ws_api::ListParams params, Deferred deferred, Channel channel) {
  client::QuoteTaskContext ctx = dual_context();
  auto result = co_await client::option_list_task(std::move(ctx), std::move(params.counter_ids), params.subtypes);
  hand_over(env, std::move(channel), std::move(deferred), std::move(result), &ws_api::write_option_list_data);
}

Task<void> quote_list_run(napi_env env, ws_api::ListParams params, Deferred deferred, Channel channel) {
  client::QuoteTaskContext ctx = dual_context();
  auto result = co_await client::quote_list_task(std::move(ctx), std::move(params.counter_ids), params.subtypes);
  hand_over(env, std::move(channel), std::move(deferred), std::move(result), &ws_api::write_quote_list_data);
}

Task<void> quote_detail_run(napi_env env, ws_api::DetailParams params, Deferred deferred, Channel channel) {
  MC_STAGE(quote_task);
  client::QuoteTaskContext ctx = dual_context();
  auto result = co_await client::quote_detail_task(std::move(ctx), std::move(params.counter_id), params.subtypes);
  hand_over(env, std::move(channel), std::move(deferred), std::move(result), &ws_api::append_quote_detail_answer_text);
}

engine::util::json::Value write_klines(const std::vector<Kline>& rows) { return ws_api::kline_data(rows); }
engine::util::json::Value write_trades(const std::vector<Trade>& rows) { return ws_api::trades_data(rows); }

Task<void> quote_kline_run(napi_env env, ws_api::KlineParams params, Deferred deferred, Channel channel) {
  client::QuoteTaskContext ctx = dual_context();
  auto result = co_await client::quote_kline_task(std::move(ctx), std::move(params));
  hand_over(env, std::move(channel), std::move(deferred), std::move(result), &write_klines);
}

Task<void> quote_trade_run(napi_env env, ws_api::TradeParams params, Deferred deferred, Channel channel) {
  client::QuoteTaskContext ctx = dual_context();
  auto result = co_await client::quote_trade_task(std::move(ctx), std::move(params));
  hand_over(env, std::move(channel), std::move(deferred), std::move(result), &write_trades);
}

Task<void> quote_order_book_run(napi_env env, ws_api::OrderBookParams params, Deferred deferred, Channel channel) {
  client::QuoteTaskContext ctx = dual_context();
  auto result = co_await client::quote_order_book_task(std::move(ctx), std::move(params));
  hand_over(env, std::move(channel), std::move(deferred), std::move(result), &ws_api::order_book_data);
}

Task<void> user_quote_run(napi_env env, Deferred deferred, Channel channel) {
  client::QuoteTaskContext ctx = dual_context();
  auto result = co_await client::user_quote_task(std::move(ctx));
  hand_over(env, std::move(channel), std::move(deferred), std::move(result), &ws_api::user_quote_data, WhenClosing::drop);
}

// The task, then the record of where it settled: the settle is the task's last step, so whether
// this thread runs the loop's turn now is whether the settle happened in it.
Task<void> counted(napi_env env, LoopCall call, Task<void> task) {
  co_await std::move(task);
  call.settled(running_loop_of(env));
}

// On the main environment's loop context, the home of the connection, when the caller is that
// environment; else on the engine runtime (which must exist). A worker environment's loop would
// save no hop (the connection lives on another thread either way), and its teardown would destroy
// its requests' tasks mid-way instead of letting them end and drop their results by the channel's
// rule.
//
// A caller with one call at a time has its task start inside the call, as httpRequest does
// (`LoopContext::call_may_start_here`): the request is written to the socket before the call
// returns, not on the loop's next turn. Calls in a burst, or made from the reactions to a batch of
// answers, share that next turn.
void detached(napi_env env, Task<void> task) {
  if (LoopContext* loop = loop_context(env); loop && loop->is_home()) {
    LoopContext::CallRun run(*loop, loop->call_may_start_here());
    // Only this thread runs the loop context, and nothing aborts the task: no strand, no handle.
    engine::runtime::spawn_detached_on_one_thread(loop->io_context().get_executor(),
                                                  counted(env, loop->count_call(), std::move(task)));
    run.run();
    return;
  }
  engine::runtime::spawn_detached(std::move(task));
}

}  // namespace

void start_option_list(napi_env env, ws_api::ListParams params, Deferred deferred, Channel channel) {
  detached(env, option_list_run(env, std::move(params), std::move(deferred), std::move(channel)));
}

void start_quote_list(napi_env env, ws_api::ListParams params, Deferred deferred, Channel channel) {
  detached(env, quote_list_run(env, std::move(params), std::move(deferred), std::move(channel)));
}

void start_quote_detail(napi_env env, ws_api::DetailParams params, Deferred deferred, Channel channel) {
  detached(env, quote_detail_run(env, std::move(params), std::move(deferred), std::move(channel)));
}

void start_quote_kline(napi_env env, ws_api::KlineParams params, Deferred deferred, Channel channel) {
  detached(env, quote_kline_run(env, std::move(params), std::move(deferred), std::move(channel)));
}

void start_quote_trade(napi_env env, ws_api::TradeParams params, Deferred deferred, Channel channel) {
  detached(env, quote_trade_run(env, std::move(params), std::move(deferred), std::move(channel)));
}

void start_quote_order_book(napi_env env, ws_api::OrderBookParams params, Deferred deferred, Channel channel) {
  detached(env, quote_order_book_run(env, std::move(params), std::move(deferred), std::move(channel)));
}

void start_user_quote(napi_env env, Deferred deferred, Channel channel) {
  detached(env, user_quote_run(env, std::move(deferred), std::move(channel)));
}

}  // namespace binding
