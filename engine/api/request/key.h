// API key lookup: the application key and secret of an application kind in an environment. The key
// table and the passphrases are build settings ("api_key_table", "api_key_passphrases"), never
// literals here and never logged:
//   api_key_table        {"<table code>": {"canary": "<hex>", "sit": "<hex>", "prod": "<hex>"}, …}
//   api_key_passphrases  {"pro": "<passphrase>", "qrn": "<passphrase>"}
// An entry is AES-256-CBC ciphertext in hexadecimal of "<key>|<secret>" (key: the MD5 hex digest of
// the passphrase; IV: the first 16 characters of the MD5 hex digest of the environment name).
#pragma once

#include <string_view>

#include "engine/app/app_info.h"
#include "engine/app/services.h"

namespace engine::api::request {

// canary, sit, and prod (also for pre).
app::Env key_env(app::Env env) noexcept;
// The table code of a kind.
std::string_view key_table_code(app::AppKind kind) noexcept;

// The pair, or the empty pair with the warning "empty api key for {} & {}".
app::ApiKeyPair api_key_for(app::AppKind kind, app::Env env);

// Installs `api_key_for` as the engine's key lookup (engine/app/services.h).
void install_api_key_lookup() noexcept;

}  // namespace engine::api::request
