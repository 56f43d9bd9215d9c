#include "engine/integrations/crash_report_gate.h"

#include "engine/runtime/clock.h"

namespace engine::integrations {

bool CrashReportGate::admit(std::uint64_t now_seconds) noexcept {
  if (passed_.load() > max_passed - 1) return false;
  // Unsigned and wrapping on purpose: a clock set back yields a huge difference, so the report goes.
  if (now_seconds - last_passed_.load() < min_interval_seconds) return false;
  last_passed_.store(now_seconds);
  passed_.fetch_add(1);
  return true;
}

CrashReportGate& process_crash_report_gate() noexcept {
  static CrashReportGate gate;
  return gate;
}

std::optional<CrashEvent> crash_report_gate(CrashEvent event) {
  const auto since_epoch = engine::runtime::wall_now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (!process_crash_report_gate().admit(seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0)) return std::nullopt;
  return event;
}

}  // namespace engine::integrations
