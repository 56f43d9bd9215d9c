// The asynchronous side of the WebSocket exports: the event pump of each `wsClient`, which hands
// pushes and connection states to the client's JavaScript callback, and the one queue of steps on
// the process-wide pair (a client's reopening, `wsClose`, `wsSetURL`, `wsReconnect`).
#include <atomic>
#include <charconv>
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
#include "binding/loop_context.h"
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

// Appends the event as the callback sees it to `out`: {"command", "type", "counter_id", "data"}
// and, for a quote push, "subtype" last. Made on the pump's thread, so the JavaScript thread only
// parses. On a throw `out` may hold part of the text: the caller cuts it back.
void append_push_delivery_text(std::string& out, const PushEvent& event) {
  engine::ws::binary::append_push_event_text(out, event);
  if (const auto subtype = push_subtype(event.type); subtype && out.ends_with('}')) {
    char digits[8];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), *subtype);
    out.pop_back();
    out += ",\"subtype\":";
    out.append(digits, written.ptr);
    out += '}';
  }
}

// One event for the callback: a push (its text is the next one of the batch's array) or a state.
struct QueuedEvent {
  bool push = true;
  ConnectionState state = ConnectionState::Opening;
  std::string_view kind;  // of a state: "binary", "text" or "dual"
};

// Events in the order the pump took them, the push texts together as one JSON array.
struct EventBatch {
  std::string array = "[";
  std::vector<std::uint32_t> starts;  // where each push text begins in `array`
  std::vector<QueuedEvent> events;

  bool empty() const noexcept { return events.empty(); }
  std::size_t size() const noexcept { return events.size(); }

  // Empties the batch and keeps its storage for the next one.
  void reset() noexcept {
    array.resize(1);  // the "["
    starts.clear();
    events.clear();
  }

  // Writes the push's text straight into the array. A throw leaves the batch as it was.
  void add_push(const PushEvent& event) {
    const std::size_t before = array.size();
    const std::size_t pushes_before = starts.size();
    try {
      if (!starts.empty()) array += ',';
      starts.push_back(static_cast<std::uint32_t>(array.size()));
      append_push_delivery_text(array, event);
      events.push_back(QueuedEvent{});
    } catch (...) {
      array.resize(before);
      starts.resize(pushes_before);
      throw;
    }
  }
  void add_state(ConnectionState state, std::string_view kind) { events.push_back(QueuedEvent{false, state, kind}); }

  // Appends `later`'s events after this batch's own.
  void append(EventBatch&& later) {
    if (empty()) {
      *this = std::move(later);
      return;
    }
    if (!starts.empty() && !later.starts.empty()) array += ',';
    // `later`'s texts follow its "[": they move by what this array holds before them.
    const std::size_t shift = array.size() - 1;
    array.append(later.array, 1);
    for (std::uint32_t start : later.starts) starts.push_back(static_cast<std::uint32_t>(start + shift));
    events.insert(events.end(), later.events.begin(), later.events.end());
  }

  // The push texts one by one, for the rare run that does not parse as a whole. The last one ends
  // before the array's closing "]" once it has one (a push text itself ends with its "}").
  std::string_view push_text(std::size_t i) const {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1
                            : array.ends_with(']')  ? array.size() - 1
                                                    : array.size();
    return std::string_view(array).substr(starts[i], end - starts[i]);
  }
};

napi_value parse_json(napi_env env, napi_value parse, std::string_view text) {
  CallArgs parse_args;
  parse_args.push(js_new_string(env, text));
  return call_js_function(env, parse, nullptr, parse_args);
}

