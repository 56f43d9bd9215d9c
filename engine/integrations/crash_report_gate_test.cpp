#include "engine/integrations/crash_report_gate.h"

#include <gtest/gtest.h>

namespace engine::integrations {
namespace {

constexpr std::uint64_t t0 = 1714557600;  // 2024-05-01T10:00:00Z

TEST(CrashReportGate, SpacingAndClockSetBack) {
  struct Step {
    std::int64_t at;  // seconds after t0
    bool goes;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } const cases[] = {
      {"first goes, 10 min later dropped, 16 min after the first goes",
       {{0, true}, {600, false}, {960, true}}},
      {"899 s is too soon, 900 s is enough", {{0, true}, {899, false}, {900, true}, {1799, false}, {1800, true}}},
      {"the spacing counts from the last report that went, not the last one dropped",
       {{0, true}, {899, false}, {1000, true}, {1800, false}}},
      {"a clock set back an hour lets the next report go at once", {{0, true}, {-3600, true}, {-3599, false}}},
  };
  for (const auto& c : cases) {
    CrashReportGate gate;
    for (const auto& step : c.steps)
      EXPECT_EQ(gate.admit(t0 + step.at), step.goes) << c.name << ", at +" << step.at;
  }
}

TEST(CrashReportGate, NinetySevenInAllHoweverMuchTimePasses) {
  CrashReportGate gate;
  std::uint64_t now = t0;
  for (int i = 0; i < 97; ++i, now += 900) ASSERT_TRUE(gate.admit(now)) << i;
  EXPECT_EQ(gate.passed(), 97);
  EXPECT_FALSE(gate.admit(now));
  EXPECT_FALSE(gate.admit(now + 365ull * 24 * 3600));
  EXPECT_FALSE(gate.admit(0));  // not even a clock set back
  EXPECT_EQ(gate.passed(), 97);
}

TEST(CrashReportGate, ClockAtTheEpochCountsAsZero) {
  // Before the first report `last_passed` is 0, so a clock that reads less than 900 s past the
  // epoch (or before it, which reads as 0) is "too soon" for the very first report.
  CrashReportGate gate;
  EXPECT_FALSE(gate.admit(0));
  EXPECT_TRUE(gate.admit(900));
}

}  // namespace
}  // namespace engine::integrations
