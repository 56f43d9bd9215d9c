#include "engine/components/markets/region.h"

#include <array>
#include <unordered_map>

#include "engine/helper/calendar.h"

namespace engine::components::markets {
namespace {

using namespace std::chrono_literals;
using Code = MarketRegion::Code;

using helper::AdjacentDayRule;
using helper::CalendarRule;

// Second Sunday of March and first Sunday of November.
constexpr CalendarRule kDaylightStart{6, 3, 2};
constexpr CalendarRule kDaylightEnd{6, 11, 1};

// The day before July 4, the day after the fourth Thursday of November, the day before
// December 25.
constexpr AdjacentDayRule kEarlyCloseRules[] = {
    {false, {CalendarRule::fixed_date, 7, 4}},
    {true, {3, 11, 4}},
    {false, {CalendarRule::fixed_date, 12, 25}},
};

struct EarlyCloseDays {
  std::array<date::sys_days, 3> days{};
  std::size_t count = 0;
};

EarlyCloseDays compute_early_close_days(int year) {
  EarlyCloseDays out;
  for (const auto& day : helper::adjacent_weekday_dates(kEarlyCloseRules, year)) {
    if (out.count < out.days.size()) out.days[out.count++] = date::sys_days{day};
  }
  return out;
}

std::chrono::seconds us_offset(const OffsetDateTime& at) {
  constexpr std::chrono::seconds kDaylight = -4h;
  constexpr std::chrono::seconds kStandard = -5h;
  // The month of the value's own date decides; the switches never lie near a month's edge, so
  // this agrees with the zone rule for any offset a caller passes.
  const date::year_month_day ymd = at.date();
  const unsigned month = static_cast<unsigned>(ymd.month());
  if (month >= 4 && month <= 10) return kDaylight;
  if (month == 12 || month <= 2) return kStandard;
  if (month == 3) {
    // 02:00 -05:00 on the second Sunday of March is 07:00 UTC.
    const UtcTime start{date::sys_days{helper::calendar_rule_date(kDaylightStart, static_cast<int>(ymd.year()))} + 7h};
    return at.instant() >= start ? kDaylight : kStandard;
  }
  // November: 02:00 -04:00 on the first Sunday is 06:00 UTC.
  const UtcTime end{date::sys_days{helper::calendar_rule_date(kDaylightEnd, static_cast<int>(ymd.year()))} + 6h};
  return at.instant() < end ? kDaylight : kStandard;
}

}  // namespace

std::string UnsupportedRegion::message() const { return fmt::format("{}", *this); }

MarketRegion currency_region(const Currency& currency) noexcept {
  using C = Currency::Code;
  switch (currency.code()) {
    case C::HKD: return Code::HK;
    case C::USD: return Code::US;
    case C::CNH:
    case C::CNY: return Code::CN;
    case C::SGD: return Code::SG;
    case C::AUD: return Code::AU;
    case C::CAD: return Code::CA;
    case C::EUR: return Code::DE;
    case C::GBP: return Code::UK;
    case C::IDR: return Code::ID;
    case C::JPY: return Code::JP;
    case C::KRW: return Code::KR;
    case C::KYD: return Code::KY;
    case C::MYR: return Code::MY;
    case C::PHP: return Code::PH;
    case C::PLN: return Code::PL;
    case C::THB: return Code::TH;
    case C::TRY: return Code::TR;
    case C::TWD: return Code::TW;
    default: return market_region_default();
  }
}

std::expected<OffsetDateTime, UnsupportedRegion> region_utc_offset(const MarketRegion& region,
                                                                   const OffsetDateTime& at) {
  switch (region.code()) {
    case Code::HK:
    case Code::CN:
    case Code::SG:
    case Code::VAHK: return OffsetDateTime::from_utc(at.instant(), 8h);
    case Code::US: return OffsetDateTime::from_utc(at.instant(), us_offset(at));
    default: return std::unexpected(UnsupportedRegion{region});
  }
}

std::expected<TradingHours, UnsupportedRegion> region_trading_hours(const MarketRegion& region) {
  auto hm = [](int h, int m) -> TimeOfDay { return std::chrono::hours{h} + std::chrono::minutes{m}; };
  switch (region.code()) {
    case Code::HK: return TradingHours{hm(9, 30), hm(16, 0), MiddayBreak{hm(11, 30), hm(13, 0)}};
    case Code::US: return TradingHours{hm(9, 30), hm(16, 0), std::nullopt};
    case Code::CN: return TradingHours{hm(9, 30), hm(15, 0), MiddayBreak{hm(11, 30), hm(13, 0)}};
    case Code::SG: return TradingHours{hm(9, 0), hm(17, 0), MiddayBreak{hm(12, 0), hm(13, 0)}};
    case Code::VAHK: return TradingHours{hm(0, 0), hm(0, 0), std::nullopt};
    default: return std::unexpected(UnsupportedRegion{region});
  }
}

bool us_early_close_day(date::year_month_day day) {
  // Asked on every quote push: each thread keeps its own years, so no lock is taken.
  thread_local std::unordered_map<int, EarlyCloseDays> cache;
  const int year = static_cast<int>(day.year());
  auto it = cache.find(year);
  if (it == cache.end()) it = cache.emplace(year, compute_early_close_days(year)).first;
  const date::sys_days wanted{day};
  for (std::size_t i = 0; i < it->second.count; ++i) {
    if (it->second.days[i] == wanted) return true;
  }
  return false;
}

}  // namespace engine::components::markets
