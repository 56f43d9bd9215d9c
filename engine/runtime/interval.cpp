/*
 * Builds a periodic tick from a one-shot timer and a single due instant. A waiting tick polls the
 * shared state: once the instant has come it takes the tick and moves the instant on, otherwise it
 * queues its waker and arms the timer. The timer's handler only wakes the waiters, which then poll
 * again, so a cancelled wait uses up no tick.
 */
#include "engine/runtime/interval.h"

#include <mutex>

#include "engine/runtime/fault.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/timer.h"

namespace engine::runtime {

namespace detail {

struct IntervalState : std::enable_shared_from_this<IntervalState> {
  IntervalState(const asio::any_io_executor& ex, Duration p) : timer(ex), period(p), due(EngineClock::now() + p) {}

  std::mutex mutex;
  Timer timer;  // only touched under `mutex`
  Duration period;
  Instant due;
  std::uint64_t armed_generation = 0;
  bool armed = false;
  WaitQueue waiters;

  std::optional<Instant> poll(const WakerPtr& w) {
    std::lock_guard lock(mutex);
    auto now = EngineClock::now();
    // With a 100 ms period and a tick due at 1000, taking it at 1003 makes the next one due at
    // 1100, while taking it at 1030 makes it due at 1130.
    if (now >= due) {
      auto tick = due;
      // A tick counts as late when it is taken noticeably after it was due (the timer itself
      // always fires a little after its instant; that must not shift the schedule).
      due = now > tick + late_tolerance ? now + period : tick + period;
      return tick;
    }
    // A null waker only asks whether a tick is ready; nothing is queued or armed.
    if (w) {
      waiters.add(w);
      arm();
    }
    return std::nullopt;
  }

  void arm() {
    if (armed && timer.expiry() == due) return;
    armed = true;
    // The handler of an earlier wait may still run after a re-arm. Its older number keeps it from
    // clearing `armed` for the newer wait; its extra wake-up only causes another poll.
    auto generation = ++armed_generation;
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this(), generation, counted = ArmedTimerWait()](boost::system::error_code) {
      std::lock_guard lock(self->mutex);
      if (self->armed_generation == generation) self->armed = false;
      self->waiters.wake_all();
    });
  }

  static constexpr Duration late_tolerance = std::chrono::milliseconds(5);
};

}  // namespace detail

Interval::Interval(const asio::any_io_executor& executor, Duration period, std::source_location where) {
  // Negative periods fault here too.
  if (period <= Duration::zero()) fault("`period` must be non-zero.", where);
  state_ = std::make_shared<detail::IntervalState>(executor, period);
}

Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&& other) noexcept {
  if (this != &other) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->timer.cancel();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Interval::~Interval() {
  // A moved-from interval has no state and nothing to cancel.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->timer.cancel();
}

Task<Instant> Interval::tick() {
  // The wait shares ownership of the state, so it doesn't depend on this object staying in place.
  auto state = state_;
  return detail::poll_ready<Instant>([state](const detail::WakerPtr& w) { return state->poll(w); });
}

void Interval::reset() {
  std::lock_guard lock(state_->mutex);
  state_->due = EngineClock::now() + state_->period;
  if (state_->armed) {
    state_->armed = false;
    state_->timer.cancel();  // the handler wakes the waiters, who re-arm for the new instant
  }
}

Duration Interval::period() const noexcept { return state_->period; }

std::optional<Instant> Interval::poll_select(const detail::WakerPtr& w) { return state_->poll(w); }

Interval runtime_interval(Duration period, std::source_location where) {
  return Interval(spawn_executor(), period, where);
}

}  // namespace engine::runtime
