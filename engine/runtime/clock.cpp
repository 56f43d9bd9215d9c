#include "engine/runtime/clock.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/runtime/fault.h"

namespace engine::runtime {
namespace detail {
void recheck_engine_timers() noexcept;  // timer.cpp
}  // namespace detail
namespace {

using namespace std::chrono_literals;

// While no control exists the clocks are the system clocks plus `offset`. Under a frozen control
// they read fixed bases plus the offset. All fields are atomics: `now()` is called from every
// thread and must stay lock-free.
std::atomic<bool> controlled{false};
std::atomic<bool> frozen{false};
std::atomic<std::int64_t> mono_offset_ns{0};
std::atomic<std::int64_t> wall_offset_ns{0};
std::atomic<std::int64_t> mono_base_ns{0};  // steady time at freeze
std::atomic<std::int64_t> wall_base_ns{0};  // system time at freeze
std::mutex control_mutex;

std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t system_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

EngineClock::time_point EngineClock::now() noexcept {
  std::int64_t base = frozen.load(std::memory_order_acquire) ? mono_base_ns.load(std::memory_order_relaxed)
                                                             : steady_ns();
  auto ns = base + mono_offset_ns.load(std::memory_order_acquire);
  return time_point(std::chrono::duration_cast<duration>(std::chrono::nanoseconds(ns)));
}

WallTime wall_now() noexcept {
  std::int64_t base = frozen.load(std::memory_order_acquire) ? wall_base_ns.load(std::memory_order_relaxed)
                                                             : system_ns();
  auto ns = base + wall_offset_ns.load(std::memory_order_acquire);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

bool clock_controlled() noexcept { return controlled.load(std::memory_order_acquire); }

Duration EngineWaitTraits::to_wait_duration(const Duration& d) noexcept {
  if (clock_controlled()) return std::min<Duration>(d, 1ms);
  return d;
}

Duration EngineWaitTraits::to_wait_duration(const Instant& t) noexcept {
  auto now = EngineClock::now();
  return to_wait_duration(t > now ? t - now : Duration::zero());
}

ClockControl::ClockControl(Mode mode) {
  std::lock_guard lock(control_mutex);
  if (controlled.load()) fault("the engine clock is already under test control");
  if (mode == Mode::frozen) {
    mono_base_ns.store(steady_ns());
    wall_base_ns.store(system_ns());
    frozen.store(true, std::memory_order_release);
  }
  controlled.store(true, std::memory_order_release);
  detail::recheck_engine_timers();
}

ClockControl::~ClockControl() {
  std::lock_guard lock(control_mutex);
  if (frozen.load()) {
    // Hand over to the running clocks without a jump backwards: the time that stood still is
    // taken out of the offsets.
    mono_offset_ns.fetch_add(mono_base_ns.load() - steady_ns());
    wall_offset_ns.fetch_add(wall_base_ns.load() - system_ns());
    frozen.store(false, std::memory_order_release);
  }
  controlled.store(false, std::memory_order_release);
}

void ClockControl::advance(Duration d) {
  if (d < Duration::zero()) fault("the engine clock cannot move backwards");
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  std::lock_guard lock(control_mutex);
  mono_offset_ns.fetch_add(ns, std::memory_order_acq_rel);
  wall_offset_ns.fetch_add(ns, std::memory_order_acq_rel);
  detail::recheck_engine_timers();
}

void ClockControl::set_wall_time(WallTime t) {
  std::lock_guard lock(control_mutex);
  auto target = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t base = frozen.load() ? wall_base_ns.load() : system_ns();
  wall_offset_ns.store(target - base, std::memory_order_release);
}

}  // namespace engine::runtime
