/*
 * Passes a log event to the active LogCapture, if there is one, and then to the installed logger.
 * A capture registers itself in active_capture when built and removes itself when destroyed;
 * capture_mutex guards that pointer, while the mutex_ of the capture guards its list of events.
 */
#include "engine/log/log.h"

#include <mutex>

#include "engine/log/capture.h"
#include "engine/log/logger.h"

namespace engine::log {
namespace {

std::mutex capture_mutex;
std::atomic<LogCapture*> active_capture{nullptr};

}  // namespace

namespace detail {

void raise_max_enabled_level(Level level) noexcept {
  const auto wanted = static_cast<std::uint8_t>(level);
  auto current = max_enabled_level.load(std::memory_order_relaxed);
  // A failed exchange reloads current, so the loop also ends when another thread has stored an
  // equal or higher level.
  while (current < wanted && !max_enabled_level.compare_exchange_weak(current, wanted, std::memory_order_relaxed)) {
  }
}

bool enabled_slow(Level level, std::string_view target) noexcept {
  if (level == Level::off) return false;
  if (active_capture.load(std::memory_order_relaxed) != nullptr) return true;
  if (const auto* logger = installed_logger()) return logger->passes(level, target);
  return false;
}

}  // namespace detail

void emit(Level level, std::string_view target, std::string_view message) noexcept {
  if (level == Level::off) return;
  if (active_capture.load(std::memory_order_relaxed) != nullptr) {
    try {
      std::lock_guard lock(capture_mutex);
      // The pointer is read again under the lock because the capture may have gone since the
      // first, unlocked test.
      if (auto* capture = active_capture.load(std::memory_order_relaxed)) capture->record(level, target, message);
    } catch (...) {
      // Logging must never take the caller down.
    }
  }
  // A capture makes `enabled` say yes to everything, so the file sink checks the filter itself.
  if (auto* logger = installed_logger()) logger->log(level, target, message);
}

LogCapture::LogCapture() {
  std::lock_guard lock(capture_mutex);
  active_capture.store(this);
  detail::raise_max_enabled_level(Level::trace);
}

LogCapture::~LogCapture() {
  // Waits for a record call in progress in emit, so the capture isn't destroyed while it is being
  // written to.
  std::lock_guard lock(capture_mutex);
  active_capture.store(nullptr);
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool LogCapture::contains(std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : events_)
    if (e.message == message) return true;
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void LogCapture::record(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(mutex_);
  events_.push_back({level, std::string(target), std::string(message)});
}

}  // namespace engine::log
