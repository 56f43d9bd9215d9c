// The engine runtime as the exports see it: built on first use by the first export that needs it,
// never at registration, and never torn down.
#pragma once

namespace binding {

// Builds the process-wide engine runtime on the first call (a build failure is a fault; every later
// call faults too) and does nothing afterwards.
void engine_runtime_force();

// The context an export enters so that runtime objects created on the JavaScript thread bind to
// the engine runtime; opaque to callers.
class RuntimeContext;

// Forces the runtime and enters its context; the result is handed back to leave_runtime_context.
RuntimeContext* enter_runtime_context();
// Restores the previous context; null does nothing.
void leave_runtime_context(RuntimeContext* context) noexcept;

// True once the runtime has been built (tests: sha256 and the device exports build none).
bool engine_runtime_built() noexcept;

}  // namespace binding
