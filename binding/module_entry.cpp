// The library's one exported symbol. Everything else is hidden (version script), so two copies of
// the module, or another module built from the same sources, never bind to each other's symbols.
#include "binding/export_table.h"
#include "binding/registration.h"
#include "binding/ws_services.h"

extern "C" __attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  binding::install_websocket_services();
  return binding::register_entry(env, exports, binding::export_table());
}
