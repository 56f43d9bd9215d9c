#include "engine/config/build_settings.h"

#include "engine/config/build_settings_data.h"

namespace engine::config {
namespace {

// The configure step refuses a settings file without the required settings, so a miss here can
// only be an optional one.
std::string_view required(std::string_view name) noexcept { return build_setting(name).value_or(std::string_view{}); }

}  // namespace

std::optional<std::string_view> build_setting(std::string_view name) noexcept {
  for (std::size_t i = 0; i < detail::build_setting_count; ++i) {
    const auto& entry = detail::build_setting_entries[i];
    if (entry.name == name) return std::string_view(reinterpret_cast<const char*>(entry.data), entry.size);
  }
  return std::nullopt;
}

std::string_view store_cipher_key() noexcept {
  static const std::string_view value = required("store_cipher_key");
  return value;
}

std::string_view keyed_blob_password() noexcept {
  static const std::string_view value = required("keyed_blob_password");
  return value;
}

std::string_view white_label_table() noexcept {
  static const std::string_view value = required("white_label_table");
  return value;
}

}  // namespace engine::config
