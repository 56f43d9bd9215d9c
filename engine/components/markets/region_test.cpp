/*
 * Checks the fixed region tables and the rules computed from dates: UTC offsets, trading hours, US
 * early-close days and the region of a currency. The US offset is tested first at hand-picked
 * switch instants, then against a CSV of switch times covering 30 years. Inputs are mostly built
 * in UTC and converted by the code under test, so a wrong offset shows up as a wrong local time.
 * The CSV is found through an environment variable or the working directory, so those tests depend
 * on where the program runs.
 */
#include "engine/components/markets/region.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace engine::components::markets {
namespace {

using namespace std::chrono_literals;
using date::days;
using date::sys_days;

const MarketRegion kHK{MarketRegion::Code::HK};
const MarketRegion kUS{MarketRegion::Code::US};

OffsetDateTime utc(date::year_month_day day, std::chrono::seconds time) {
  return OffsetDateTime::from_utc(UtcTime{sys_days{day} + time});
}

// Floors to whole seconds so that no fraction is printed. The offset is shown as a sign and two
// digits, so -5h gives "-05:00"; the minutes are a literal, which suits whole-hour offsets only.
std::string local_text(const OffsetDateTime& t) {
  return date::format("%F %T", date::floor<std::chrono::seconds>(t.local)) +
         fmt::format(" {:+03}:00", std::chrono::duration_cast<std::chrono::hours>(t.offset).count());
}

TEST(RegionUtcOffset, UsSwitchesAtTheLegalInstants) {
  using date::literals::operator""_y;
  // The March switch is at 07:00 UTC, so one second takes the local clock from 01:59:59 to
  // 03:00:00. The November switch is at 06:00 UTC and takes it from 01:59:59 back to 01:00:00, a
  // local hour that occurs twice and is told apart only by its offset.
  struct Case {
    date::year_month_day day;
    std::chrono::seconds utc_time;
    const char* local;
  } cases[] = {
      {2024_y / 3 / 10, 6h + 59min + 59s, "2024-03-10 01:59:59 -05:00"},
      {2024_y / 3 / 10, 7h, "2024-03-10 03:00:00 -04:00"},
      {2024_y / 11 / 3, 5h + 59min + 59s, "2024-11-03 01:59:59 -04:00"},
      {2024_y / 11 / 3, 6h, "2024-11-03 01:00:00 -05:00"},
      {2024_y / 7 / 15, 12h, "2024-07-15 08:00:00 -04:00"},
      {2024_y / 1 / 15, 12h, "2024-01-15 07:00:00 -05:00"},
  };
  for (const auto& c : cases) {
    auto got = region_utc_offset(kUS, utc(c.day, c.utc_time));
    ASSERT_TRUE(got.has_value());
    // Equality of these values compares instants and ignores the offset, so this text comparison
    // is what catches a wrong offset.
    EXPECT_EQ(local_text(*got), c.local);
    EXPECT_EQ(*got, utc(c.day, c.utc_time));  // the same instant
  }
}

TEST(RegionUtcOffset, FixedOffsetRegions) {
  for (auto code : {MarketRegion::Code::HK, MarketRegion::Code::CN, MarketRegion::Code::SG,
                    MarketRegion::Code::VAHK}) {
    // One winter and one summer day show that these regions have no seasonal change.
    for (auto day : {date::year{2024} / 1 / 1, date::year{2024} / 7 / 1}) {
      auto got = region_utc_offset(code, utc(day, 20h));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->offset, 8h);
      // 20:00 UTC plus eight hours is 04:00 on the following day, so the date has to roll over
      // too.
      EXPECT_EQ(got->date(), sys_days{day} + days{1});
      EXPECT_EQ(got->time_of_day().hours(), 4h);
    }
  }
}

TEST(RegionUtcOffset, TakesTheMonthOfTheGivenLocalDate) {
  // 2024-04-01 01:00 +08:00 is still March 31 in UTC; the April branch answers -04:00 either way.
  const OffsetDateTime hk_morning{LocalTime{sys_days{date::year{2024} / 4 / 1}.time_since_epoch() + 1h}, 8h};
  auto got = region_utc_offset(kUS, hk_morning);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->offset, -4h);
  // Both sides are 17:00 UTC on March 31, which the result expresses as 13:00 -04:00.
  EXPECT_EQ(got->instant(), hk_morning.instant());
}

