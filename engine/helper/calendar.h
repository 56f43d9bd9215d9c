// Calendar rules: compact descriptions of yearly dates ("the second Sunday of March", "the 4th of
// July") and the working days next to them. The stock store uses them for a region's special
// trading days and its daylight-saving switch dates. Dates are proleptic Gregorian, years -9999
// to 9999. The rule tables are constants, so a rule that names no date is a fault.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <date/date.h>

namespace engine::helper {

// kind 0..6: a weekday rule for that weekday (0 Monday … 6 Sunday), `ordinal_or_day` being the
// number of the occurrence within the month (1 = the first); kind 7: a fixed date, with
// `ordinal_or_day` the day of the month.
struct CalendarRule {
  std::uint8_t kind;
  std::uint8_t month;  // 1..12
  std::uint8_t ordinal_or_day;

  static constexpr std::uint8_t fixed_date = 7;
};

// The working day before (`day_after` false) or after (`day_after` true) the rule's date.
struct AdjacentDayRule {
  bool day_after;
  CalendarRule rule;
};

// The date of `rule` in `year`. Faults on a date that does not exist, a year outside -9999..9999
// and an occurrence that runs off the date range or is 0.
date::year_month_day calendar_rule_date(CalendarRule rule, int year);

// For each rule in order: the day next to its date when both that date and the day next to it are
// Monday to Friday; rules that yield nothing are left out.
std::vector<date::year_month_day> adjacent_weekday_dates(std::span<const AdjacentDayRule> rules, int year);

}  // namespace engine::helper
