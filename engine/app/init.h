// The engine-core steps of `initEngine`, in the order the rest of the engine relies on. The export
// glue reads the configuration first (`read_js_config`; on failure nothing here runs), makes sure
// the runtime exists, calls this, and then starts crash reporting when `config.enable_sentry`.
#pragma once

#include "engine/app/js_config.h"

namespace engine::app {

// 1. set_language(config.language); 2. device and OS facts (`platform_facts`); 3. build and publish
// `AppInfo` (a later call keeps the first one); 4. start_beacon(config.beacon);
// 5. set_portfolio_config(config.server_achieves_pl). Returns whether the description was published
// by this call.
bool apply_engine_config(const JsConfig& config);

}  // namespace engine::app
