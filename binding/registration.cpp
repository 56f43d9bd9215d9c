#include "binding/registration.h"

#include <cstdlib>

#include "binding/js.h"
#include "binding/lib.h"
#include "engine-native/system_info/mac.h"
#include "engine/log/panic_hook.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/runtime.h"

namespace binding {
namespace {

void enable_stack_traces() {
  const char* name = engine::runtime::stack_trace_switch;
  const char* value = std::getenv(name);
  if (value && engine_native::system_info::is_utf8(value)) return;
  if (::setenv(name, "1", 1) != 0) engine::fault("fail to set the stack trace switch");
}

// Functions bind no state; the finalizer is there so the host has something to call when it
// collects one.
void finalize_function(napi_env, void*, void*) {}

}  // namespace

bool register_module(napi_env env, napi_value exports, std::span<const ExportRow> table) {
  // The host exits from its main thread (process.exit, or the end of the event loop): the workers
  // then park before any exit handler destroys what they may still be using.
  engine::runtime::park_workers_before_exit_handlers();
  enable_stack_traces();
  engine::log::install_panic_hook();
  install_native_platform_facts();

  for (const ExportRow& row : table) {
    if (!row.callback) continue;
    napi_value function = nullptr;
    napi_status status =
        NAPI(create_function)(env, row.native_name.data(), row.native_name.size(), row.callback, nullptr, &function);
    if (status == napi_pending_exception) return false;
    check_status(status, "napi_create_function");
    MC_NAPI_CHECK(NAPI(add_finalizer)(env, function, nullptr, &finalize_function, nullptr, nullptr));
    if (!js_set_property(env, exports, row.js_name, function)) return false;
  }
  return true;
}

napi_value register_entry(napi_env env, napi_value exports, std::span<const ExportRow> table) noexcept {
  try {
    bind_node_api_once(env);
    (void)register_module(env, exports, table);
  } catch (...) {
    // The host has no way to receive a C++ exception; hand it the fault as a JavaScript error when
    // it can still take one (the host's own functions may be missing, so this may fail too).
    try {
      std::string text = current_exception_text();
      bool pending = false;
      if (NAPI(is_exception_pending)(env, &pending) == napi_ok && !pending) js_throw_error(env, text);
    } catch (...) {
    }
  }
  return exports;
}

}  // namespace binding
