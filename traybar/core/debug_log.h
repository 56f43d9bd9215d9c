// The debug log: written only while the environment variable "trayDebug" is exactly "true"
// (case-sensitive), looked up afresh on every call so it can be switched while the program runs.
// Each line goes to the log sink as "Debug Messag: " followed by the message (the misspelling is
// the protocol's own: readers of the log match on it).
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "traybar/core/host.h"

namespace traybar::core {

bool debugLogEnabled();

class DebugLog {
 public:
  explicit DebugLog(LogSink& sink) : sink_(&sink) {}

  void operator()(std::string_view message) const;

  // Formats only when the log is on.
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    if (debugLogEnabled()) write(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  void write(std::string_view message) const;
  LogSink* sink_;
};

}  // namespace traybar::core
