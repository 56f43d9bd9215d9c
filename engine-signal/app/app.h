// The App behind the "engine…" exports: the signed-in user in a reactive cell, the mounted
// components, and a queue of 1024 messages (views and error events) that a poll drains.
//
// Ownership: JavaScript's box and every task started by an App export hold the App. Mounted
// components hold their own queue sender and their own handle of the user-state cell, never the
// App, so releasing the App (offer "app_exit", then the user-state cell, the components, the
// sender and last the receiver, which closes the queue) ends them at their next queueing or when
// their props cell has no holder left.
//
// Components: each mounted uuid has one entry (its props cell, its dispose-signal sender and the
// slot of its live task). A run makes sure the exchange-rate table of the component's account
// channel is cached and then starts the component's task, installed process-wide by the portfolio
// component; when a task of the same props cell is still live, the run asks that task to run
// again instead of starting a second one.
//
// Locks: the user-state cell and `components` are read-write locks held only for a copy or a map
// operation, never across a wait; a fault while one is held poisons it ("poison"). Under the
// `components` lock only a props cell's read lock is taken. Polls are served one at a time.
// Log target: "engine_signal::app" (the poll's count: "marketcore::app").
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine-signal/app/messages.h"
#include "engine-signal/app/props.h"
#include "engine-signal/reactive/cell.h"
#include "engine-signal/reactive/dispose_signal.h"
#include "engine-signal/reactive/poison.h"
#include "engine/components/user/user.h"
#include "engine/runtime/channel.h"

namespace engine_signal::app {

namespace rt = engine::runtime;
using engine::components::user::UserState;

inline constexpr std::size_t message_queue_capacity = 1024;

// What a component's task is given when it starts.
struct ComponentContext {
  std::string uuid;
  reactive::CellWatch<Props> props;             // the props cell's value, then each new one; ends with the cell
  rt::Sender<AppMessage> messages;              // the component's own sender of the App's queue
  reactive::Cell<UserState> user_state;         // its own handle of the user-state cell
  reactive::DisposeSender dispose;              // the uuid's dispose signal
  reactive::CellWatch<std::uint64_t> runs;      // yields at once, then once per run asked of this task
};

using ComponentTask = std::function<rt::Task<void>(ComponentContext)>;

// Installs the task that serves mounted components (the portfolio component). Without one a run
// only loads the exchange rates.
void install_component_task(ComponentTask task);

// Installs what the first App of the process starts once (the stock change fan-out).
void install_stock_fanout_start(std::function<void()> start);

// The live task of one entry, shared by the entry and the task.
struct ComponentSlot {
  struct Live {
    const void* props_cell = nullptr;
    reactive::Cell<std::uint64_t> runs{0};
  };
  std::mutex mutex;
  std::weak_ptr<Live> live;
};

struct MountedComponent {
  Component component;
  reactive::DisposeSender dispose;
  std::shared_ptr<ComponentSlot> slot;
};

struct ComponentMap {
  std::unordered_map<std::string, MountedComponent> entries;
  // Unmounts by sequence number, so that an unmount made after a mount call wins even when the
  // mount's task runs later. Kept while mounts are in flight.
  std::unordered_map<std::string, std::uint64_t> unmounted;
  std::uint64_t unmounted_all = 0;
};

class SignalApp {
 public:
  explicit SignalApp(rt::Sender<AppMessage> sender);

  reactive::Cell<UserState>& user_state() noexcept { return user_state_; }
  reactive::Poisonable<ComponentMap>& components() noexcept { return components_; }
  // A new sending side of the queue.
  rt::Sender<AppMessage> message_sender() const { return sender_; }
  rt::Sender<AppMessage>& sender() noexcept { return sender_; }

  // Raised by every logout in the same write as its reset; a load records it at its start and its
  // merge is dropped when it moved.
  std::atomic<std::uint64_t>& user_generation() noexcept { return user_generation_; }

  // Mount bookkeeping (see ComponentMap).
  std::uint64_t next_sequence() noexcept { return sequence_.fetch_add(1) + 1; }
  std::atomic<std::size_t>& mounts_in_flight() noexcept { return mounts_in_flight_; }

 private:
  // Declared in reverse release order: the user-state cell goes first, then the components, then
  // the sender.
  rt::Sender<AppMessage> sender_;
  reactive::Poisonable<ComponentMap> components_;
  reactive::Cell<UserState> user_state_;
  std::atomic<std::uint64_t> user_generation_{0};
  std::atomic<std::uint64_t> sequence_{0};
  std::atomic<std::size_t> mounts_in_flight_{0};
};

class App {
 public:
  App(rt::Channel<AppMessage> queue);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  SignalApp& signal() noexcept { return *signal_; }

  // Exclusive access to the receiving side, for one poll at a time.
  class ReceiverLock;
  rt::Task<ReceiverLock> lock_receiver();

 private:
  std::optional<SignalApp> signal_;
  std::optional<rt::Receiver<AppMessage>> receiver_;
  rt::Channel<int> receiver_token_{1};
};

class App::ReceiverLock {
 public:
  ReceiverLock(ReceiverLock&& other) noexcept : app_(std::exchange(other.app_, nullptr)) {}
  ReceiverLock& operator=(ReceiverLock&&) = delete;
  ~ReceiverLock() {
    if (app_) (void)app_->receiver_token_.sender.try_send(0);
  }
  rt::Receiver<AppMessage>& receiver() const { return *app_->receiver_; }

 private:
  friend class App;
  explicit ReceiverLock(App* app) : app_(app) {}
  App* app_;
};

// Creates an App (on the JavaScript thread, with the engine runtime entered): the queue, the
// fan-out once per process, the empty user state, the components, and the account-event listener
// started on `executor` (the engine runtime's by default).
std::shared_ptr<App> create_app();
std::shared_ptr<App> create_app(const boost::asio::any_io_executor& executor);

// The user-state cell's operations. The write guard wakes the watchers on release only when the
// value was replaced through it (`replace` or `mark_replaced`).
UserState snapshot_user_state(SignalApp& app);
void set_user_state(SignalApp& app, UserState state);
inline reactive::CellWriteGuard<UserState> user_state_write_lock(SignalApp& app) { return app.user_state().write(); }
inline void user_state_write_unlock(reactive::CellWriteGuard<UserState> guard) { (void)guard; }

// The poll: waits for at least one message, takes up to 1024 and gives the element texts of the
// answer array (error events in order, then one {"portfolio":{aaid:view,…}} with the newest view
// of each aaid); a closed, empty queue gives the single app_exit element.
rt::Task<std::vector<std::string>> poll_app_messages(std::shared_ptr<App> app);
// "[" elements joined by "," "]".
std::string join_poll_result(const std::vector<std::string>& elements);

// The ticket of a mount call, taken when the call is made (before its task runs).
std::uint64_t begin_mount(SignalApp& app);
// The mount task.
rt::Task<void> mount_app_component(std::shared_ptr<App> app, MountComponent message, std::uint64_t ticket);
rt::Task<void> mount_app_component(std::shared_ptr<App> app, MountComponent message);
// Unmounts `uuid`, or every component when none is given.
void unmount_components(SignalApp& app, const std::optional<std::string>& uuid);

// One run of an entry.
rt::Task<void> run_component(std::string uuid, SignalApp& app, Component component, reactive::DisposeSender dispose,
                             std::shared_ptr<ComponentSlot> slot);

// Runs the selected components again, one after another.
rt::Task<void> refresh_app(std::shared_ptr<App> app, Refresh refresh);

}  // namespace engine_signal::app
