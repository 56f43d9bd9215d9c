/*
 * Prefixes debug messages and passes them to the sink, provided the environment switch is on.
 */
#include "traybar/core/debug_log.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace traybar::core {

bool debugLogEnabled() {
  const char* value = std::getenv("trayDebug");
  return value != nullptr && std::strcmp(value, "true") == 0;
}

void DebugLog::operator()(std::string_view message) const {
  if (debugLogEnabled()) write(message);
}

// Does not look at the switch itself; both call operators test it first.
void DebugLog::write(std::string_view message) const {
  std::string line = "Debug Messag: ";
  line += message;
  sink_->log(line);
}

}  // namespace traybar::core
