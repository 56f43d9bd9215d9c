// Notify: a wake-up signal between tasks, without data.
//
// `notify_one()` wakes one waiting task, or, with nobody waiting, leaves one permit that the next
// `notified()` consumes at once (permits do not add up: many calls leave one). `notify_waiters()`
// wakes every task waiting at that moment and leaves no permit. Waits honour Asio cancellation;
// a cancelled wait consumes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "engine/runtime/poll.h"

namespace engine::runtime {

class Notify {
  struct State {
    std::mutex mutex;
    std::uint64_t permits = 0;  // 0 or 1: the permit left for whoever waits next
    std::uint64_t handed = 0;   // wake-ups handed to woken waiters that have not looked again yet
    std::uint64_t generation = 0;
    detail::WaitQueue waiters;
  };

  // The generation is taken at the first attempt, so a `notify_waiters` after that wakes us.
  struct Attempt {
    std::shared_ptr<State> state;
    std::optional<std::uint64_t> generation;

    std::optional<bool> operator()(const detail::WakerPtr& w) {
      std::lock_guard lock(state->mutex);
      if (!generation) generation = state->generation;
      if (state->handed > 0) {
        --state->handed;
        return true;
      }
      if (state->permits > 0) {
        --state->permits;
        return true;
      }
      if (*generation != state->generation) return true;
      if (w) state->waiters.add(w);
      return std::nullopt;
    }
  };

 public:
  Notify() : state_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() {
    std::lock_guard lock(state_->mutex);
    // A woken waiter takes its wake-up when it looks again. Those wake-ups are counted apart from
    // the one stored permit, so a second call before the woken waiter runs still stores one.
    if (state_->waiters.wake_one())
      ++state_->handed;
    else
      state_->permits = 1;
  }

  void notify_waiters() {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    state_->waiters.wake_all();
  }

  Task<void> notified() {
    Attempt attempt{state_, std::nullopt};
    co_await detail::poll_ready<bool>(std::move(attempt));
  }

  // Select support: `select(..., Notify::Arm(notify), ...)`; one arm per select call.
  class Arm {
   public:
    using select_value = std::monostate;
    explicit Arm(Notify& n) : attempt_{n.state_, std::nullopt} {}
    std::optional<std::monostate> poll_select(const detail::WakerPtr& w) {
      if (attempt_(w)) return std::monostate{};
      return std::nullopt;
    }

   private:
    Attempt attempt_;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace engine::runtime