// JP is a recognised region code, yet it has no offset: being parsed does not imply being
// supported.
TEST(RegionUtcOffset, OtherRegionsAreUnsupported) {
  auto got = region_utc_offset(parse_market_region("JP"), utc(date::year{2024} / 1 / 1, 0s));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unsupported region: JP");
  EXPECT_EQ(region_utc_offset(market_region_default(), utc(date::year{2024} / 1 / 1, 0s)).error().message(),
            "unsupported region: --");
}

struct DstYear {
  int year;
  std::int64_t start;  // Unix seconds of the switch to -04:00
  std::int64_t end;    // Unix seconds of the switch back to -05:00
};

// A file that cannot be opened gives an empty vector, not an error; the caller's size check is
// what reports it.
std::vector<DstYear> load_dst_vectors() {
  // CTest runs the program in this folder and also names the source tree in MC_SOURCE_DIR.
  const char* root = std::getenv("MC_SOURCE_DIR");
  const auto path = (root ? std::filesystem::path(root) / "engine/components/markets" : std::filesystem::path(".")) /
                    "testdata" / "us_dst_2008_2037.csv";
  std::ifstream in(path);
  std::vector<DstYear> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    DstYear y{};
    char comma = 0;
    std::istringstream fields(line);
    // Each row is year, start, end; the two reads into `comma` consume the separators.
    fields >> y.year >> comma >> y.start >> comma >> y.end;
    out.push_back(y);
  }
  return out;
}

// Dereferences the result unchecked, which holds because the US branch returns a value for any
// instant.
std::chrono::seconds us_offset_at(std::int64_t unix_seconds) {
  return region_utc_offset(kUS, OffsetDateTime::from_utc(UtcTime{std::chrono::seconds{unix_seconds}}))
      ->offset;
}

// The vectors come from the system time-zone database (testdata/us_dst_vectors.py).
TEST(RegionUtcOffset, MatchesZoneDatabaseFrom2008To2037) {
  const auto years = load_dst_vectors();
  // 2008 to 2037 inclusive is 30 years. The assertion stops the test here, since an empty table
  // would otherwise pass by looping zero times.
  ASSERT_EQ(years.size(), 30u);
  for (const auto& y : years) {
    SCOPED_TRACE(y.year);
    // Tests the last second before each switch and the switch second itself, so an error of one
    // second in either direction fails.
    EXPECT_EQ(us_offset_at(y.start - 1), -5h);
    EXPECT_EQ(us_offset_at(y.start), -4h);
    EXPECT_EQ(us_offset_at(y.end - 1), -4h);
    EXPECT_EQ(us_offset_at(y.end), -5h);
    // Every day of the year at two times of day agrees with the switch instants.
    const sys_days first{date::year{y.year} / 1 / 1};
    const sys_days last{date::year{y.year} / 12 / 31};
    for (sys_days d = first; d <= last; d += days{1}) {
      // The switches fall at 07:00 and 06:00 UTC, so on a switch day these two samples lie on
      // opposite sides of it.
      for (auto time : {3h, 15h}) {
        const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(
                                   (d + time).time_since_epoch()).count();
        // The interval is half-open: the start second already has -04:00 and the end second
        // already has -05:00.
        const auto expected = (t >= y.start && t < y.end) ? -4h : -5h;
        ASSERT_EQ(us_offset_at(t), expected) << date::format("%F", d);
      }
    }
  }
}

