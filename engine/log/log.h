// The engine's logging facade: every event has a level and a target (the emitting module's
// namespace path, e.g. "engine::ws::connection") and a lower-case message.
//
// The macros format nothing when the event is filtered out. `enabled` first compares the level
// with the most verbose level any filter (or capture) has ever let through, one relaxed atomic
// load; only events that get past it look at the filter's directives. Until a logger is installed
// (engine/log/logger.h) or a LogCapture lives, every event is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace engine::log {

// Ordered from least to most verbose, so "passes" is `level <= limit`.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

namespace detail {

// Only ever raised: a filter swap racing with an event may let one event through the cheap test
// that the new filter then drops, never the other way round.
inline std::atomic<std::uint8_t> max_enabled_level{0};

void raise_max_enabled_level(Level level) noexcept;
bool enabled_slow(Level level, std::string_view target) noexcept;

}  // namespace detail

// True when an event of this level and target would be written anywhere.
inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) > detail::max_enabled_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

// Hands a formatted event to the sinks. Never blocks on file I/O and never throws.
void emit(Level level, std::string_view target, std::string_view message) noexcept;

namespace detail {

// Formats into a buffer on the stack (no allocation for messages up to 500 bytes) and emits.
template <typename... Args>
void format_and_emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer message;
  fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
  emit(level, target, std::string_view(message.data(), message.size()));
}

}  // namespace detail

}  // namespace engine::log

#define ENGINE_LOG(level, target, ...)                                                   \
  do {                                                                                   \
    if (::engine::log::enabled((level), (target)))                                       \
      ::engine::log::detail::format_and_emit((level), (target), __VA_ARGS__);            \
  } while (0)

#define LOG_ERROR(target, ...) ENGINE_LOG(::engine::log::Level::error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) ENGINE_LOG(::engine::log::Level::warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) ENGINE_LOG(::engine::log::Level::info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) ENGINE_LOG(::engine::log::Level::debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) ENGINE_LOG(::engine::log::Level::trace, target, __VA_ARGS__)
