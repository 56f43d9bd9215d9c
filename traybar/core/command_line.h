// One input line of the protocol, split into its command and parameters.
//
// Fields are separated by "|" exactly and taken as written: nothing is trimmed, an empty field is
// an empty (present) parameter, a "\r" before the line break stays in the last field, and fields
// after the fifth are ignored. A parameter can therefore hold neither "|" nor a line break.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace traybar::core {

struct CommandLine {
  static constexpr std::size_t kMaxParameters = 4;

  std::string_view command;
  // P1 to P4; the first `count` are present.
  std::array<std::string_view, kMaxParameters> parameters{};
  std::size_t count = 0;

  // Parameter `n` (1 to 4), or nullopt when its field is absent.
  std::optional<std::string_view> parameter(std::size_t n) const {
    if (n == 0 || n > count) return std::nullopt;
    return parameters[n - 1];
  }
};

// Views into `line`, which must outlive the result.
CommandLine splitCommandLine(std::string_view line);

}  // namespace traybar::core
