#include "engine/log/filter.h"

#include <algorithm>
#include <cstdlib>

namespace engine::log {
namespace {

constexpr std::string_view whitespace = " \t\n\v\f\r";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(whitespace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(whitespace);
  return text.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// The binding surface logs under "marketcore" but is part of the engine as far as the filter goes:
// a directive for "engine" (or a prefix of it) covers it, one for "engine::ws" does not.
bool directive_covers(std::string_view directive, std::string_view target) {
  if (target.starts_with(directive)) return true;
  constexpr std::string_view binding = "marketcore";
  const bool is_binding =
      target.starts_with(binding) && (target.size() == binding.size() || target.substr(binding.size()).starts_with("::"));
  return is_binding && std::string_view("engine").starts_with(directive);
}

}  // namespace

void LogFilter::add(LogDirective directive) {
  std::erase_if(directives_, [&](const LogDirective& d) { return d.target == directive.target; });
  // Matching order: longest target first, the catch-all last. Equal lengths never share a text, so
  // their relative order does not matter.
  auto rank = [](const LogDirective& d) -> std::ptrdiff_t {
    return d.target ? static_cast<std::ptrdiff_t>(d.target->size()) : -1;
  };
  auto at = std::find_if(directives_.begin(), directives_.end(),
                         [&](const LogDirective& d) { return rank(d) < rank(directive); });
  directives_.insert(at, std::move(directive));
}

bool LogFilter::passes(Level level, std::string_view target) const noexcept {
  if (level == Level::off) return false;
  for (const auto& d : directives_) {
    if (!d.target || directive_covers(*d.target, target)) return level <= d.level;
  }
  return false;
}

Level LogFilter::max_level() const noexcept {
  Level max = Level::off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

std::optional<Level> parse_log_level(std::string_view text) noexcept {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
      {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace},
  };
  if (text.empty()) return Level::error;
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<Level>(text[0] - '0');
  for (const auto& [name, level] : names)
    if (equals_ignoring_case(text, name)) return level;
  return std::nullopt;
}

LogFilter parse_log_filter(std::string_view text) {
  LogFilter filter;
  while (true) {
    const auto comma = text.find(',');
    const auto part = trim(text.substr(0, comma));
    if (!part.empty()) {
      // Neither side of "=" is trimmed again: "engine = debug" names the target "engine " and the
      // level " debug", which is no level, so the part is dropped.
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_log_level(part)) filter.add({std::nullopt, *level});
      } else if (auto level = parse_log_level(part.substr(eq + 1))) {
        filter.add({std::string(part.substr(0, eq)), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

std::string log_filter_from_env() {
  if (const char* value = std::getenv("ENGINE_LOG"); value && is_valid_utf8(value)) return value;
  return std::string(default_log_filter);
}

}  // namespace engine::log
