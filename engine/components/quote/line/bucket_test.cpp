/*
 * Checks the bucket arithmetic against hand-worked tables: which bar or time-share point a local
 * time falls in, and how a live bucket moves on as pushes arrive. Expected values are written as
 * times of day and turned into epoch seconds through the same small helpers, while the session
 * windows come from the markets' own tables, so a change to those tables shows up here too. Most
 * cases compute a bucket from scratch and stand alone. The last one carries a single bucket
 * through a trading day, so its steps depend on their order.
 */
#include "engine/components/quote/line/bucket.h"

#include <gtest/gtest.h>

namespace engine::components::quote::line {
namespace {

using namespace std::chrono_literals;
using markets::MarketRegion;
using Code = MarketRegion::Code;

// Also used for the mainland China case further down, since both places keep UTC+8 all year.
constexpr std::chrono::seconds kHk = 8h;

date::year_month_day ymd(int y, unsigned m, unsigned d) { return date::year_month_day{date::year{y}, date::month{m}, date::day{d}}; }

// A local date-time at `offset`.
OffsetDateTime local(date::year_month_day day, std::chrono::nanoseconds tod, std::chrono::seconds offset) {
  // The time of day is added as a plain duration, so 24:00 is accepted and gives midnight of the
  // next day.
  return OffsetDateTime{markets::LocalTime{date::local_days{day}.time_since_epoch()} + tod, offset};
}

// The timestamp of a local date-time.
std::int64_t ts(date::year_month_day day, std::chrono::nanoseconds tod, std::chrono::seconds offset) {
  // Rounds down, as bucket timestamps do: 23:59:59.999999999 becomes 23:59:59, not the next
  // midnight.
  return std::chrono::floor<std::chrono::seconds>(local(day, tod, offset).instant().time_since_epoch()).count();
}

constexpr std::chrono::nanoseconds hms(int h, int m, int s = 0) {
  return std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{s};
}

// The looked-up hours are dereferenced without a test, so pass only a region that has trading
// hours.
SessionHours hours_of(Code code) {
  auto hours = markets::region_trading_hours(MarketRegion(code));
  return SessionHours::from(*hours);
}

// Times of day on the case's own date. The order is start, end, key, while KlineBucket lists its
// break first and then key, start, end; keep this in mind when copying rows between the two.
struct Expect {
  std::chrono::nanoseconds start, end, key;
  bool has_break;
};

// Runs times of one Hong Kong day, with its 11:30 to 13:00 break and 16:00 close, through the
// minute periods, then checks times past the close.
TEST(KlineBucket, HongKongIntradayBars) {
  const auto day = ymd(2024, 3, 15);
  const SessionHours hk = hours_of(Code::HK);
  const KlineBreak noon{ts(day, hms(11, 30), kHk), ts(day, hms(13, 0), kHk)};
  // A five-minute bar owns the minutes after one mark up to and including the next: 10:02:30 falls
  // in 10:01 to 10:06, keyed 10:05, and 10:00:30 still belongs to the bar keyed 10:00. The opening
  // minute would be left over by this rule, so the bar keyed 9:35 starts at 9:30 and holds six
  // minutes. The hour bar keyed 10:00 keeps its 9:01 start, before the open. A time before the
  // open, such as 9:10, is moved to 9:30 first.
  struct Case {
    KlineType period;
    std::chrono::nanoseconds at;
    Expect want;
  } cases[] = {
      {KlineType::per_minute, hms(10, 15, 42) + 5ns, {hms(10, 15), hms(10, 16), hms(10, 15), true}},
      {KlineType::per_minute, hms(9, 10), {hms(9, 30), hms(9, 31), hms(9, 30), true}},
      {KlineType::per_minute, hms(12, 0, 20), {hms(12, 0), hms(12, 1), hms(12, 0), true}},
      {KlineType::per_minute, hms(16, 0), {hms(16, 0), hms(16, 1), hms(16, 0), false}},
      {KlineType::per5_minute, hms(9, 31, 30), {hms(9, 30), hms(9, 36), hms(9, 35), true}},
      {KlineType::per5_minute, hms(10, 0, 30), {hms(9, 56), hms(10, 1), hms(10, 0), true}},
      {KlineType::per5_minute, hms(10, 2, 30), {hms(10, 1), hms(10, 6), hms(10, 5), true}},
      {KlineType::per5_minute, hms(13, 2), {hms(13, 0), hms(13, 6), hms(13, 5), false}},
      // N-minute bars round within the clock hour: 45 gives :00 or :45, 120 the hour's start.
      {KlineType::per45_minute, hms(10, 50), {hms(10, 46), hms(11, 31), hms(11, 30), true}},
      {KlineType::per45_minute, hms(10, 44, 59), {hms(10, 1), hms(10, 46), hms(10, 45), true}},
      {KlineType::per120_minute, hms(10, 30), {hms(10, 1), hms(12, 1), hms(12, 0), true}},
      {KlineType::per60_minute, hms(9, 45), {hms(9, 1), hms(10, 1), hms(10, 0), true}},
      {KlineType::per60_minute, hms(10, 0, 30), {hms(9, 1), hms(10, 1), hms(10, 0), true}},
      {KlineType::per30_minute, hms(13, 10), {hms(13, 0), hms(13, 31), hms(13, 30), false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << kline_code(c.period) << " at " << c.at.count());
    const KlineBucket b = kline_period_start(c.period, local(day, c.at, kHk), hk);
    EXPECT_EQ(b.start, ts(day, c.want.start, kHk));
    EXPECT_EQ(b.end, ts(day, c.want.end, kHk));
    EXPECT_EQ(b.key, ts(day, c.want.key, kHk));
    // The same for each row, even the 16:00 one, whose bar ends at 16:01: a bar's end may lie past
    // the session end.
    EXPECT_EQ(b.session_end, ts(day, hms(16, 0), kHk));
    // Comparing optionals checks presence and both bounds at once. At 13:02 the bar ends at 13:06,
    // after the break is over, so none is expected; at 12:00:20 the break is still running and
    // stays.
    EXPECT_EQ(b.midday_break, c.want.has_break ? std::optional(noon) : std::nullopt);
  }

  // After the close everything is the session end.
  const std::int64_t close = ts(day, hms(16, 0), kHk);
  EXPECT_EQ(kline_period_start(KlineType::per5_minute, local(day, hms(16, 5), kHk), hk),
            (KlineBucket{std::nullopt, close, close, close, close}));
  // The window is closed at its end to the nanosecond: 16:00 exactly still gave a normal bar
  // above, one nanosecond later gives the session end, even for a day bar that would otherwise be
  // keyed at midnight.
  EXPECT_EQ(kline_period_start(KlineType::per_day, local(day, hms(16, 0) + 1ns, kHk), hk).key, close);
}

// Day and longer bars run from local midnight to local midnight with an exclusive end, and are
// keyed by their start. Weeks begin on Monday, so Wednesday 2025-01-01 belongs to the week of
// 2024-12-30.
TEST(KlineBucket, CalendarPeriods) {
  const SessionHours hk = hours_of(Code::HK);
  struct Case {
    KlineType period;
    date::year_month_day day;
    date::year_month_day start;
    date::year_month_day end;
  } cases[] = {
      {KlineType::per_day, ymd(2024, 12, 31), ymd(2024, 12, 31), ymd(2025, 1, 1)},
      {KlineType::per_week, ymd(2024, 3, 17), ymd(2024, 3, 11), ymd(2024, 3, 18)},  // a Sunday
      {KlineType::per_week, ymd(2024, 3, 11), ymd(2024, 3, 11), ymd(2024, 3, 18)},  // a Monday
      {KlineType::per_week, ymd(2024, 2, 29), ymd(2024, 2, 26), ymd(2024, 3, 4)},
      {KlineType::per_week, ymd(2025, 1, 1), ymd(2024, 12, 30), ymd(2025, 1, 6)},
      {KlineType::per_month, ymd(2024, 12, 15), ymd(2024, 12, 1), ymd(2025, 1, 1)},
      {KlineType::per_month, ymd(2024, 2, 29), ymd(2024, 2, 1), ymd(2024, 3, 1)},
      {KlineType::per_quarter, ymd(2024, 11, 15), ymd(2024, 10, 1), ymd(2025, 1, 1)},
      {KlineType::per_quarter, ymd(2024, 2, 3), ymd(2024, 1, 1), ymd(2024, 4, 1)},
      {KlineType::per_quarter, ymd(2024, 6, 30), ymd(2024, 4, 1), ymd(2024, 7, 1)},
      {KlineType::per_year, ymd(2024, 2, 29), ymd(2024, 1, 1), ymd(2025, 1, 1)},
      {KlineType::per_year, ymd(2024, 12, 31), ymd(2024, 1, 1), ymd(2025, 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << kline_code(c.period) << " " << c.day);
    // 10:00 lies inside the window, so the calendar rule decides the result. Only the time of day
    // is held against the window, which is why the Sunday row gives an ordinary week bar.
    const KlineBucket b = kline_period_start(c.period, local(c.day, hms(10, 0), kHk), hk);
    EXPECT_EQ(b.start, ts(c.start, 0ns, kHk));
    EXPECT_EQ(b.key, b.start);
    EXPECT_EQ(b.end, ts(c.end, 0ns, kHk));
    // Follows the day of the given time, not the last day of the period.
    EXPECT_EQ(b.session_end, ts(c.day, hms(16, 0), kHk));
    // The break ends at 13:00, before a bar that runs to midnight does, so it is dropped.
    EXPECT_FALSE(b.midday_break.has_value());
  }
}

// With a window of 00:00 to 00:00, the session ends at the next midnight. The 15-minute bar
// holding 23:52 runs from 23:45 to 24:00 and is keyed by its start, unlike the Hong Kong bars,
// which are keyed by their last minute.
TEST(KlineBucket, WholeDayWindow) {
  const SessionHours vahk = hours_of(Code::VAHK);
  const auto day = ymd(2024, 5, 6);
  const KlineBucket b = kline_period_start(KlineType::per15_minute, local(day, hms(23, 52), kHk), vahk);
  EXPECT_EQ(b.start, ts(day, hms(23, 45), kHk));
  EXPECT_EQ(b.end, ts(ymd(2024, 5, 7), 0ns, kHk));
  EXPECT_EQ(b.key, b.start);
  EXPECT_EQ(b.session_end, ts(ymd(2024, 5, 7), 0ns, kHk));
  // Midnight is not after the end, so it is inside; a later time would be outside only before the
  // start, and nothing is before 00:00.
  for (auto at : {0ns, hms(3, 0), hms(23, 59, 59) + 999999999ns})
    EXPECT_FALSE(time_outside_window(vahk.start, vahk.end, at)) << at.count();
}

TEST(KlineBucket, UnitedStatesAcrossDaylightSaving) {
  const MarketRegion us(Code::US);
  const SessionHours regular = hours_of(Code::US);
  // 10:00 local on the Friday before and the Monday after the second Sunday of March 2024.
  struct Case {
    markets::UtcTime utc;
    std::chrono::seconds offset;
  } cases[] = {
      {markets::UtcTime{date::sys_days{date::year{2024} / 3 / 8} + 15h}, -5h},
      {markets::UtcTime{date::sys_days{date::year{2024} / 3 / 11} + 14h}, -4h},
  };
  for (const auto& c : cases) {
    auto at = markets::region_utc_offset(us, OffsetDateTime::from_utc(c.utc));
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->offset, c.offset);
    const KlineBucket b = kline_period_start(KlineType::per_minute, *at, regular);
    // Taken straight from the UTC input, so the expected key does not pass through the local-time
    // conversion under test.
    const std::int64_t utc_seconds = std::chrono::floor<std::chrono::seconds>(c.utc.time_since_epoch()).count();
    EXPECT_EQ(b.key, utc_seconds);
    // From 10:00 to the 16:00 close is six hours under either offset.
    EXPECT_EQ(b.session_end, utc_seconds + 6 * 3600);
  }
}

// Windows whose end is not after their start, such as 20:00 to 3:50, run into the next day. The
// rows leave the break unset, so equality also demands that the US windows have none. Codes 1018
// and 0 stand for the fallback to the extended day.
TEST(KlineBucket, UnitedStatesSessionsByCode) {
  const MarketRegion us(Code::US);
  const auto regular_day = ymd(2024, 11, 27);
  // Not the same as the fourth Friday: that month began on a Friday, so its fourth Friday is the
  // 22nd.
  const auto half_day = ymd(2024, 11, 29);  // the day after the fourth Thursday of November
  struct Case {
    std::int32_t code;
    bool half;
    SessionHours want;
  } cases[] = {
      {1012, false, {hms(9, 30), hms(16, 0)}},  {1014, true, {hms(9, 30), hms(13, 0)}},
      {1015, false, {hms(4, 0), hms(9, 30)}},   {1015, true, {hms(4, 0), hms(9, 30)}},
      {1016, false, {hms(16, 0), hms(20, 0)}},  {1016, true, {hms(13, 0), hms(16, 0)}},
      {1017, false, {hms(20, 0), hms(3, 50)}},  {1017, true, {hms(23, 59, 59) + 999999998ns, hms(23, 59, 59) + 999999999ns}},
      {1018, false, {hms(4, 0), hms(3, 50)}},   {0, true, {hms(4, 0), hms(16, 0)}},
  };
  for (const auto& c : cases) {
    auto hours = kline_trading_sessions(c.code, us, c.half ? half_day : regular_day);
    ASSERT_TRUE(hours.has_value());
    EXPECT_EQ(*hours, c.want) << c.code << (c.half ? " half" : "");
  }
  EXPECT_EQ(kline_trading_sessions(1012, MarketRegion(Code::HK), regular_day), hours_of(Code::HK));
  auto other = kline_trading_sessions(1012, MarketRegion(Code::JP), regular_day);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "unsupported region: JP");
}

TEST(KlineBucket, TimesharePoints) {
  const MarketRegion us(Code::US);
  constexpr std::chrono::seconds est = -5h;
  const auto day = ymd(2024, 11, 27);
  const auto next = ymd(2024, 11, 28);
  const auto night = *kline_trading_sessions(1017, us, day);

  // 10:00 is outside the overnight window; 02:00 is inside and moves up to 20:00 of its date.
  const std::int64_t night_end = ts(next, hms(3, 50), est);
  // 10:00 is after the 3:50 end and before the 20:00 start, hence outside; the session-end bucket
  // then falls on the next date, because the window crosses midnight.
  EXPECT_EQ(timeshare_bucket(1017, local(day, hms(10, 0), est), night),
            (KlineBucket{std::nullopt, ts(next, hms(3, 50), est), night_end, night_end, night_end}));
  EXPECT_EQ(timeshare_bucket(1017, local(day, hms(2, 0), est), night),
            (KlineBucket{std::nullopt, ts(day, hms(20, 0), est), ts(day, hms(20, 0), est), ts(day, hms(20, 1), est), night_end}));

  // On a half day the overnight window is the day's last two nanoseconds: every time is inside
  // and lands in the 23:59 point.
  const auto half_day = ymd(2024, 11, 29);
  const auto half_night = *kline_trading_sessions(1017, us, half_day);
  // Midnight and noon are not after the window's end, so they move to its start, which rounds down
  // to 23:59. The point ends at 24:00, one second past the session end, which is rounded down to
  // 23:59:59.
  for (auto at : {0ns, hms(12, 0), hms(23, 59, 59) + 999999998ns, hms(23, 59, 59) + 999999999ns}) {
    const KlineBucket b = timeshare_bucket(1017, local(half_day, at, est), half_night);
    EXPECT_EQ(b.key, ts(half_day, hms(23, 59), est)) << at.count();
    EXPECT_EQ(b.end, ts(half_day, hms(24, 0), est)) << at.count();
    EXPECT_EQ(b.session_end, ts(half_day, hms(23, 59, 59), est)) << at.count();
  }

  const auto regular = *kline_trading_sessions(1014, us, day);
  EXPECT_EQ(timeshare_bucket(1014, local(day, hms(10, 17, 20), est), regular),
            (KlineBucket{std::nullopt, ts(day, hms(10, 10), est), ts(day, hms(10, 10), est), ts(day, hms(10, 20), est),
                         ts(day, hms(16, 0), est)}));
  // Same hours and time as above: the width of the point comes from the code passed here, not from
  // the window.
  EXPECT_EQ(timeshare_bucket(1012, local(day, hms(10, 17, 20), est), regular).end, ts(day, hms(10, 18), est));
  // The early close ends the regular session at 13:00.
  const auto short_day = *kline_trading_sessions(1012, us, half_day);
  EXPECT_EQ(timeshare_bucket(1012, local(half_day, hms(13, 30), est), short_day).key, ts(half_day, hms(13, 0), est));

  // CN keeps its break ahead of a morning point.
  const auto cn = *kline_trading_sessions(1012, MarketRegion(Code::CN), day);
  EXPECT_EQ(timeshare_bucket(1012, local(day, hms(9, 45), kHk), cn).midday_break,
            (KlineBreak{ts(day, hms(11, 30), kHk), ts(day, hms(13, 0), kHk)}));
}

}  // namespace
}  // namespace engine::components::quote::line

