// Start-up exports: initEngine, initLogger, setConfig. Synchronous, no receiver; each returns
// undefined.
#pragma once

#include "binding/js.h"

namespace binding {

// Reads the engine configuration (argument 0, JSON text), enters the runtime, sets the language,
// publishes the application description (first call only) with the device facts, starts telemetry
// and stores the portfolio flag. A text that does not read throws "invalid engine config: " and the
// reader's reason, before any state changes.
napi_value init_engine(CallContext& cx);
// Installs the log files on the first call (the folder follows from the application's name, so it
// faults "app is not initialized" before initEngine); later calls switch the filter. Argument 0
// is verbose only when it is the boolean true.
napi_value init_logger(CallContext& cx);
// Reads the application setting (argument 0, JSON text) and stores the portfolio flag; a text
// that does not read throws "invalid app config: " and the reason.
napi_value set_config(CallContext& cx);

// The device and operating-system facts initEngine records, from the platform's readers.
void install_native_platform_facts() noexcept;

}  // namespace binding
