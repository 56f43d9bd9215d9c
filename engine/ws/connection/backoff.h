// The reconnect back-off of a supervised WebSocket: an exponential delay from `min` growing by
// `factor` per attempt, with a random jitter, kept between `min` and `max`, handed out
// `max_attempts` + 1 times and then no more.
//
// Durations are whole seconds and nanoseconds, and every product or sum saturates at the largest
// duration (a difference saturates at zero), so no configuration can wrap a delay.
//
// The jitter draws e uniformly from [0, 2J) where J = jitter × 100 (truncated): e < J lowers the
// base by e percent; otherwise it is raised by ⌊e/2⌋ percent (so raises run from J/2 up, never
// below). J = 0 means no jitter at all: the delay is the base. The generator is seeded from the
// operating system when the back-off is built (a failure there is a fault); tests hand in their
// own source of e.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include "engine/runtime/clock.h"

namespace engine::ws::connection {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1'000'000'000

  static Duration from_millis(std::uint64_t ms) { return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u}; }
  static Duration from_runtime(runtime::Duration d);
  // The runtime clock's form, saturating at its largest value.
  runtime::Duration to_runtime() const;
  std::uint64_t millis() const;  // saturating
  friend bool operator==(const Duration&, const Duration&) = default;
};

// True when `a` is strictly longer than `b`: seconds compared first, then nanoseconds.
bool duration_longer(Duration a, Duration b);

// A duration in its short log form: from one second on "16.5s", below that "850ms", "1.5ms",
// "12µs", "7ns" (fraction without trailing zeros).
std::string duration_text(Duration d);
std::string duration_text(runtime::Duration d);

struct BackoffConfig {
  Duration min;
  std::optional<Duration> max;
  std::uint32_t max_attempts = 0;  // delays after the first one; 0xFFFFFFFF: no limit
  float jitter = 0;
  std::uint32_t factor = 0;

  // 100 ms, 15 s, 10, 0.3, 2: what the connection supervisor runs with.
  static BackoffConfig supervisor();
};

// Draws e uniformly from [0, bound); `bound` is never 0.
using JitterSource = std::function<std::uint64_t(std::uint64_t bound)>;

class ReconnectBackoff {
 public:
  // Seeds its own generator with 32 bytes from the operating system.
  explicit ReconnectBackoff(BackoffConfig config);
  ReconnectBackoff(BackoffConfig config, JitterSource source);

  std::uint32_t attempts() const noexcept { return attempts_; }
  const BackoffConfig& config() const noexcept { return config_; }

 private:
  friend std::optional<Duration> backoff_next_delay(ReconnectBackoff& backoff);
  std::uint64_t draw(std::uint64_t bound);

  BackoffConfig config_;
  std::mt19937 generator_;
  JitterSource source_;
  std::uint32_t attempts_ = 0;
};

// The next delay, or none once `max_attempts` + 1 delays were handed out (`attempts` then stays).
std::optional<Duration> backoff_next_delay(ReconnectBackoff& backoff);

}  // namespace engine::ws::connection
