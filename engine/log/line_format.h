// The text of one log line:
//   2024-05-01T09:30:12.5127+08:00  INFO ThreadId(07) engine::ws::connection: open websocket
// time in a fixed UTC offset (RFC 3339, fraction only when not zero, "Z" for offset zero), the level
// in five characters, the emitting thread's number, the target, the message, a line feed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/log/log.h"

namespace engine::log {

using WallTime = std::chrono::system_clock::time_point;

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR" ("  OFF" for off, which is never written).
std::string_view level_label(Level level) noexcept;

// RFC 3339 text of `time` in the fixed offset (seconds east of UTC, whole minutes), or
// "<unknown time>" when the date falls outside the years 0000 to 9999.
std::string format_rfc3339(WallTime time, std::int32_t offset_seconds);

// A small number for the calling thread, given out in order of first use starting at 1.
std::uint64_t current_thread_number() noexcept;

// Appends one whole line (with its line feed) to `out`.
void format_log_line(std::string& out, WallTime time, std::int32_t offset_seconds, Level level,
                     std::uint64_t thread_number, std::string_view target, std::string_view message);

// The local time zone's offset from UTC now, in whole minutes; +08:00 when the system cannot tell.
std::int32_t local_utc_offset_seconds() noexcept;

}  // namespace engine::log
