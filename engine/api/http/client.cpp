/*
 * Builds the engine's API clients and sends requests through them. An HttpClient is a value with
 * headers, base URL, session id and a service; the set_ functions take one and return the changed
 * copy. The shared client sits in a process-wide cell, is created on first use and is replaced as
 * a whole by rebuild_http_client. The http_ verbs meet in http_send, which makes the request, adds
 * the options and passes it to the client's service, while plain_get goes straight to a transport.
 * AppInfo and the base service maker must be in place before the first client is built.
 */
#include "engine/api/http/client.h"

#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "engine/app/app_info.h"
#include "engine/app/language.h"
#include "engine/config/build_settings.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/helper/tls/transport.h"
#include "engine/log/log.h"
#include "engine/runtime/fault.h"
#include "engine/runtime/runtime.h"
#include "engine/util/json/redact.h"
#include "engine/util/json/write.h"

namespace engine::api::http {

namespace json = util::json;

namespace {

constexpr std::string_view log_target = "engine::api::http";

#if defined(_WIN32)
constexpr std::string_view build_os = "windows";
#elif defined(__APPLE__)
constexpr std::string_view build_os = "macos";
#else
// Every system that is neither Windows nor Apple reports itself as linux.
constexpr std::string_view build_os = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view build_arch = "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view build_arch = "x86";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view build_arch = "aarch64";
#else
constexpr std::string_view build_arch = "unknown";
#endif

// A name outside the three known ones is sent as it is. The result may then point into os_name, so
// the argument must outlive it.
std::string_view platform_of(const std::string& os_name) {
  if (os_name == "windows") return "desktop-win";
  if (os_name == "macos") return "desktop-mac";
  if (os_name == "linux") return "desktop-linux";
  return os_name;
}

// The built-in base URL: a build setting (the maker's API host, scheme https, no path).
Url builtin_base_url() {
  auto text = config::build_setting("api_base_url");
  auto url = Url::parse(text ? *text : std::string_view());
  // A bad built-in URL is an error of the build and not of a caller, so it is a fault, where
  // set_base_url refuses.
  if (!url) fault(fmt::format("valid url: {}", url.error()));
  return url->with_directory_path();
}

// The text of a scalar value, or nothing for a value that has none in the form encoding.
std::expected<std::optional<std::string>, std::string> scalar_text(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null:
      return std::optional<std::string>();  // an absent value: the pair is left out
    case json::Kind::boolean:
      return std::optional<std::string>(v.as_bool() ? "true" : "false");
    case json::Kind::unsigned_integer:
      return std::optional<std::string>(std::to_string(v.as_u64()));
    case json::Kind::signed_integer:
      return std::optional<std::string>(std::to_string(v.as_i64()));
    case json::Kind::floating:
      return std::optional<std::string>(json::format_double(v.as_double()));
    case json::Kind::string:
      return std::optional<std::string>(v.as_string());
    // Kinds without a scalar form, such as arrays and objects, are an error, while null above only
    // means "leave the pair out".
    default:
      return std::unexpected(std::string("unsupported value"));
  }
}

// Takes an object, or an array of [key, value] pairs, which also allows repeated keys. For example
// {"q":"a b","n":null} gives "q=a+b". The first value that cannot be encoded fails the whole
// query.
std::expected<std::string, std::string> form_encode(const json::Value& query) {
  std::string out;
  auto add = [&](std::string_view key, const json::Value& value) -> std::expected<void, std::string> {
    auto text = scalar_text(value);
    if (!text) return std::unexpected(text.error());
    // A null is skipped before the separator is written, so it leaves no stray "&". Each written
    // pair has at least its "=", so a non-empty text means that a pair came before.
    if (!*text) return {};
    if (!out.empty()) out += '&';
    append_form_urlencoded(out, key);
    out += '=';
    append_form_urlencoded(out, **text);
    return {};
  };
  if (query.is_object()) {
    for (const auto& m : query.as_object())
      if (auto r = add(m.key, m.value); !r) return std::unexpected(r.error());
    return out;
  }
  if (query.is_array()) {
    for (const auto& pair : query.as_array()) {
      if (!pair.is_array() || pair.as_array().size() != 2) return std::unexpected(std::string("unsupported pair"));
      const auto& key = pair.as_array()[0];
      auto key_text = scalar_text(key);
      // A null key is an error, although a null value merely drops its pair.
      if (!key_text || !*key_text) return std::unexpected(std::string("unsupported key"));
      if (auto r = add(**key_text, pair.as_array()[1]); !r) return std::unexpected(r.error());
    }
    return out;
  }
  return std::unexpected(std::string("top-level serializer supports only maps and structs"));
}

// Guards only the creation of the global cell; once the cell exists it is reached through the
// atomic pointer alone.
std::mutex global_mutex;
std::atomic<ClientCell*> global_cell{nullptr};
// Initialised at compile time, so a maker installed during another source file's static
// initialisation is not overwritten afterwards.
constinit std::atomic<BaseServiceMaker> base_service_maker{nullptr};

}  // namespace

