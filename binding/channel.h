// The module channel: closures from any thread to the JavaScript thread of one environment.
//
// Referencing rule: the host's event loop stays alive exactly while a referenced handle exists.
// js_channel hands out a referenced handle; dropping it (any thread) queues the decrement, which
// unreferences the host's function when the count reaches zero. Handles cloned from an unreferenced
// handle stay unreferenced.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/threadsafe_function.h"

namespace binding {

struct ChannelShared {
  std::shared_ptr<ThreadsafeFunction> function;
  // The environment's drop queue: the last decrement unreferences through it, behind any promise
  // rejection a dropped handle queued there, so the loop stays alive until those have run.
  std::shared_ptr<ThreadsafeFunction> drop_queue;
  // Referenced handles alive; changed on the JavaScript thread only.
  std::atomic<std::size_t> referenced{0};
};

// Why a completion handle has no value.
enum class JoinError { threw, faulted };
std::string_view join_error_text(JoinError error);  // "Closure threw an exception" / "Closure panicked before returning"

// The result of a closure sent with Channel::call: filled on the JavaScript thread, read anywhere.
template <class T>
class Completion {
 public:
  using Result = std::expected<T, JoinError>;

  // Blocks until the closure ran or was dropped (tests and blocking-pool callers only).
  Result wait() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return state_->result.has_value(); });
    return std::move(*state_->result);
  }
  // Calls `done` with the result once it exists (at once when it does already), on the thread that
  // completes it (usually the JavaScript thread: keep it short, and it must not throw). The hook
  // for awaiting from a runtime task.
  void on_ready(std::move_only_function<void(Result)> done) {
    std::unique_lock lock(state_->mutex);
    if (state_->result) {
      Result r = std::move(*state_->result);
      lock.unlock();
      done(std::move(r));
    } else {
      state_->done = std::move(done);
    }
  }

  struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result> result;
    std::move_only_function<void(Result)> done;
    void complete(Result r) {
      std::unique_lock lock(mutex);
      if (result) return;
      if (done) {
        auto callback = std::move(done);
        lock.unlock();
        callback(std::move(r));
        return;
      }
      result = std::move(r);
      ready.notify_all();
    }
  };
  explicit Completion(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

class Channel {
 public:
  Channel(std::shared_ptr<ChannelShared> shared, bool referenced) noexcept
      : shared_(std::move(shared)), referenced_(referenced) {}
  Channel(Channel&& other) noexcept
      : shared_(std::move(other.shared_)), referenced_(std::exchange(other.referenced_, false)) {}
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  bool referenced() const noexcept { return referenced_; }
  // Any thread: another handle of the same channel that never keeps the event loop alive.
  Channel unreferenced_clone() const noexcept { return Channel(shared_, false); }

  // Any thread: queues `closure` for the JavaScript thread.
  std::expected<void, SendError> send(JsClosure closure) const;
  // Any thread: the same, in the JavaScript thread's next batch (threadsafe_function.h).
  std::expected<void, SendError> send_batched(JsClosure closure) const;

  // Any thread: queues `fn`; its value (or the join error when it threw into JavaScript, faulted
  // or was dropped unrun) completes the returned handle.
  template <class T>
  std::expected<Completion<T>, SendError> call(std::move_only_function<std::optional<T>(napi_env)> fn) const;

  // JavaScript thread: stops this handle from keeping the event loop alive.
  void unreference(napi_env env);

 private:
  void drop() noexcept;

  std::shared_ptr<ChannelShared> shared_;
  bool referenced_ = false;
};

// JavaScript thread: a referenced handle of the environment's channel.
Channel js_channel(napi_env env);

// Sends `closure` in the next batch; when the channel is closing logs "fail to call tsfn: SendError" (warning,
// target marketcore::helper) and drops it. The one send-and-warn step every task shares.
void send_or_warn(const Channel& channel, JsClosure closure);

template <class T>
std::expected<Completion<T>, SendError> Channel::call(std::move_only_function<std::optional<T>(napi_env)> fn) const {
  using State = typename Completion<T>::State;
  auto state = std::make_shared<State>();
  // Completes the handle with "faulted" unless the closure ran to its end: a fault unwinds through
  // here, and a closure dropped unrun is destroyed without calling it.
  struct Guard {
    std::shared_ptr<State> state;
    ~Guard() {
      try {
        if (state) state->complete(std::unexpected(JoinError::faulted));
      } catch (...) {
        // A throwing completion callback must not escape a destructor.
      }
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->state = state;
  auto sent = send([fn = std::move(fn), guard = std::move(guard)](napi_env env) mutable {
    std::optional<T> value = fn(env);
    auto target = std::exchange(guard->state, nullptr);
    if (value) target->complete(std::move(*value));
    else target->complete(std::unexpected(JoinError::threw));
  });
  if (!sent) return std::unexpected(sent.error());
  return Completion<T>(std::move(state));
}

}  // namespace binding
