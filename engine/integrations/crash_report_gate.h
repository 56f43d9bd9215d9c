// The gate every crash report passes before it is sent: at most 97 reports per process, at least
// 900 seconds apart. The first report goes at once; a clock set back before the last report makes
// the (wrapping) difference large, so the next report goes at once too. Neither limit is ever
// reset, not even when a new client is started.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "engine/integrations/crash_event.h"

namespace engine::integrations {

class CrashReportGate {
 public:
  static constexpr std::uint8_t max_passed = 97;
  static constexpr std::uint64_t min_interval_seconds = 900;

  // True when a report at `now_seconds` (wall clock, whole seconds since the Unix epoch) may go;
  // it then counts as the last report. Several threads may enter at once: the test and the update
  // are not one step, so two reports arriving together may both go.
  bool admit(std::uint64_t now_seconds) noexcept;

  std::uint8_t passed() const noexcept { return passed_.load(); }
  std::uint64_t last_passed() const noexcept { return last_passed_.load(); }

 private:
  std::atomic<std::uint8_t> passed_{0};
  std::atomic<std::uint64_t> last_passed_{0};
};

// The process-wide gate, reading the engine's wall clock (0 before the epoch). Returns the report
// unchanged when it may go, nothing when it is dropped.
std::optional<CrashEvent> crash_report_gate(CrashEvent event);

// The process-wide gate's state (tests).
CrashReportGate& process_crash_report_gate() noexcept;

}  // namespace engine::integrations
