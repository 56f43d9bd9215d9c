#include "binding/engine_runtime.h"

#include "engine/runtime/runtime.h"

namespace binding {

void engine_runtime_force() { (void)engine::runtime::engine_runtime(); }

// Asio binds objects to an executor explicitly, so there is no thread-local context to switch;
// entering amounts to making sure the runtime exists for whatever the call creates.
RuntimeContext* enter_runtime_context() {
  engine_runtime_force();
  return nullptr;
}

void leave_runtime_context(RuntimeContext*) noexcept {}

bool engine_runtime_built() noexcept { return engine::runtime::engine_runtime_built(); }

}  // namespace binding
