/*
 * Builds the text of a log line by appending to a string the caller owns, so earlier content stays
 * in place. The UTC offset is passed in, which keeps formatting free of time zone lookups; one
 * function here asks the system for it.
 */
#include "engine/log/line_format.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace engine::log {

std::string_view level_label(Level level) noexcept {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
    case Level::off: break;
  }
  return "  OFF";
}

namespace {

void append_rfc3339(std::string& out, WallTime time, std::int32_t offset_seconds) {
  using namespace std::chrono;
  // Shifting first makes both the date and the clock local, so 20:00 UTC at +08:00 shows 04:00 of
  // the next day.
  const auto local = time_point_cast<nanoseconds>(time) + seconds(offset_seconds);
  // floor rounds down even before 1970, which keeps the time of day from going negative.
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const int y = static_cast<int>(date.year());
  if (y < 0 || y > 9999) {
    out += "<unknown time>";
    return;
  }
  const hh_mm_ss clock{local - day};
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count());
  if (auto nanos = clock.subseconds().count(); nanos != 0) {
    // Trailing zeros go and the width shrinks with them: 50000000 ns becomes 5 with width 2,
    // printed as ".05".
    int digits = 9;
    while (nanos % 10 == 0) nanos /= 10, --digits;
    fmt::format_to(it, ".{:0{}}", nanos, digits);
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    const char sign = offset_seconds < 0 ? '-' : '+';
    // The sign is taken separately so that the division and remainder work on a positive number:
    // -19800 gives 330 minutes, "-05:30".
    const auto minutes = std::abs(offset_seconds) / 60;
    fmt::format_to(it, "{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
  }
}

}  // namespace

std::string format_rfc3339(WallTime time, std::int32_t offset_seconds) {
  std::string out;
  append_rfc3339(out, time, offset_seconds);
  return out;
}

std::uint64_t current_thread_number() noexcept {
  static std::atomic<std::uint64_t> next{1};
  // Runs once per thread, at its first call. Relaxed order is enough because the counter only has
  // to hand out distinct numbers.
  thread_local const std::uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

void format_log_line(std::string& out, WallTime time, std::int32_t offset_seconds, Level level,
                     std::uint64_t thread_number, std::string_view target, std::string_view message) {
  append_rfc3339(out, time, offset_seconds);
  fmt::format_to(std::back_inserter(out), " {} ThreadId({:02}) {}: {}\n", level_label(level), thread_number,
                 target, message);
}

std::int32_t local_utc_offset_seconds() noexcept {
  constexpr std::int32_t fallback = 8 * 3600;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (now == static_cast<std::time_t>(-1) || localtime_r(&now, &local) == nullptr) return fallback;
  const long offset = local.tm_gmtoff;
  if (offset <= -24 * 3600 || offset >= 24 * 3600) return fallback;
  // Drops odd seconds, since the printed offset has none: 1172 becomes 1140, shown as +00:19.
  return static_cast<std::int32_t>(offset / 60 * 60);
}

}  // namespace engine::log
