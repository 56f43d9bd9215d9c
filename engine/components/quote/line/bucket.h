// K-line buckets: which bar a local time belongs to, for a K-line period or a time-share line.
//
// Times of day here are nanoseconds since midnight, not the whole seconds of the markets' tables:
// the US overnight window of a half day runs from 23:59:59.999999998 to 23:59:59.999999999, and
// only nanoseconds tell those two instants apart. A bucket's timestamps are whole seconds since
// the Unix epoch (rounded down).
//
// Mapping for readers of the stock store: its `KlinePeriod` record is this `KlineBucket`
// (`has_break`/`break_start`/`break_end` is `midday_break`, `label_time` is `key`, `start_time`
// is `start`, `end_time` is `end`, `close_time` is `session_end`).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>

#include "engine/components/markets/region.h"
#include "engine/components/quote/line/kline_type.h"

namespace engine::components::quote::line {

using markets::OffsetDateTime;
// Nanoseconds since midnight.
using ClockTime = std::chrono::nanoseconds;

// A trading window to the nanosecond. `end` not after `start` runs past midnight; `start` ==
// `end` == 00:00 is the whole day.
struct SessionHours {
  ClockTime start{};
  ClockTime end{};
  std::optional<ClockTime> break_start;  // both set or neither
  std::optional<ClockTime> break_end;

  static SessionHours from(const markets::TradingHours& hours);
  friend bool operator==(const SessionHours&, const SessionHours&) = default;
};

struct KlineBreak {
  std::int64_t start = 0;
  std::int64_t end = 0;
  friend bool operator==(const KlineBreak&, const KlineBreak&) = default;
};

struct KlineBucket {
  // The midday break of the bar's day, only while it has not ended before the bar ends.
  std::optional<KlineBreak> midday_break;
  std::int64_t key = 0;          // the bar's key time (its candle timestamp)
  std::int64_t start = 0;        // first instant of the bar
  std::int64_t end = 0;          // first instant after the bar
  std::int64_t session_end = 0;  // end of the day's window (next day when it runs past midnight)
  friend bool operator==(const KlineBucket&, const KlineBucket&) = default;
};

// Time-share session codes: 1012-1014 regular, 1015 US pre-market, 1016 US after-hours, 1017 US
// overnight, anything else the US extended day; 1014 points are ten minutes long.
inline constexpr std::int32_t kTimeshareTenMinutes = 1014;

bool time_of_day_le(ClockTime a, ClockTime b) noexcept;
// Outside the window from `start` to `end`: never when `t` is not after `end` (a time before the
// start of a same-day window is inside and moved to the start); else always for a same-day
// window; else (past midnight or whole day) only before `start`.
bool time_outside_window(ClockTime start, ClockTime end, ClockTime t) noexcept;
// `end` on `day` at `offset`, a day later when `end` is not after `start`.
OffsetDateTime window_end_next_day(ClockTime start, ClockTime end, date::year_month_day day, std::chrono::seconds offset);

// The window a time-share line of `code` follows on the region's local `day`: the regular hours
// for HK, CN, SG and VAHK; for US by code, with the early-close days' own windows. Other regions
// give "unsupported region: …".
std::expected<SessionHours, markets::UnsupportedRegion> kline_trading_sessions(std::int32_t code,
                                                                               const markets::MarketRegion& region,
                                                                               date::year_month_day day);

// The bucket of `time` (a local date-time) for a K-line period under `hours`. A time outside the
// window gives the session-end bucket (key, start, end and session end all equal, no break).
// N-minute bars (2 to 240) round within the clock hour and are keyed by their last whole minute;
// a session's first bar (and the first after the break) also holds the opening minute.
KlineBucket kline_period_start(KlineType period, const OffsetDateTime& time, const SessionHours& hours);
KlineBucket kline_period_start(KlineType period, const OffsetDateTime& time, const markets::TradingHours& hours);

// The bucket of `time` for a time-share point of session `code`: one minute, or ten for 1014.
KlineBucket timeshare_bucket(std::int32_t code, const OffsetDateTime& time, const SessionHours& hours);

// The key under which the push handler merges a push at `t` (timestamp) into a watcher whose
// current bucket is `bucket`, moving the bucket on as it goes: the current key while `t` is before
// the bar's end; inside a begun midday break, the break's start (the bucket collapses onto it);
// the next bar of `period` seconds when `t` falls into it and it ends before the session end and
// the break; otherwise the bucket `recompute(t)` gives (the local time of `t` under the watcher's
// hours). From the session end on, the session end itself, the bucket unchanged. Pushes before
// the bucket's start are the caller's to drop.
template <class Recompute>
std::int64_t advance_kline_bucket(KlineBucket& bucket, std::int64_t t, std::int64_t period, Recompute&& recompute) {
  if (t < bucket.end) return bucket.key;
  if (t >= bucket.session_end) return bucket.session_end;
  if (bucket.midday_break && bucket.midday_break->start < t) {
    if (t < bucket.midday_break->end) {
      bucket.key = bucket.start = bucket.end = bucket.midday_break->start;
      return bucket.key;
    }
    bucket = recompute(t);
    return bucket.key;
  }
  std::int64_t next_end = 0;
  const bool fits = !__builtin_add_overflow(bucket.end, period, &next_end) && t < next_end &&
                    next_end < bucket.session_end && (!bucket.midday_break || next_end < bucket.midday_break->start);
  if (fits) {
    bucket.key += period;
    bucket.start = bucket.end;
    bucket.end = next_end;
    return bucket.key;
  }
  bucket = recompute(t);
  return bucket.key;
}

}  // namespace engine::components::quote::line
