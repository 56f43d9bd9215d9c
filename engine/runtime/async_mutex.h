// AsyncMutex: a lock whose waiters are tasks. `lock()` parks the waiting task, not its thread, so
// the lock may be held across waits, which a std::mutex must never be.
//
//   AsyncMutex::Guard held = co_await mutex.lock();
//   ... work that waits ...
//   held.unlock();   // or at the end of the guard's life
//
// Rules:
// - One guard at a time holds the lock. A guard is movable; moving hands the lock on, so it can
//   be given to whoever lets go of it at the right moment (another task, another layer).
// - The guard keeps the lock's state alive: it may outlive the mutex.
// - Every unlock lets one waiter try again; a task that asks while the lock is free takes it at
//   once, also ahead of a woken waiter, which then waits again. No order among waiters is
//   promised.
// - A cancelled `lock()` takes nothing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "engine/runtime/notify.h"
#include "engine/runtime/poll.h"

namespace engine::runtime {

class AsyncMutex {
  struct State {
    std::mutex mutex;
    bool held = false;
    Notify freed;
  };

 public:
  class Guard {
   public:
    // Holds nothing.
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return state_ != nullptr; }

    // Lets go of the lock; nothing when the guard holds none.
    void unlock() noexcept {
      std::shared_ptr<State> state = std::exchange(state_, nullptr);
      if (!state) return;
      {
        std::lock_guard lock(state->mutex);
        state->held = false;
      }
      state->freed.notify_one();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // A guard that holds the lock, or nothing when another guard holds it.
  std::optional<Guard> try_lock() { return try_lock_state(state_); }

  // Completes with the lock held once every earlier holder has let go of it.
  Task<Guard> lock() { return lock_state(state_); }

 private:
  static std::optional<Guard> try_lock_state(const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->mutex);
    if (state->held) return std::nullopt;
    state->held = true;
    return Guard(state);
  }

  // A permit that an unlock leaves while nobody waits is taken by the next waiter at once: it
  // looks again and either takes the lock or waits anew, so no unlock is missed between its look
  // and its wait.
  static Task<Guard> lock_state(std::shared_ptr<State> state) {
    for (;;) {
      if (auto guard = try_lock_state(state)) co_return std::move(*guard);
      co_await state->freed.notified();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace engine::runtime
