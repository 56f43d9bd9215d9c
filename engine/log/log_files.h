// One family of daily log files ("engine.2024-05-01.log", "websocket.2024-05-01.log"): naming by
// the UTC date, roll-over at UTC midnight, pruning to the newest files and brotli compression of
// the older ones on a thread of their own.
//
// A `LogFileAppender` is driven by one thread (the family's writer thread); only the compression
// thread runs beside it. Failures after the first file is open go to standard error and never stop
// the logging.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/log/line_format.h"

namespace engine::log {

// Brotli settings of the compressed old files.
struct LogCompression {
  int quality = 11;
  int window_bits = 22;
  std::size_t buffer_size = 4096;
};

struct LogFamilySettings {
  std::filesystem::path folder;
  std::string prefix;          // "engine" or "websocket"
  std::string suffix = "log";
  std::size_t max_files = 5;   // the file being written included
  LogCompression compression;
};

// Why a log file could not be opened. Display form: "<context>: <source>".
struct InitError {
  std::string context;  // "failed to create log directory" or "failed to create initial log file"
  std::error_code source;

  std::string display() const;
  // `InitError { context: "...", source: ... }`, for the fault text.
  std::string debug() const;
};

// An old file found by `prune_old_logs`.
struct OldLogFile {
  std::filesystem::path path;
  std::chrono::sys_days stamp;
  bool uncompressed = true;
};

// "<message> (os error <n>)": how system errors read on standard error and in fault texts.
std::string describe_error(const std::error_code& error);

// prefix "." YYYY-MM-DD "." suffix, for the UTC date of `now`.
std::string log_file_name(std::string_view prefix, std::string_view suffix, WallTime now);

// The next UTC midnight after `now`, in seconds since the Unix epoch.
std::int64_t next_rotation(WallTime now);

// Opens folder/name for appending, creating it; when that fails, creates the folder (with its
// parents) and tries once more. Returns the file descriptor.
std::expected<int, InitError> open_log_file(const std::filesystem::path& folder, const std::string& name);

// The old files of a family in `folder` (regular files only, the current file excluded), in the
// order the directory lists them. Errors reading the folder go to standard error.
std::vector<OldLogFile> find_old_logs(const LogFamilySettings& settings, std::string_view current_name);

// Compresses each file into "<name>.br" and removes the original on success.
void compress_rotated_logs(const std::vector<std::filesystem::path>& paths, const LogCompression& compression);

class LogFileAppender {
 public:
  // Prunes the family for the file of `now`'s UTC date and opens that file.
  static std::expected<std::unique_ptr<LogFileAppender>, InitError> open(LogFamilySettings settings, WallTime now);
  ~LogFileAppender();
  LogFileAppender(const LogFileAppender&) = delete;
  LogFileAppender& operator=(const LogFileAppender&) = delete;

  // True when `now` has reached the next roll-over instant.
  bool roll_over_due(WallTime now) const noexcept;
  // Moves to the file of `now`'s date: prune, open; on failure keeps the old file until the next
  // roll-over and reports "Couldn't create writer for logs: …" on standard error.
  void roll_over(WallTime now);
  // Writes all of `data` into the current file, retrying interrupted writes.
  void write(std::string_view data);

  // Deletes the oldest files so that max_files - 1 stay besides `current_name`, then starts a
  // compression thread over the uncompressed ones unless one is still running.
  void prune_old_logs(std::string_view current_name);
  // Waits for the running compression thread, if any (tests and shutdown).
  void wait_for_compression();

  const LogFamilySettings& settings() const noexcept { return settings_; }
  std::string current_file_name() const;

 private:
  explicit LogFileAppender(LogFamilySettings settings);

  LogFamilySettings settings_;
  int fd_ = -1;
  std::string current_name_;
  std::atomic<std::int64_t> next_rotation_{0};  // seconds since the epoch; 0 for never

  mutable std::mutex name_mutex_;
  std::mutex compression_mutex_;
  std::thread compression_thread_;
  std::shared_ptr<std::atomic<bool>> compression_done_;
};

}  // namespace engine::log
