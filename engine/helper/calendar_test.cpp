#include "engine/helper/calendar.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/runtime/fault.h"

namespace engine::helper {
namespace {

using date::year_month_day;
using namespace date::literals;

TEST(CalendarRuleDateTest, Rules) {
  struct Case {
    CalendarRule rule;
    int year;
    year_month_day expected;
  };
  const Case cases[] = {
      {{6, 3, 2}, 2026, 2026_y / 3 / 8},    // 1 March 2026 is a Sunday: it counts
      {{6, 3, 2}, 2024, 2024_y / 3 / 10},
      {{3, 11, 4}, 2026, 2026_y / 11 / 26},  // fourth Thursday of November
      {{6, 11, 1}, 2026, 2026_y / 11 / 1},   // first Sunday of November, on the 1st
      {{0, 9, 1}, 2026, 2026_y / 9 / 7},     // first Monday of September
      {{7, 7, 4}, 2026, 2026_y / 7 / 4},
      {{7, 2, 29}, 2024, 2024_y / 2 / 29},
      {{4, 12, 5}, 2025, 2026_y / 1 / 2},    // no fifth Friday: n - 1 weeks run into January
      {{0, 1, 1}, -9999, date::year{-9999} / 1 / 1},  // a Monday
      {{7, 12, 31}, 9999, 9999_y / 12 / 31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.rule.kind) << "," << int(c.rule.month) << ","
                                      << int(c.rule.ordinal_or_day) << " in " << c.year);
    EXPECT_EQ(calendar_rule_date(c.rule, c.year), c.expected);
  }
}

TEST(CalendarRuleDateTest, BrokenRulesAreFaults) {
  runtime::FaultHookScope quiet;
  struct Case {
    CalendarRule rule;
    int year;
    const char* text;  // null: any text
  };
  const Case cases[] = {
      {{7, 2, 30}, 2026, nullptr},
      {{7, 2, 29}, 2026, nullptr},
      {{7, 1, 1}, 10000, nullptr},
      {{7, 1, 1}, -10000, nullptr},
      {{6, 3, 0}, 2026, "overflow calculating the next occurrence of a weekday"},
      {{2, 12, 9}, 9999, "overflow calculating the next occurrence of a weekday"},  // runs into 10000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.rule.kind) << "," << int(c.rule.month) << ","
                                      << int(c.rule.ordinal_or_day) << " in " << c.year);
    try {
      calendar_rule_date(c.rule, c.year);
      ADD_FAILURE() << "no fault";
    } catch (const Fault& f) {
      if (c.text) {
        EXPECT_STREQ(f.what(), c.text);
      }
    }
  }
}

TEST(AdjacentWeekdayDatesTest, YieldsOnlyWhenBothDaysAreWorkingDays) {
  const AdjacentDayRule holiday_rules[] = {
      {false, {7, 7, 4}},    // the day before 4 July
      {true, {3, 11, 4}},    // the day after the fourth Thursday of November
      {false, {7, 12, 25}},  // the day before 25 December
  };
  struct Case {
    int year;
    std::vector<year_month_day> expected;
  };
  const Case cases[] = {
      // 4 July 2026 is a Saturday (nothing); 25 December 2026 a Friday.
      {2026, {2026_y / 11 / 27, 2026_y / 12 / 24}},
      // 4 July 2025 is a Friday; 25 December 2025 a Thursday.
      {2025, {2025_y / 7 / 3, 2025_y / 11 / 28, 2025_y / 12 / 24}},
      // 4 July 2022 is a Monday (nothing before it); 25 December 2022 a Sunday.
      {2022, {2022_y / 11 / 25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.year);
    EXPECT_EQ(adjacent_weekday_dates(holiday_rules, c.year), c.expected);
  }
}

TEST(AdjacentWeekdayDatesTest, DayAfterAFridayAndDayOutsideTheRangeYieldNothing) {
  // 31 December 9999 is a Friday: the day after is both a Saturday and outside the range.
  const AdjacentDayRule after_last[] = {{true, {7, 12, 31}}};
  EXPECT_TRUE(adjacent_weekday_dates(after_last, 9999).empty());
  // 1 January -9999 is a Monday, so there is no working day before it (and that day would be
  // outside the range anyway).
  const AdjacentDayRule before_first[] = {{false, {7, 1, 1}}};
  EXPECT_TRUE(adjacent_weekday_dates(before_first, -9999).empty());
  // Fixed date on a Wednesday, both directions.
  const AdjacentDayRule both[] = {{false, {7, 7, 1}}, {true, {7, 7, 1}}};  // 1 July 2026: Wednesday
  EXPECT_EQ(adjacent_weekday_dates(both, 2026), (std::vector<year_month_day>{2026_y / 6 / 30, 2026_y / 7 / 2}));
}

}  // namespace
}  // namespace engine::helper
