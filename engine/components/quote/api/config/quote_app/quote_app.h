// The quote configuration task: once per process, right after the first `httpNew` has installed
// the shared client, it reads the cached configuration from the session store, asks the back-end
// whether a newer one exists (sending the cached one's hash), caches a newer one, publishes the
// configuration in the quote tables and then synchronises the server clock. No retry, no
// periodic refresh: a configuration that fails to arrive stays missing until the next process
// (and a failed fetch publishes nothing, not even a cached configuration that reads).
//
// Session entries: "app:quote_config::value" (the configuration's compact text) and
// "app:quote_config::hash" (the answer's "hash_code"). An update writes the value first and the
// hash second: a process that ends between the two keeps the old hash, so the next start asks
// with it and gets the update again (the other order would leave the new hash beside the old
// value, and the back-end would answer "no update" for good).
//
// Log lines: "fail to fetch quote config: {}" (ERROR, target "engine::context") for every failed
// fetch; "fail to decode base64 for quote_app file_data: {}" (ERROR, target
// "engine::components::quote::config::quote_app") before it when the file data is not Base64.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "engine/api/http/client.h"
#include "engine/api/http/result.h"
#include "engine/components/quote/config/quote_app/records.h"
#include "engine/components/quote/config/quote_app/tables.h"

namespace engine::components::quote::api::config::quote_app {

namespace http = engine::api::http;

using Configuration = components::quote::config::quote_app::QuoteAppConfig;
using components::quote::config::quote_app::QuoteTablesPtr;
// An engine runtime coroutine (awaiting one needs <boost/asio/awaitable.hpp>).
template <class T>
using QuoteTask = boost::asio::awaitable<T, boost::asio::any_io_executor>;

inline constexpr std::string_view kQuoteConfigPath = "/v2/quote/app_config";
inline constexpr std::string_view kValueKey = "app:quote_config::value";
inline constexpr std::string_view kHashKey = "app:quote_config::hash";

// The back-end's answer. All three keys are required whatever `has_update` says.
struct QuoteAppConfig {
  bool has_update = false;
  std::string hash_code;
  std::string file_data;  // standard Base64 of the configuration text; read only on an update
  friend bool operator==(const QuoteAppConfig&, const QuoteAppConfig&) = default;
};

// A newer configuration and the hash that identifies it.
struct QuoteConfigUpdate {
  Configuration config;
  std::string hash_code;
};

// The answer's data read strictly (a repeated key is an error); the error is the reader's text.
std::expected<QuoteAppConfig, std::string> read_quote_app_answer(const util::json::Value& data);

// GET "/v2/quote/app_config" with "hash_code" only for a non-empty hash. A data that is no answer
// record is 40003 "fail to unmarshal json response: {reader's text}".
http::AsyncResult<QuoteAppConfig> request_quote_app_config(http::HttpClientPtr client, std::optional<std::string> hash);

// One fetch: the failure, no update (nothing), or an update. The file data is decoded only for an
// update: bad Base64 is 40003 "fail to decode base64: {}", a text that is no configuration 40003
// "fail to unmarshal json response: {}".
http::AsyncResult<std::optional<QuoteConfigUpdate>> fetch_quote_config_update(http::HttpClientPtr client,
                                                                              std::optional<std::string> hash);

// The configuration step (see the top of this file); gives the configuration in force when it
// ends. Never fails.
QuoteTask<QuoteTablesPtr> refresh_quote_app_config();

// The configuration step, then one synchronisation of the server clock, whatever happened.
QuoteTask<void> fetch_quote_app_config();

// Starts `fetch_quote_app_config` on the engine runtime, detached: nobody awaits it, its outcome
// is dropped and a fault ends that task only. The binding installs this as the first `httpNew`'s
// start hook.
void quote_config_task();

}  // namespace engine::components::quote::api::config::quote_app
