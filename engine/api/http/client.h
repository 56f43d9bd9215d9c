// The engine's API client. `HttpClient` holds the back-end base URL, the default headers every
// request carries, the back-end `Service` that carries each request and the session id. A client
// is a value and never changes once shared: the modifying operations take it by value and return
// the modified client; shared clients live in client cells that are swapped atomically.
//
//   auto client = set_base_url(new_http_client(), "https://api.example.test/v2");
//   Result<ApiResponse> r = co_await http_get(client, "/v1/quote", query, default_request_options());
//
// Construction and configuration faults ("valid base url: …", "HTTP/HTTPS schema only",
// "base url doesn't support query", "base url doesn't support fragment", "valid header key",
// "valid header value", "app is not initialized") are engine faults (engine/runtime/fault.h).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "engine/api/core/result.h"
#include "engine/api/core/service.h"
#include "engine/api/core/url.h"
#include "engine/helper/tls/message.h"
#include "engine/util/json/value.h"

namespace engine::app {
struct AppInfo;
}

namespace engine::api::http {

using helper::tls::HeaderMap;
using helper::tls::Method;
using service::ApiResponse;
using service::Service;
using service::ServicePtr;
using service::TransportClientPtr;

// The value of "x-engine-version".
std::string_view engine_version_header();
// "<os>/<arch> engine/<engine version>" of this build.
std::string user_agent();

struct HttpClient {
  HeaderMap headers;
  Url base_url;
  ServicePtr service;
  std::string session_id;
};

using HttpClientPtr = std::shared_ptr<const HttpClient>;

// The default headers of a client for `info`, in their fixed order.
HeaderMap default_headers(const app::AppInfo& info);

// The service a fresh client sends through, made over `default_transport_client`. The concrete
// services live above this module, which installs the maker (engine/api/service installs its plain
// transport service when it is linked in). A later install replaces the earlier one.
using BaseServiceMaker = ServicePtr (*)(TransportClientPtr transport);
void install_base_service_maker(BaseServiceMaker maker);

// A client with the default headers (in their fixed order), the built-in base URL, the installed
// base service over `default_transport_client` and no session id. Faults before `initEngine`, and
// "no base service installed" when nothing installed one.
HttpClient new_http_client();

HttpClient set_base_url(HttpClient client, std::string_view url);
HttpClient set_session_id(HttpClient client, std::string session_id);
// Sets the header; an empty value removes it.
HttpClient set_header(HttpClient client, std::string_view name, std::string_view value);
// Inserts or replaces; faults "valid header key" / "valid header value".
void insert_header(HeaderMap& headers, std::string_view name, std::string_view value);
HttpClient set_service(HttpClient client, std::unique_ptr<Service> service);
// The client whose service uses `transport` (the service is copied first when it is shared).
HttpClient update_service_client(HttpClient client, TransportClientPtr transport);

// A shared slot holding the current client: read without waiting, replaced atomically.
class ClientCell {
 public:
  explicit ClientCell(HttpClientPtr client) : client_(std::move(client)) {}
  HttpClientPtr load() const { return client_.load(std::memory_order_acquire); }
  void store(HttpClientPtr client) { client_.store(std::move(client), std::memory_order_release); }

 private:
  std::atomic<HttpClientPtr> client_;
};

// A snapshot of the process-wide shared client (built with the defaults on first use).
HttpClientPtr global_http_client();
// The process-wide cell itself (built on first use).
ClientCell& global_http_client_cell();
void install_global_http_client(HttpClientPtr client);

// Copies the cell's client, applies `modification` and stores the result (first in the global
// cell when `install_global`). A modification that faults leaves both cells unchanged. Rebuilds at
// once never lose a change: when the cell changed while `modification` ran, it runs again on the
// newer client, so it must do nothing but change the copy it is given.
void rebuild_http_client(ClientCell& cell, bool install_global,
                         const std::function<HttpClient(HttpClient)>& modification);

// The per-request options.
struct RequestOptions {
  std::optional<std::string> account_channel;
  std::unordered_map<std::string, std::string> headers;
  std::unordered_map<std::string, std::string> meta;
  std::chrono::nanoseconds timeout{0};  // zero: the transport client's time-out applies
  // When set, carries the request in place of the stack's own transport client: one with the same
  // settings whose work runs on another executor (the caller's own event loop, say).
  TransportClientPtr transport;
};

const RequestOptions& default_request_options();
// {"Accept": "application/proto"}.
const RequestOptions& proto_request_options();
RequestOptions clone_request_options();
// Sets the options' account channel and the header "account-channel" to `channel` (the pipeline
// keys trade tokens by the option but never sends the header itself); earlier values are replaced.
RequestOptions with_account_channel(RequestOptions options, std::string_view channel);
// Sets each (name, value) header in list order; a name already present takes the new value.
RequestOptions with_headers(RequestOptions options,
                            std::initializer_list<std::pair<std::string_view, std::string_view>> headers);

// Appends `text` in the application/x-www-form-urlencoded form: ASCII letters, digits and "*-._"
// as they are, space as "+", every other byte (UTF-8 included) as "%XX" in upper-case hex.
void append_form_urlencoded(std::string& out, std::string_view text);

// The path with `query` form-encoded and appended ("?" or "&"); the path unchanged for a null or
// empty query, or (with an ERROR line) for a query that is not a flat record of scalars.
std::string build_request_url(std::string_view path, const util::json::Value& query);

// The request skeleton: the path (leading "/" removed) resolved against the base URL, the
// client's headers (with room for `extra_headers` more), no body, no time-out. The error is the URL
// library's text.
std::expected<helper::tls::Request, std::string> new_request(const HttpClient& client, Method method,
                                                             std::string_view path, std::size_t extra_headers = 0);

// Sends through the client's service. A path that does not resolve is `Other` 40001; an option
// header with an invalid name or value (CR, LF, NUL, …) is `Other` 40001 "valid header key" /
// "valid header value" and nothing is sent. A non-null body goes out as compact JSON
// ("content-type" "application/json" unless the headers name one).
// The client and the options are borrowed until the result is ready.
AsyncResult<ApiResponse> http_send(const HttpClient& client, Method method, std::string path, util::json::Value body,
                                   const RequestOptions& options);
AsyncResult<ApiResponse> http_get(const HttpClient& client, std::string path, util::json::Value query,
                                  const RequestOptions& options);
AsyncResult<ApiResponse> http_post(const HttpClient& client, std::string path, util::json::Value body,
                                   const RequestOptions& options);
AsyncResult<ApiResponse> http_put(const HttpClient& client, std::string path, util::json::Value body,
                                  const RequestOptions& options);
AsyncResult<ApiResponse> http_delete(const HttpClient& client, std::string path, util::json::Value body,
                                     const RequestOptions& options);

// A GET of an absolute URL on `transport`, without the client's headers, body or time-out of its
// own. A URL that does not parse fails with kind InvalidRequest.
using PlainResponse = std::expected<helper::tls::Response, helper::tls::TransportFailure>;
boost::asio::awaitable<PlainResponse, boost::asio::any_io_executor> plain_get(TransportClientPtr transport,
                                                                              std::string url);

}  // namespace engine::api::http
