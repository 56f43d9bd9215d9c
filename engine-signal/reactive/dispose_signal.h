// DisposeSignal: a payload-free signal with which a new run of a component retires the previous
// one.
//
//   auto [tx, rx] = dispose_signal();
//   rx = {};                           // start without a listener
//   auto l = tx.subscribe();           // a listener that has seen the current version
//   co_await l.wait();                 // ends when somebody notifies, or the last sender goes
//   tx.notify();                       // nothing happens without a listener
//
// One shared state holds a version, the counts of live senders and listeners, and the waiting
// listeners. `notify` raises the version and wakes every listener, but only when at least one
// listener exists. A listener completes when the version moved since it last looked (it then
// looks at the new version) or when no sender is left. Senders and listeners are copyable and
// counted per copy. A listener is a select source; its waits honour Asio cancellation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "engine/runtime/poll.h"

namespace engine_signal::reactive {

namespace detail {
struct DisposeState {
  std::mutex mutex;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t listeners = 1;
  engine::runtime::detail::WaitQueue waiters;
};
}  // namespace detail

class DisposeListener;

class DisposeSender {
 public:
  DisposeSender(const DisposeSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  DisposeSender(DisposeSender&&) noexcept = default;
  DisposeSender& operator=(DisposeSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~DisposeSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.wake_all();
  }

  // Raises the version and wakes every listener; does nothing without a listener.
  void notify() {
    std::lock_guard lock(state_->mutex);
    if (state_->listeners == 0) return;
    ++state_->version;
    state_->waiters.wake_all();
  }

  // A new listener that has seen the current version.
  DisposeListener subscribe() const;

  std::size_t listener_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->listeners;
  }
  std::size_t sender_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  bool same_signal(const DisposeSender& other) const noexcept { return state_ == other.state_; }

 private:
  friend struct DisposeSignal;
  explicit DisposeSender(std::shared_ptr<detail::DisposeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::DisposeState> state_;
};

class DisposeListener {
 public:
  DisposeListener() = default;  // an empty listener that counts nowhere and never completes
  DisposeListener(const DisposeListener& other) : state_(other.state_), seen_(other.seen_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->listeners;
  }
  DisposeListener(DisposeListener&& other) noexcept
      : state_(std::move(other.state_)), seen_(other.seen_) {}
  DisposeListener& operator=(DisposeListener other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~DisposeListener() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->listeners;
  }

  // Completes when the version moved since this listener last looked, or no sender is left.
  engine::runtime::Task<void> wait() {
    auto attempt = [this](const engine::runtime::detail::WakerPtr& w) -> std::optional<bool> {
      return poll(w);
    };
    co_await engine::runtime::detail::poll_ready<bool>(std::move(attempt));
  }

  // Select support (engine/runtime/select.h).
  using select_value = std::monostate;
  std::optional<select_value> poll_select(const engine::runtime::detail::WakerPtr& w) {
    if (poll(w)) return std::monostate{};
    return std::nullopt;
  }

 private:
  friend class DisposeSender;
  friend struct DisposeSignal;
  DisposeListener(std::shared_ptr<detail::DisposeState> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  std::optional<bool> poll(const engine::runtime::detail::WakerPtr& w) {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (state_->senders == 0) return true;
    if (w) state_->waiters.add(w);
    return std::nullopt;
  }

  std::shared_ptr<detail::DisposeState> state_;
  std::uint64_t seen_ = 0;
};

inline DisposeListener DisposeSender::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->listeners;
  return DisposeListener(state_, state_->version);
}

// A new signal at version 0 with one sender and one listener.
struct DisposeSignal {
  DisposeSignal() : DisposeSignal(std::make_shared<detail::DisposeState>()) {}
  DisposeSender sender;
  DisposeListener listener;

 private:
  explicit DisposeSignal(std::shared_ptr<detail::DisposeState> s) : sender(s), listener(s, 0) {}
};

}  // namespace engine_signal::reactive
