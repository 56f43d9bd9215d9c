// The log files of the process: two families ("engine" and "websocket") of daily files in one log
// folder, a replaceable level filter, one writer thread per family.
//
// `install_logger` sets the process-wide logger up once; every later call only replaces the
// filter. A `Logger` can also be built on its own (tests, tools): it writes only what is handed to
// its `log`, and only the installed one receives the events of the LOG_* macros.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/log/filter.h"
#include "engine/log/log_files.h"
#include "engine/log/log_writer.h"

namespace engine::log {

// Family of a target: websocket for every target beginning with "engine::ws", engine otherwise.
enum class LogFamily : std::uint8_t { engine, websocket };
LogFamily select_log_writer(std::string_view target) noexcept;

// The engine's wall clock (which tests move); the default clock of every logger.
WallTime engine_wall_now();

struct LoggerOptions {
  std::filesystem::path folder;
  std::int32_t utc_offset_seconds = 0;  // of the time stamps, fixed for the logger's life
  WallClockFn clock = engine_wall_now;
  std::size_t queue_capacity = log_queue_capacity;
  LogCompression compression;
};

class Logger {
 public:
  // Prunes both families and opens the day's files (engine first, then websocket).
  static std::expected<std::unique_ptr<Logger>, InitError> open(LoggerOptions options, LogFilter filter);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Puts `filter` in place of the current one; events already past the check may still go out.
  void set_filter(LogFilter filter);
  bool passes(Level level, std::string_view target) const noexcept;
  const LogFilter& filter() const noexcept { return *filter_.load(std::memory_order_acquire); }

  // Formats the line (time from the logger's clock, calling thread's number) and queues it on the
  // family of `target`, if the filter lets it through.
  void log(Level level, std::string_view target, std::string_view message) noexcept;
  // The same without the filter check.
  void write(Level level, std::string_view target, std::string_view message) noexcept;

  // Waits until both families have written what was queued before the call.
  bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Lines dropped because a queue was full, both families together.
  std::uint64_t dropped_lines() const noexcept;

  LogWriter& writer(LogFamily family) noexcept { return family == LogFamily::engine ? *engine_ : *websocket_; }
  std::int32_t utc_offset_seconds() const noexcept { return options_.utc_offset_seconds; }

 private:
  Logger(LoggerOptions options, LogFilter filter);

  LoggerOptions options_;
  std::atomic<const LogFilter*> filter_;
  // Every filter ever installed stays alive, so a reader never sees one freed under it; there is
  // one per `install_logger` call.
  std::mutex filters_mutex_;
  std::vector<std::unique_ptr<const LogFilter>> filters_;
  std::unique_ptr<LogWriter> engine_;
  std::unique_ptr<LogWriter> websocket_;
};

// The target of the logger's own events (the binding surface's).
inline constexpr std::string_view logger_target = "marketcore";

// First call: opens the logger in `folder` with the filter of "ENGINE_LOG" (else the default;
// `verbose` has no effect then), installs it for the process and logs "init logger". Later calls
// only replace the filter ("info,engine=debug" when verbose, else "ENGINE_LOG" or the default) and
// log "enable ws verbose logger". Faults "fail to create log file: InitError { … }" when a
// family's first file cannot be opened.
void install_logger(bool verbose, const std::filesystem::path& folder);

// The installed logger, or nullptr before the first `install_logger`.
Logger* installed_logger() noexcept;

// The log folder of an application on Linux: $XDG_STATE_HOME (else ~/.local/state), the
// application's name, "logs". Nothing when neither variable gives an absolute folder, or when
// the name is empty, "." or "..", or holds a path separator.
std::optional<std::filesystem::path> default_log_folder(std::string_view app_name);

// The UTC offset of the installed logger's time stamps: the local offset at the first call,
// +08:00 when the system cannot tell; computed once per process.
std::int32_t log_time_offset() noexcept;

// Waits for the installed logger's queues to be written (no-op before installation).
bool flush_logs(std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace engine::log
