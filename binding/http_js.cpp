/*
 * Builds HTTP clients for JavaScript and changes them afterwards. Creation reads a JSON config,
 * assembles a client with its own service stack, puts it in a cell and boxes that cell as a
 * JsHttp. Later changes go through rebuild_http_client on the cell, with a function that takes the
 * client and returns the changed one. The first JsHttp of the process is special: its client is
 * also installed as the global one, and account channel and language changes from outside are
 * applied to it. The beacon exports need no JsHttp and work on the process-wide beacon client.
 */
#include "binding/http_js.h"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

#include "binding/binding_service.h"
#include "binding/channel.h"
#include "binding/engine_runtime.h"
#include "engine/api/beacon/client.h"
#include "engine/api/beacon/shared_state.h"
#include "engine/api/beacon/service.h"
#include "engine/api/service/stack.h"
#include "engine/api/service/transport_service.h"
#include "engine/api/session/global.h"
#include "engine/helper/decode/de.h"
#include "engine/log/log.h"
#include "engine/util/json/record.h"
#include "engine/whitelabel/white_label.h"

namespace binding {

namespace json = engine::util::json;
namespace http = engine::api::http;
namespace decode = engine::helper::decode;

const BoxKind JsHttp::box_kind{"marketcore::http::JsHttp"};

namespace {

// The headers of the config and both the headers and meta of a request go through this reader, so
// all three accept the same shapes.
json::ReadResult<decode::CompactTextMap> read_text_map(const json::Value& v) {
  return decode::read_map_string_string(v);
}

// A time-out: null is refused like any other value the duration reader does not take.
json::ReadResult<std::optional<decode::duration::Duration>> read_timeout(const json::Value& v) {
  // The reader's value is wrapped by hand because the field is optional while the reader yields a
  // plain duration; its error passes through unchanged.
  auto d = decode::duration::read_duration(v);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::optional<decode::duration::Duration>(*d);
}

// An account channel: a text, or null for none.
json::ReadResult<std::optional<std::string>> read_account_channel(const json::Value& v) {
  // None is a successful read holding an empty optional, not an error: null gives no channel,
  // "abc" gives that text, and 5 is refused as not being a string.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  return std::optional<std::string>(v.as_string());
}

}  // namespace

// base_url is the one field without the optional mark.
constexpr auto json_record(const HttpClientConfig*) {
  return json::record<HttpClientConfig>("HttpClientConfig", json::field("base_url", &HttpClientConfig::base_url),
                                        json::field("headers", &HttpClientConfig::headers).optional().read_with(read_text_map),
                                        json::field("session_id", &HttpClientConfig::session_id).optional());
}

constexpr auto json_record(const HttpRequestOptions*) {
  return json::record<HttpRequestOptions>(
      "Options", json::field("keepalive", &HttpRequestOptions::keepalive).optional().read_with(decode::de::read_flag_field),
      json::field("account_channel", &HttpRequestOptions::account_channel).optional().read_with(read_account_channel),
      json::field("headers", &HttpRequestOptions::headers).optional().read_with(read_text_map),
      json::field("meta", &HttpRequestOptions::meta).optional().read_with(read_text_map),
      json::field("timeout", &HttpRequestOptions::timeout).optional().read_with(read_timeout));
}

// The error text comes back to the caller unprefixed; http_new puts "invalid http config: " in
// front of it.
std::expected<HttpClientConfig, std::string> read_http_client_config(std::string_view text) {
  return json::read_text<HttpClientConfig>(text);
}

std::expected<HttpRequestOptions, std::string> read_http_request_options(std::string_view text) {
  // Only the object form: the options are named, never positional.
  auto parsed = json::parse(text);
  // A text that does not parse skips this check on purpose: read_text below reads it again and
  // reports the syntax error. A parsed non-object such as [1] or 5 is refused here, with its line
  // and column added by hand to the message.
  if (parsed && !parsed->is_object()) {
    auto at = json::position_of(text, *parsed, *parsed, json::Anchor::first);
    return std::unexpected(json::invalid_type(*parsed, "struct Options").message + " at line " + std::to_string(at.line) +
                           " column " + std::to_string(at.column));
  }
  return json::read_text<HttpRequestOptions>(text);
}

// Takes the options by value and empties them: values are moved, keys copied. keepalive has no
// counterpart in the result, so it must be read before the options are handed over.
http::RequestOptions to_request_options(HttpRequestOptions options) {
  http::RequestOptions out;
  out.account_channel = std::move(options.account_channel);
  for (auto& [k, v] : options.headers) out.headers.emplace(k, std::move(v));
  for (auto& [k, v] : options.meta) out.meta.emplace(k, std::move(v));
  // Without a time-out the field keeps the default that RequestOptions gives it.
  if (options.timeout) out.timeout = options.timeout->to_chrono();
  return out;
}

// ----- the first JsHttp -----

namespace {

std::once_flag first_once;
// Null until the first http_new gets as far as filling it, then set for good. The release store
// pairs with the acquire load in first_js_http, so a thread that sees the pointer also sees the
// finished object.
std::atomic<const FirstJsHttp*> first_slot{nullptr};
std::atomic<QuoteConfigStart> quote_config_start{nullptr};

// Fills the slot unless an earlier call did; true when this call filled it.
bool try_fill_first(const std::shared_ptr<http::ClientCell>& cell) {
  bool filled = false;
  // call_once runs the lambda on this thread before returning, so capturing the local flag by
  // reference is sound. Calls that lose the race wait for the winner and return false.
  std::call_once(first_once, [&] {
    // Kept for the life of the process: the shared client outlives the JavaScript object.
    first_slot.store(new FirstJsHttp{cell, true}, std::memory_order_release);
    filled = true;
  });
  return filled;
}

// The inner layer picks signing by the base URL; every JsHttp gets a stack of its own.
std::unique_ptr<engine::api::service::Service> build_stack(const std::string& base_url, const Channel& channel) {
  // Layers are built from the inside out: transport, then beacon, then the layers chosen by base
  // URL, then BindingService, which meets a request first and holds the channel to JavaScript.
  auto shared = engine::api::beacon::load_global_shared_state();
  auto bottom = std::make_unique<engine::api::beacon::BeaconService>(
      std::move(shared.beacon), std::make_unique<engine::api::service::TransportService>(std::move(shared.transport)));
  // The API key is passed as a function rather than a value, so it is not read at this point.
  std::unique_ptr<engine::api::service::Service> stack = engine::api::service::build_service_stack_lazy(
      base_url, std::move(bottom), [] { return engine::whitelabel::white_label_api_key(); });
  return std::make_unique<BindingService>(std::move(stack), channel);
}

JsHttp* receiver(CallContext& cx) { return downcast_this<JsHttp>(cx); }

}  // namespace

const FirstJsHttp* first_js_http() noexcept { return first_slot.load(std::memory_order_acquire); }

void install_quote_config_start(QuoteConfigStart start) noexcept { quote_config_start.store(start); }

http::HttpClient session_id_change(std::string account_channel, http::HttpClient client) {
  return http::set_session_id(std::move(client), std::move(account_channel));
}

// Besides changing the client, this sends the language to the beacon, so each run has an outside
// effect. For "en" the header becomes accept-language: en and the message is {"lang": "en"}.
http::HttpClient language_change(std::string_view language, http::HttpClient client) {
  // Inserted even when empty: unlike a header set from JavaScript, the language is never dropped.
  http::insert_header(client.headers, "accept-language", language);
  // The global beacon client is set up before it is fetched, here and in both beacon exports.
  engine::api::beacon::init_beacon_global();
  auto beacon = engine::api::beacon::global_beacon_client();
  std::map<std::string, std::string> info{{"lang", std::string(language)}};
  // A closed queue hands the message back; it is dropped.
  (void)engine::api::beacon::channel_send_message(beacon, std::move(info));
  return client;
}

// Does nothing when no JsHttp exists yet; the account channel is not kept for a client created
// later.
void apply_account_channel_to_first_client(std::string account_channel) {
  const FirstJsHttp* first = first_js_http();
  if (!first) return;
  http::rebuild_http_client(*first->cell, first->shared,
                            [&](http::HttpClient c) { return session_id_change(std::move(account_channel), std::move(c)); });
}

void apply_language_to_first_client(std::string language) {
  const FirstJsHttp* first = first_js_http();
  if (!first) return;
  http::rebuild_http_client(*first->cell, first->shared,
                            [&](http::HttpClient c) { return language_change(language, std::move(c)); });
}

// ----- exports -----

napi_value http_new(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  auto config = read_http_client_config(text);
  // A bad config ends the call before a channel, runtime or client is made, so there is nothing to
  // undo.
  if (!config) return js_throw_error(cx.env(), "invalid http config: " + config.error());

  Channel channel = js_channel(cx.env());
  // Unreferenced so that an idle channel does not by itself keep the JavaScript event loop alive.
  channel.unreference(cx.env());
  cx.ensure_runtime();

  // Switches once per process; a call that faulted (before initEngine) is tried again next time.
  engine::api::session::session_store_init();

  http::HttpClient client = http::new_http_client();
  client = http::set_base_url(std::move(client), config->base_url);
  client = http::set_session_id(std::move(client), config->session_id);
  for (const auto& [name, value] : config->headers) client = http::set_header(std::move(client), name, value);
  client = http::set_service(std::move(client), build_stack(config->base_url, channel));

  // The client is const once inside the cell.
  auto cell = std::make_shared<http::ClientCell>(std::make_shared<const http::HttpClient>(std::move(client)));
  // Of two calls, the first gets true, publishes its client and starts the quote config; the
  // second gets false and does neither.
  bool shared = try_fill_first(cell);
  if (shared) {
    http::install_global_http_client(cell->load());
    // Runs after the global client is installed, so the start function can already rely on it.
    // Null means no start function was installed in time, and the step is skipped for good.
    if (auto start = quote_config_start.load()) start();
  }
  return js_box(cx.env(), JsHttp{std::move(cell), shared});
}

napi_value http_set_url(CallContext& cx) {
  JsHttp* self = receiver(cx);
  if (!self) return nullptr;
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, url);
  cx.ensure_runtime();
  // The lambda borrows the local url, which lives until the export returns.
  http::rebuild_http_client(*self->client, self->shared,
                            [&](http::HttpClient c) { return http::set_base_url(std::move(c), url); });
  return js_undefined(cx.env());
}

