// Timers of the engine clock (see clock.h): every engine timer is an `engine::runtime::Timer`, so
// that tests move them with the test clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include "engine/runtime/clock.h"

namespace engine::runtime {

using Timer = boost::asio::basic_waitable_timer<EngineClock, EngineWaitTraits, boost::asio::any_io_executor>;

namespace detail {

// Counts a pending wait on an engine timer while it lives (see `armed_timers`); every wait of the
// runtime kit on a `Timer` holds one.
inline std::atomic<std::size_t> armed_timer_waits{0};

class ArmedTimerWait {
 public:
  ArmedTimerWait() noexcept { armed_timer_waits.fetch_add(1, std::memory_order_acq_rel); }
  ArmedTimerWait(ArmedTimerWait&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  ArmedTimerWait& operator=(ArmedTimerWait&&) = delete;
  ~ArmedTimerWait() {
    if (counted_) armed_timer_waits.fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  bool counted_ = true;
};

}  // namespace detail

// The waits on engine timers pending now (sleeps, time-outs, interval ticks), in every executor.
// For tests: a test that moves the clock first waits until the timer it means has been armed.
inline std::size_t armed_timers() noexcept { return detail::armed_timer_waits.load(std::memory_order_acquire); }

// Waits on the awaiting coroutine's executor; honours Asio cancellation.
boost::asio::awaitable<void> sleep_for(Duration d);
boost::asio::awaitable<void> sleep_until(Instant t);

}  // namespace engine::runtime
