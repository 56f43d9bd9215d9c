/*
 * Cuts a line at its bars into views, without copying; a bar at the very end still yields one
 * more, empty field.
 */
#include "traybar/core/command_line.h"

namespace traybar::core {

CommandLine splitCommandLine(std::string_view line) {
  CommandLine out;
  auto bar = line.find('|');
  out.command = line.substr(0, bar);
  // For "a|1|2|3|4|5" this stops once "4" is stored.
  while (bar != std::string_view::npos && out.count < CommandLine::kMaxParameters) {
    const auto from = bar + 1;
    bar = line.find('|', from);
    out.parameters[out.count++] = line.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from);
  }
  return out;
}

}  // namespace traybar::core
