#include "engine/components/markets/region.h"

#include <array>
#include <unordered_map>

namespace engine::components::markets {
namespace {

using namespace std::chrono_literals;
using Code = MarketRegion::Code;

// The n-th given weekday of a month: the first such weekday on or after the 1st, plus n - 1 weeks.
date::sys_days nth_weekday(date::year year, date::month month, date::weekday weekday, unsigned n) {
  const date::sys_days first{year / month / 1};
  return first + (weekday - date::weekday{first}) + date::weeks{n - 1};
}

bool is_weekend(date::weekday day) { return day == date::Saturday || day == date::Sunday; }

// The working day next to `rule_day` (before or after it), only when both are Monday to Friday.
std::optional<date::sys_days> adjacent_working_day(date::sys_days rule_day, bool after) {
  const date::weekday wd{rule_day};
  if (is_weekend(wd)) return std::nullopt;
  if (after) {
    if (wd == date::Friday) return std::nullopt;
    return rule_day + date::days{1};
  }
  if (wd == date::Monday) return std::nullopt;
  return rule_day - date::days{1};
}

struct EarlyCloseDays {
  std::array<date::sys_days, 3> days{};
  std::size_t count = 0;
};

EarlyCloseDays compute_early_close_days(date::year year) {
  EarlyCloseDays out;
  const std::optional<date::sys_days> found[] = {
      adjacent_working_day(date::sys_days{year / date::July / 4}, false),
      adjacent_working_day(nth_weekday(year, date::November, date::Thursday, 4), true),
      adjacent_working_day(date::sys_days{year / date::December / 25}, false),
  };
  for (const auto& day : found) {
    if (day) out.days[out.count++] = *day;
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
    const UtcTime start{nth_weekday(ymd.year(), date::March, date::Sunday, 2) + 7h};
    return at.instant() >= start ? kDaylight : kStandard;
  }
  // November: 02:00 -04:00 on the first Sunday is 06:00 UTC.
  const UtcTime end{nth_weekday(ymd.year(), date::November, date::Sunday, 1) + 6h};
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
  if (it == cache.end()) it = cache.emplace(year, compute_early_close_days(day.year())).first;
  const date::sys_days wanted{day};
  for (std::size_t i = 0; i < it->second.count; ++i) {
    if (it->second.days[i] == wanted) return true;
  }
  return false;
}

}  // namespace engine::components::markets
