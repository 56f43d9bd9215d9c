// The asynchronous side of the WebSocket exports: the event pump of each `wsClient`, which hands
// pushes and connection states to the client's JavaScript callback, and the one queue of steps on
// the process-wide pair (a client's reopening, `wsClose`, `wsSetURL`, `wsReconnect`).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "binding/delivery_window.h"
#include "binding/instance_state.h"
#include "binding/ws_js.h"
#include "engine/components/stock/counter.h"
#include "engine/log/log.h"
#include "engine/runtime/interval.h"
#include "engine/runtime/notify.h"
#include "engine/runtime/select.h"
#include "engine/runtime/spawn.h"
#include "engine/util/json/write.h"
#include "engine/ws/dual/dual_ws.h"
#include "engine/ws/dual/refresh.h"
#include "engine/ws/text/topics/resubscribe.h"
#include "engine/ws/text/topics/topics.h"

namespace binding {

namespace rt = engine::runtime;
namespace dual = engine::ws::dual;
namespace topics = engine::ws::text::topics;
using engine::components::stock::Counter;
using engine::ws::binary::PushEvent;
using engine::ws::connection::connection_state_js_name;
using engine::ws::connection::connection_state_name;

namespace {

constexpr std::string_view log_target = "marketcore::ws";
constexpr auto push_count_period = std::chrono::seconds(15);

using CallbackHolder = std::shared_ptr<const Persistent>;

// One client's pump for its life. Retired when the next client replaces it: its callback is not
// called from then on (checked on the JavaScript thread, where the retirement happens too, so an
// event already on its way is dropped). It keeps taking what its sockets send until a newer
// client's step has closed them, so they are not lost for want of a reader meanwhile; then `stop`
// ends it.
struct PumpLife {
  std::atomic<bool> retired{false};
  rt::Notify stop;
};
using PumpLifePtr = std::shared_ptr<PumpLife>;

struct Pumps {
  std::mutex mutex;
  PumpLifePtr current;
  std::vector<PumpLifePtr> retiring;  // retired, still running
};
Pumps& pumps() {
  static auto* all = new Pumps();  // never destroyed: pumps may outlive static teardown
  return *all;
}

// Makes `next` the current pump and retires the one it replaces.
void replace_current_pump(PumpLifePtr next) {
  auto& p = pumps();
  std::lock_guard lock(p.mutex);
  if (p.current) {
    p.current->retired.store(true);
    p.retiring.push_back(std::move(p.current));
  }
  p.current = std::move(next);
}

// Ends the retired pumps, except `own` (a client retired while its own step runs: the next
// client's step ends it).
void stop_retired_pumps(const PumpLifePtr& own) {
  std::vector<PumpLifePtr> stopping;
  {
    auto& p = pumps();
    std::lock_guard lock(p.mutex);
    std::erase_if(p.retiring, [&](const PumpLifePtr& life) {
      if (life == own) return false;
      stopping.push_back(life);
      return true;
    });
  }
  for (const auto& life : stopping) life->stop.notify_one();
}

// ----- the JavaScript-thread steps -----

// The host's JSON.parse of this environment, looked up once and kept for its life; null when the
// lookup threw.
napi_value json_parse_function(napi_env env) {
  auto& cell = InstanceState::of(env).cells()["marketcore::ws::json_parse"];
  if (!cell) {
    napi_value json = js_get_property(env, js_global(env), "JSON");
    if (!json) return nullptr;
    napi_value parse = js_get_property(env, json, "parse");
    if (!parse || js_typeof(env, parse) != napi_function) return nullptr;
    cell = std::make_shared<Persistent>(Persistent::create(env, parse));
  }
  return static_cast<const Persistent*>(cell.get())->get(env);
}

// A throw of the callback (or of the host's parser) is not carried further: left pending it would
// surface as an unhandled rejection, which ends the process by default, and later events must
// still be delivered.
void drop_exception(napi_env env) { (void)js_take_exception(env); }

void push_event_to_js(napi_env env, const Persistent& callback, const PushEvent& event) {
  const auto subtype = push_subtype(event.type);
  std::string text;
  try {
    text = engine::ws::binary::push_event_text(event);
  } catch (const std::exception& e) {
    js_throw_error(env, e.what());
    return;
  }
  napi_value parse = json_parse_function(env);
  if (!parse) return drop_exception(env);
  CallArgs parse_args;
  parse_args.push(js_new_string(env, text));
  napi_value object = call_js_function(env, parse, nullptr, parse_args);
  if (!object) return drop_exception(env);
  if (subtype && js_typeof(env, object) == napi_object) {
    if (!js_set_property(env, object, "subtype", js_new_number(env, *subtype))) return drop_exception(env);
  }
  CallArgs args;
  args.push(js_new_string(env, "message"));
  args.push(object);
  if (!call_js_function(env, callback.get(env), nullptr, args)) {
    LOG_ERROR(log_target, "fail to emit message: {}", "JavaScript Error");
    drop_exception(env);
  }
}

void state_event_to_js(napi_env env, const Persistent& callback, ConnectionState state, std::string_view kind) {
  napi_value object = js_new_object(env);
  if (!js_set_property(env, object, "type", js_new_string(env, kind))) return drop_exception(env);
  CallArgs args;
  args.push(js_new_string(env, connection_state_js_name(state)));
  args.push(object);
  if (!call_js_function(env, callback.get(env), nullptr, args)) drop_exception(env);
}

// ----- handing jobs over -----

// What the pump may have queued for the JavaScript thread: behind a slower callback the pump waits
// (and the pushes wait in the wire's channel, and the socket with them) instead of queuing without
// end.
constexpr std::size_t pump_delivery_limit = 1024;

void send_or_warn(DeliveryWindow& window, const Channel& channel, JsClosure closure) {
  if (!window.send(channel, std::move(closure))) LOG_WARN("marketcore::helper", "fail to call tsfn: {}", SendError::text);
}

void emit_push_event(DeliveryWindow& window, const Channel& channel, const CallbackHolder& callback,
                     const PumpLifePtr& life, PushEvent event) {
  send_or_warn(window, channel, [callback, life, event = std::move(event)](napi_env env) {
    if (!life->retired.load()) push_event_to_js(env, *callback, event);
  });
}

void emit_state_event(DeliveryWindow& window, const Channel& channel, const CallbackHolder& callback,
                      const PumpLifePtr& life, ConnectionState state, std::string_view kind) {
  send_or_warn(window, channel, [callback, life, state, kind](napi_env env) {
    if (!life->retired.load()) state_event_to_js(env, *callback, state, kind);
  });
}

// ----- the pump -----

// A receiver as a select source that is never ready once every sender has gone and it is empty,
// so the pump waits on its other sources instead of spinning on the ended one.
template <class T>
class LiveReceiver {
 public:
  explicit LiveReceiver(rt::Receiver<T>& receiver) : receiver_(receiver) {}
  using select_value = T;
  std::optional<T> poll_select(const rt::detail::WakerPtr& w) {
    if (ended_) return std::nullopt;
    auto value = receiver_.poll_select(w);
    if (!value) return std::nullopt;
    if (!*value) {
      ended_ = true;
      return std::nullopt;
    }
    return std::move(**value);
  }

