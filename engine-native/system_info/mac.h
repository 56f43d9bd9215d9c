// The macOS readers of the operating-system version, the hardware model and the host UUID. Each
// takes its inputs from a MacSystemSource, so tests feed fixture property lists and system values;
// each never fails: every failure becomes its fallback text, and nothing is logged.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/util/text/utf8.h"

namespace engine_native::system_info {

inline constexpr std::string_view system_version_plist = "/System/Library/CoreServices/SystemVersion.plist";

// What the readers ask of the system.
class MacSystemSource {
 public:
  virtual ~MacSystemSource() = default;
  // The whole file, or nothing when it cannot be opened or read.
  virtual std::optional<std::string> read_file(std::string_view path) = 0;
  // The raw value of a system control name (sysctlnametomib, then sysctl for the size and the
  // bytes), terminating NUL included; nothing when the name is unknown or a call fails.
  virtual std::optional<std::string> sysctl_value(std::string_view name) = 0;
  // The 16-byte host UUID (gethostuuid with a zero wait limit); nothing when the call fails.
  virtual std::optional<std::array<std::uint8_t, 16>> host_uuid() = 0;
};

// The product version read from SystemVersion.plist, or the reason it could not be read
// ("SystemVersion.plist is not a dictionary", "ProductVersion is missing", "Version is not a
// string", or the file or parse error).
std::expected<std::string, std::string> product_version_from(MacSystemSource& source);

// The product version ("14.2.1"), "unknown" on any failure.
std::string read_product_version(MacSystemSource& source);
// The hardware model ("MacBookPro18,3"), the empty text on any failure.
std::string read_hw_model(MacSystemSource& source);
// The host UUID, 36 characters in upper case, the empty text when it cannot be read.
std::string read_host_uuid(MacSystemSource& source);

// 16 bytes in the order given as 8-4-4-4-12 upper-case hexadecimal groups.
std::string format_uuid(const std::array<std::uint8_t, 16>& bytes);

// True when `bytes` is well-formed UTF-8.
inline bool is_utf8(std::string_view bytes) noexcept { return engine::util::text::is_valid_utf8(bytes); }

}  // namespace engine_native::system_info
