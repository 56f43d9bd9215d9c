// Test support: while a LogCapture lives, every event (whatever the installed filter says) is
// also recorded in it, so tests can assert on exact log lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/log/log.h"

namespace engine::log {

struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // True when some event's message equals `message` exactly.
  bool contains(std::string_view message) const;
  void clear();

  void record(Level level, std::string_view target, std::string_view message);

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedEvent> events_;
};

}  // namespace engine::log
