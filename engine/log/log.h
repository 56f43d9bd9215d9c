// The engine's logging facade: every event has a level and a target (the emitting module's
// namespace path, e.g. "engine::ws::connection") and a lower-case message.
//
// The macros format nothing when the event is filtered out: `enabled` is one relaxed load in the
// common case. Until a logger is installed every event is dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace engine::log {

// Ordered from least to most verbose, so "passes" is `level <= limit`.
enum class Level : std::uint8_t { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// True when an event of this level and target would be written anywhere.
bool enabled(Level level, std::string_view target) noexcept;

// Hands a formatted event to the sinks. Never blocks on file I/O and never throws.
void emit(Level level, std::string_view target, std::string_view message) noexcept;

}  // namespace engine::log

#define ENGINE_LOG(level, target, ...)                                                   \
  do {                                                                                   \
    if (::engine::log::enabled((level), (target)))                                       \
      ::engine::log::emit((level), (target), ::fmt::format(__VA_ARGS__));                \
  } while (0)

#define LOG_ERROR(target, ...) ENGINE_LOG(::engine::log::Level::error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) ENGINE_LOG(::engine::log::Level::warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) ENGINE_LOG(::engine::log::Level::info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) ENGINE_LOG(::engine::log::Level::debug, target, __VA_ARGS__)
#define LOG_TRACE(target, ...) ENGINE_LOG(::engine::log::Level::trace, target, __VA_ARGS__)
