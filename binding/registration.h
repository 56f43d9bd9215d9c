// Module registration: what `napi_register_module_v1` does for every JavaScript environment that
// loads the module. It builds no runtime, reads no configuration and starts no thread.
#pragma once

#include <span>

#include "binding/export_table.h"

namespace binding {

// Registration in order: turns stack traces in fault reports on when the switch is unset or
// unreadable, puts the logging fault hook in front of the chain, then creates the functions of
// `table` that have a callback, in order, on `exports`. Returns false when a JavaScript exception
// became pending: the functions set so far stay, the rest are not created. Other failing statuses
// are faults.
bool register_module(napi_env env, napi_value exports, std::span<const ExportRow> table);

// The module entry's body: binds Node-API (first registration of the process), registers the
// table, and returns `exports`. Never throws: a fault here is left as a pending JavaScript
// exception when the host can still take one.
napi_value register_entry(napi_env env, napi_value exports, std::span<const ExportRow> table) noexcept;

}  // namespace binding
