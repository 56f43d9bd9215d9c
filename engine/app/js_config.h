// The engine configuration that JavaScript hands to `initEngine` (`JsConfig`), and the app
// configuration that `setConfig` accepts on its own (`Config`). Readers return the reader's error
// text; the export glue prefixes it ("invalid engine config: ", "invalid app config: ").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "engine/app/app_info.h"

namespace engine::app {

// Telemetry sink: JSON {"type": "noop"} or {"type": "http", "url": …}; absent or null is NoOp.
struct BeaconNoOp {
  bool operator==(const BeaconNoOp&) const = default;
};
struct BeaconHttp {
  std::string url;
  bool operator==(const BeaconHttp&) const = default;
};
using BeaconConfig = std::variant<BeaconNoOp, BeaconHttp>;

struct Portfolio {
  bool server_achieves_pl = false;
  bool operator==(const Portfolio&) const = default;
};

struct Config {
  Portfolio portfolio;
  bool operator==(const Config&) const = default;
};

struct JsConfig {
  std::string language;  // handed unchanged to `set_language`
  // The application part: version, build, brand_name, bundle_id, kind, env. `device` and `os` are
  // left empty; `build_app_info` adds them.
  AppInfo app;
  BeaconConfig beacon;
  bool enable_sentry = false;
  bool server_achieves_pl = false;
  bool operator==(const JsConfig&) const = default;
};

// What an "app_id" selects: a built-in kind (no overrides) or a white-label edition.
struct AppIdMatch {
  AppKind kind = AppKind::Unknown;
  std::string brand_name;
  std::string bundle_id;
  bool operator==(const AppIdMatch&) const = default;
};

// Byte-for-byte: "Unknown", the built-in bundle ids of Pro and Qrn, then the first edition of the
// white-label table with that bundle id. No match gives nothing ("unknown app_id").
std::optional<AppIdMatch> match_app_id(std::string_view app_id);

// The white-label table sits above this module: the module's host installs its lookup at load
// (`whitelabel::match_edition`). Without one no edition matches.
using EditionLookup = std::optional<AppIdMatch> (*)(std::string_view bundle_id);
void install_edition_lookup(EditionLookup lookup) noexcept;

std::expected<JsConfig, std::string> read_js_config(std::string_view text);
std::expected<Config, std::string> read_app_config(std::string_view text);

// The application part of `config` with the device and operating-system facts added.
AppInfo build_app_info(const JsConfig& config, DeviceInfo device, OsInfo os);

}  // namespace engine::app
