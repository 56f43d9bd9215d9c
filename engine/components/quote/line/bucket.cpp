/*
 * Works out which K-line or timeshare bucket a time falls in. The time is first tested against the
 * session window: past the window it gets a bucket collapsed onto the session end, and before the
 * opening it is moved up to it. The adjusted time then gives a span of start, end and key, which
 * bucket_of turns into epoch seconds and completes with the session end and the break. Spans are
 * computed on the local clock with the offset carried along unchanged, and nothing is kept between
 * calls.
 */
#include "engine/components/quote/line/bucket.h"

#include "engine/runtime/fault.h"

namespace engine::components::quote::line {

namespace {

using namespace std::chrono_literals;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using markets::LocalTime;

constexpr ClockTime hm(int h, int m) { return hours{h} + minutes{m}; }

std::int64_t timestamp(const OffsetDateTime& t) {
  // floor rounds towards the past, so an instant half a second before the epoch gives -1 and not
  // 0.
  return floor<seconds>(t.instant().time_since_epoch()).count();
}

LocalTime midnight(date::year_month_day day) { return LocalTime{date::local_days{day}.time_since_epoch()}; }

OffsetDateTime at(date::year_month_day day, ClockTime tod, seconds offset) {
  return OffsetDateTime{midnight(day) + tod, offset};
}

// Accepts months above 12 so that callers can ask for the month after December: month 13 of 2024
// is 1 January 2025.
OffsetDateTime first_day_of(date::year y, unsigned month, seconds offset) {
  while (month > 12) {
    month -= 12;
    y += date::years{1};
  }
  const date::year_month_day day{y, date::month{month}, date::day{1}};
  if (!day.ok()) fault("invalid calendar date");
  return at(day, 0ns, offset);
}

// Steps 1 and 2 shared by both buckets: the session-end bucket for a time outside the window, else
// the time moved up to the window's start.
std::optional<KlineBucket> outside_or_clamp(const OffsetDateTime& time, const SessionHours& hours, OffsetDateTime& t) {
  const ClockTime tod = time.local - floor<date::days>(time.local);
  if (time_outside_window(hours.start, hours.end, tod)) {
    const std::int64_t end = timestamp(window_end_next_day(hours.start, hours.end, time.date(), time.offset));
    // All four times are the session end, so such a bucket has no length and carries no break.
    return KlineBucket{std::nullopt, end, end, end, end};
  }
  // `t` is set only on this path. When a bucket is returned it stays untouched, so callers have to
  // return that bucket at once.
  t = time;
  // With a window of 09:30 to 16:00, a time of 09:00 becomes 09:30 and so counts towards the first
  // bar.
  if (time_of_day_le(tod, hours.start)) t = at(time.date(), hours.start, time.offset);
  return std::nullopt;
}

// Steps 4 to 6: the session end and the break of the bar that `bucket` already spans.
void finish(KlineBucket& bucket, const OffsetDateTime& t, const OffsetDateTime& bar_end, const SessionHours& hours) {
  bucket.session_end = timestamp(window_end_next_day(hours.start, hours.end, t.date(), t.offset));
  bucket.midday_break.reset();
  if (hours.break_start && hours.break_end) {
    const OffsetDateTime b1 = at(t.date(), *hours.break_start, t.offset);
    const OffsetDateTime b2 = at(t.date(), *hours.break_end, t.offset);
    // The break is attached only while it still lies ahead of or around the bar's end. With a
    // break from 12:00 to 13:00, a bar ending at 11:31 carries it and one ending at 13:01 doesn't.
    // Day and longer bars end at a later midnight, so they don't carry it.
    if (bar_end < b2) bucket.midday_break = KlineBreak{timestamp(b1), timestamp(b2)};
  }
}

OffsetDateTime plus(OffsetDateTime t, nanoseconds d) {
  t.local += d;
  return t;
}

// T with the minute rounded down to a multiple of `n` within its hour, seconds and below zero.
OffsetDateTime round_minute(const OffsetDateTime& t, int n) {
  const LocalTime hour_start = floor<hours>(t.local);
  const auto minute = static_cast<int>(floor<minutes>(t.local - hour_start).count());
  // With n = 5, 09:37:20 becomes 09:35. For n of 60 or more the result is the start of the hour.
  return OffsetDateTime{hour_start + minutes{minute - minute % n}, t.offset};
}

struct Span {
  OffsetDateTime start;
  OffsetDateTime end;
  OffsetDateTime key;
};

// For windows that don't start at midnight, a bar is keyed by its closing minute and includes that
// minute. With n = 5 and a 09:30 start, 09:37 gives the bar from 09:36 up to 09:41 with key 09:40.
Span n_minute_bar(const OffsetDateTime& t, int n, const SessionHours& hours) {
  if (n <= 0) fault("not a K-line period");
  const minutes len{n};
  const OffsetDateTime f = round_minute(t, n);
  // A session that starts at midnight uses plain bars, keyed by their start and without the
  // one-minute shift.
  if (hours.start == 0ns) return {f, plus(f, len), f};
  const ClockTime f_tod = f.local - floor<date::days>(f.local);
  // The first bar after the opening or the break takes one extra minute, because the opening
  // minute belongs to it as well: 09:32 gives 09:30 up to 09:36 with key 09:35.
  if (f_tod == hours.start || (hours.break_end && f_tod == *hours.break_end))
    return {f, plus(f, len + 1min), plus(f, len)};
  const OffsetDateTime g = plus(f, 1min);
  // A time within the closing minute still belongs to the bar that ends there: 09:40:30 gives
  // 09:36 up to 09:41, the same bar as 09:37.
  if (t < g) return {plus(g, -len), g, f};
  return {g, plus(g, len), plus(f, len)};
}

Span calendar_bar(KlineType period, const OffsetDateTime& t) {
  const date::year_month_day day = t.date();
  const seconds off = t.offset;
  const OffsetDateTime day_start = at(day, 0ns, off);
  switch (period) {
    case KlineType::per_day: return {day_start, plus(day_start, 24h), day_start};
    case KlineType::per_week: {
      const date::weekday wd{date::local_days{day}};
      const unsigned back = (wd.c_encoding() + 6) % 7;  // Monday 0 … Sunday 6
      const date::local_days monday = date::local_days{day} - date::days{back};
      // Stepping back to Monday can leave the range of years the calendar type supports, so the
      // result is checked before use.
      if (!date::year_month_day{monday}.ok()) fault("overflow calculating the previous occurrence of a weekday");
      const OffsetDateTime s = at(date::year_month_day{monday}, 0ns, off);
      return {s, plus(s, date::days{7}), s};
    }
    case KlineType::per_month: {
      const unsigned m = static_cast<unsigned>(day.month());
      const OffsetDateTime s = first_day_of(day.year(), m, off);
      return {s, first_day_of(day.year(), m + 1, off), s};
    }
    case KlineType::per_quarter: {
      const unsigned m = static_cast<unsigned>(day.month());
      // Integer division finds the quarter's first month: August gives (8 - 1) / 3 * 3 + 1 = 7.
      // For the last quarter q + 3 is 13, which first_day_of carries into the next year.
      const unsigned q = (m - 1) / 3 * 3 + 1;
      const OffsetDateTime s = first_day_of(day.year(), q, off);
      return {s, first_day_of(day.year(), q + 3, off), s};
    }
    case KlineType::per_year: {
      const OffsetDateTime s = first_day_of(day.year(), 1, off);
      return {s, first_day_of(day.year(), 13, off), s};
    }
    default: break;
  }
  fault("not a calendar period");
}

KlineBucket bucket_of(const Span& span, const OffsetDateTime& t, const SessionHours& hours) {
  KlineBucket b;
  b.key = timestamp(span.key);
  b.start = timestamp(span.start);
  b.end = timestamp(span.end);
  finish(b, t, span.end, hours);
  return b;
}

}  // namespace

SessionHours SessionHours::from(const markets::TradingHours& hours) {
  SessionHours out{hours.start, hours.end, std::nullopt, std::nullopt};
  if (hours.midday_break) {
    out.break_start = hours.midday_break->start;
    out.break_end = hours.midday_break->end;
  }
  return out;
}

bool time_of_day_le(ClockTime a, ClockTime b) noexcept { return a <= b; }

bool time_outside_window(ClockTime start, ClockTime end, ClockTime t) noexcept {
  // The end itself is inside. So is a time before the start of a same-day window, which
  // outside_or_clamp then moves up to the opening.
  if (time_of_day_le(t, end)) return false;
  if (end > start) return true;
  // Here the window runs past midnight, so only the gap between end and start is outside. For
  // 20:00 to 03:50, 04:00 is outside and 21:00 is inside.
  return t < start;
}

OffsetDateTime window_end_next_day(ClockTime start, ClockTime end, date::year_month_day day, seconds offset) {
  OffsetDateTime out = at(day, end, offset);
  // An end at or before the start belongs to the next day: a window of 20:00 to 03:50 on the 5th
  // ends at 03:50 on the 6th.
  if (end <= start) out.local += 24h;
  return out;
}

std::expected<SessionHours, markets::UnsupportedRegion> kline_trading_sessions(std::int32_t code,
                                                                               const markets::MarketRegion& region,
                                                                               date::year_month_day day) {
  using Code = markets::MarketRegion::Code;
  // For the first four markets the hours come from the region alone, and `code` and `day` have no
  // effect. Only the US goes on to the choice by session code, where no window has a midday break.
  switch (region.code()) {
    case Code::HK:
    case Code::CN:
    case Code::SG:
    case Code::VAHK: {
      auto hours = markets::region_trading_hours(region);
      if (!hours) return std::unexpected(hours.error());
      return SessionHours::from(*hours);
    }
    case Code::US: break;
    default: return std::unexpected(markets::UnsupportedRegion{region});
  }
  const bool half = markets::us_early_close_day(day);
  auto window = [](ClockTime s, ClockTime e) { return SessionHours{s, e, std::nullopt, std::nullopt}; };
  switch (code) {
    case 1012:
    case 1013:
    case 1014: return window(hm(9, 30), half ? hm(13, 0) : hm(16, 0));
    case 1015: return window(hm(4, 0), hm(9, 30));
    case 1016: return half ? window(hm(13, 0), hm(16, 0)) : window(hm(16, 0), hm(20, 0));
    case 1017:
      // On a half day there is no overnight session: a window of one nanosecond at the day's last
      // instant, so every time counts as inside and lands in the day's last minute.
      return half ? window(24h - 2ns, 24h - 1ns) : window(hm(20, 0), hm(3, 50));
    default: return half ? window(hm(4, 0), hm(16, 0)) : window(hm(4, 0), hm(3, 50));
  }
}

KlineBucket kline_period_start(KlineType period, const OffsetDateTime& time, const SessionHours& hours) {
  OffsetDateTime t;
  if (auto outside = outside_or_clamp(time, hours, t)) return *outside;
  Span span;
  switch (period) {
    // One-minute bars are keyed by their start and skip n_minute_bar, so the shift to the closing
    // minute doesn't apply to them.
    case KlineType::per_minute: {
      const OffsetDateTime s{floor<minutes>(t.local), t.offset};
      span = {s, plus(s, 1min), s};
      break;
    }
    case KlineType::per_day:
    case KlineType::per_week:
    case KlineType::per_month:
    case KlineType::per_quarter:
    case KlineType::per_year: span = calendar_bar(period, t); break;
    // The period's code serves directly as the bar length in minutes, and n_minute_bar faults if
    // it isn't positive.
    default: span = n_minute_bar(t, kline_code(period), hours); break;
  }
  return bucket_of(span, t, hours);
}

KlineBucket kline_period_start(KlineType period, const OffsetDateTime& time, const markets::TradingHours& hours) {
  return kline_period_start(period, time, SessionHours::from(hours));
}

KlineBucket timeshare_bucket(std::int32_t code, const OffsetDateTime& time, const SessionHours& hours) {
  OffsetDateTime t;
  if (auto outside = outside_or_clamp(time, hours, t)) return *outside;
  // Any code other than the ten-minute one gets one-minute buckets. Both kinds are keyed by their
  // start, so with ten minutes 09:47 falls in 09:40 up to 09:50 with key 09:40.
  const OffsetDateTime s = code == kTimeshareTenMinutes ? round_minute(t, 10) : OffsetDateTime{floor<minutes>(t.local), t.offset};
  const nanoseconds len = code == kTimeshareTenMinutes ? nanoseconds(10min) : nanoseconds(1min);
  return bucket_of(Span{s, plus(s, len), s}, t, hours);
}

}  // namespace engine::components::quote::line
