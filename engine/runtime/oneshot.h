// Oneshot<T>: one value from one task to another.
//
//   auto [tx, rx] = Oneshot<Answer>();
//   tx.send(answer);                       // fails, handing the value back, when rx is gone
//   std::optional<Answer> a = co_await rx.receive();   // empty when tx was dropped unsent
//
// `OneshotSender::closed()` completes when the receiver is gone, so a producer can stop work
// nobody waits for. Both halves are move-only; waits honour Asio cancellation.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/runtime/channel.h"
#include "engine/runtime/poll.h"

namespace engine::runtime {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  WaitQueue receive_waiters;
  WaitQueue closed_waiters;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotSender() { release(); }

  // Hands `value` to the receiver; consumes the sender. Fails with the value when the receiver is
  // gone.
  std::expected<void, SendError<T>> send(T value) {
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
    state->value.emplace(std::move(value));
    state->receive_waiters.wake_all();
    return {};
  }

  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Completes when the receiver is gone.
  Task<void> closed() {
    auto state = state_;
    auto attempt = [state](const detail::WakerPtr& w) -> std::optional<bool> {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_alive) return true;
      if (w) state->closed_waiters.add(w);
      return std::nullopt;
    };
    co_await detail::poll_ready<bool>(std::move(attempt));
  }

 private:
  template <class U>
  friend struct Oneshot;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->receive_waiters.wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value; empty when the sender was dropped without sending (or the value was taken).
  Task<std::optional<T>> receive() {
    auto state = state_;
    return detail::poll_ready<std::optional<T>>(
        [state](const detail::WakerPtr& w) -> std::optional<std::optional<T>> { return poll(*state, w); });
  }

  std::expected<T, TryReceiveError> try_receive() {
    auto r = poll(*state_, nullptr);
    if (!r) return std::unexpected(TryReceiveError::empty);
    if (!*r) return std::unexpected(TryReceiveError::disconnected);
    return std::move(**r);
  }

  // Refuses the value from now on; the sender sees the receiver as gone.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->closed_waiters.wake_all();
  }

  using select_value = std::optional<T>;
  std::optional<select_value> poll_select(const detail::WakerPtr& w) { return poll(*state_, w); }

 private:
  template <class U>
  friend struct Oneshot;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  static std::optional<std::optional<T>> poll(detail::OneshotState<T>& s, const detail::WakerPtr& w) {
    std::lock_guard lock(s.mutex);
    if (s.value) {
      std::optional<T> v(std::move(s.value));
      s.value.reset();
      s.taken = true;
      return std::optional<std::optional<T>>(std::move(v));
    }
    if (!s.sender_alive || s.taken) return std::optional<std::optional<T>>(std::in_place);
    if (w) s.receive_waiters.add(w);
    return std::nullopt;
  }

  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->value);
    state_->closed_waiters.wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
struct Oneshot {
  Oneshot() : Oneshot(std::make_shared<detail::OneshotState<T>>()) {}

  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;

 private:
  explicit Oneshot(std::shared_ptr<detail::OneshotState<T>> s) : sender(s), receiver(s) {}
};

}  // namespace engine::runtime
