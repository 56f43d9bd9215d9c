/*
 * Creates and releases the App, keeps its map of mounted components and answers its polls. A
 * mount, a refresh or an account event leads to `run_component`, which caches the exchange rates
 * and then either wakes the entry's live task or starts a new one. Views and errors arrive through
 * the queue, and `poll_app_messages` turns a batch of them into JSON texts. Mounts and unmounts
 * are ordered by sequence numbers, so `begin_mount` has to come before the mount task that uses
 * its ticket.
 */
#include "engine-signal/app/app.h"

#include <mutex>

#include <fmt/format.h>

#include "engine-signal/app/account_events.h"
#include "engine-signal/app/rates.h"
#include "engine/log/log.h"
#include "engine/runtime/spawn.h"

namespace engine_signal::app {

namespace {

constexpr std::string_view target = "engine_signal::app";
constexpr std::string_view poll_target = "marketcore::app";

std::mutex hooks_mutex;
// Allocated once and not freed, so a task still running at process exit can read the hook. Callers
// hold `hooks_mutex`.
ComponentTask& component_task_hook() {
  static auto* hook = new ComponentTask();
  return *hook;
}
std::function<void()>& fanout_hook() {
  static auto* hook = new std::function<void()>();
  return *hook;
}

// A text for a log line: as it is, or quoted and escaped when it holds a control byte.
std::string log_text(std::string_view s) {
  // Unsigned, because a signed char would make the bytes of UTF-8 text negative and so count them
  // as control bytes: "a1\r" is quoted, "é" is not.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return quoted(s);
  return std::string(s);
}

// Holds the App weakly, so a waiting listener does not keep it alive; after a release it ends at
// the next event. An event without an aaid gives a refresh without a filter, which re-runs every
// mounted component.
rt::Task<void> account_event_listener(rt::BroadcastReceiver<AccountEvent> events, std::weak_ptr<App> weak) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event) {
      if (event.error().closed()) co_return;
      continue;  // fell behind: the missed events are skipped
    }
    auto app = weak.lock();
    if (!app) co_return;
    if (const auto* changed = std::get_if<AccountChanged>(&*event)) {
      Refresh refresh{ComponentKind::portfolio, std::nullopt, changed->aaid};
      // Awaited, so events are handled in order. The strong reference moves into the refresh and
      // is gone before the next wait.
      co_await refresh_app(std::move(app), std::move(refresh));
    }
  }
}

// Keeps the live-task record until the component's task ends.
rt::Task<void> run_live(ComponentTask task, ComponentContext context, std::shared_ptr<ComponentSlot::Live> live) {
  // `task` stays in this frame, so whatever the callable captured outlives the coroutine it
  // returned.
  co_await task(std::move(context));
  (void)live;
}

}  // namespace

void install_component_task(ComponentTask task) {
  std::lock_guard lock(hooks_mutex);
  component_task_hook() = std::move(task);
}

// Has to run before the first `create_app`, which reads the hook under a once flag; a later
// install is stored but not started.
void install_stock_fanout_start(std::function<void()> start) {
  std::lock_guard lock(hooks_mutex);
  fanout_hook() = std::move(start);
}

SignalApp::SignalApp(rt::Sender<AppMessage> sender)
    : sender_(std::move(sender)), user_state_(engine::components::user::empty_user_state()) {}

// Puts the single token into `receiver_token_`; without it the first `lock_receiver` would wait
// forever.
App::App(rt::Channel<AppMessage> queue) {
  signal_.emplace(std::move(queue.sender));
  receiver_.emplace(std::move(queue.receiver));
  (void)receiver_token_.sender.try_send(0);
}

// A destructor cannot wait for room, so app_exit is offered once and a full queue only costs a log
// line. The receiver goes last, after the offer has been made.
App::~App() {
  if (!signal_->sender().try_send(app_exit_event())) LOG_ERROR(target, "fail to drop signal app");
  signal_.reset();
  receiver_.reset();
}

// Taking the token is the lock: a second caller waits here until the first `ReceiverLock` is
// destroyed and puts the token back.
rt::Task<App::ReceiverLock> App::lock_receiver() {
  auto token = co_await receiver_token_.receiver.receive();
  (void)token;
  co_return ReceiverLock(this);
}

std::shared_ptr<App> create_app() { return create_app(rt::engine_executor()); }

