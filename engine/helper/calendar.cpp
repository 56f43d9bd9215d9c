/*
 * Works out the date a yearly rule names in a given year, and the working days next to such dates.
 * calendar_rule_date() checks the rule before calculating and faults on a bad one;
 * adjacent_weekday_dates() calls it for each rule, so one bad rule faults the whole call, while a
 * weekend merely drops that rule.
 */
#include "engine/helper/calendar.h"

#include <fmt/format.h>

#include "engine/runtime/fault.h"

namespace engine::helper {
namespace {

constexpr int min_year = -9999;
constexpr int max_year = 9999;

bool in_range(const date::year_month_day& d) {
  auto y = static_cast<int>(d.year());
  return y >= min_year && y <= max_year;
}

// date.h counts weekdays from Sunday = 0; the rules count from Monday = 0.
date::weekday rule_weekday(std::uint8_t kind) { return date::weekday{static_cast<unsigned>((kind + 1) % 7)}; }

bool is_weekend(date::sys_days d) {
  auto wd = date::weekday{d};
  return wd == date::Saturday || wd == date::Sunday;
}

}  // namespace

date::year_month_day calendar_rule_date(CalendarRule rule, int year) {
  if (year < min_year || year > max_year) fault(fmt::format("year {} is out of range", year));
  if (rule.kind > CalendarRule::fixed_date) fault(fmt::format("invalid calendar rule kind {}", rule.kind));
  if (rule.month < 1 || rule.month > 12) fault(fmt::format("invalid calendar rule month {}", rule.month));
  auto ym = date::year{year} / date::month{rule.month};
  if (rule.kind == CalendarRule::fixed_date) {
    // Building the date does not check it; ok() catches day 0 and days such as 30 February.
    date::year_month_day d = ym / date::day{rule.ordinal_or_day};
    if (!d.ok()) fault(fmt::format("invalid date {}-{}-{}", year, rule.month, rule.ordinal_or_day));
    return d;
  }
  // The first day of the month on the rule's weekday (the 1st itself counts), then n - 1 weeks.
  if (rule.ordinal_or_day == 0) fault("overflow calculating the next occurrence of a weekday");
  date::sys_days first = ym / date::day{1};
  auto wanted = rule_weekday(rule.kind);
  // Weekday subtraction wraps to 0..6, so this never steps back. For the second Sunday of March
  // 2024, the 1st is a Friday: 2 days on is the 3rd, and one week more gives the 10th.
  date::sys_days day = first + (wanted - date::weekday{first});
  day += date::weeks{rule.ordinal_or_day - 1};
  date::year_month_day d{day};
  if (!in_range(d)) fault("overflow calculating the next occurrence of a weekday");
  return d;
}

std::vector<date::year_month_day> adjacent_weekday_dates(std::span<const AdjacentDayRule> rules, int year) {
  std::vector<date::year_month_day> out;
  for (const auto& r : rules) {
    date::sys_days d = calendar_rule_date(r.rule, year);
    if (is_weekend(d)) continue;
    auto wd = date::weekday{d};
    // Friday is followed by Saturday and Monday preceded by Sunday. The day before Thursday 4 July
    // 2024 is kept as the 3rd.
    if (r.day_after ? wd == date::Friday : wd == date::Monday) continue;
    date::year_month_day next{r.day_after ? d + date::days{1} : d - date::days{1}};
    if (!in_range(next)) continue;
    out.push_back(next);
  }
  return out;
}

}  // namespace engine::helper