napi_value http_set_header(CallContext& cx) {
  JsHttp* self = receiver(cx);
  if (!self) return nullptr;
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, name);
  MC_REQUIRE_STRING_ARGUMENT(cx, 1, value);
  cx.ensure_runtime();
  http::rebuild_http_client(*self->client, self->shared,
                            [&](http::HttpClient c) { return http::set_header(std::move(c), name, value); });
  return js_undefined(cx.env());
}

// Takes a JSON object whose values are all texts, such as {"lang": "en"}; a text that cannot be
// read that way throws and sends nothing.
napi_value http_update_beacon(CallContext& cx) {
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, text);
  auto info = json::read_text<std::map<std::string, std::string>>(text);
  if (!info) return js_throw_error(cx.env(), "invalid info: " + info.error());
  engine::api::beacon::init_beacon_global();
  auto beacon = engine::api::beacon::global_beacon_client();
  // A closed queue hands the message back; it is dropped.
  (void)engine::api::beacon::channel_send_message(beacon, std::move(*info));
  return js_undefined(cx.env());
}

// Returns undefined whether or not the queue took the request, so JavaScript cannot tell the two
// apart.
napi_value http_rotate_beacon(CallContext& cx) {
  engine::api::beacon::init_beacon_global();
  auto beacon = engine::api::beacon::global_beacon_client();
  (void)engine::api::beacon::channel_send_rotate(beacon);
  return js_undefined(cx.env());
}

}  // namespace binding
