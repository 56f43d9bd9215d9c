/*
 * Checks the text of timestamps, whole log lines and level labels, and the numbering of threads.
 * Times are built as UTC instants by utc and passed with an offset in seconds, so the expected
 * strings don't depend on the clock or time zone of the machine.
 */
#include "engine/log/line_format.h"

#include <thread>

#include <gtest/gtest.h>

namespace engine::log {
namespace {

using namespace std::chrono;

WallTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss, long nanos = 0) {
  return sys_days(year_month_day(year(y), month(m), day(d))) + hours(hh) + minutes(mm) + seconds(ss) +
         nanoseconds(nanos);
}

TEST(LineFormat, Rfc3339InTheFixedOffset) {
  // The offset is in seconds east of UTC and moves the printed clock, not the instant: -(5 * 3600
  // + 30 * 60) is -19800, so 02:00 on 1 May prints as 20:30 on 30 April. Trailing zeros of the
  // fraction are dropped: 512700000 ns prints as .5127.
  struct Case {
    WallTime time;
    std::int32_t offset;
    std::string_view text;
  } const cases[] = {
      {utc(2024, 5, 1, 10, 0, 0), 2 * 3600, "2024-05-01T12:00:00+02:00"},
      {utc(2024, 5, 1, 1, 30, 12, 512700000), 8 * 3600, "2024-05-01T09:30:12.5127+08:00"},
      {utc(2024, 5, 1, 10, 0, 0), 0, "2024-05-01T10:00:00Z"},
      {utc(2024, 5, 1, 2, 0, 0, 1), -(5 * 3600 + 30 * 60), "2024-04-30T20:30:00.000000001-05:30"},
      {utc(2024, 2, 28, 23, 59, 59, 999999999), 3600, "2024-02-29T00:59:59.999999999+01:00"},
      {utc(1970, 1, 1, 0, 0, 0), 0, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.time, c.offset), c.text);
}

TEST(LineFormat, WholeLine) {
  std::string line;
  format_log_line(line, utc(2024, 5, 1, 10, 0, 0), 2 * 3600, Level::info, 7, "engine::ws::connection",
                  "fail to open websocket wss://x");
  EXPECT_EQ(line, "2024-05-01T12:00:00+02:00  INFO ThreadId(07) engine::ws::connection: fail to open websocket wss://x\n");

  line.clear();
  format_log_line(line, utc(2024, 5, 1, 10, 0, 0), 0, Level::error, 123, "marketcore", "panic occurred");
  EXPECT_EQ(line, "2024-05-01T10:00:00Z ERROR ThreadId(123) marketcore: panic occurred\n");

  EXPECT_EQ(level_label(Level::trace), "TRACE");
  EXPECT_EQ(level_label(Level::debug), "DEBUG");
  EXPECT_EQ(level_label(Level::warn), " WARN");
}

TEST(LineFormat, ThreadNumbersAreStablePerThreadAndDistinct) {
  const auto mine = current_thread_number();
  EXPECT_EQ(current_thread_number(), mine);
  std::uint64_t other = 0;
  // join returns after the lambda has finished, so reading other afterwards is no race.
  std::thread([&] { other = current_thread_number(); }).join();
  EXPECT_NE(other, mine);
  EXPECT_GE(other, 1u);
}

}  // namespace
}  // namespace engine::log
