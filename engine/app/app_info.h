// The application description: which application the engine serves (kind, white-label edition,
// environment, version, device and operating system). It is published once per process by
// `initEngine` and read from every thread afterwards without a lock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace engine::app {

// Which application this is. The order is the declared order of the kinds.
enum class AppKind : std::uint8_t { Unknown, Pro, Qrn };

// The back-end environment. `Prod` is the default.
enum class Env : std::uint8_t { Canary, Sit, Pre, Prod };

struct DeviceInfo {
  std::string id;     // the machine's stable identifier
  std::string name;   // host name
  std::string model;  // hardware model
  bool operator==(const DeviceInfo&) const = default;
};

struct OsInfo {
  std::string name;  // "windows", "macos" (and "linux" for the Linux stand-in)
  std::string version;
  bool operator==(const OsInfo&) const = default;
};

struct AppInfo {
  std::string version;
  std::string build;
  std::string brand_name;  // white-label brand name; empty means no override
  std::string bundle_id;   // white-label bundle id; empty means no override
  AppKind kind = AppKind::Unknown;
  Env env = Env::Prod;
  std::optional<DeviceInfo> device;
  std::optional<OsInfo> os;
  bool operator==(const AppInfo&) const = default;
};

// "canary", "sit", "pre", "prod".
std::string_view env_name(Env env) noexcept;
// "unknown", "pro", "qrn": the kind's text form in telemetry, crash reports and the edition table.
std::string_view edition_kind_name(AppKind kind) noexcept;
// "Unknown", "Tessaro Pro", "Pellion Trading Terminal".
std::string_view product_name(AppKind kind) noexcept;
// The "app_id" that selects the kind directly; also the default "x-bundle-id".
std::string_view builtin_bundle_id(AppKind kind) noexcept;

// Compares with "unknown", "pro", "qrn" ignoring ASCII letter case; any other text gives
// "Matching variant not found".
std::expected<AppKind, std::string> parse_edition_kind(std::string_view text);

// Fills the process-wide set-once cell. Returns false (and drops `info`) when it was already filled.
bool publish_app_info(AppInfo info);

// The published record, valid for the life of the process. Faults "app is not initialized" before
// `publish_app_info`. One acquire load, no lock.
const AppInfo& app_info();
AppKind app_kind();
Env app_env();

// The brand-name override when set, else the product name of the kind. Names the application's
// folders (data folder, log folder).
std::string app_name();
std::string app_name_of(const AppInfo& info);

// Cached on first use: whether the application is of kind `Qrn`. Faults like `app_info` when used
// before publication (a later use then tries again).
bool is_qrn_edition();

// Engine identity.
inline constexpr std::string_view engine_name = "engine";
inline constexpr std::string_view engine_version = "0.11.12";
// "engine@0.11.12", built once on first use.
std::string_view engine_name_version_init();

}  // namespace engine::app
