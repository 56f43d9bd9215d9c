/*
 * Computes the waits between retries: an exponentially growing delay, varied by random jitter and
 * held between a minimum and an optional maximum, until the attempts run out. The arithmetic runs
 * on 128-bit nanosecond counts that saturate instead of wrapping, and is converted back to seconds
 * and nanoseconds at the end. Each back-off object carries its own attempt count and random
 * generator, so successive calls on one object give the successive delays.
 */
#include "engine/ws/connection/backoff.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/helper/decode/duration.h"
#include "engine/runtime/fault.h"

namespace engine::ws::connection {

namespace {

using Nanos = unsigned __int128;

constexpr std::uint64_t nanos_per_sec = 1'000'000'000;
// The longest representable Duration, just under 2^94 ns, so sums of two capped values fit in 128
// bits.
constexpr Nanos max_nanos = Nanos(std::numeric_limits<std::uint64_t>::max()) * nanos_per_sec + (nanos_per_sec - 1);

Nanos to_nanos(Duration d) { return Nanos(d.secs) * nanos_per_sec + d.nanos; }

Duration from_nanos(Nanos n) {
  if (n > max_nanos) n = max_nanos;
  return {static_cast<std::uint64_t>(n / nanos_per_sec), static_cast<std::uint32_t>(n % nanos_per_sec)};
}

Nanos saturating_mul(Nanos a, Nanos b) {
  Nanos r;
  if (__builtin_mul_overflow(a, b, &r) || r > max_nanos) return max_nanos;
  return r;
}

Nanos saturating_add(Nanos a, Nanos b) {
  Nanos r = a + b;  // both at most max_nanos: cannot wrap 128 bits
  return r > max_nanos ? max_nanos : r;
}

std::uint32_t power_saturating(std::uint32_t factor, std::uint32_t n) {
  std::uint64_t m = 1;
  for (std::uint32_t i = 0; i < n; ++i) {
    m *= factor;
    if (m > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    // Factors 0 and 1 stop here; otherwise a large n would keep looping without changing the
    // result.
    if (m == 0 || m == 1) return static_cast<std::uint32_t>(m);  // stays put from here
  }
  return static_cast<std::uint32_t>(m);
}

std::uint32_t jitter_percent(float jitter) {
  float p = jitter * 100.0f;
  if (std::isnan(p) || p < 0.0f) return 0;
  // 2^32 is the first float beyond the range; converting it or anything larger would be undefined
  // behaviour.
  if (p >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(p);
}

std::mt19937 seeded_generator() {
  std::array<std::uint32_t, 8> seed{};
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(seed.data());
  while (got < sizeof(seed)) {
    ssize_t n = ::getrandom(bytes + got, sizeof(seed) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Must not return: n is -1 here and would be added to got.
      engine::fault(fmt::format("fail to seed the reconnect back-off: errno {}", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::seed_seq sequence(seed.begin(), seed.end());
  return std::mt19937(sequence);
}

}  // namespace

Duration Duration::from_runtime(runtime::Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return {};
  return from_nanos(Nanos(static_cast<std::uint64_t>(ns)));
}

runtime::Duration Duration::to_runtime() const {
  Nanos n = to_nanos(*this);
  // Int64 nanoseconds end at about 292 years; longer durations are clamped to that.
  constexpr auto limit = static_cast<Nanos>(std::numeric_limits<std::int64_t>::max());
  auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(n > limit ? limit : n));
  return std::chrono::duration_cast<runtime::Duration>(ns);
}

std::uint64_t Duration::millis() const {
  Nanos ms = Nanos(secs) * 1000 + nanos / 1'000'000;
  return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(ms);
}

bool duration_longer(Duration a, Duration b) {
  if (a.secs != b.secs) return a.secs > b.secs;
  return a.nanos > b.nanos;
}

std::string duration_text(Duration d) { return helper::decode::duration::duration_display(d.secs, d.nanos); }

std::string duration_text(runtime::Duration d) { return duration_text(Duration::from_runtime(d)); }

BackoffConfig BackoffConfig::supervisor() { return {Duration::from_millis(100), Duration{15, 0}, 10, 0.3f, 2}; }

ReconnectBackoff::ReconnectBackoff(BackoffConfig config) : config_(config), generator_(seeded_generator()) {}

ReconnectBackoff::ReconnectBackoff(BackoffConfig config, JitterSource source)
    : config_(config), generator_(seeded_generator()), source_(std::move(source)) {}

std::uint64_t ReconnectBackoff::draw(std::uint64_t bound) {
  // An injected source replaces the generator. The bound must not be 0, or bound - 1 below would
  // wrap.
  if (source_) return source_(bound);
  return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(generator_);
}

std::optional<Duration> backoff_next_delay(ReconnectBackoff& backoff) {
  const BackoffConfig& c = backoff.config_;
  const std::uint32_t n = backoff.attempts_;
  // Allows max_attempts + 1 delays; the largest value is kept as it is, since adding 1 would wrap
  // to 0 and end the back-off at once.
  const std::uint32_t limit = c.max_attempts == 0xFFFFFFFFu ? 0xFFFFFFFFu : c.max_attempts + 1;
  if (n == limit) return std::nullopt;

  const Nanos base = saturating_mul(to_nanos(c.min), power_saturating(c.factor, n));
  backoff.attempts_ = n + 1;

  const std::uint32_t j = jitter_percent(c.jitter);
  // Hundredfold, so that whole percentages apply before the final division by 100.
  const Nanos scaled = saturating_mul(base, 100);
  Nanos value = scaled;
  if (j > 0) {
    // With min 100 ms, factor 2, n = 3 and 30 percent jitter, the base is 800 ms and e lies in 0
    // to 59: e = 10 gives 720 ms, e = 40 adds 20 percent and gives 960 ms.
    const std::uint64_t e = backoff.draw(2 * static_cast<std::uint64_t>(j));
    if (e < j) {
      const Nanos lowered = saturating_mul(scaled, e) / 100;
      value = scaled > lowered ? scaled - lowered : 0;
    } else {
      value = saturating_add(scaled, saturating_mul(scaled, e / 2) / 100);
    }
  }
  Duration v = from_nanos(value / 100);
  if (c.max && duration_longer(v, *c.max)) v = *c.max;
  // Applied last, so the minimum wins over a smaller maximum, and a first delay lowered by jitter
  // returns to min.
  if (!duration_longer(v, c.min)) v = c.min;
  return v;
}

}  // namespace engine::ws::connection
