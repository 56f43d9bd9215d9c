// Built-in keys, passwords and data tables. They come from one build settings file
// (config/build-settings.conf) read when the build is configured; they are fixed for the life of
// the process. Never log a value read here.
#pragma once

#include <optional>
#include <string_view>

namespace engine::config {

// The 32-byte AES-256 key of the session-store values.
std::string_view store_cipher_key() noexcept;

// The PBKDF2 password of the keyed blobs.
std::string_view keyed_blob_password() noexcept;

// The white-label edition table: one JSON text, an array of editions.
std::string_view white_label_table() noexcept;

// Any setting by name; nothing when the build settings file does not give it. For settings that
// only some builds carry; the required ones above are checked when the build is configured.
std::optional<std::string_view> build_setting(std::string_view name) noexcept;

}  // namespace engine::config