namespace engine::components::quote::line {
namespace {

// Drives one bucket through a day of pushes and counts the recomputations, which shows whether
// each push took the cheap step to the next bar or the full calculation.
TEST(KlineBucketAdvance, FollowsPushesThroughTheDay) {
  // HK one-minute bars of 2024-03-15, in local seconds for readability.
  const auto day = date::year_month_day{date::year{2024}, date::month{3}, date::day{15}};
  const SessionHours hk = SessionHours::from(*markets::region_trading_hours(markets::MarketRegion(markets::MarketRegion::Code::HK)));
  auto at = [&](int h, int m, int s = 0) {
    return std::chrono::floor<std::chrono::seconds>(
               OffsetDateTime{markets::LocalTime{date::local_days{day}.time_since_epoch()} + std::chrono::hours{h} +
                                  std::chrono::minutes{m} + std::chrono::seconds{s},
                              std::chrono::hours{8}}
                   .instant()
                   .time_since_epoch())
        .count();
  };
  int recomputed = 0;
  auto recompute = [&](std::int64_t t) {
    ++recomputed;
    // The instant is given the +8h offset because kline_period_start works on local time.
    const OffsetDateTime utc = OffsetDateTime::from_utc(markets::UtcTime{std::chrono::seconds{t}}, std::chrono::hours{8});
    return kline_period_start(KlineType::per_minute, utc, hk);
  };
  KlineBucket b = recompute(at(10, 28, 10));
  // Building the first bucket went through the counting lambda, so the count starts over here.
  recomputed = 0;
  // The counts are running totals and the rows must stay in time order. From the bar ending at
  // 10:30, a push at 10:31:05 lies past the next bar's end at 10:31, so it recomputes. A push at
  // 13:01:00 equals the current bar's exclusive end and opens the next bar without recomputing.
  struct Step {
    std::int64_t t;
    std::int64_t key;
    int recomputed;
  } steps[] = {
      {at(10, 28, 59), at(10, 28), 0},  // same bar
      {at(10, 29, 5), at(10, 29), 0},   // the next bar, moved on without recomputing
      {at(10, 31, 5), at(10, 31), 1},   // two bars on: recomputed
      {at(11, 29, 30), at(11, 29), 2},  // the bar ending at the break is recomputed too
      {at(11, 30, 30), at(11, 30), 2},  // inside the break: collapses onto its start
      {at(11, 50), at(11, 30), 2},
      {at(13, 0, 30), at(13, 0), 3},    // after the break: recomputed
      {at(13, 1, 0), at(13, 1), 3},
      {at(15, 59, 59), at(15, 59), 4},
      {at(16, 0, 0), at(16, 0), 4},     // the session end
      {at(17, 0, 0), at(16, 0), 4},
  };
  for (const auto& s : steps) {
    // The step of 60 seconds must match the one-minute period used in the lambda, or stepped and
    // recomputed bars would disagree.
    EXPECT_EQ(advance_kline_bucket(b, s.t, 60, recompute), s.key) << s.t;
    EXPECT_EQ(recomputed, s.recomputed) << s.t;
  }
}

}  // namespace
}  // namespace engine::components::quote::line
