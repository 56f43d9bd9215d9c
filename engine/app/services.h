// Narrow hooks onto services of other subsystems that the engine core calls. Each subsystem that
// owns the service installs its function once at start-up; until then the default below applies.
// Installing and calling are safe from any thread (one atomic pointer per hook).
#pragma once

#include <string>

#include "engine/app/app_info.h"
#include "engine/app/js_config.h"

namespace engine::app {

struct ApiKeyPair {
  std::string app_key;
  std::string app_secret;
  bool operator==(const ApiKeyPair&) const = default;
};

// The key module's built-in API key of an application kind in an environment (pre uses prod's).
// Default until installed: the warning "empty api key for {} & {}" and an empty pair.
using ApiKeyForFn = ApiKeyPair (*)(AppKind kind, Env env);
void install_api_key_for(ApiKeyForFn fn) noexcept;
ApiKeyPair api_key_for(AppKind kind, Env env);

// Starts the telemetry worker with the configuration's sink (after `AppInfo` is published).
// Default until installed: nothing is started.
using StartBeaconFn = void (*)(const BeaconConfig& config);
void install_start_beacon(StartBeaconFn fn) noexcept;
void start_beacon(const BeaconConfig& config);

// Stores the process-wide portfolio flag of the reactive app state (`initEngine`, `setConfig`).
// Default until installed: the flag is kept here and handed to the hook when it is installed.
using SetPortfolioConfigFn = void (*)(bool server_achieves_pl);
void install_set_portfolio_config(SetPortfolioConfigFn fn);
void set_portfolio_config(bool server_achieves_pl);

// The device and operating-system facts that `initEngine` puts into `AppInfo`. A fact the system
// does not give is the empty text. Default: the Linux stand-in (/etc/machine-id, gethostname,
// the DMI product name, uname's release, os name "linux").
struct PlatformFacts {
  DeviceInfo device;
  OsInfo os;
};
using PlatformFactsFn = PlatformFacts (*)();
void install_platform_facts(PlatformFactsFn fn) noexcept;
PlatformFacts platform_facts();

}  // namespace engine::app
