// The engine's source of time: monotonic `EngineClock`, wall `wall_now()`. Two places read a system
// clock themselves, on purpose:
//   - the HTTP transport (engine/helper/tls/transport.cpp) reads the steady clock for the timer it
//     keeps for curl and for a request's one deadline: curl counts transfer time in real time, so a
//     transfer ends even while a test holds this clock still (the stages before a transfer wait on
//     engine timers for what is left of that deadline);
//   - the log (engine/log/line_format.cpp) reads the current time once to learn the local UTC offset
//     of its line stamps; the stamps themselves come from `wall_now()`.
//
// Tests take control of the clock with `ClockControl`: time then stands still until the test moves
// it forward with `advance`, and every timer of the engine fires by that virtual time. While a test
// controls the clock the timers' reactor waits are cut to at most one millisecond (see
// `EngineWaitTraits`), so a timer that became due by `advance` fires within a few milliseconds of
// real time. Create the control before the timers under test are armed.
#pragma once

#include <chrono>
#include <cstdint>

namespace engine::runtime {

// Monotonic time: the steady clock moved by the test offset.
struct EngineClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<EngineClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

using Duration = EngineClock::duration;
using Instant = EngineClock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Wall time (UTC), moved by the same test offset as `EngineClock`.
WallTime wall_now() noexcept;

// True while a `ClockControl` exists.
bool clock_controlled() noexcept;

// The wait traits of the engine's timers: the reactor waits the full time in production and at
// most one millisecond while a test controls the clock, so virtual time is noticed promptly.
struct EngineWaitTraits {
  static Duration to_wait_duration(const Duration& d) noexcept;
  static Duration to_wait_duration(const Instant& t) noexcept;
};

// Test control of the engine clock. At most one exists at a time (a second one is a fault). While
// it lives both clocks stand still at the moment of its creation (unless made with
// `Mode::running`) and move only by `advance`; the moved distance is kept after it ends, so time
// never runs backwards.
class ClockControl {
 public:
  enum class Mode : std::uint8_t { frozen, running };

  explicit ClockControl(Mode mode = Mode::frozen);
  ~ClockControl();
  ClockControl(const ClockControl&) = delete;
  ClockControl& operator=(const ClockControl&) = delete;

  // Moves both clocks forward by `d` (never backwards).
  void advance(Duration d);
  // Sets the wall clock to `t` without touching the monotonic clock (roll-over tests).
  void set_wall_time(WallTime t);
};

}  // namespace engine::runtime
