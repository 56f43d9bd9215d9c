#include "engine/log/log_writer.h"

namespace engine::log {
namespace {

// Lines are gathered into one write while the queue has more; a burst costs one system call per
// this many bytes instead of one per line.
constexpr std::size_t batch_bytes = 64 * 1024;

// Before going to sleep the writer looks at the queue this many more times, yielding in between:
// under a steady stream of lines it then rarely sleeps, and emitters rarely pay for a wake-up.
constexpr int idle_polls = 64;

}  // namespace

LogWriter::LogWriter(std::unique_ptr<LogFileAppender> appender, WallClockFn clock, std::size_t capacity)
    : appender_(std::move(appender)), clock_(std::move(clock)), queue_(capacity) {
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  stopping_.store(true);
  wake_word_.fetch_add(1);
  wake_word_.notify_one();
  thread_.join();
}

void LogWriter::push(std::string line) noexcept {
  if (!queue_.try_push(line)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  accepted_.fetch_add(1, std::memory_order_relaxed);
  // Pairs with the fence in `run`: either the writer sees this line when it re-checks the queue,
  // or this thread sees that the writer went to sleep and wakes it.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_relaxed)) wake();
}

void LogWriter::wake() noexcept {
  if (!sleeping_.exchange(false)) return;  // another emitter is waking it
  wake_word_.fetch_add(1);
  wake_word_.notify_one();
}

bool LogWriter::flush(std::chrono::milliseconds timeout) {
  const auto target = accepted_.load();
  std::unique_lock lock(written_mutex_);
  return written_cv_.wait_for(lock, timeout, [&] { return written_ >= target; });
}

void LogWriter::write_batch(std::string& batch, std::uint64_t& lines) {
  if (lines == 0) return;
  appender_->write(batch);
  batch.clear();
  {
    std::lock_guard lock(written_mutex_);
    written_ += lines;
  }
  lines = 0;
  written_cv_.notify_all();
}

void LogWriter::run() {
  std::string line;
  std::string batch;
  std::uint64_t batch_lines = 0;
  int polls = 0;
  auto take = [&] {
    const auto now = clock_();
    if (appender_->roll_over_due(now)) {
      write_batch(batch, batch_lines);
      appender_->roll_over(now);
    }
    batch += line;
    ++batch_lines;
    if (batch.size() >= batch_bytes) write_batch(batch, batch_lines);
  };
  while (true) {
    if (queue_.try_pop(line)) {
      take();
      polls = 0;
      continue;
    }
    write_batch(batch, batch_lines);
    if (stopping_.load()) break;  // the queue is drained
    if (polls++ < idle_polls) {
      std::this_thread::yield();
      continue;
    }
    polls = 0;
    const auto seen = wake_word_.load();
    sleeping_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (queue_.try_pop(line)) {
      sleeping_.store(false, std::memory_order_relaxed);
      take();
      continue;
    }
    if (stopping_.load()) break;
    wake_word_.wait(seen);
    sleeping_.store(false, std::memory_order_relaxed);
  }
}

}  // namespace engine::log
