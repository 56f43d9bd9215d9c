// White-label editions: partner applications built on the platform, known from a table that comes
// with the build. An edition gives the application its kind, brand name and bundle id, and the API
// key pair with which back-end requests are signed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/app/app_info.h"
#include "engine/app/js_config.h"
#include "engine/app/services.h"

namespace engine::whitelabel {

struct WhiteLabel {
  std::string bundle_id;
  std::string brand_name;
  app::AppKind app = app::AppKind::Unknown;
  std::string key;     // key word: cipher key material of the edition's API keys
  std::string canary;  // enciphered API key per environment (hexadecimal); may be empty
  std::optional<std::string> sit;
  std::string prod;  // also serves pre
  bool operator==(const WhiteLabel&) const = default;
};

// Reads the built-in table (a JSON array of editions) anew on every call; a table that does not
// read is a fault.
std::vector<WhiteLabel> load_white_labels();

// Reads a table text; the reader's error text on failure.
std::expected<std::vector<WhiteLabel>, std::string> read_white_labels(std::string_view json_text);

// The first edition, in table order, whose bundle id equals `bundle_id` byte for byte.
std::optional<WhiteLabel> find_white_label(std::span<const WhiteLabel> editions, std::string_view bundle_id);

// What an application id selects among the built-in table's editions (see
// `app::install_edition_lookup`, which the module's host points here).
std::optional<app::AppIdMatch> match_edition(std::string_view bundle_id);

// The API key pair of the running application (reads `AppInfo`, so it faults before `initEngine`).
app::ApiKeyPair white_label_api_key();

// The same for a given description and table.
app::ApiKeyPair white_label_api_key_for(const app::AppInfo& info, std::span<const WhiteLabel> editions);

// Deciphers a stored API key: hexadecimal digits of AES-256-CBC/PKCS#7 ciphertext under the key
// md5_hex(key_word) and the IV md5_hex(env_text)[0..16], whose plaintext is "app key|app secret".
// A failed decipherment or a plaintext without "|" gives two empty texts; a value that is not
// hexadecimal is a fault.
app::ApiKeyPair decrypt_api_key(std::string_view key_word, std::string_view env_text, std::string_view stored_hex);

}  // namespace engine::whitelabel
