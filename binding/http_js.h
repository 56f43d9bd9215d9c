// The HTTP family of exports: `httpNew` makes a `JsHttp` (its own API client with its own service
// stack), and the other exports act on it as their receiver.
//
// A `JsHttp` holds its current client in a cell that is swapped whole: tasks load the client once
// at the call and keep it, whatever `httpSetURL` / `httpSetHeader` install later. The first
// `JsHttp` of the process also becomes the engine's shared client (`first_js_http`), which the
// language and user-state changes rebuild.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "binding/box.h"
#include "binding/js.h"
#include "engine/api/http/client.h"
#include "engine/helper/decode/duration.h"
#include "engine/helper/decode/map_string_string.h"

namespace binding {

struct JsHttp {
  static const BoxKind box_kind;

  std::shared_ptr<engine::api::http::ClientCell> client;
  bool shared = false;
};

// ----- argument records -----

// Argument 0 of `httpNew`; also accepted as an array in this order.
struct HttpClientConfig {
  std::string base_url;
  engine::helper::decode::CompactTextMap headers;
  std::string session_id;
};
std::expected<HttpClientConfig, std::string> read_http_client_config(std::string_view text);

// Argument 3 of `httpRequest`: `keepalive` beside the request's options.
struct HttpRequestOptions {
  bool keepalive = true;
  std::optional<std::string> account_channel;
  engine::helper::decode::CompactTextMap headers;
  engine::helper::decode::CompactTextMap meta;
  std::optional<engine::helper::decode::duration::Duration> timeout;
};
std::expected<HttpRequestOptions, std::string> read_http_request_options(std::string_view text);
engine::api::http::RequestOptions to_request_options(HttpRequestOptions options);

// The rejection text of `httpRequest`: "message" first (the code's display text for "request" and
// "other" errors, empty for "http", the `msg` for "web_socket"), then the error's tagged fields.
std::string request_rejection_json(const engine::api::http::ApiError& error);
// The resolution text of `httpRequest`: {"data": any, "headers": {text: text}}, as
// `js_api_response_to_json` writes it from the answer's headers put in a `HeaderMap`.
std::string request_answer_json(const engine::api::service::ApiResponse& response);

// ----- the first JsHttp -----

struct FirstJsHttp {
  std::shared_ptr<engine::api::http::ClientCell> cell;
  bool shared = true;
};
// The first JsHttp's cell, once an `httpNew` has installed it.
const FirstJsHttp* first_js_http() noexcept;

// What the first `httpNew` starts once the shared client is in place (the quote configuration
// fetch). Until a hook is installed nothing starts.
using QuoteConfigStart = void (*)();
void install_quote_config_start(QuoteConfigStart start) noexcept;

// The changes that follow the user state and the language. `session_id_change` sets the session id
// (any text, the empty one included); `language_change` inserts "accept-language" (an empty text
// stays as an empty value) and then tells the telemetry worker the new "lang".
engine::api::http::HttpClient session_id_change(std::string account_channel, engine::api::http::HttpClient client);
engine::api::http::HttpClient language_change(std::string_view language, engine::api::http::HttpClient client);

// The same changes applied to the first JsHttp and the shared client (for `engineStateMutate` when
// the record names an account channel, and `engineSetLanguage` when the language changed); each
// does nothing before the first `httpNew`.
void apply_account_channel_to_first_client(std::string account_channel);
void apply_language_to_first_client(std::string language);

// ----- exports -----

napi_value http_new(CallContext& cx);
napi_value http_set_url(CallContext& cx);
napi_value http_set_header(CallContext& cx);
napi_value http_request(CallContext& cx);
napi_value http_get_file(CallContext& cx);
napi_value http_set_session(CallContext& cx);
napi_value http_get_session(CallContext& cx);
napi_value http_renew_token(CallContext& cx);
napi_value http_renew_trade_token(CallContext& cx);
napi_value http_renew_qrn_token(CallContext& cx);
napi_value http_is_cn(CallContext& cx);
napi_value http_update_beacon(CallContext& cx);
napi_value http_rotate_beacon(CallContext& cx);

// `httpIsCN` with the probe URL given: true for a 2xx answer or no answer at all, false for any
// other status; no URL counts as no answer. The export passes the URL of the probe host setting.
napi_value probe_region(CallContext& cx, std::optional<std::string> probe_url);

}  // namespace binding
