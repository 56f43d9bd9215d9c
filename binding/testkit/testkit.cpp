// A test-only module built from the same core as marketcore.node. Its exports drive the call
// conventions, boxes, promises and the module channel from JavaScript in ways no product export
// does yet (tasks on plain threads held at a gate, faults on either side of the channel), so the
// node:test suites can check them against the real host.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/system/system_error.hpp>

#include "binding/app_js.h"
#include "engine-signal/app/app.h"
#include "engine-signal/app/user_tasks.h"
#include "binding/binding_service.h"
#include "binding/box.h"
#include "binding/channel.h"
#include "binding/console_timestamp.h"
#include "binding/export_table.h"
#include "binding/http_js.h"
#include "binding/persistent.h"
#include "binding/promise.h"
#include "binding/registration.h"
#include "binding/ws_services.h"
#include "engine/components/stock/store/stock_store.h"
#include "engine/log/log.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/spawn.h"

namespace testkit {

using namespace binding;

struct BoxA {
  static const BoxKind box_kind;
  std::string text;
};
struct BoxB {
  static const BoxKind box_kind;
};
const BoxKind BoxA::box_kind{"testkit::BoxA"};
const BoxKind BoxB::box_kind{"testkit::BoxB"};

// The gate that held tasks wait at; never destroyed, so no task wakes into a dead mutex at exit.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  std::uint64_t generation = 0;
};
Gate& gate() {
  static auto* g = new Gate();
  return *g;
}
std::atomic<int> g_last_send{0};  // 0 none yet, 1 ok, 2 failed

std::uint64_t gate_generation() {
  std::lock_guard lock(gate().mutex);
  return gate().generation;
}
void wait_gate(std::uint64_t seen) {
  std::unique_lock lock(gate().mutex);
  gate().opened_cv.wait(lock, [&] { return gate().generation != seen; });
}

// A task on its own thread: the way engine tasks hold their channel and settle handle.
template <class F>
void run_task(F body) {
  std::thread([body = std::move(body)]() mutable {
    try {
      body();
    } catch (...) {
      // A task's fault ends the task; whatever it owned is dropped during unwinding.
    }
  }).detach();
}

napi_value make_box(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, kind);
  if (kind == "a") {
    auto text = js_optional_string_argument(cx, 1).value_or("");
    return js_box(cx.env(), BoxA{text});
  }
  return js_box(cx.env(), BoxB{});
}

napi_value read_box_a(CallContext& cx) {
  BoxA* box = downcast_this<BoxA>(cx);
  if (!box) return nullptr;
  return js_new_string(cx.env(), box->text);
}

napi_value optional_string(CallContext& cx) {
  auto text = js_optional_string_argument(cx, 0);
  return text ? js_new_string(cx.env(), *text) : js_null(cx.env());
}

napi_value require_function(CallContext& cx) {
  if (!js_function_argument(cx, 0)) return nullptr;
  return js_undefined(cx.env());
}

napi_value fault_now(CallContext& cx) {
  engine::fault(js_optional_string_argument(cx, 0).value_or(""));
}

napi_value throw_then_fault(CallContext& cx) {
  js_throw_error(cx.env(), "left pending");
  engine::fault("fault after a throw");
}

napi_value count_arguments(CallContext& cx) { return js_new_number(cx.env(), static_cast<double>(cx.argument_count())); }

// callWith(fn, n): calls fn with n arguments 0..n-1 (undefined beyond 8 to keep it cheap).
napi_value call_with(CallContext& cx) {
  napi_value fn = js_function_argument(cx, 0);
  if (!fn) return nullptr;
  double n = 0;
  MC_NAPI_CHECK(NAPI(get_value_double)(cx.env(), cx.argument(1), &n));
  CallArgs args;
  napi_value undefined = js_undefined(cx.env());
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) args.push(i < 8 ? js_new_number(cx.env(), static_cast<double>(i)) : undefined);
  return call_js_function(cx.env(), fn, nullptr, args);
}