void call_with_message(napi_env env, const Persistent& callback, napi_value name, napi_value object) {
  CallArgs args;
  args.push(name);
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

// The pushes of a batch are parsed a run at a time: a text kept under this size stays a regular
// young-generation string for the host (a larger one is a large object of fresh pages every time),
// and a run's objects are read while they are still in cache.
constexpr std::size_t parse_run_bytes = 96 * 1024;
constexpr std::uint32_t parse_run_pushes = 128;

// The end (one past the last) of the run of pushes that starts at `first`: at least one push.
std::uint32_t parse_run_end(const EventBatch& batch, std::uint32_t first) {
  const auto count = static_cast<std::uint32_t>(batch.starts.size());
  const std::size_t from = batch.starts[first];
  std::uint32_t end = first + 1;
  while (end < count && end - first < parse_run_pushes && batch.starts[end] - from < parse_run_bytes) ++end;
  return end;
}

// Parses pushes [first, end) of the batch (whose array is closed by its "]") as one array, in
// place: the separators around the run stand in for its brackets while the host copies the text.
napi_value parse_push_run(napi_env env, napi_value parse, EventBatch& batch, std::uint32_t first, std::uint32_t end) {
  const std::size_t open = batch.starts[first] - 1;  // the "[" or a ","
  const std::size_t close = end < batch.starts.size() ? batch.starts[end] - 1 : batch.array.size() - 1;
  const char saved_open = std::exchange(batch.array[open], '[');
  const char saved_close = std::exchange(batch.array[close], ']');
  napi_value pushes = parse_json(env, parse, std::string_view(batch.array).substr(open, close + 1 - open));
  batch.array[open] = saved_open;
  batch.array[close] = saved_close;
  return pushes;
}

// Calls the callback once per event, in order, while the client is not retired (the callback
// itself may retire it by making a new client). One JSON.parse for each run of pushes; should a
// run not parse, each of its texts is parsed alone and one that fails is left out.
void batch_to_js(napi_env env, const Persistent& callback, const PumpLife& life, EventBatch& batch) {
  if (life.retired.load()) return;
  napi_value parse = nullptr;
  napi_value name = nullptr;
  if (!batch.starts.empty()) {
    parse = json_parse_function(env);
    if (!parse) return drop_exception(env);
    name = js_new_string(env, "message");
    batch.array += ']';
  }
  // Each run's handles, its array among them, live in a scope of the run's own: a scope per event
  // would cost the host an allocation each.
  std::optional<HandleScope> scope;
  napi_value pushes = nullptr;
  std::uint32_t run_first = 0;
  std::uint32_t run_end = 0;
  std::uint32_t next_push = 0;
  for (const QueuedEvent& event : batch.events) {
    if (life.retired.load()) return;
    if (!scope) scope.emplace(env);
    if (!event.push) {
      state_event_to_js(env, callback, event.state, event.kind);
      continue;
    }
    const std::uint32_t i = next_push++;
    if (i == run_end) {
      scope.reset();
      scope.emplace(env);
      run_first = i;
      run_end = parse_run_end(batch, i);
      pushes = parse_push_run(env, parse, batch, run_first, run_end);
      if (!pushes) drop_exception(env);
    }
    napi_value object = nullptr;
    if (pushes) {
      if (NAPI(get_element)(env, pushes, i - run_first, &object) != napi_ok) {
        drop_exception(env);
        continue;
      }
    } else {
      object = parse_json(env, parse, batch.push_text(i));
      if (!object) {
        drop_exception(env);
        continue;
      }
    }
    call_with_message(env, callback, name, object);
  }
}

// A push whose text could not be made: its error is thrown on the JavaScript thread, where it is
// reported like any closure's throw.
void push_error_to_js(napi_env env, const PumpLife& life, const std::string& error) {
  if (!life.retired.load()) js_throw_error(env, error);
}

// ----- handing events over -----

// What the pump may have queued for the JavaScript thread, in events: behind a slower callback the
// pump waits (and the pushes wait in the wire's channel, and the socket with them) instead of
// queuing without end.
constexpr std::size_t pump_delivery_limit = 1024;
// The most pushes the pump takes from one source before it hands them over.
constexpr std::size_t pump_take_limit = 128;

// The most batches one closure takes from the outbox before it leaves the rest to the next closure.
constexpr std::size_t takes_per_closure = 4;

// The events the pump has handed over and the JavaScript thread has not taken yet. At most one
// closure that takes them is on its way at any time: the pump adds to what waits, and only an add
// to an outbox with no closure on its way sends one. So a busy JavaScript thread takes many events
// per closure, and the pump makes no thread-safe call per event.
struct Outbox {
  Outbox(napi_env callback_env, Channel handle, CallbackHolder cb, PumpLifePtr pump_life, std::size_t limit)
      : env(callback_env),
        channel(std::move(handle)),
        callback(std::move(cb)),
        life(std::move(pump_life)),
        window(limit) {}

  napi_env env;     // the callback's environment
  Channel channel;  // unreferenced: the pump's own handle keeps the event loop alive
  CallbackHolder callback;
  PumpLifePtr life;
  DeliveryWindow window;
  std::mutex mutex;
  EventBatch waiting;
  // The storage of a delivered batch, emptied: the next batch is written into it, so a steady
  // stream of pushes allocates (and faults in) no new text for every batch. The text of a rare
  // batch of long pushes is not kept.
  static constexpr std::size_t kept_batch_capacity = 1024 * 1024;
  EventBatch spare;
  bool scheduled = false;  // a closure that takes `waiting` is on its way

  // The binary socket's pushes reach the outbox two ways: the wire's receive task hands them over
  // itself (`BinarySink`), and its other events come through the wire's channel, which the pump
  // watches. Both add under this lock, and a direct push first takes what the channel holds, so
  // everything arrives in the order it was sent.
  std::mutex intake;
  std::optional<rt::Receiver<PushEvent>> binary_channel;  // under `intake`; dropped when the pump ends
  std::map<Counter, std::uint32_t> push_counts;           // under `intake`: binary pushes per counter
};
using OutboxPtr = std::shared_ptr<Outbox>;

void schedule_take(const OutboxPtr& box);

// A closure's hold on the outbox. Run, it takes what waits; dropped unrun (a closing channel, an
// environment torn down), it empties the outbox, and what it would have taken leaves the window.
class TakeTicket {
 public:
  explicit TakeTicket(OutboxPtr box) : box_(std::move(box)) {}
  TakeTicket(TakeTicket&& other) noexcept : box_(std::move(other.box_)) {}
  TakeTicket& operator=(TakeTicket&&) = delete;
  ~TakeTicket() {
    if (!box_) return;
    EventBatch dropped;
    {
      std::lock_guard lock(box_->mutex);
      dropped = std::exchange(box_->waiting, EventBatch{});
      box_->scheduled = false;
    }
    box_->window.leave(dropped.size());
  }

  // JavaScript thread: delivers what waits, then sends the next closure when more came meanwhile.
  void run(napi_env env) {
    const OutboxPtr box = std::move(box_);
    // What came while a batch was delivered is taken in the same run, a few times over, instead of
    // by a closure of its own (one more wake-up of this thread); then the event loop gets its turn.
    for (std::size_t round = 1;; ++round) {
      EventBatch taken;
      {
        std::lock_guard lock(box->mutex);
        std::swap(taken, box->waiting);
        std::swap(box->waiting, box->spare);
      }
      {
        // Left once delivered, also when a fault unwinds through here.
        struct Leave {
          DeliveryWindow& window;
          std::size_t n;
          ~Leave() { window.leave(n); }
        } leave{box->window, taken.size()};
        batch_to_js(env, *box->callback, *box->life, taken);
      }
      taken.reset();
      bool more = false;
      {
        std::lock_guard lock(box->mutex);
        if (box->spare.array.capacity() < taken.array.capacity() &&
            taken.array.capacity() <= Outbox::kept_batch_capacity)
          std::swap(box->spare, taken);
        more = !box->waiting.empty();
        if (!more || round == takes_per_closure) box->scheduled = more;
      }
      if (!more) return;
      if (round == takes_per_closure) {
        schedule_take(box);
        return;
      }
    }
  }

 private:
  OutboxPtr box_;
};

void schedule_take(const OutboxPtr& box) {
  JsClosure take = [ticket = TakeTicket(box)](napi_env env) mutable { ticket.run(env); };
  // Where the pump runs on the loop of the callback's environment (its home, loop_context.h), the
  // closure runs at the end of this very callback of the loop, with no hand-off: after the
  // context's ready work, so no lock held here is held while the callback runs, and what the
  // callback drains is refilled only on the loop's next turn (the window's limit still holds the
  // pump back meanwhile).
  if (defer_here_if_on_loop(box->env, take)) return;
  // A refused send has dropped the closure, and its ticket has emptied the outbox.
  if (!box->channel.send(std::move(take))) LOG_WARN("marketcore::helper", "fail to call tsfn: {}", SendError::text);
}

// Adds the pump's events to the outbox; sends a closure when none is on its way.
void hand_over(const OutboxPtr& box, EventBatch batch) {
  if (batch.empty()) return;
  box->window.enter(batch.size());
  bool schedule = false;
  {
    std::lock_guard lock(box->mutex);
    box->waiting.append(std::move(batch));
    schedule = !std::exchange(box->scheduled, true);
  }
  if (schedule) schedule_take(box);
}

// A push whose text could not be made is reported apart, as a closure's throw: it is no event of
// the callback's.
void report_push_error(const OutboxPtr& box, const std::exception& e) {
  if (!box->window.send(box->channel, [life = box->life, error = std::string(e.what())](napi_env env) {
        push_error_to_js(env, *life, error);
      }))
    LOG_WARN("marketcore::helper", "fail to call tsfn: {}", SendError::text);
}

// Writes one push's text into the outbox, with no batch or text of its own in between. The
// closure that takes it is sent by the next `flush_outbox`, unless one is on its way already. A
// push whose text cannot be made is reported instead and takes no place in the window.
void hand_over_push(const OutboxPtr& box, const PushEvent& event) {
  box->window.enter(1);
  try {
    std::lock_guard lock(box->mutex);
    box->waiting.add_push(event);
  } catch (const std::exception& e) {
    box->window.leave(1);
    report_push_error(box, e);
  }
}

// Sends a closure for what waits in the outbox, when none is on its way.
void flush_outbox(const OutboxPtr& box) {
  bool schedule = false;
  {
    std::lock_guard lock(box->mutex);
    schedule = !box->waiting.empty() && !std::exchange(box->scheduled, true);
  }
  if (schedule) schedule_take(box);
}

// Adds the push's text to the batch.
void add_push_event(const OutboxPtr& box, EventBatch& batch, const PushEvent& event,
                    std::map<Counter, std::uint32_t>* counts) {
  if (counts && event.counter_id) ++(*counts)[*event.counter_id];
  try {
    batch.add_push(event);
  } catch (const std::exception& e) {
    report_push_error(box, e);
  }
}

bool batch_full(const OutboxPtr& box, const EventBatch& batch) {
  return batch.size() >= pump_take_limit || box->window.queued() + batch.size() >= box->window.limit();
}

// Hands `event` and whatever else `more` already holds (up to the take limit and the window's room)
// to the JavaScript thread.
void emit_push_events(const OutboxPtr& box, PushEvent event, rt::Receiver<PushEvent>& more,
                      std::map<Counter, std::uint32_t>* counts) {
  EventBatch batch;
  std::optional<PushEvent> next(std::move(event));
  while (next) {
    add_push_event(box, batch, *next, counts);
    next.reset();
    if (batch_full(box, batch)) break;
    if (auto taken = more.try_receive()) next.emplace(std::move(*taken));
  }
  hand_over(box, std::move(batch));
}

// Under `box->intake`: moves what the binary channel holds into `batch`, while the take limit and
// the window allow. True when the channel has nothing left.
bool drain_binary_channel(const OutboxPtr& box, EventBatch& batch) {
  if (!box->binary_channel) return true;
  while (!batch_full(box, batch)) {
    auto taken = box->binary_channel->try_receive();
    if (!taken) return true;
    add_push_event(box, batch, *taken, &box->push_counts);
  }
  return box->binary_channel->size() == 0;
}

// The wire's receive task hands its pushes over here, on its own turn: no wake-up of the pump.
class BinarySink final : public engine::ws::binary::PushSink {
 public:
  explicit BinarySink(OutboxPtr box) : box_(std::move(box)) {}

  Take try_take(PushEvent& event) override {
    EventBatch batch;
    Take result = Take::taken;
    {
      std::lock_guard lock(box_->intake);
      if (box_->window.closed() || !box_->binary_channel) return Take::ended;
      if (box_->window.queued() >= box_->window.limit()) return Take::full;
      // What the channel holds was sent first. Handed over under the lock: the next take, or the
      // pump, adds behind it.
      const bool drained = drain_binary_channel(box_, batch);
      hand_over(box_, std::move(batch));
      if (drained) {
        if (event.counter_id) ++box_->push_counts[*event.counter_id];
        hand_over_push(box_, event);
      } else {
        result = Take::full;
      }
    }
    return result;
  }

  rt::Task<void> room() override {
    flush();
    return box_->window.room();
  }

  // The pushes of the receive task's run go to the JavaScript thread in one closure.
  void flush() override { flush_outbox(box_); }

 private:
  OutboxPtr box_;
};

// The binary channel as an arm of the pump's select: what it holds goes to the outbox inside the
// attempt, under the intake lock, so a push handed over directly meanwhile cannot pass it. Ready
// (true) when it took something; never ready again once the channel has ended or gone.
class BinaryChannelArm {
 public:
  explicit BinaryChannelArm(OutboxPtr box) : box_(std::move(box)) {}
  using select_value = bool;
  std::optional<bool> poll_select(const rt::detail::WakerPtr& w) {
    if (ended_) return std::nullopt;
    std::lock_guard lock(box_->intake);
    if (!box_->binary_channel) {
      ended_ = true;
      return std::nullopt;
    }
    auto first = box_->binary_channel->poll_select(w);
    if (!first) return std::nullopt;
    if (!*first) {
      ended_ = true;
      return std::nullopt;
    }
    EventBatch batch;
    add_push_event(box_, batch, **first, &box_->push_counts);
    (void)drain_binary_channel(box_, batch);
    hand_over(box_, std::move(batch));
    return true;
  }

 private:
  OutboxPtr box_;
  bool ended_ = false;
};

void emit_state_event(const OutboxPtr& box, ConnectionState state, std::string_view kind) {
  EventBatch batch;
  batch.add_state(state, kind);
  hand_over(box, std::move(batch));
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

void serve_state(const OutboxPtr& box, PumpState& last, ConnectionState state, bool binary) {
  const std::string_view kind = binary ? "binary" : "text";
  LOG_WARN(log_target, "{} websocket state changed: {}", kind, connection_state_name(state));
  emit_state_event(box, state, kind);
  (binary ? last.binary : last.text) = state;
  const ConnectionState combined = combine_dual_state(last.binary, last.text);
  if (combined != last.dual) {
    last.dual = combined;
    LOG_DEBUG(log_target, "dual websocket state changed: {}", connection_state_name(combined));
    emit_state_event(box, combined, "dual");
  }
  // A retired client's sockets are no longer the pair's: nothing to refresh on their behalf.
  if (state != ConnectionState::Open || box->life->retired.load()) return;
  dual::DualWs& pair = dual::ensure_dual_ws();
  if (binary)
    rt::spawn(dual::refresh_after_reconnect(pair)).detach();
  else
    rt::spawn(topics::text_resubscribe_task(pair.text_state, pair_text_send(pair))).detach();
}

rt::Task<void> ws_event_pump(PumpInputs in, OutboxPtr box) {
  const PumpLifePtr life = box->life;
  PumpState last;
  // Its first tick would fall at once with nothing counted yet; the first line can come one
  // period after the start.
  rt::Interval ticks = rt::runtime_interval(push_count_period);
  BinaryChannelArm binary_pushes(box);
  LiveReceiver<PushEvent> text_pushes(in.text_pushes);
  LiveReceiver<ConnectionState> binary_states(in.binary_states);
  LiveReceiver<ConnectionState> text_states(in.text_states);
  // A retired pump ends once a newer client's step has closed its sockets (its receivers go with
  // it), so a replaced client keeps nothing alive.
  bool running = true;
  while (running) {
    co_await box->window.room();
    auto next = co_await rt::select(rt::Notify::Arm(life->stop), binary_pushes, text_pushes, binary_states,
                                    text_states, ticks);
    switch (next.index()) {
      case 0:
        running = false;
        break;
      case 1:
        break;  // handed over by the arm itself
      case 2:
        emit_push_events(box, std::move(std::get<2>(next)), in.text_pushes, nullptr);
        break;
      case 3:
        serve_state(box, last, std::get<3>(next), true);
        break;
      case 4:
        serve_state(box, last, std::get<4>(next), false);
        break;
      default: {
        std::map<Counter, std::uint32_t> push_counts;
        {
          std::lock_guard lock(box->intake);
          push_counts.swap(box->push_counts);
        }
        if (push_counts.empty()) break;
        LOG_INFO(log_target, "binary pushes in {}s: {}", push_count_period.count(), push_counts_text(push_counts));
        break;
      }
    }
  }
  // The wire hands nothing over from now on, and its channel refuses new events.
  if (in.binary_wire) (void)in.binary_wire->push_sink.exchange(nullptr);
  std::optional<rt::Receiver<PushEvent>> channel;
  {
    std::lock_guard lock(box->intake);
    channel.swap(box->binary_channel);
  }
  box->window.close();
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
  auto box = std::make_shared<Outbox>(inputs.env, inputs.channel.unreferenced_clone(),
                                      std::make_shared<const Persistent>(std::move(inputs.callback)), life,
                                      pump_delivery_limit);
  box->binary_channel.emplace(std::move(inputs.binary_pushes));
  if (inputs.binary_wire) inputs.binary_wire->push_sink.store(std::make_shared<BinarySink>(box));
  rt::spawn(ws_event_pump(std::move(inputs), std::move(box))).detach();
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
