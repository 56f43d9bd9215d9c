#include "binding/delivery_window.h"

#include <algorithm>
#include <utility>

namespace binding {

DeliveryWindow::DeliveryWindow(std::size_t limit) : state_(std::make_shared<State>()) {
  state_->limit = std::max<std::size_t>(limit, 1);
}

engine::runtime::Task<void> DeliveryWindow::room() {
  auto state = state_;
  while (!state->closed.load(std::memory_order_acquire) && state->queued.load(std::memory_order_acquire) >= state->limit)
    co_await state->space.notified();
}

void DeliveryWindow::State::wake() noexcept {
  // Every producer waiting now, and a permit for one that has just seen a full window and is about
  // to wait, so it is not missed.
  space.notify_waiters();
  space.notify_one();
}

void DeliveryWindow::State::leave(std::size_t n) noexcept {
  const std::size_t before = queued.fetch_sub(n, std::memory_order_acq_rel);
  // Only the leave that takes the count from above half to half or below wakes the producers.
  const std::size_t half = limit / 2;
  if (before > half && before - n <= half) wake();
}

void DeliveryWindow::close() noexcept {
  state_->closed.store(true, std::memory_order_release);
  state_->wake();
}
bool DeliveryWindow::closed() const noexcept { return state_->closed.load(std::memory_order_acquire); }

void DeliveryWindow::enter(std::size_t n) noexcept { state_->queued.fetch_add(n, std::memory_order_relaxed); }
void DeliveryWindow::leave(std::size_t n) noexcept { state_->leave(n); }

std::expected<void, SendError> DeliveryWindow::send(const Channel& channel, JsClosure closure) {
  // Leaves the window when the closure has run or is dropped, whichever comes first.
  struct Slot {
    std::shared_ptr<State> state;
    explicit Slot(std::shared_ptr<State> s) : state(std::move(s)) { state->queued.fetch_add(1, std::memory_order_relaxed); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { state->leave(1); }
  };
  auto slot = std::make_unique<Slot>(state_);
  return channel.send([closure = std::move(closure), slot = std::move(slot)](napi_env env) mutable {
    closure(env);
    slot.reset();
  });
}

std::size_t DeliveryWindow::queued() const noexcept { return state_->queued.load(std::memory_order_relaxed); }
std::size_t DeliveryWindow::limit() const noexcept { return state_->limit; }

}  // namespace binding