// hold(text): a promise its task resolves with `text` once the gate opens.
napi_value hold(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  Channel channel = js_channel(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  std::uint64_t seen = gate_generation();
  run_task([channel = std::move(channel), deferred = std::move(deferred), text, seen]() mutable {
    wait_gate(seen);
    auto sent = channel.send([deferred = std::move(deferred), text](napi_env env) mutable {
      std::move(deferred).resolve(env, js_new_string(env, text));
    });
    g_last_send = sent ? 1 : 2;
    if (!sent) LOG_WARN("marketcore::helper", "fail to call tsfn: {}", SendError::text);
  });
  return promise;
}

napi_value open_gate(CallContext& cx) {
  {
    std::lock_guard lock(gate().mutex);
    ++gate().generation;
  }
  gate().opened_cv.notify_all();
  return js_undefined(cx.env());
}

napi_value last_send(CallContext& cx) {
  int v = g_last_send.load();
  return js_new_string(cx.env(), v == 0 ? "none" : v == 1 ? "ok" : std::string(SendError::text));
}

// resolveAfter(ms, referenced): a task that settles after a short real delay, holding a
// referenced or unreferenced channel handle (event-loop liveness checks in a child process).
napi_value resolve_after(CallContext& cx) {
  double ms = 0;
  MC_NAPI_CHECK(NAPI(get_value_double)(cx.env(), cx.argument(0), &ms));
  bool referenced = true;
  if (napi_value flag = cx.argument(1); flag && js_typeof(cx.env(), flag) == napi_boolean)
    MC_NAPI_CHECK(NAPI(get_value_bool)(cx.env(), flag, &referenced));
  Channel channel = js_channel(cx.env());
  if (!referenced) channel.unreference(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  run_task([channel = std::move(channel), deferred = std::move(deferred), ms]() mutable {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
    send_or_warn(channel, [deferred = std::move(deferred)](napi_env env) mutable {
      std::move(deferred).resolve(env, js_new_string(env, "settled"));
    });
  });
  return promise;
}

// A task that faults after taking its settle handle: the drop rule must reject the promise.
napi_value fault_in_task(CallContext& cx) {
  Channel channel = js_channel(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  run_task([channel = std::move(channel), deferred = std::move(deferred)]() mutable {
    auto owned = std::move(deferred);
    engine::fault("task fault");
  });
  return promise;
}

// A closure that faults (or throws into JavaScript) on the JavaScript thread before settling.
napi_value misbehave_in_closure(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, how);
  Channel channel = js_channel(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  run_task([channel = std::move(channel), deferred = std::move(deferred), how]() mutable {
    send_or_warn(channel, [deferred = std::move(deferred), how](napi_env env) mutable {
      if (how == "throw" || how == "both") js_throw_type_error(env, downcast_message("string"));
      if (how == "fault" || how == "both") engine::fault("closure fault");
      if (how == "fault-without-text") engine::fault("");
    });
  });
  return promise;
}

// callFromTask(fn, text): a task that calls `fn(text)` on the JavaScript thread through a
// persistent reference it drops on its own thread; resolves with what fn returned.
napi_value call_from_task(CallContext& cx) {
  napi_value fn = js_function_argument(cx, 0);
  if (!fn) return nullptr;
  MC_REQUIRE_STRING_ARGUMENT(cx, 1, text);
  Channel channel = js_channel(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  auto callback = std::make_shared<Persistent>(Persistent::create(cx.env(), fn));
  run_task([channel = std::move(channel), deferred = std::move(deferred), callback, text]() mutable {
    send_or_warn(channel, [deferred = std::move(deferred), callback, text](napi_env env) mutable {
      CallArgs args;
      args.push(js_new_string(env, text));
      napi_value result = call_js_function(env, callback->get(env), nullptr, args);
      if (!result) return;  // the callback threw; the handle's drop settles the promise
      std::move(deferred).resolve(env, result);
    });
    callback.reset();  // dropped on this thread: the release is queued on the drop queue
  });
  return promise;
}

// channelCall(value): a task that runs a closure through Channel::call and resolves with the
// closure's value, or with the join error's text.
napi_value channel_call(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, mode);
  Channel channel = js_channel(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  run_task([channel = std::move(channel), deferred = std::move(deferred), mode]() mutable {
    auto completion = channel.call<std::string>([mode](napi_env env) -> std::optional<std::string> {
      if (mode == "throw") {
        js_throw_error(env, "closure threw");
        return std::nullopt;
      }
      if (mode == "fault") engine::fault("closure fault");
      return "value:" + mode;
    });
    std::string outcome = completion ? completion->wait().value_or("") : "SendError";
    if (completion && outcome.empty()) outcome = "join error";
    send_or_warn(channel, [deferred = std::move(deferred), outcome](napi_env env) mutable {
      std::move(deferred).resolve(env, js_new_string(env, outcome));
    });
  });
  return promise;
}

// consoleTimeStamp(a, b): a task that awaits console.timeStamp(a, b) and resolves with its text
// or the join error's text.
napi_value console_time_stamp(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, first);
  MC_REQUIRE_STRING_ARGUMENT(cx, 1, second);
  Channel channel = js_channel(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  run_task([channel = std::move(channel), deferred = std::move(deferred), first, second]() mutable {
    auto completion = console_timestamp(channel, first, second);
    std::string outcome = "SendError";
    if (completion) {
      auto result = completion->wait();
      outcome = result ? *result : std::string(join_error_text(result.error()));
    }
    send_or_warn(channel, [deferred = std::move(deferred), outcome](napi_env env) mutable {
      std::move(deferred).resolve(env, js_new_string(env, outcome));
    });
  });
  return promise;
}

// The runtime tasks consoleTimeStampAsync started, so abortConsoleTimeStamps can cancel them.
// Never destroyed: a handle destroyed at exit would abort a task into a runtime going away.
struct TimeStampTasks {
  std::mutex mutex;
  std::vector<engine::runtime::AbortHandle> handles;
};
TimeStampTasks& time_stamp_tasks() {
  static auto* tasks = new TimeStampTasks();
  return *tasks;
}

engine::runtime::Task<void> await_console_time_stamp(Channel channel, Deferred deferred, std::string first,
                                                     std::string second) {
  std::expected<std::string, ConsoleTimestampError> outcome = std::unexpected(ConsoleTimestampError::faulted);
  bool cancelled = false;
  try {
    outcome = co_await console_timestamp_async(channel, std::move(first), std::move(second));
  } catch (const boost::system::system_error&) {
    // The wait was aborted; whatever the JavaScript thread answers later is not ours any more.
    cancelled = true;
  }
  auto settle = [deferred = std::move(deferred), outcome = std::move(outcome), cancelled](napi_env env) mutable {
    if (cancelled) std::move(deferred).reject(env, js_new_string(env, "cancelled"));
    else if (outcome) std::move(deferred).resolve(env, js_new_string(env, *outcome));
    else std::move(deferred).reject(env, js_new_string(env, error_text(outcome.error())));
  };
  send_or_warn(channel, std::move(settle));
}

// consoleTimeStampAsync(a, b): a runtime task that awaits console.timeStamp(a, b) without blocking
// its worker; resolves with the text, rejects with the error's text (or "cancelled").
napi_value console_time_stamp_async(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, first);
  MC_REQUIRE_STRING_ARGUMENT(cx, 1, second);
  Channel channel = js_channel(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  cx.ensure_runtime();
  auto handle = engine::runtime::spawn(
      await_console_time_stamp(std::move(channel), std::move(deferred), std::move(first), std::move(second)));
  std::lock_guard lock(time_stamp_tasks().mutex);
  std::erase_if(time_stamp_tasks().handles, [](const engine::runtime::AbortHandle& h) { return h.is_finished(); });
  time_stamp_tasks().handles.push_back(std::move(handle));
  return promise;
}

// abortConsoleTimeStamps(): aborts every consoleTimeStampAsync task and returns once they ended
// (called from inside console.timeStamp, so the answer arrives after the wait was cancelled).
napi_value abort_console_time_stamps(CallContext& cx) {
  std::vector<engine::runtime::AbortHandle> handles;
  {
    std::lock_guard lock(time_stamp_tasks().mutex);
    handles.swap(time_stamp_tasks().handles);
  }
  for (auto& h : handles) h.abort();
  for (auto& h : handles)
    while (!h.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return js_new_number(cx.env(), static_cast<double>(handles.size()));
}

napi_value join_texts(CallContext& cx) {
  napi_value out = js_new_object(cx.env());
  js_set_property(cx.env(), out, "threw", js_new_string(cx.env(), join_error_text(JoinError::threw)));
  js_set_property(cx.env(), out, "faulted", js_new_string(cx.env(), join_error_text(JoinError::faulted)));
  js_set_property(cx.env(), out, "dropped", js_new_string(cx.env(), dropped_promise_text));
  return out;
}

// ----- the HTTP family's process-wide parts -----

// httpIsCNAt.call(http, url): httpIsCN against a probe URL of the test's choosing.
napi_value http_is_cn_at(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, url);
  return probe_region(cx, std::move(url));
}

// The receiver's current client and its outermost layer, which must be the binding layer.
struct BindingTarget {
  engine::api::http::HttpClientPtr client;  // keeps the layer alive
  const BindingService* layer = nullptr;
};
std::optional<BindingTarget> binding_target(CallContext& cx) {
  JsHttp* self = downcast_this<JsHttp>(cx);
  if (!self) return std::nullopt;
  BindingTarget target{self->client->load()};
  target.layer = dynamic_cast<const BindingService*>(target.client->service.get());
  if (!target.layer) {
    js_throw_error(cx.env(), "the client's outermost layer is not the binding layer");
    return std::nullopt;
  }
  return target;
}

engine::runtime::Task<void> run_binding_check(BindingTarget target, Deferred deferred, Channel channel,
                                              std::string first, std::string second) {
  BindingCheckState::Outcome outcome =
      co_await check_binding(target.layer->binding(), target.layer->state(), std::move(first), std::move(second));
  auto settle = [deferred = std::move(deferred), outcome = std::move(outcome)](napi_env env) mutable {
    if (outcome) std::move(deferred).resolve(env, js_new_string(env, *outcome));
    else std::move(deferred).reject(env, js_new_string(env, error_text(outcome.error())));
  };
  send_or_warn(channel, std::move(settle));
}

// bindingCheck.call(http, a, b): the account binding check of that client's stack, run as a task.
napi_value binding_check(CallContext& cx) {
  auto target = binding_target(cx);
  if (!target) return nullptr;
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, first);
  MC_REQUIRE_STRING_ARGUMENT(cx, 1, second);
  Channel channel = js_channel(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  cx.ensure_runtime();
  engine::runtime::spawn(run_binding_check(std::move(*target), std::move(deferred), std::move(channel),
                                           std::move(first), std::move(second)))
      .detach();
  return promise;
}

// bindingLastCheck.call(http): null before any check, else the last text or error text, as
// {text} or {error}.
napi_value binding_last_check(CallContext& cx) {
  auto target = binding_target(cx);
  if (!target) return nullptr;
  auto last = target->layer->state()->last();
  if (!last) return js_null(cx.env());
  napi_value out = js_new_object(cx.env());
  if (*last) js_set_property(cx.env(), out, "text", js_new_string(cx.env(), **last));
  else js_set_property(cx.env(), out, "error", js_new_string(cx.env(), error_text(last->error())));
  return out;
}

// ----- the App family -----

// controlClock(): from now on the engine clock stands still and moves only by advanceClock(ms).
// Kept for the rest of the process (a second call does nothing).
std::atomic<engine::runtime::ClockControl*> clock_control{nullptr};

napi_value control_clock(CallContext& cx) {
  static std::once_flag once;
  std::call_once(once, [] { clock_control.store(new engine::runtime::ClockControl()); });
  return js_undefined(cx.env());
}

napi_value advance_clock(CallContext& cx) {
  double ms = 0;
  MC_NAPI_CHECK(NAPI(get_value_double)(cx.env(), cx.argument(0), &ms));
  auto* control = clock_control.load();
  if (!control) return js_throw_error(cx.env(), "the clock is not controlled");
  control->advance(std::chrono::duration_cast<engine::runtime::Duration>(std::chrono::duration<double, std::milli>(ms)));
  return js_undefined(cx.env());
}

// setStockPrice(counter, last_done, prev_close): a quote push for `counter` into the process's
// stock store, as the quote gateway's would arrive (trading session, status 105).
napi_value set_stock_price(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, counter_text);
  MC_REQUIRE_STRING_ARGUMENT(cx, 1, last_done);
  MC_REQUIRE_STRING_ARGUMENT(cx, 2, prev_close);
  namespace stock = engine::components::stock;
  auto counter = stock::parse_counter(counter_text);
  auto last = engine::util::Decimal::parse(last_done);
  auto prev = engine::util::Decimal::parse(prev_close);
  if (!counter || !last || !prev) return js_throw_error(cx.env(), "bad counter or price");
  cx.ensure_runtime();
  stock::update_stock(*counter, [&](stock::Stock& s) {
    s.trade_status = 105;
    s.trading.data.last_done = *last;
    s.trading.data.prev_close = *prev;
    return stock::StockChanges{{stock::change_group::trading, "last_done"}};
  });
  return js_undefined(cx.env());
}

// queueErrorEvents.call(app, n): n "token_required" events straight into the App's queue (as
// many as it has room for); returns how many went in.
napi_value queue_error_events(CallContext& cx) {
  JsApp* box = downcast_this<JsApp>(cx);
  if (!box) return nullptr;
  double n = 0;
  MC_NAPI_CHECK(NAPI(get_value_double)(cx.env(), cx.argument(0), &n));
  std::size_t queued = 0;
  auto& sender = box->app->signal().sender();
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    engine_signal::app::AppMessage message =
        engine_signal::app::ErrorEvent{engine_signal::app::ErrorKind::token_required, "", std::nullopt};
    if (!sender.try_send(std::move(message))) break;
    ++queued;
  }
  return js_new_number(cx.env(), static_cast<double>(queued));
}

engine::runtime::Task<void> resolve_now_task(Deferred deferred, Channel channel, std::string text) {
  auto settle = [deferred = std::move(deferred), text = std::move(text)](napi_env env) mutable {
    std::move(deferred).resolve(env, js_new_string(env, text));
  };
  send_or_warn(channel, std::move(settle));
  co_return;
}

// resolveNow(text): a promise that a runtime task resolves at once (the round trip of a poll
// without its queue).
napi_value resolve_now(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  Channel channel = js_channel(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  cx.ensure_runtime();
  engine::runtime::spawn(resolve_now_task(std::move(deferred), std::move(channel), std::move(text))).detach();
  return promise;
}

template <ExportBody Body>
constexpr napi_callback cb = &export_callback<Body>;

constexpr ExportRow rows[] = {
    {"makeBox", "testkit::make_box", cb<make_box>},
    {"readBoxA", "testkit::read_box_a", cb<read_box_a>},
    {"optionalString", "testkit::optional_string", cb<optional_string>},
    {"requireFunction", "testkit::require_function", cb<require_function>},
    {"fault", "testkit::fault", cb<fault_now>},
    {"throwThenFault", "testkit::throw_then_fault", cb<throw_then_fault>},
    {"countArguments", "testkit::count_arguments", cb<count_arguments>},
    {"callWith", "testkit::call_with", cb<call_with>},
    {"hold", "testkit::hold", cb<hold>},
    {"openGate", "testkit::open_gate", cb<open_gate>},
    {"lastSend", "testkit::last_send", cb<last_send>},
    {"resolveAfter", "testkit::resolve_after", cb<resolve_after>},
    {"faultInTask", "testkit::fault_in_task", cb<fault_in_task>},
    {"misbehaveInClosure", "testkit::misbehave_in_closure", cb<misbehave_in_closure>},
    {"callFromTask", "testkit::call_from_task", cb<call_from_task>},
    {"channelCall", "testkit::channel_call", cb<channel_call>},
    {"joinTexts", "testkit::join_texts", cb<join_texts>},
    {"consoleTimeStamp", "testkit::console_time_stamp", cb<console_time_stamp>},
    {"consoleTimeStampAsync", "testkit::console_time_stamp_async", cb<console_time_stamp_async>},
    {"abortConsoleTimeStamps", "testkit::abort_console_time_stamps", cb<abort_console_time_stamps>},
    {"httpIsCNAt", "testkit::http_is_cn_at", cb<http_is_cn_at>},
    {"controlClock", "testkit::control_clock", cb<control_clock>},
    {"advanceClock", "testkit::advance_clock", cb<advance_clock>},
    {"setStockPrice", "testkit::set_stock_price", cb<set_stock_price>},
    {"queueErrorEvents", "testkit::queue_error_events", cb<queue_error_events>},
    {"resolveNow", "testkit::resolve_now", cb<resolve_now>},
    {"bindingCheck", "testkit::binding_check", cb<binding_check>},
    {"bindingLastCheck", "testkit::binding_last_check", cb<binding_last_check>},
};

}  // namespace testkit

// The product's exports followed by the test exports, so one copy of the core (one logger, one
// fault hook chain) serves both in a test process. Never destroyed.
static std::span<const binding::ExportRow> all_rows() {
  static auto* rows = [] {
    auto* v = new std::vector<binding::ExportRow>(binding::export_table().begin(), binding::export_table().end());
    v->insert(v->end(), std::begin(testkit::rows), std::end(testkit::rows));
    return v;
  }();
  return *rows;
}

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  binding::install_websocket_services();
  return binding::register_entry(env, exports, all_rows());
}