void append_form_urlencoded(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Read as unsigned, because a byte from 0x80 up could otherwise be negative and index outside
  // the hex table. The two bytes C3 A9 of "é" become "%C3%A9".
  for (unsigned char c : s) {
    // The characters that form encoding leaves alone. "~" is not among them and becomes "%7E",
    // unlike in plain URL escaping.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

std::string_view engine_version_header() { return "v0.11.12-16-g94882d0f"; }

std::string user_agent() { return fmt::format("{}/{} engine/{}", build_os, build_arch, engine_version_header()); }

// An invalid header or base URL is the caller's mistake, refused with its text (no fault report).
void insert_header(HeaderMap& headers, std::string_view name, std::string_view value) {
  if (!helper::tls::is_valid_header_name(name)) refuse("valid header key");
  if (!helper::tls::is_valid_header_value(value)) refuse("valid header value");
  headers.insert(name, std::string(value));
}

HeaderMap default_headers(const app::AppInfo& info) {
  // At most eleven headers follow: six fixed ones, three for a device and two for the operating
  // system.
  HeaderMap headers(16);
  insert_header(headers, "x-engine-version", engine_version_header());
  insert_header(headers, "accept-language", app::language_text(app::current_language()));
  insert_header(headers, "user-agent", user_agent());
  insert_header(headers, "x-application-version", info.version);
  insert_header(headers, "x-application-build", info.build);
  // An empty bundle id falls back to the built-in one for this kind of app.
  insert_header(headers, "x-bundle-id", info.bundle_id.empty() ? app::builtin_bundle_id(info.kind) : std::string_view(info.bundle_id));
  // Without device information the three headers are left out, not sent empty; the same goes for
  // the system's two below.
  if (info.device) {
    insert_header(headers, "x-device-id", info.device->id);
    insert_header(headers, "x-device-name", info.device->name);
    insert_header(headers, "x-device-model", info.device->model);
  }
  if (info.os) {
    insert_header(headers, "x-os-version", info.os->version);
    insert_header(headers, "x-platform", platform_of(info.os->name));
  }
  return headers;
}

// The release store pairs with the acquire load in new_http_client. It has to run before the first
// client is built, which is a fault without a maker.
void install_base_service_maker(BaseServiceMaker maker) { base_service_maker.store(maker, std::memory_order_release); }

HttpClient new_http_client() {
  Url base = builtin_base_url();
  HeaderMap headers = default_headers(app::app_info());
  BaseServiceMaker maker = base_service_maker.load(std::memory_order_acquire);
  if (!maker) fault("no base service installed");
  ServicePtr service = maker(helper::tls::default_transport_client());
  return HttpClient{std::move(headers), std::move(base), std::move(service), std::string()};
}

HttpClient set_base_url(HttpClient client, std::string_view text) {
  auto url = Url::parse(text);
  if (!url) refuse(fmt::format("valid base url: {}", url.error()));
  if (url->scheme() != "http" && url->scheme() != "https") refuse("HTTP/HTTPS schema only");
  // An empty "?" or "#" counts as present; the library may drop them, the text does not.
  std::size_t hash = text.find('#');
  std::size_t question = text.find('?');
  bool has_query = url->has_query() || question < hash;
  bool has_fragment = url->has_fragment() || hash != std::string_view::npos;
  if (has_query) refuse("base url doesn't support query");
  if (has_fragment) refuse("base url doesn't support fragment");
  client.base_url = url->with_directory_path();
  return client;
}

// http_send puts this id into the request context when the options name no account channel.
HttpClient set_session_id(HttpClient client, std::string session_id) {
  client.session_id = std::move(session_id);
  return client;
}

// An empty value removes the header instead of sending it empty.
HttpClient set_header(HttpClient client, std::string_view name, std::string_view value) {
  if (value.empty())
    client.headers.erase(name);
  else
    insert_header(client.headers, name, value);
  return client;
}

HttpClient set_service(HttpClient client, std::unique_ptr<Service> service) {
  client.service = ServicePtr(std::move(service));
  return client;
}

HttpClient update_service_client(HttpClient client, TransportClientPtr transport) {
  // Copies of a client share one service, and set_client on it would change the transport of all
  // of them. A shared service is therefore cloned first, which is the normal case inside
  // rebuild_http_client, where the cell's client still holds it.
  if (!client.service || client.service.use_count() != 1) {
    if (client.service) client.service = ServicePtr(client.service->clone_box());
  }
  if (client.service) client.service->set_client(std::move(transport));
  return client;
}

// The usual path is a single atomic load. Only callers that find no cell take the lock, and they
// look again under it, because another thread may have created the cell while they waited.
ClientCell& global_http_client_cell() {
  if (ClientCell* cell = global_cell.load(std::memory_order_acquire)) return *cell;
  std::lock_guard lock(global_mutex);
  // Relaxed is enough here, since the mutex already orders this load after the store of whoever
  // created the cell.
  if (ClientCell* cell = global_cell.load(std::memory_order_relaxed)) return *cell;
  // Built before anything is stored: a fault (no AppInfo yet) leaves the cell uncreated.
  auto client = std::make_shared<const HttpClient>(new_http_client());
  auto* cell = new ClientCell(std::move(client));  // lives for the whole process
  global_cell.store(cell, std::memory_order_release);
  return *cell;
}

// Returns a snapshot: a later rebuild swaps the pointer in the cell and leaves this client as it
// is.
HttpClientPtr global_http_client() { return global_http_client_cell().load(); }

// If the global cell does not exist yet, this first builds the default client, so AppInfo and the
// service maker are needed even here.
void install_global_http_client(HttpClientPtr client) { global_http_client_cell().store(std::move(client)); }

// Applies a change as read, modify and publish, repeated until no other rebuild came in between.
// The modification can run more than once, so it must work only from the client it is given.
// Example: two rebuilds both read client 1 and the first publishes client 2; the second finds the
// cell changed and applies its change again, now to client 2, so neither is lost.
void rebuild_http_client(ClientCell& cell, bool install_global, const std::function<HttpClient(HttpClient)>& modification) {
  (void)runtime::engine_runtime();
  // The modification runs outside any lock (it may rebuild another cell); the compare and the
  // stores run under one, so the global cell sees the rebuilds in the order the cell does.
  static std::mutex publish;
  for (;;) {
    HttpClientPtr current = cell.load();
    // An empty cell starts from a freshly built default client.
    HttpClient copy = current ? *current : new_http_client();
    auto next = std::make_shared<const HttpClient>(modification(std::move(copy)));
    std::lock_guard lock(publish);
    // Comparing pointers is enough: `current` keeps the old client alive, so a new one cannot have
    // the same address. The lock is released on continue, before the modification runs again.
    if (cell.load() != current) continue;  // another rebuild came first: apply ours to its result
    if (install_global) install_global_http_client(next);
    // Comes last because it moves from `next`, which the global cell needed first.
    cell.store(std::move(next));
    return;
  }
}

const RequestOptions& default_request_options() {
  static const RequestOptions options;
  return options;
}

const RequestOptions& proto_request_options() {
  static const RequestOptions options = [] {
    RequestOptions o;
    o.headers.emplace("Accept", "application/proto");
    return o;
  }();
  return options;
}

// Returns a copy that with_account_channel and with_headers can change without touching the shared
// defaults.
RequestOptions clone_request_options() { return default_request_options(); }

// The channel is stored twice: http_send puts the field into the request context in place of the
// session id, and the header goes out with the request.
RequestOptions with_account_channel(RequestOptions options, std::string_view channel) {
  options.account_channel = std::string(channel);
  options.headers.insert_or_assign("account-channel", std::string(channel));
  return options;
}

RequestOptions with_headers(RequestOptions options,
                            std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
  // A name that is already present gets the new value, so of two equal names in the list the last
  // one counts.
  for (const auto& [name, value] : headers) options.headers.insert_or_assign(std::string(name), std::string(value));
  return options;
}

// Appends the encoded query to the path. A query that cannot be encoded is logged with its payload
// redacted, and the path comes back without it; the caller gets no error.
std::string build_request_url(std::string_view path, const json::Value& query) {
  if (query.is_null()) return std::string(path);
  auto encoded = form_encode(query);
  if (!encoded) {
    LOG_ERROR(log_target, "fail to serialize query parameters: {}, payload: {}", encoded.error(), json::describe(json::redact_for_log(query)));
    return std::string(path);
  }
  // A query whose values are all null encodes to nothing, and the path then gets no lone "?".
  if (encoded->empty()) return std::string(path);
  std::string_view separator = "?";
  std::optional<std::size_t> cut;
  // Reads the last segment backwards to see whether a query has begun. With y=2, "/list?x=1" meets
  // the "?" and becomes "/list?x=1&y=2"; "/list#top" is cut at 5 and becomes "/list?y=2".
  for (std::size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/') break;
    if (c == '?') {
      separator = "&";
      break;
    }
    if (c == '#') cut = i;  // the leftmost one met wins
  }
  std::string_view kept = cut ? path.substr(0, *cut) : path;
  // Three texts joined: sized once and appended, with no format string to read on every request.
  std::string url;
  url.reserve(kept.size() + separator.size() + encoded->size());
  url.append(kept).append(separator).append(*encoded);
  return url;
}

namespace {

// Whether joining `path` (no leading "/") to `base` is the plain concatenation of the two texts, as
// it is for the API's own routes: a base that ends in "/" without query or fragment, and a path of
// letters, digits and "-._~/?=&+,%" with no segment that starts with "." (no dot segments to
// remove) and a "%" only before two upper-case hex digits. Everything else goes through the URL
// library, which gives the same text for these (the client tests hold both to it).
bool joins_by_concatenation(const Url& base, std::string_view path) {
  if (path.empty() || !base.text().ends_with('/') || base.has_query() || base.has_fragment()) return false;
  auto upper_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  bool in_query = false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
        c == '/' || c == '=' || c == '&' || c == '+' || c == ',')
      continue;
    if (c == '?') {
      in_query = true;
      continue;
    }
    if (c == '.') {
      // Refuses "./a", "a/../b" and also "a/.b", while the dot in "v1.2/x" passes. After the "?" a
      // dot has no special meaning.
      if (!in_query && (i == 0 || path[i - 1] == '/')) return false;
      continue;
    }
    // Only the "%" is checked here; the two digits then pass as ordinary characters. "%2F" is
    // accepted, while "%2f" or a "%" at the end goes to the URL library.
    if (c == '%' && i + 2 < path.size() && upper_hex(path[i + 1]) && upper_hex(path[i + 2])) continue;
    // A ":" ends up here as well, since a path such as "x:y" could be read as a URL with its own
    // scheme and not as one below the base.
    return false;
  }
  return true;
}

}  // namespace