std::shared_ptr<App> create_app(const boost::asio::any_io_executor& executor) {
  rt::Channel<AppMessage> queue(message_queue_capacity);
  static std::once_flag fanout_once;
  std::call_once(fanout_once, [] {
    std::function<void()> start;
    {
      std::lock_guard lock(hooks_mutex);
      // Copied out so that `start` runs without the mutex; a start function that installs a hook
      // would otherwise deadlock.
      start = fanout_hook();
    }
    if (start) start();
  });
  auto app = std::make_shared<App>(std::move(queue));
  std::weak_ptr<App> weak = app;
  // Subscribed before the listener is spawned, so an event sent between here and the listener's
  // first step is still received.
  auto events = subscribe_account_events();
  rt::spawn(executor, account_event_listener(std::move(events), std::move(weak))).detach();
  return app;
}

UserState snapshot_user_state(SignalApp& app) { return app.user_state().get(); }

void set_user_state(SignalApp& app, UserState state) { app.user_state().set(std::move(state)); }

rt::Task<std::vector<std::string>> poll_app_messages(std::shared_ptr<App> app) {
  std::vector<AppMessage> batch;
  batch.reserve(16);
  {
    // The lock covers only the draining; the JSON is built after the block, when another poll can
    // already wait on the queue.
    auto lock = co_await app->lock_receiver();
    auto first = co_await lock.receiver().receive();
    if (first) {
      batch.push_back(std::move(*first));
      while (batch.size() < message_queue_capacity) {
        auto next = lock.receiver().try_receive();
        if (!next) break;
        batch.push_back(std::move(*next));
      }
    }
  }
  LOG_DEBUG(poll_target, "received {} app messages", batch.size());
  std::vector<std::string> out;
  if (batch.empty()) {
    out.push_back(error_event_json(app_exit_event()));
    co_return out;
  }
  std::unordered_map<std::string, ViewPtr> views;
  for (auto& message : batch) {
    if (auto* event = std::get_if<ErrorEvent>(&message)) {
      out.push_back(error_event_json(*event));
    } else {
      auto& view = std::get<ViewPtr>(message);
      // Overwrites the earlier view of the same aaid: views 1, 2 and 3 of "a1" leave view 3.
      // Errors skip the map and keep their arrival order.
      views.insert_or_assign(view->aaid(), std::move(view));
    }
  }
  if (!views.empty()) {
    std::string text = R"({"portfolio":{)";
    bool first = true;
    for (const auto& [aaid, view] : views) {
      if (!first) text += ',';
      first = false;
      json::append_quoted(text, aaid);
      text += ':';
      view->write_json(text);
    }
    text += "}}";
    out.push_back(std::move(text));
  }
  co_return out;
}

std::string join_poll_result(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    out += elements[i];
  }
  return out + "]";
}

// The count is raised before the number is taken, so an unmount with a higher number sees the
// mount in flight and records itself. Each ticket must reach a mount task, or the count stays
// above zero and the records are kept.
std::uint64_t begin_mount(SignalApp& app) {
  app.mounts_in_flight().fetch_add(1);
  return app.next_sequence();
}

rt::Task<void> mount_app_component(std::shared_ptr<App> app, MountComponent message) {
  // A statement of its own, because within one call the order of reading `app` and moving it is
  // unspecified.
  auto ticket = begin_mount(app->signal());
  co_await mount_app_component(std::move(app), std::move(message), ticket);
}

rt::Task<void> mount_app_component(std::shared_ptr<App> app, MountComponent message, std::uint64_t ticket) {
  SignalApp& signal = app->signal();
  // Lowers the count on every way out, early returns and exceptions included.
  struct InFlight {
    SignalApp& signal;
    ~InFlight() {
      if (signal.mounts_in_flight().fetch_sub(1) != 1) return;
      try {
        auto map = signal.components().write();
        // Checked again under the lock: a mount begun since the decrement may still need the
        // records.
        if (signal.mounts_in_flight().load() == 0) {
          map->unmounted.clear();
          map->unmounted_all = 0;
        }
      } catch (...) {
      }
    }
  } in_flight{signal};

  Props props = message.props();
  Component component{message.component, reactive::Cell<Props>(props)};
  LOG_DEBUG(target, "mount {} with component {}", log_text(message.uuid), component_debug(component));
  if (has_control_bytes(props)) {
    LOG_WARN(target, "refuse to mount {}: its account channel or aaid holds a control character",
             log_text(message.uuid));
    co_return;
  }

  std::optional<reactive::DisposeSender> dispose;
  std::shared_ptr<ComponentSlot> slot;
  {
    auto map = signal.components().write();
    auto unmounted = map->unmounted.find(message.uuid);
    // With ticket 1 and an unmount numbered 2, 2 > 1 drops this mount; a later mount with ticket 3
    // would pass.
    if (map->unmounted_all > ticket || (unmounted != map->unmounted.end() && unmounted->second > ticket)) co_return;
    auto found = map->entries.find(message.uuid);
    if (found != map->entries.end()) {
      MountedComponent& entry = found->second;
      // Equal props are enough only while something listens on the dispose signal; otherwise the
      // entry gets a new cell but keeps its signal and slot.
      if (entry.component.props.get() == props && entry.dispose.listener_count() > 0) co_return;
      dispose.emplace(entry.dispose);
      slot = entry.slot;
    } else {
      reactive::DisposeSignal fresh;
      fresh.listener = {};  // the signal starts without a listener
      dispose.emplace(std::move(fresh.sender));
      slot = std::make_shared<ComponentSlot>();
    }
    map->entries.insert_or_assign(message.uuid, MountedComponent{component, *dispose, slot});
  }
  co_await run_component(message.uuid, signal, std::move(component), std::move(*dispose), std::move(slot));
}

