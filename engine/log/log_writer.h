// The non-blocking writer of one log-file family: emitting threads hand whole lines to a bounded
// queue and return at once; one writer thread of its own takes them out, rolls the file over at
// UTC midnight and writes. A line that finds the queue full is dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/log/line_queue.h"
#include "engine/log/log_files.h"

namespace engine::log {

using WallClockFn = std::function<WallTime()>;

inline constexpr std::size_t log_queue_capacity = 128000;

class LogWriter {
 public:
  // Starts the writer thread. `clock` is read on that thread for each line's roll-over check.
  LogWriter(std::unique_ptr<LogFileAppender> appender, WallClockFn clock,
            std::size_t capacity = log_queue_capacity);
  // Writes what is still queued, then stops the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Never waits on file I/O: a full queue drops `line` and counts it.
  void push(std::string line) noexcept;

  // Waits until every line accepted before the call has been written, at most `timeout`.
  // Returns false on time-out.
  bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  LogFileAppender& appender() noexcept { return *appender_; }

 private:
  void run();
  void wake() noexcept;
  void write_batch(std::string& batch, std::uint64_t& lines);

  std::unique_ptr<LogFileAppender> appender_;
  WallClockFn clock_;
  LineQueue queue_;

  alignas(64) std::atomic<std::uint64_t> dropped_{0};
  alignas(64) std::atomic<std::uint64_t> accepted_{0};
  // The writer sleeps on `wake_word_` (a futex wait); the one emitter that finds `sleeping_` set
  // clears it and bumps the word, so a burst wakes the writer once, not once per line.
  alignas(64) std::atomic<bool> sleeping_{false};
  std::atomic<std::uint32_t> wake_word_{0};
  std::atomic<bool> stopping_{false};

  std::mutex written_mutex_;
  std::condition_variable written_cv_;
  std::uint64_t written_ = 0;  // guarded by written_mutex_

  std::thread thread_;
};

}  // namespace engine::log