std::expected<helper::tls::Request, std::string> new_request(const HttpClient& client, Method method, std::string_view path,
                                                             std::size_t extra_headers) {
  while (path.starts_with('/')) path.remove_prefix(1);
  helper::tls::Request request;
  request.method = method;
  if (joins_by_concatenation(client.base_url, path)) {
    request.url.reserve(client.base_url.text().size() + path.size());
    request.url.append(client.base_url.text()).append(path);
  } else {
    auto url = client.base_url.join(path);
    if (!url) return std::unexpected(url.error());
    request.url = url->text();
  }
  // The request gets its own copy of the client's headers, because the client may be shared with
  // other requests. extra_headers only reserves room for what the caller adds.
  request.headers = HeaderMap(client.headers, client.headers.size() + extra_headers);
  return request;
}

// The client and the options are references, so the caller must keep both alive until the result
// is there. The path and the body are held by the coroutine itself.
AsyncResult<ApiResponse> http_send(const HttpClient& client, Method method, std::string path, json::Value body,
                                   const RequestOptions& options) {
  // The context points at `body`, which must therefore stay in place, unmoved, until the service
  // has answered.
  service::RequestContext context{client.base_url, options.account_channel.value_or(client.session_id),
                                  body.is_null() ? nullptr : &body, client, options.meta, &options};
  // Room for the caller's headers and the few the signing layers add (content type, key, tokens,
  // signature, timestamp), so the list is not grown and moved on the way down.
  auto request = new_request(client, method, path, options.headers.size() + 6);
  if (!request) co_return std::unexpected(ApiError::other(ErrorCode::SendingRequest, request.error()));
  // A timeout of zero or less leaves the request's own default in force.
  if (options.timeout.count() > 0) request->timeout = options.timeout;
  for (const auto& [name, value] : options.headers) {
    // Option headers come from outside (JavaScript): a line break or NUL must never reach the wire.
    if (!helper::tls::is_valid_header_name(name))
      co_return std::unexpected(ApiError::other(ErrorCode::SendingRequest, "valid header key"));
    if (!helper::tls::is_valid_header_value(value))
      co_return std::unexpected(ApiError::other(ErrorCode::SendingRequest, "valid header value"));
    request->headers.insert(name, value);
  }
  // A null body sends neither a body nor a content type. Otherwise the JSON text is sent, and a
  // content type the caller has set is kept.
  if (!body.is_null()) {
    request->body = json::to_text(body);
    if (!request->headers.contains("content-type")) request->headers.insert("content-type", "application/json");
  }
  MC_STAGE(send_ready);
  // The context and the request both live in this coroutine's frame, which lasts until the
  // service's call has ended.
  auto answer = co_await client.service->call_owned(context, *request);
  MC_STAGE(task_end);
  co_return std::move(answer);
}

