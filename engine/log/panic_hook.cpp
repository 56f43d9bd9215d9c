#include "engine/log/panic_hook.h"

#include "engine/log/log.h"
#include "engine/runtime/fault.h"

namespace engine::log {

void install_panic_hook() {
  runtime::install_fault_hook([](const runtime::FaultInfo& info, const runtime::FaultReport& previous) {
    runtime::FaultInfo handed = info;
    try {
      if (enabled(Level::error, "marketcore")) {
        LOG_ERROR("marketcore", "panic occurred: {}: {}", runtime::describe_fault(info), runtime::capture_stack_trace());
        // The log has the trace: standard error gets the fault without it.
        handed.trace_logged = true;
      }
    } catch (...) {
    }
    previous(handed);
  });
}

}  // namespace engine::log
