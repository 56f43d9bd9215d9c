// Watch<T>: the newest value of something, with a version, for any number of receivers.
//
//   auto [tx, rx] = Watch<State>(State::connecting);
//   tx.send(State::open);                   // replaces the value, bumps the version
//   while (co_await rx.changed()) use(rx.borrow_and_mark());
//
// Each receiver remembers the version it has seen. `changed()` completes at once when a newer
// version exists (and marks it seen), otherwise when the next one is sent; it yields false when
// the sender is gone and nothing newer is left. Receivers are copyable (the copy starts with the
// same seen version); `WatchSender::subscribe()` makes a receiver that has seen the current value.
// `send` fails when no receiver exists (the value is then left unchanged); `send_replace` always
// stores. Waits honour Asio cancellation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/runtime/poll.h"

namespace engine::runtime {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 1;
  WaitQueue changed_waiters;
  WaitQueue closed_waiters;
};

}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->changed_waiters.wake_all();
  }

  // Stores `value` when some receiver exists; false (value unchanged) otherwise.
  bool send(T value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      std::swap(state_->value, value);
      ++state_->version;
      state_->changed_waiters.wake_all();
    }
    return true;  // the old value is destroyed outside the lock
  }

  // Stores `value` whatever the receivers; returns the old value.
  T send_replace(T value) {
    std::lock_guard lock(state_->mutex);
    std::swap(state_->value, value);
    ++state_->version;
    state_->changed_waiters.wake_all();
    return value;
  }

  // Changes the value in place under the lock; `f` returns true when it changed something (only
  // then do receivers see a new version).
  template <class F>
  bool send_modify(F&& f) {
    std::lock_guard lock(state_->mutex);
    if (!std::forward<F>(f)(state_->value)) return false;
    ++state_->version;
    state_->changed_waiters.wake_all();
    return true;
  }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

  // Completes when no receiver is left.
  Task<void> closed() {
    auto state = state_;
    auto attempt = [state](const detail::WakerPtr& w) -> std::optional<bool> {
      std::lock_guard lock(state->mutex);
      if (state->receivers == 0) return true;
      if (w) state->closed_waiters.add(w);
      return std::nullopt;
    };
    co_await detail::poll_ready<bool>(std::move(attempt));
  }

 private:
  template <class U>
  friend struct Watch;
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    seen_ = std::make_shared<std::uint64_t>(*other.seen_);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(std::move(other.seen_)) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->receivers == 0) state_->closed_waiters.wake_all();
  }

  // Waits for a version newer than the one seen and marks it seen. False when the sender is gone
  // and nothing newer is left.
  // The wait holds the shared state and this receiver's cursor, not the receiver: moving or
  // dropping the receiver while it waits is safe.
  Task<bool> changed() {
    return detail::poll_ready<bool>(
        [state = state_, seen = seen_](const detail::WakerPtr& w) { return poll(*state, *seen, w); });
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != *seen_;
  }

  // A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A copy of the current value, marked seen.
  T borrow_and_mark() {
    std::lock_guard lock(state_->mutex);
    *seen_ = state_->version;
    return state_->value;
  }

  void mark_seen() {
    std::lock_guard lock(state_->mutex);
    *seen_ = state_->version;
  }

  // Makes the current value count as unseen, so the next `changed()` completes at once.
  void mark_changed() {
    std::lock_guard lock(state_->mutex);
    *seen_ = state_->version - 1;
  }

  std::uint64_t seen_version() const {
    std::lock_guard lock(state_->mutex);
    return *seen_;
  }

  // Select support: true when a newer version was marked seen, false when the sender is gone.
  using select_value = bool;
  std::optional<bool> poll_select(const detail::WakerPtr& w) { return poll(*state_, *seen_, w); }

 private:
  template <class U>
  friend struct Watch;
  friend class WatchSender<T>;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
      : state_(std::move(s)), seen_(std::make_shared<std::uint64_t>(seen)) {}

  static std::optional<bool> poll(detail::WatchState<T>& s, std::uint64_t& seen, const detail::WakerPtr& w) {
    std::lock_guard lock(s.mutex);
    if (s.version != seen) {
      seen = s.version;
      return true;
    }
    if (!s.sender_alive) return false;
    if (w) s.changed_waiters.add(w);
    return std::nullopt;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<std::uint64_t> seen_;  // guarded by the state's lock
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return WatchReceiver<T>(state_, state_->version);
}

template <class T>
struct Watch {
  explicit Watch(T initial) : Watch(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}

  WatchSender<T> sender;
  WatchReceiver<T> receiver;

 private:
  explicit Watch(std::shared_ptr<detail::WatchState<T>> s) : sender(s), receiver(s, 0) {}
};

}  // namespace engine::runtime