// The query goes into the URL, and the null body makes http_send leave out body and content type.
AsyncResult<ApiResponse> http_get(const HttpClient& client, std::string path, json::Value query, const RequestOptions& options) {
  MC_STAGE(task_start);
  std::string full = build_request_url(path, query);
  co_return co_await http_send(client, Method::Get, std::move(full), json::Value(), options);
}

AsyncResult<ApiResponse> http_post(const HttpClient& client, std::string path, json::Value body, const RequestOptions& options) {
  MC_STAGE(task_start);
  co_return co_await http_send(client, Method::Post, std::move(path), std::move(body), options);
}

AsyncResult<ApiResponse> http_put(const HttpClient& client, std::string path, json::Value body, const RequestOptions& options) {
  MC_STAGE(task_start);
  co_return co_await http_send(client, Method::Put, std::move(path), std::move(body), options);
}

// Like the post and put calls, this can carry a JSON body; a null one sends none.
AsyncResult<ApiResponse> http_delete(const HttpClient& client, std::string path, json::Value body, const RequestOptions& options) {
  MC_STAGE(task_start);
  co_return co_await http_send(client, Method::Delete, std::move(path), std::move(body), options);
}

// Sends a bare GET without an HttpClient: no default headers, no service layers and no base URL,
// so the URL must be complete. The transport and the URL are taken by value and stay with the
// coroutine while it waits.
boost::asio::awaitable<PlainResponse, boost::asio::any_io_executor> plain_get(TransportClientPtr transport, std::string url) {
  auto parsed = Url::parse(url);
  if (!parsed)
    co_return std::unexpected(helper::tls::TransportFailure{helper::tls::FailureKind::InvalidRequest, fmt::format("builder error: {}", parsed.error())});
  helper::tls::Request request;
  request.method = Method::Get;
  // The parsed text is sent, not the caller's own, so the transport gets the URL in the library's
  // form.
  request.url = parsed->text();
  co_return co_await transport->execute(std::move(request));
}

}  // namespace engine::api::http
