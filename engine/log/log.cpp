#include "engine/log/log.h"

#include <atomic>
#include <mutex>

#include "engine/log/capture.h"

namespace engine::log {
namespace {

std::mutex capture_mutex;
std::atomic<LogCapture*> active_capture{nullptr};

}  // namespace

bool enabled(Level level, std::string_view /*target*/) noexcept {
  return level != Level::off && active_capture.load(std::memory_order_relaxed) != nullptr;
}

void emit(Level level, std::string_view target, std::string_view message) noexcept {
  try {
    std::lock_guard lock(capture_mutex);
    if (auto* capture = active_capture.load(std::memory_order_relaxed)) capture->record(level, target, message);
  } catch (...) {
    // Logging must never take the caller down.
  }
}

LogCapture::LogCapture() {
  std::lock_guard lock(capture_mutex);
  active_capture.store(this);
}

LogCapture::~LogCapture() {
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