 private:
  rt::Receiver<T>& receiver_;
  bool ended_ = false;
};

// "{ST/HK/700: 3, ST/US/AAPL: 1}".
std::string push_counts_text(const std::map<Counter, std::uint32_t>& counts) {
  std::string out = "{";
  bool first = true;
  for (const auto& [counter, count] : counts) {
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", counter.text(), count);
  }
  out += '}';
  return out;
}

struct PumpState {
  ConnectionState binary = ConnectionState::Opening;
  ConnectionState text = ConnectionState::Opening;
  ConnectionState dual = ConnectionState::Opening;
};

void serve_state(PumpInputs& in, DeliveryWindow& window, const CallbackHolder& callback, const PumpLifePtr& life,
                 PumpState& last, ConnectionState state, bool binary) {
  const std::string_view kind = binary ? "binary" : "text";
  LOG_WARN(log_target, "{} websocket state changed: {}", kind, connection_state_name(state));
  emit_state_event(window, in.channel, callback, life, state, kind);
  (binary ? last.binary : last.text) = state;
  const ConnectionState combined = combine_dual_state(last.binary, last.text);
  if (combined != last.dual) {
    last.dual = combined;
    LOG_DEBUG(log_target, "dual websocket state changed: {}", connection_state_name(combined));
    emit_state_event(window, in.channel, callback, life, combined, "dual");
  }
  // A retired client's sockets are no longer the pair's: nothing to refresh on their behalf.
  if (state != ConnectionState::Open || life->retired.load()) return;
  dual::DualWs& pair = dual::ensure_dual_ws();
  if (binary)
    rt::spawn(dual::refresh_after_reconnect(pair)).detach();
  else
    rt::spawn(topics::text_resubscribe_task(pair.text_state, pair_text_send(pair))).detach();
}

rt::Task<void> ws_event_pump(PumpInputs in, PumpLifePtr life) {
  CallbackHolder callback = std::make_shared<const Persistent>(std::move(in.callback));
  std::map<Counter, std::uint32_t> push_counts;
  PumpState last;
  // Its first tick would fall at once with nothing counted yet; the first line can come one
  // period after the start.
  rt::Interval ticks = rt::runtime_interval(push_count_period);
  LiveReceiver<PushEvent> binary_pushes(in.binary_pushes);
  LiveReceiver<PushEvent> text_pushes(in.text_pushes);
  LiveReceiver<ConnectionState> binary_states(in.binary_states);
  LiveReceiver<ConnectionState> text_states(in.text_states);
  // A retired pump ends once a newer client's step has closed its sockets (its receivers go with
  // it), so a replaced client keeps nothing alive.
  DeliveryWindow window(pump_delivery_limit);
  bool running = true;
  while (running) {
    co_await window.room();
    auto next = co_await rt::select(rt::Notify::Arm(life->stop), binary_pushes, text_pushes, binary_states,
                                    text_states, ticks);
    switch (next.index()) {
      case 0:
        running = false;
        break;
      case 1: {
        PushEvent event = std::move(std::get<1>(next));
        if (event.counter_id) ++push_counts[*event.counter_id];
        emit_push_event(window, in.channel, callback, life, std::move(event));
        break;
      }
      case 2:
        emit_push_event(window, in.channel, callback, life, std::move(std::get<2>(next)));
        break;
      case 3:
        serve_state(in, window, callback, life, last, std::get<3>(next), true);
        break;
      case 4:
        serve_state(in, window, callback, life, last, std::get<4>(next), false);
        break;
      default:
        if (push_counts.empty()) break;
        LOG_INFO(log_target, "binary pushes in {}s: {}", push_count_period.count(), push_counts_text(push_counts));
        push_counts.clear();
        break;
    }
  }
}

// ----- the pair's queue -----

using PairJob = std::move_only_function<rt::Task<void>(dual::DualWs&)>;

rt::Task<void> run_pair_jobs(rt::Receiver<PairJob> jobs) {
  dual::DualWs& pair = dual::ensure_dual_ws();
  for (;;) {
    auto job = co_await jobs.receive();
    if (!job) break;
    // A step that faults is reported like a task's fault; the steps after it still run.
    try {
      co_await (*job)(pair);
    } catch (...) {
      rt::report_task_exception(std::current_exception(), std::source_location::current());
    }
  }
}

void queue_pair_job(PairJob job) {
  static auto* queue = [] {
    auto [tx, rx] = rt::Channel<PairJob>(rt::unbounded);
    rt::spawn(run_pair_jobs(std::move(rx))).detach();
    return new rt::Sender<PairJob>(std::move(tx));  // never destroyed, like the pair
  }();
  (void)queue->try_send(std::move(job));
}

rt::Task<void> client_step(dual::DualWs& pair, PumpLifePtr life, ClientSockets sockets,
                           rt::OneshotSender<bool> started) {
  // Replaced already: the newer client's step reopens the pair.
  if (!life->retired.load()) {
    co_await dual::close_dual_ws(pair);
    stop_retired_pumps(life);  // their sockets are closed now
    pair.store_binary(std::move(sockets.binary));
    pair.store_text(std::move(sockets.text));
    co_await dual::open_dual_ws(pair, std::move(sockets.binary_url), std::move(sockets.text_url));
  }
  (void)started.send(true);
}

rt::Task<void> reconnect_step(dual::DualWs& pair) {
  dual::reconnect_dual_ws(pair);
  co_return;
}

}  // namespace

void start_ws_client(PumpInputs inputs, ClientSockets sockets, rt::OneshotSender<bool> started) {
  auto life = std::make_shared<PumpLife>();
  replace_current_pump(life);
  rt::spawn(ws_event_pump(std::move(inputs), life)).detach();
  auto step = [life, sockets = std::move(sockets), started = std::move(started)](dual::DualWs& pair) mutable {
    return client_step(pair, life, std::move(sockets), std::move(started));
  };
  queue_pair_job(std::move(step));
}

void start_ws_close_task() {
  queue_pair_job([](dual::DualWs& pair) { return dual::close_dual_ws(pair); });
}

void start_ws_set_url_task(std::string binary_url, std::string text_url) {
  queue_pair_job([binary_url = std::move(binary_url), text_url = std::move(text_url)](dual::DualWs& pair) mutable {
    return dual::open_dual_ws(pair, std::move(binary_url), std::move(text_url));
  });
}

void start_ws_reconnect_task() {
  queue_pair_job(&reconnect_step);
}

}  // namespace binding
