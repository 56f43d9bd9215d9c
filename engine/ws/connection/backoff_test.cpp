/*
 * Checks the reconnect back-off and the duration helpers against values worked out by hand. Tests
 * that need an exact jittered delay pass in their own source of e; those with a self-seeded
 * generator check what holds despite random draws. The attempt count cannot be set from outside,
 * so a later attempt is reached by drawing the earlier delays first.
 */
#include "engine/ws/connection/backoff.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace engine::ws::connection {
namespace {

// No delay stays nullopt, so the tables can expect it directly. A fraction of a millisecond fails
// here, because the returned count could not show it: 142.5 ms must not pass as 142.
std::optional<std::uint64_t> ms(std::optional<Duration> d) {
  if (!d) return std::nullopt;
  EXPECT_EQ(d->nanos % 1'000'000, 0u);
  return d->millis();
}

// Advances a supervisor back-off to attempt n (with e = 0), then draws one delay with `e`.
std::optional<Duration> delay_at(std::uint32_t n, std::uint64_t e) {
  // The source reads next_e by reference, so changing it after the warm-up affects the last draw
  // alone. Jitter 0.3 gives J = 30, hence the bound of 60.
  std::uint64_t next_e = 0;
  ReconnectBackoff b(BackoffConfig::supervisor(), [&](std::uint64_t bound) {
    EXPECT_EQ(bound, 60u);
    return next_e;
  });
  for (std::uint32_t i = 0; i < n; ++i) (void)backoff_next_delay(b);
  next_e = e;
  return backoff_next_delay(b);
}

TEST(BackoffTest, SupervisorDelaysByAttemptAndJitter) {
  struct Case {
    std::uint32_t n;
    std::uint64_t e;
    std::optional<std::uint64_t> want_ms;
  };
  // At n = 1 the base is 200 ms: e = 29 takes off 29 percent (142), e = 30 adds 15 (230), e = 59
  // adds 29 (258). At n = 8 the base is 25600 ms and e = 29 leaves 18176, so 15000 shows the
  // ceiling applied after the jitter; 71 percent of 15 s would be 10650.
  const std::vector<Case> cases = {
      {0, 0, 100},   {0, 29, 100},  {0, 30, 115},  {0, 59, 129},     // lower half floored at min
      {1, 0, 200},   {1, 29, 142},  {1, 30, 230},  {1, 59, 258},
      {2, 29, 284},  {2, 59, 516},  {3, 29, 568},  {3, 59, 1032},
      {4, 29, 1136}, {4, 59, 2064}, {5, 29, 2272}, {5, 59, 4128},
      {6, 29, 4544}, {6, 59, 8256}, {7, 0, 12800}, {7, 29, 9088},
      {7, 30, 14720}, {7, 59, 15000},                                 // capped
      {8, 0, 15000}, {8, 29, 15000}, {10, 59, 15000},
      {11, 0, std::nullopt},                                          // the 12th call
  };
  for (const auto& c : cases) EXPECT_EQ(ms(delay_at(c.n, c.e)), c.want_ms) << "n=" << c.n << " e=" << c.e;
}

TEST(BackoffTest, RunsOutAfterElevenDelaysAndStaysOut) {
  ReconnectBackoff b(BackoffConfig::supervisor());
  for (int i = 0; i < 11; ++i) {
    auto d = backoff_next_delay(b);
    ASSERT_TRUE(d.has_value()) << i;
    EXPECT_FALSE(duration_longer(*d, Duration{15, 0}));
    EXPECT_FALSE(duration_longer(Duration::from_millis(100), *d));
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(backoff_next_delay(b), std::nullopt);
  EXPECT_EQ(b.attempts(), 11u);
}

TEST(BackoffTest, SaturatesInsteadOfWrapping) {
  // Unlimited attempts, no ceiling, no jitter: the multiplier stops at 0xFFFFFFFF.
  BackoffConfig unlimited{Duration::from_millis(100), std::nullopt, 0xFFFFFFFFu, 0.0f, 2};
  ReconnectBackoff b(unlimited);
  std::optional<Duration> last;
  // The 33rd call needs the multiplier 2^32, the first power of two that 32 bits cannot hold, so
  // 40 calls run well past the limit.
  for (int i = 0; i < 40; ++i) last = backoff_next_delay(b);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (Duration{429496729, 500'000'000}));  // 100 ms × 0xFFFFFFFF
  EXPECT_EQ(b.attempts(), 40u);

  // A huge minimum and a huge jitter: the scaled base saturates at the largest duration, the
  // final division by 100 brings it below this minimum, and the floor applies. Nothing wraps.
  BackoffConfig huge{Duration{std::numeric_limits<std::uint64_t>::max() / 2, 0}, std::nullopt, 0xFFFFFFFFu, 1e12f, 3};
  ReconnectBackoff h(huge, [](std::uint64_t bound) { return bound - 1; });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(backoff_next_delay(h), huge.min);
  // Without the floor in the way the same saturation shows as the largest duration / 100.
  BackoffConfig small_min{Duration{std::numeric_limits<std::uint64_t>::max() / 100, 0}, std::nullopt, 0xFFFFFFFFu, 1e12f, 1};
  ReconnectBackoff s(small_min, [](std::uint64_t bound) { return bound - 1; });
  const auto saturated = backoff_next_delay(s);
  ASSERT_TRUE(saturated);
  // 18446744073709551615 s divided by 100 leaves 15 s over; with the 999999999 ns that makes the
  // 159999999 ns. The result lies just above the minimum, so the floor does not hide it.
  EXPECT_EQ(*saturated, (Duration{184467440737095516u, 159999999u}));  // the largest duration / 100

  // With a ceiling the delay stays at it.
  BackoffConfig capped{Duration::from_millis(100), Duration{15, 0}, 0xFFFFFFFFu, 0.3f, 2};
  ReconnectBackoff c(capped);
  for (int i = 0; i < 50; ++i) (void)backoff_next_delay(c);
  // The base is now so long that even 29 percent less exceeds 15 s, which makes the result exact
  // despite random draws.
  EXPECT_EQ(backoff_next_delay(c), (Duration{15, 0}));
}

TEST(BackoffTest, ZeroJitterGivesTheBase) {
  BackoffConfig none{Duration::from_millis(100), Duration{15, 0}, 10, 0.0f, 2};
  // With J = 0 the bound would be 0, which a source must not receive.
  ReconnectBackoff b(none, [](std::uint64_t) -> std::uint64_t {
    ADD_FAILURE() << "no draw without jitter";
    return 0;
  });
  std::vector<std::uint64_t> got;
  for (int i = 0; i < 4; ++i) got.push_back(backoff_next_delay(b)->millis());
  EXPECT_EQ(got, (std::vector<std::uint64_t>{100, 200, 400, 800}));
}

TEST(BackoffTest, EachBackoffHasItsOwnSeed) {
  BackoffConfig unlimited{Duration::from_millis(100), Duration{15, 0}, 0xFFFFFFFFu, 0.3f, 1};
  ReconnectBackoff a(unlimited), b(unlimited);
  bool differ = false;
  // Factor 1 keeps the base at 100 ms, and draws below 30 end at that floor, so single pairs often
  // match. Only a run of 64 equal pairs would point to equal seeds.
  for (int i = 0; i < 64 && !differ; ++i) differ = backoff_next_delay(a) != backoff_next_delay(b);
  EXPECT_TRUE(differ);
}

TEST(DurationTest, LongerAndText) {
  struct Longer {
    Duration a, b;
    bool want;
  };
  for (const auto& c : std::vector<Longer>{{{15, 0}, {15, 0}, false},
                                            {{15, 1}, {15, 0}, true},
                                            {{14, 999'999'999}, {15, 0}, false},
                                            {{16, 0}, {15, 999'999'999}, true}})
    EXPECT_EQ(duration_longer(c.a, c.b), c.want);

  struct Text {
    Duration d;
    const char* want;
  };
  // The unit is the largest in which the value reaches one; zero falls through to nanoseconds.
  for (const auto& c : std::vector<Text>{{{0, 100'000'000}, "100ms"},
                                          {{1, 500'000'000}, "1.5s"},
                                          {{15, 0}, "15s"},
                                          {{16, 500'000'000}, "16.5s"},
                                          {{0, 115'500'000}, "115.5ms"},
                                          {{0, 12'000}, "12µs"},
                                          {{0, 7}, "7ns"},
                                          {{0, 0}, "0ns"}})
    EXPECT_EQ(duration_text(c.d), c.want);
}

}  // namespace
}  // namespace engine::ws::connection