void unmount_components(SignalApp& app, const std::optional<std::string>& uuid) {
  std::vector<MountedComponent> released;  // destroyed after the lock
  if (uuid) LOG_DEBUG(target, "unmount {}", log_text(*uuid));
  auto map = app.components().write();
  // Numbered under the write lock, so a mount's check and this unmount cannot interleave.
  auto sequence = app.next_sequence();
  if (uuid) {
    if (app.mounts_in_flight().load() > 0) map->unmounted.insert_or_assign(*uuid, sequence);
    if (auto it = map->entries.find(*uuid); it != map->entries.end()) {
      released.push_back(std::move(it->second));
      map->entries.erase(it);
    }
  } else {
    if (app.mounts_in_flight().load() > 0) map->unmounted_all = sequence;
    for (auto& [_, entry] : map->entries) released.push_back(std::move(entry));
    map->entries.clear();
  }
}

rt::Task<void> run_component(std::string uuid, SignalApp& app, Component component, reactive::DisposeSender dispose,
                             std::shared_ptr<ComponentSlot> slot) {
  LOG_DEBUG(target, "run {} with component {}", log_text(uuid), component_debug(component));
  auto messages = app.message_sender();
  std::string channel = component.props.read([](const Props& p) { return p.account_channel; });
  {
    auto table = co_await exchange_rates_for(channel);
    (void)table;
  }
  ComponentTask task;
  {
    std::lock_guard lock(hooks_mutex);
    task = component_task_hook();
  }
  if (!task) co_return;

  std::shared_ptr<ComponentSlot::Live> live;
  {
    // Lookup and publication share one lock, so two concurrent runs of an entry cannot both start
    // a task for the same cell.
    std::lock_guard lock(slot->mutex);
    if (auto running = slot->live.lock(); running && running->props_cell == component.props.id()) {
      running->runs.update([](std::uint64_t& n) { return ++n, true; });
      co_return;
    }
    live = std::make_shared<ComponentSlot::Live>();
    live->props_cell = component.props.id();
    // Weak, so the record expires with the task's frame and the next run starts afresh.
    slot->live = live;
  }
  ComponentContext context{uuid, component.props.watch(), std::move(messages), app.user_state(), std::move(dispose),
                           live->runs.watch()};
  rt::spawn(run_live(std::move(task), std::move(context), std::move(live))).detach();
}

// A given uuid decides alone, even when its aaid differs from `refresh.aaid`; an unknown uuid
// selects nothing. The entries are copied so that the runs can wait without the map's lock.
rt::Task<void> refresh_app(std::shared_ptr<App> app, Refresh refresh) {
  LOG_DEBUG(target, "app refresh: {}", refresh_debug(refresh));
  SignalApp& signal = app->signal();
  std::vector<std::pair<std::string, MountedComponent>> selected;
  {
    auto map = signal.components().read();
    if (refresh.uuid) {
      if (auto it = map->entries.find(*refresh.uuid); it != map->entries.end()) selected.emplace_back(it->first, it->second);
    } else {
      for (const auto& [uuid, entry] : map->entries) {
        bool wanted = !refresh.aaid || entry.component.props.read([&](const Props& p) { return p.aaid == *refresh.aaid; });
        if (wanted) selected.emplace_back(uuid, entry);
      }
    }
  }
  for (auto& [uuid, entry] : selected)
    co_await run_component(uuid, signal, std::move(entry.component), std::move(entry.dispose), std::move(entry.slot));
}

}  // namespace engine_signal::app
