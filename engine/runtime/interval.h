// Interval: the periodic timer that long-running tasks wait on.
//
//   auto heartbeat = runtime_interval(15s);
//   for (;;) { co_await heartbeat.tick(); send_ping(); }
//
// The first tick is one period after the interval was made; the following ticks are one period
// apart. Missed ticks are delayed, not caught up: a tick taken late makes the next one due one
// full period after the moment it was taken, so a late caller never sees a burst of ticks. A tick
// taken within 5 ms of its instant counts as on time (a timer always fires a little after its
// instant; that must not shift the schedule).
// `tick()` returns the instant the tick was due. A zero period is a fault. The interval belongs to
// one task; it must be destroyed before its executor's io_context.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "engine/runtime/clock.h"
#include "engine/runtime/poll.h"

namespace engine::runtime {

namespace detail {
struct IntervalState;
}

class Interval {
 public:
  Interval(const asio::any_io_executor& executor, Duration period,
           std::source_location where = std::source_location::current());
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;
  ~Interval();

  // Waits for the next tick; honours Asio cancellation (a cancelled wait takes no tick).
  Task<Instant> tick();

  // Makes the next tick due one period from now.
  void reset();

  Duration period() const noexcept;

  using select_value = Instant;
  std::optional<Instant> poll_select(const detail::WakerPtr& w);

 private:
  std::shared_ptr<detail::IntervalState> state_;
};

// An interval on the engine runtime (builds the runtime), or on the home inside a `HomeScope`
// (spawn.h): beside the tasks started from the same place.
Interval runtime_interval(Duration period, std::source_location where = std::source_location::current());

}  // namespace engine::runtime
