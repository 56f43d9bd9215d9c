// What the ticker needs of its platform outside the status item: the standard streams, the main
// queue, the screens and the item's window, and the appearance. Implemented by the Linux program,
// the AppKit shell and the tests' fake.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "traybar/core/geometry.h"

namespace traybar::core {

// Where error and debug messages go (the platform log: standard error, never standard output).
// Called from the reader thread and the main thread alike, so implementations are thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // One message; the sink ends it with its own line break.
  virtual void log(std::string_view message) = 0;
};

class Host : public LogSink {
 public:
  // Writes `bytes` (one whole event line) to standard output in one piece. False when the write
  // failed (the reading end is gone); the caller decides what to report.
  virtual bool writeStandardOutput(std::string_view bytes) = 0;

  // Runs `block` later on the main thread; blocks run one at a time, first in, first out. Safe
  // from any thread, also from the main thread itself (the block then runs after the current one).
  virtual void dispatchMain(std::function<void()> block) = 0;

  // Screen frames in the system's list order, in global bottom-left coordinates.
  virtual std::vector<Rect> screens() = 0;
  // The screen with the keyboard focus.
  virtual Rect mainScreen() = 0;
  // The frame of the status item's window; all zeros when it has none.
  virtual Rect itemWindowFrame() = 0;
  // The name of the application's effective appearance ("NSAppearanceNameDarkAqua", …).
  virtual std::string effectiveAppearanceName() = 0;
};

}  // namespace traybar::core
