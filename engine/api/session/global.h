// The process-wide session store and its key rules.
//
// Until the first `httpNew` the store is `Cache` (every key) over `Crypto` over `Dummy`: values
// live in memory only. `session_store_init` replaces it once by `Cache` (`persist_key_filter`)
// over `Crypto` over the file "session" in the application's data folder. Entries of the first
// store are not carried over: after the switch every key is read from the file again.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/api/session/store.h"

namespace engine::api::http {
struct HttpClient;
}

namespace engine::api::session {

// A handle to the current store (made on first use). A handle already taken keeps working on the
// store it names after a replacement.
SessionStorePtr session_store();

// The in-memory store: `Cache` over `Crypto` over `Dummy`, every key accepted.
std::unique_ptr<SessionStore> session_default_init();

// The file store: `Cache` (`persist_key_filter`) over `Crypto` over the file at `path`.
std::unique_ptr<SessionStore> file_session_store(std::filesystem::path path);

// Switches the process to the file store in the application's data folder ("session" in the folder
// named by `app_name`). Only the first call of the process switches (and returns true); later calls
// do nothing. Faults "app is not initialized" before `initEngine` (and then switches nothing).
bool session_store_init();

// Test support: puts `store` in place of the current one.
void replace_session_store(SessionStorePtr store);

// False for the plain trade keys "trade_token" and "trade_refresh_token" (they live in memory
// only); true for every other key, channel-qualified trade keys included.
bool persist_key_filter(std::string_view key) noexcept;

// The store key of a key named by JavaScript: the key itself when the session id is empty or the
// key is "token" or "refresh_token" (shared by every client), else key ":" session id.
std::string token_key_filter(std::string_view session_id, std::string_view key);
std::string token_key_filter(const http::HttpClient& client, std::string_view key);

}  // namespace engine::api::session