TEST(RegionTradingHours, Table) {
  auto hm = [](int h, int m) { return TimeOfDay{std::chrono::hours{h} + std::chrono::minutes{m}}; };
  // The outer parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments at its commas.
  EXPECT_EQ(*region_trading_hours(kHK), (TradingHours{hm(9, 30), hm(16, 0), MiddayBreak{hm(11, 30), hm(13, 0)}}));
  EXPECT_EQ(*region_trading_hours(kUS), (TradingHours{hm(9, 30), hm(16, 0), std::nullopt}));
  EXPECT_EQ(*region_trading_hours(parse_market_region("SZ")),
            (TradingHours{hm(9, 30), hm(15, 0), MiddayBreak{hm(11, 30), hm(13, 0)}}));
  EXPECT_EQ(*region_trading_hours(parse_market_region("SG")),
            (TradingHours{hm(9, 0), hm(17, 0), MiddayBreak{hm(12, 0), hm(13, 0)}}));
  const auto vahk = region_trading_hours(parse_market_region("OSL"));
  // Equal midnight start and end mean open all day, not a window of zero length.
  EXPECT_TRUE(vahk->whole_day());
  EXPECT_FALSE(vahk->midday_break.has_value());
  EXPECT_EQ(region_trading_hours(parse_market_region("JP")).error().message(), "unsupported region: JP");
}

TEST(UsEarlyClose, KnownYears) {
  using date::literals::operator""_y;
  // In 2024 July 4 is a Thursday, so July 3 counts, and the fourth Thursday of November is the
  // 28th, so the 29th counts.
  struct Case {
    date::year year;
    std::vector<date::year_month_day> days;
  } cases[] = {
      {2024_y, {2024_y / 7 / 3, 2024_y / 11 / 29, 2024_y / 12 / 24}},
      {2021_y, {2021_y / 11 / 26}},                   // July 4 a Sunday, Dec 25 a Saturday
      {2023_y, {2023_y / 7 / 3, 2023_y / 11 / 24}},   // Dec 25 a Monday
      {2027_y, {2027_y / 11 / 26}},  // July 4 a Sunday, Dec 25 a Saturday
      {2026_y, {2026_y / 11 / 27, 2026_y / 12 / 24}},  // July 4 a Saturday
  };
  for (const auto& c : cases) {
    std::vector<date::year_month_day> found;
    // Asks about each day of the year, so an unexpected extra day fails as surely as a missing
    // one. Days are found in date order, so the expected lists must be ascending.
    for (sys_days d{c.year / 1 / 1}; d <= sys_days{c.year / 12 / 31}; d += days{1}) {
      if (us_early_close_day(date::year_month_day{d})) found.push_back(date::year_month_day{d});
    }
    EXPECT_EQ(found, c.days) << static_cast<int>(c.year);
  }
}

TEST(UsEarlyClose, EachThreadKeepsItsOwnYears) {
  using date::literals::operator""_y;
  bool other_thread = false;
  std::thread t([&] { other_thread = us_early_close_day(2024_y / 12 / 24); });
  // Joining before the read makes the worker's write to `other_thread` visible here without a
  // lock.
  t.join();
  EXPECT_TRUE(other_thread);
  EXPECT_TRUE(us_early_close_day(2024_y / 12 / 24));
  EXPECT_FALSE(us_early_close_day(2024_y / 12 / 25));
}

// EUR maps to DE although EU is also a region code. The dashes cover both known currencies without
// a region, such as GBX and CHF, and unknown texts such as XYZ.
TEST(CurrencyRegion, Table) {
  struct Case {
    std::string_view currency;
    std::string_view region;
  } cases[] = {
      {"HKD", "HK"}, {"USD", "US"}, {"CNH", "CN"}, {"CNY", "CN"}, {"SGD", "SG"}, {"AUD", "AU"},
      {"CAD", "CA"}, {"EUR", "DE"}, {"GBP", "UK"}, {"IDR", "ID"}, {"JPY", "JP"}, {"KRW", "KR"},
      {"KYD", "KY"}, {"MYR", "MY"}, {"PHP", "PH"}, {"PLN", "PL"}, {"THB", "TH"}, {"TRY", "TR"},
      {"TWD", "TW"}, {"GBX", "--"}, {"CHF", "--"}, {"ZAR", "--"}, {"XYZ", "--"}, {"--", "--"},
  };
  for (const auto& c : cases) {
    const MarketRegion r = currency_region(parse_currency(c.currency));
    EXPECT_EQ(market_region_name(r), c.region) << c.currency;
  }
  EXPECT_EQ(currency_region(parse_currency("CHF")), market_region_default());
}

}  // namespace
}  // namespace engine::components::markets
