/*
 * Fetches the quote configuration and puts it in force. An answer passes through three stages,
 * each able to end the fetch with an error: the JSON record, the Base64 file data and the
 * configuration text inside it. The refresh step wraps this fetch with the session store, which
 * supplies the hash to send and receives a newer configuration. It turns a failure into a log
 * line, so the clock synchronisation that follows still runs.
 */
#include "engine/components/quote/api/config/quote_app/quote_app.h"

#include <boost/asio/awaitable.hpp>

#include "engine/api/clock/clock.h"
#include "engine/api/session/global.h"
#include "engine/components/quote/config/quote_app/quote_app.h"
#include "engine/log/log.h"
#include "engine/runtime/spawn.h"
#include "engine/util/base64.h"
#include "engine/util/json/record.h"

namespace engine::components::quote::api::config::quote_app {

namespace {

namespace json = util::json;
namespace cfg = components::quote::config::quote_app;
using http::ApiError;
using http::ErrorCode;

constexpr std::string_view decode_target = "engine::components::quote::config::quote_app";
constexpr std::string_view context_target = "engine::context";

// Shared by the answer record and the configuration text, so both failures carry the same code and
// prefix and differ only in the reason.
ApiError unmarshal_error(std::string_view reason) {
  return ApiError::other(ErrorCode::Unmarshal, fmt::format("fail to unmarshal json response: {}", reason));
}

}  // namespace

// The pointer is never used; its type alone selects this description, which ties the JSON keys to
// the members they fill.
constexpr auto json_record(const QuoteAppConfig*) {
  using json::field;
  return json::record<QuoteAppConfig>("QuoteAppConfig", field("has_update", &QuoteAppConfig::has_update),
                                      field("hash_code", &QuoteAppConfig::hash_code),
                                      field("file_data", &QuoteAppConfig::file_data));
}

std::expected<QuoteAppConfig, std::string> read_quote_app_answer(const json::Value& data) {
  auto r = json::read<QuoteAppConfig>(data, json::Context{json::Mode::text});
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

// Client and hash are taken by value so that the coroutine owns them while it is suspended. An
// absent and an empty hash are treated alike: the query stays a default value with no members.
http::AsyncResult<QuoteAppConfig> request_quote_app_config(http::HttpClientPtr client, std::optional<std::string> hash) {
  json::Value query;
  if (hash && !hash->empty()) {
    json::Object members;
    members.push_back(json::Member{"hash_code", json::Value(*hash)});
    query = json::Value(std::move(members));
  }
  auto answer = co_await http::http_get(*client, std::string(kQuoteConfigPath), std::move(query),
                                        http::default_request_options());
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto record = read_quote_app_answer(answer->data);
  if (!record) co_return std::unexpected(unmarshal_error(record.error()));
  co_return std::move(*record);
}

http::AsyncResult<std::optional<QuoteConfigUpdate>> fetch_quote_config_update(http::HttpClientPtr client,
                                                                              std::optional<std::string> hash) {
  auto answer = co_await request_quote_app_config(std::move(client), std::move(hash));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // A success that holds nothing, distinct from the error returns; the file data is not looked at.
  if (!answer->has_update) co_return std::nullopt;
  auto bytes = util::base64_decode(answer->file_data);
  if (!bytes) {
    LOG_ERROR(decode_target, "fail to decode base64 for quote_app file_data: {}", bytes.error());
    co_return std::unexpected(ApiError::other(ErrorCode::Unmarshal, fmt::format("fail to decode base64: {}", bytes.error())));
  }
  // A view into `bytes`, not a copy, so `bytes` must stay alive until the text has been read.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto config = cfg::read_quote_app_config(text);
  if (!config) co_return std::unexpected(unmarshal_error(config.error()));
  // A named local, not a braced temporary in the co_return (see engine/runtime/spawn.h).
  QuoteConfigUpdate update{std::move(*config), std::move(answer->hash_code)};
  co_return std::move(update);
}

QuoteTask<QuoteTablesPtr> refresh_quote_app_config() {
  const engine::api::session::SessionStorePtr store = engine::api::session::session_store();

  // A cached text that does not read counts as nothing cached, without a line; its hash is then
  // never read, so it is never sent.
  std::optional<Configuration> cached;
  // The cached text is parsed before the hash is fetched, because a hash without a usable
  // configuration could bring a "no update" answer with nothing to publish.
  if (auto text = co_await store->get(std::string(kValueKey))) {
    if (auto config = cfg::read_quote_app_config(*text)) cached = std::move(*config);
  }
  std::optional<std::string> hash;
  if (cached) hash = co_await store->get(std::string(kHashKey));

  const http::HttpClientPtr client = http::global_http_client();
  auto outcome = co_await fetch_quote_config_update(client, std::move(hash));
  if (!outcome) {
    LOG_ERROR(context_target, "fail to fetch quote config: {}", http::api_error_display(outcome.error()));
  } else if (!*outcome) {
    // Nothing is written to the store here, as the cached entries are still current. Without a
    // cached configuration the tables stay as they are.
    if (cached) cfg::store_quote_tables(cfg::share_quote_config(std::move(*cached)));
  } else {
    // The first star opens the expected, the second the optional. The reference lets the moves
    // below take from the outcome; the text is written before the configuration is moved away.
    QuoteConfigUpdate& update = **outcome;
    // Value first, then hash (see the header).
    std::string text = cfg::write_quote_app_config(update.config);
    co_await store->set(std::string(kValueKey), std::move(text));
    co_await store->set(std::string(kHashKey), std::move(update.hash_code));
    cfg::store_quote_tables(cfg::share_quote_config(std::move(update.config)));
  }
  // Reached from all three branches, so after a failure the caller gets whatever tables were
  // already in force.
  co_return cfg::load_quote_tables();
}

QuoteTask<void> fetch_quote_app_config() {
  (void)co_await refresh_quote_app_config();
  // The local pointer keeps the client alive while the synchronisation is awaited.
  const http::HttpClientPtr client = http::global_http_client();
  co_await engine::api::clock::sync_server_clock(*client);
}

void quote_config_task() { runtime::spawn(fetch_quote_app_config()).detach(); }

}  // namespace engine::components::quote::api::config::quote_app
