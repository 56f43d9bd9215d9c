// Fixed knowledge about market regions shared by K-line bucketing and portfolio grouping: the
// region of a currency, a region's local UTC offset at an instant (fixed offsets plus the one US
// daylight-saving rule; no time-zone database), regular trading hours and the US early-close days.
#pragma once

#include <chrono>
#include <compare>
#include <expected>
#include <optional>
#include <string>

#include <date/date.h>
#include <fmt/format.h>

#include "engine/components/markets/currency.h"
#include "engine/components/markets/market.h"

namespace engine::components::markets {

using UtcTime = date::sys_time<std::chrono::nanoseconds>;
using LocalTime = date::local_time<std::chrono::nanoseconds>;
// A time of day as the span since midnight.
using TimeOfDay = std::chrono::seconds;

// A calendar date and time of day at a fixed UTC offset. Two values compare as instants, so
// 01:00 -05:00 equals 02:00 -04:00.
struct OffsetDateTime {
  LocalTime local{};                // wall-clock date and time at `offset`
  std::chrono::seconds offset{0};   // local minus UTC

  static constexpr OffsetDateTime from_utc(UtcTime instant,
                                           std::chrono::seconds offset = std::chrono::seconds{0}) {
    return {LocalTime{instant.time_since_epoch() + offset}, offset};
  }
  constexpr UtcTime instant() const { return UtcTime{local.time_since_epoch() - offset}; }
  date::year_month_day date() const { return date::year_month_day{date::floor<date::days>(local)}; }
  date::hh_mm_ss<std::chrono::nanoseconds> time_of_day() const {
    return date::hh_mm_ss<std::chrono::nanoseconds>{local - date::floor<date::days>(local)};
  }

  friend constexpr bool operator==(const OffsetDateTime& a, const OffsetDateTime& b) {
    return a.instant() == b.instant();
  }
  friend constexpr auto operator<=>(const OffsetDateTime& a, const OffsetDateTime& b) {
    return a.instant() <=> b.instant();
  }
};

// A region outside HK, US, CN, SG and VAHK has no offset and no hours. Its display text is
// "unsupported region: " followed by the region's text form.
struct UnsupportedRegion {
  MarketRegion region;
  std::string message() const;
};

struct MiddayBreak {
  TimeOfDay start{};
  TimeOfDay end{};
  friend bool operator==(const MiddayBreak&, const MiddayBreak&) = default;
};

// One day's trading window. `start` == `end` == 00:00 stands for the whole day.
struct TradingHours {
  TimeOfDay start{};
  TimeOfDay end{};
  std::optional<MiddayBreak> midday_break;

  bool whole_day() const { return start == TimeOfDay{0} && end == TimeOfDay{0}; }
  friend bool operator==(const TradingHours&, const TradingHours&) = default;
};

// HKD HK, USD US, CNH and CNY CN, … ; every currency without a region of its own (GBX, CHF, the
// other currency, …) gives `market_region_default`.
MarketRegion currency_region(const Currency& currency) noexcept;

// The same instant re-expressed at the region's local offset: +08:00 for HK, CN, SG and VAHK;
// for US −04:00 between 02:00 local on the second Sunday of March and 02:00 local on the first
// Sunday of November, else −05:00.
std::expected<OffsetDateTime, UnsupportedRegion> region_utc_offset(const MarketRegion& region,
                                                                   const OffsetDateTime& at);

std::expected<TradingHours, UnsupportedRegion> region_trading_hours(const MarketRegion& region);

// The day before July 4, the day after the fourth Thursday of November and the day before
// December 25, each only when both days are Monday to Friday. Each year's dates are worked out
// once per thread and kept for the thread's lifetime (no lock).
bool us_early_close_day(date::year_month_day day);

}  // namespace engine::components::markets

template <>
struct fmt::formatter<engine::components::markets::UnsupportedRegion>
    : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const engine::components::markets::UnsupportedRegion& e, Context& ctx) const {
    return fmt::format_to(ctx.out(), "unsupported region: {}", e.region);
  }
};
