// Broadcast<T>: every value to every receiver, through a ring of the last N values.
//
//   auto [tx, rx] = Broadcast<Change>(256);
//   tx.send(change);                        // fails, handing the value back, with no receivers
//   auto r = co_await rx.receive();         // a value, or lagged(n), or closed
//
// A receiver that fell more than N values behind is told how many it missed (`lagged` with the
// count) and continues with the oldest value still in the ring. `receive` yields `closed` when
// every sender is gone and the receiver has read everything. A receiver made by `subscribe()`
// sees only values sent after it was made. Senders are copyable; receivers are move-only.
// Waits honour Asio cancellation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/runtime/channel.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/poll.h"

namespace engine::runtime {

struct BroadcastError {
  enum class Kind { lagged, closed };
  Kind kind;
  std::uint64_t skipped = 0;  // for `lagged`: how many values the receiver missed

  bool lagged() const noexcept { return kind == Kind::lagged; }
  bool closed() const noexcept { return kind == Kind::closed; }
  friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

enum class TryBroadcastError { empty, lagged, closed };

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}
  std::mutex mutex;
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitQueue waiters;

  std::uint64_t oldest() const noexcept { return tail > ring.size() ? tail - ring.size() : 0; }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.wake_all();
  }

  // Puts `value` in the ring; returns how many receivers will see it. Fails with the value when
  // no receiver exists.
  std::expected<std::size_t, SendError<T>> send(T value) {
    std::optional<T> overwritten;  // destroyed outside the lock
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
    auto& slot = state_->ring[state_->tail % state_->ring.size()];
    overwritten.swap(slot);
    slot.emplace(std::move(value));
    ++state_->tail;
    state_->waiters.wake_all();
    return state_->receivers;
  }

  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend struct Broadcast;
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  using Result = std::expected<T, BroadcastError>;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(std::move(other.next_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next value, or lagged(n) after missing n values, or closed.
  // The wait holds the shared state and this receiver's cursor, not the receiver: moving or
  // dropping the receiver while it waits is safe.
  Task<Result> receive() {
    return detail::poll_ready<Result>(
        [state = state_, next = next_](const detail::WakerPtr& w) { return poll(*state, *next, w); });
  }

  std::expected<T, TryBroadcastError> try_receive() {
    auto r = poll(*state_, *next_, nullptr);
    if (!r) return std::unexpected(TryBroadcastError::empty);
    if (*r) return std::move(**r);
    return std::unexpected(r->error().lagged() ? TryBroadcastError::lagged : TryBroadcastError::closed);
  }

  // A new receiver that sees only values sent from now on.
  BroadcastReceiver resubscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver(state_, state_->tail);
  }

  using select_value = Result;
  std::optional<Result> poll_select(const detail::WakerPtr& w) { return poll(*state_, *next_, w); }

 private:
  template <class U>
  friend struct Broadcast;
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next)
      : state_(std::move(s)), next_(std::make_shared<std::uint64_t>(next)) {}

  static std::optional<Result> poll(detail::BroadcastState<T>& s, std::uint64_t& next, const detail::WakerPtr& w) {
    std::lock_guard lock(s.mutex);
    if (next < s.oldest()) {
      auto skipped = s.oldest() - next;
      next = s.oldest();
      return Result(std::unexpect, BroadcastError{BroadcastError::Kind::lagged, skipped});
    }
    if (next < s.tail) {
      const auto& v = s.ring[next % s.ring.size()];
      ++next;
      return Result(*v);
    }
    if (s.senders == 0) return Result(std::unexpect, BroadcastError{BroadcastError::Kind::closed, 0});
    if (w) s.waiters.add(w);
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::shared_ptr<std::uint64_t> next_;  // guarded by the state's lock
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->tail);
}

template <class T>
struct Broadcast {
  explicit Broadcast(std::size_t capacity, std::source_location where = std::source_location::current())
      : Broadcast(make_state(capacity, where)) {}

  BroadcastSender<T> sender;
  BroadcastReceiver<T> receiver;

 private:
  explicit Broadcast(std::shared_ptr<detail::BroadcastState<T>> s) : sender(s), receiver(s, 0) {}
  static std::shared_ptr<detail::BroadcastState<T>> make_state(std::size_t capacity, std::source_location where) {
    if (capacity == 0) fault("broadcast capacity must be non-zero", where);
    return std::make_shared<detail::BroadcastState<T>>(capacity);
  }
};

}  // namespace engine::runtime
