/*
 * Turns an event into one text line and hands it to one of two writers chosen by target, so the
 * caller formats and queues while file I/O stays on the writer threads. A process-wide pointer
 * holds the installed logger: `install_logger` sets it once under a mutex and afterwards swaps
 * only the filter. Logger pointer and filter are published with release stores and read with
 * acquire loads, so a thread that sees either one sees it fully built, without taking a lock.
 */
#include "engine/log/logger.h"

#include <cstdlib>

#include "engine/runtime/clock.h"
#include "engine/runtime/fault.h"

namespace engine::log {
namespace fs = std::filesystem;

LogFamily select_log_writer(std::string_view target) noexcept {
  return target.starts_with("engine::ws") ? LogFamily::websocket : LogFamily::engine;
}

Logger::Logger(LoggerOptions options, LogFilter filter) : options_(std::move(options)) {
  // `filter_` is a bare pointer into this list. Growing the list moves the owning pointers, not
  // the filters, so addresses handed out earlier stay valid.
  filters_.push_back(std::make_unique<const LogFilter>(std::move(filter)));
  filter_.store(filters_.back().get(), std::memory_order_release);
}

// Members go in reverse order: the websocket writer drains and joins, then the engine writer,
// while the options and filters still exist.
Logger::~Logger() = default;

std::expected<std::unique_ptr<Logger>, InitError> Logger::open(LoggerOptions options, LogFilter filter) {
  std::unique_ptr<Logger> logger(new Logger(std::move(options), std::move(filter)));
  const auto& o = logger->options_;
  // Both families open with this one instant, so a midnight passing in between cannot give them
  // different days.
  const auto now = o.clock();
  auto open_family = [&](const char* prefix) -> std::expected<std::unique_ptr<LogWriter>, InitError> {
    auto appender = LogFileAppender::open({o.folder, prefix, "log", 5, o.compression}, now);
    if (!appender) return std::unexpected(appender.error());
    return std::make_unique<LogWriter>(std::move(*appender), o.clock, o.queue_capacity);
  };
  auto engine = open_family("engine");
  if (!engine) return std::unexpected(engine.error());
  auto websocket = open_family("websocket");
  // On this return the engine writer, already running, is stopped and joined before the caller
  // gets the error.
  if (!websocket) return std::unexpected(websocket.error());
  logger->engine_ = std::move(*engine);
  logger->websocket_ = std::move(*websocket);
  return logger;
}

void Logger::set_filter(LogFilter filter) {
  // The mutex only orders competing callers of `set_filter`; `passes` does not take it, so logging
  // does not wait for a filter change.
  std::lock_guard lock(filters_mutex_);
  filters_.push_back(std::make_unique<const LogFilter>(std::move(filter)));
  filter_.store(filters_.back().get(), std::memory_order_release);
}

bool Logger::passes(Level level, std::string_view target) const noexcept {
  return filter_.load(std::memory_order_acquire)->passes(level, target);
}

void Logger::log(Level level, std::string_view target, std::string_view message) noexcept {
  if (passes(level, target)) write(level, target, message);
}

void Logger::write(Level level, std::string_view target, std::string_view message) noexcept {
  try {
    std::string line;
    line.reserve(64 + target.size() + message.size());
    format_log_line(line, options_.clock(), options_.utc_offset_seconds, level, current_thread_number(), target,
                    message);
    writer(select_log_writer(target)).push(std::move(line));
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

// The families are waited for in turn, the second even when the first timed out, so a call can
// last about twice `timeout`.
bool Logger::flush(std::chrono::milliseconds timeout) {
  const bool engine_done = engine_->flush(timeout);
  const bool websocket_done = websocket_->flush(timeout);
  return engine_done && websocket_done;
}

std::uint64_t Logger::dropped_lines() const noexcept { return engine_->dropped() + websocket_->dropped(); }

namespace {

std::mutex install_mutex;
std::atomic<Logger*> process_logger{nullptr};

void install_filter(Logger& logger, LogFilter filter) {
  // Raised before the swap, so the process-wide level already admits what the new filter lets
  // through when it takes effect.
  detail::raise_max_enabled_level(filter.max_level());
  logger.set_filter(std::move(filter));
}

}  // namespace

Logger* installed_logger() noexcept { return process_logger.load(std::memory_order_acquire); }

std::int32_t log_time_offset() noexcept {
  // Computed on the first call; a daylight-saving change later in the run does not move the
  // stamps.
  static const std::int32_t offset = local_utc_offset_seconds();
  return offset;
}

void install_logger(bool verbose, const fs::path& folder) {
  std::unique_lock lock(install_mutex);
  if (auto* logger = installed_logger()) {
    install_filter(*logger, parse_log_filter(verbose ? std::string(verbose_log_filter) : log_filter_from_env()));
    // Unlocked before logging, so formatting and queueing the event do not hold up another caller.
    lock.unlock();
    LOG_INFO(logger_target, "enable ws verbose logger");
    return;
  }

  // On the first call the environment (or the default) decides; `verbose` only matters later.
  auto filter = parse_log_filter(log_filter_from_env());
  // Read here because the filter is moved away into `Logger::open` below.
  const auto max_level = filter.max_level();
  LoggerOptions options;
  options.folder = folder;
  options.utc_offset_seconds = log_time_offset();
  auto logger = Logger::open(std::move(options), std::move(filter));
  if (!logger) engine::fault("fail to create log file: " + logger.error().debug());
  // The logger lives for the rest of the process; its writer threads keep running until exit.
  process_logger.store(logger->release(), std::memory_order_release);
  detail::raise_max_enabled_level(max_level);
  // Lines still queued when the process exits get a short grace period to reach the files.
  std::atexit([] { flush_logs(std::chrono::seconds(2)); });
  lock.unlock();
  LOG_INFO(logger_target, "init logger");
}

bool flush_logs(std::chrono::milliseconds timeout) {
  auto* logger = installed_logger();
  // With no logger installed nothing is queued, which counts as success.
  return logger == nullptr || logger->flush(timeout);
}

std::optional<fs::path> default_log_folder(std::string_view app_name) {
  // A name must stay one folder below the base: with base /var/state, ".." would lead to
  // /var/logs.
  if (app_name.empty() || app_name == "." || app_name == ".." || app_name.find('/') != std::string_view::npos ||
      app_name.find('\\') != std::string_view::npos || app_name.find('\0') != std::string_view::npos)
    return std::nullopt;
  fs::path base;
  // An empty or relative value is treated as unset and HOME is tried next, so the result does not
  // depend on the working directory.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && fs::path(state).is_absolute()) {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute()) {
    base = fs::path(home) / ".local" / "state";
  } else {
    return std::nullopt;
  }
  return base / fs::path(std::string(app_name)) / "logs";
}

WallTime engine_wall_now() { return engine::runtime::wall_now(); }

}  // namespace engine::log
