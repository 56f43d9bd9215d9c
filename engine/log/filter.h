// The level filter of the log files: an ordered list of directives, each an optional target prefix
// and the most verbose level it lets through.
//
// Text form: directives separated by ",", each either "level" (every target) or "target=level".
// Levels are off, error, warn, info, debug, trace (any letter case) or the digits 0 to 5; an empty
// level means error. Parts that do not read are skipped silently; an empty text passes nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/log/log.h"
#include "engine/util/text/utf8.h"

namespace engine::log {

// The filter installed when "ENGINE_LOG" is not set.
inline constexpr std::string_view default_log_filter = "engine=debug,engine::ws=info";
// The filter of a later `install_logger(true)`.
inline constexpr std::string_view verbose_log_filter = "info,engine=debug";

struct LogDirective {
  std::optional<std::string> target;  // nullopt: every target
  Level level = Level::error;

  bool operator==(const LogDirective&) const = default;
};

class LogFilter {
 public:
  LogFilter() = default;

  // Adds a directive; a later one for the same target (or for every target) replaces the earlier.
  void add(LogDirective directive);

  // True when an event of `level` from `target` passes: the directive with the longest target
  // that prefixes `target` decides, else the one without a target; with neither, it is dropped.
  // The binding's target "marketcore" is matched as if it were "engine".
  bool passes(Level level, std::string_view target) const noexcept;

  // The most verbose level any directive lets through (off for an empty filter).
  Level max_level() const noexcept;

  // Directives in matching order: targeted ones by decreasing target length, then the catch-all.
  const std::vector<LogDirective>& directives() const noexcept { return directives_; }

 private:
  std::vector<LogDirective> directives_;
};

// Reads a level text: a name in any letter case, a digit 0-5, or "" (error). nullopt otherwise.
std::optional<Level> parse_log_level(std::string_view text) noexcept;

// Parses the text form above; never fails.
LogFilter parse_log_filter(std::string_view text);

// "ENGINE_LOG" when set and valid UTF-8 (also when empty), else `default_log_filter`.
std::string log_filter_from_env();

// True when `text` is well-formed UTF-8.
using util::text::is_valid_utf8;

}  // namespace engine::log
