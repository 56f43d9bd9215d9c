/*
 * Turns the raw answers of a MacSystemSource into the version, model and UUID texts. The version
 * goes through a chain of checks (file read, UTF-8, property list, dictionary, key, string) and
 * product_version_from reports the first one that fails. The three read_ functions sit on top and
 * turn both missing values and exceptions into their fallback text.
 */
#include "engine-native/system_info/mac.h"

#include "engine-native/system_info/plist.h"

namespace engine_native::system_info {

std::expected<std::string, std::string> product_version_from(MacSystemSource& source) {
  auto content = source.read_file(system_version_plist);
  if (!content) return std::unexpected(std::string("SystemVersion.plist cannot be read"));
  // The property list parser copies bytes through without checking their encoding, so this check
  // keeps the returned version valid UTF-8.
  if (!is_utf8(*content)) return std::unexpected(std::string("SystemVersion.plist is not UTF-8"));
  auto plist = parse_plist(*content);
  if (!plist) return std::unexpected(plist.error());
  const auto* dict = std::get_if<PlistDict>(&plist->value);
  if (!dict) return std::unexpected(std::string("SystemVersion.plist is not a dictionary"));
  const PlistValue* version = plist_find(*dict, "ProductVersion");
  if (!version) return std::unexpected(std::string("ProductVersion is missing"));
  const auto* text = std::get_if<std::string>(&version->value);
  if (!text) return std::unexpected(std::string("Version is not a string"));
  return *text;
}

std::string read_product_version(MacSystemSource& source) {
  try {
    return product_version_from(source).value_or("unknown");
  } catch (...) {
    return "unknown";
  }
}

std::string read_hw_model(MacSystemSource& source) {
  try {
    auto value = source.sysctl_value("hw.model");
    if (!value) return {};
    // Drops one terminating NUL at most; the empty test comes first because back() on an empty
    // string is undefined.
    if (!value->empty() && value->back() == '\0') value->pop_back();
    if (!is_utf8(*value)) return {};
    return *value;
  } catch (...) {
    return {};
  }
}

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10; 32 digits and 4 dashes fill the 36 reserved
    // characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

std::string read_host_uuid(MacSystemSource& source) {
  try {
    auto uuid = source.host_uuid();
    return uuid ? format_uuid(*uuid) : std::string();
  } catch (...) {
    return {};
  }
}

}  // namespace engine_native::system_info
