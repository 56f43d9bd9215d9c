// The promise-returning exports of the HTTP family and their tasks. Each export reads its
// arguments, loads the JsHttp's current client once, takes a referenced channel and a promise and
// starts one detached task. httpRequest's task runs on the environment's loop context
// (loop_context.h), on the JavaScript thread itself, with a transport bound to that context, and
// settles its promise there when it ends; the other tasks run on the
// engine runtime and hand one closure back that settles the promise on the JavaScript thread.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "binding/channel.h"
#include "binding/error_code.h"
#include "binding/http_js.h"
#include "binding/loop_context.h"
#include "binding/promise.h"
#include "binding/result_json.h"
#include "engine/api/http/client.h"
#include "engine/api/http/error.h"
#include "engine/api/request/renewal.h"
#include "engine/api/service/transport_service.h"
#include "engine/api/session/global.h"
#include "engine/config/build_settings.h"
#include "engine/helper/tls/transport.h"
#include "engine/log/log.h"
#include "engine/runtime/polled_context.h"
#include "engine/runtime/spawn.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"
#include "engine/util/lru_map.h"

namespace binding {

namespace json = engine::util::json;
namespace http = engine::api::http;
namespace tls = engine::helper::tls;
using engine::api::service::ApiResponse;

namespace {

constexpr std::string_view log_target = "marketcore::http";

using Outcome = http::Result<ApiResponse>;

// An error the engine makes itself: no server answered, so the status is the engine's marker.
http::ApiError engine_http_error(std::int32_t code, std::string text) {
  http::HttpError e;
  e.status = 499;
  e.code = code;
  e.message = text;
  e.detail = std::move(text);
  return http::ApiError::http(std::move(e));
}

}  // namespace

// The headers go in the order a `HeaderMap` of them iterates, as they always have. A map of views
// with the same hash and the same size iterates in that same order without copying a text.
// Its nodes come from a buffer on the stack, which a usual answer's headers fit in: the allocator
// changes nothing of the order.
std::string request_answer_json(const ApiResponse& response) {
  std::array<std::byte, 2048> room_for_headers;
  std::pmr::monotonic_buffer_resource arena(room_for_headers.data(), room_for_headers.size());
  const std::pmr::unordered_map<std::string_view, std::string_view> headers(response.headers.begin(), response.headers.end(), 0,
                                                                            std::hash<std::string_view>(),
                                                                            std::equal_to<std::string_view>(), &arena);
  // Room for the headers and the data, so the text does not grow step by step. A caller's answers
  // tend to be alike in size: the data gets the room the last answer's data took on this thread,
  // a small answer's at the least.
  constexpr std::size_t data_room = 512;
  thread_local std::size_t last_data = data_room;
  std::size_t room = last_data + 32;
  for (const auto& [name, value] : response.headers) room += name.size() + value.size() + 6;
  json::Writer w;
  w.reserve(room);
  w.begin_object();
  w.key("data");
  const std::size_t data_at = w.text().size();
  w.value(response.data);
  last_data = std::max(data_room, w.text().size() - data_at);
  w.key("headers");
  w.begin_object();
  for (const auto& [name, value] : headers) w.member(name, value);
  w.end_object();
  w.end_object();
  return w.take();
}

// The rejection text of `httpRequest`: "message" first, then the error's tagged fields.
std::string request_rejection_json(const http::ApiError& error) {
  std::string message;
  if (error.is_request()) message = error_code_message(error.as_request().code);
  else if (error.is_other()) message = error_code_message(error.as_other().code);
  else if (error.is_web_socket()) message = error.as_web_socket().msg;
  json::Value tagged = http::to_json(error);
  json::Object out;
  out.push_back(json::Member{"message", json::Value(std::move(message))});
  for (auto& member : tagged.as_object()) out.push_back(std::move(member));
  return json::to_text(json::Value(std::move(out)));
}

namespace {

// A task's settle closure with the task's referenced channel handle inside it: the handle is given
// up on the JavaScript thread right after the settle, where the task's end would otherwise queue a
// closure of its own for that from the worker (one more closure per call, and one more wake-up of
// the JavaScript thread whenever it had already taken the settle's batch).
template <class Settle>
auto settle_then_unreference(Channel channel, Settle settle) {
  return [channel = std::move(channel), settle = std::move(settle)](napi_env env) mutable {
    settle(env);
    channel.unreference(env);
  };
}

// Sends that closure through the channel.
template <class Settle>
void send_settle(Channel channel, Settle settle) {
  const Channel sender = channel.unreferenced_clone();
  send_or_warn(sender, settle_then_unreference(std::move(channel), std::move(settle)));
}

// Settles on the spot when the task ends on its environment's loop context (binding/loop_context.h):
// the JavaScript thread is running the context's ready work then, inside a callback scope, so the
// settle needs no hand-off and the promise's reactions run as that callback ends. An environment
// being torn down (a worker terminated) can run no JavaScript: the settle is dropped unrun, and
// said so, as the closing channel drops and reports closures for it. Anywhere else (the engine
// runtime, or a loop context of another environment) it goes through the channel.
template <class Settle>
void settle_here_or_send(napi_env env, Channel channel, Settle settle) {
  const Channel sender = channel.unreferenced_clone();
  auto owned = settle_then_unreference(std::move(channel), std::move(settle));
  // Run in place, the closure only points at the settle: that fits the closure's own room, where
  // one holding the answer would take an allocation. Dropped unrun, it leaves the settle to go with
  // this frame, on this thread, as the dropped closure would have.
  JsClosure here = [&owned](napi_env on) { owned(on); };
  if (!run_here_if_on_loop(env, here)) send_or_warn(sender, JsClosure(std::move(owned)));
}

// ----- httpRequest -----

struct RequestRecord {
  http::HttpClientPtr client;
  std::string method;
  std::string path;
  json::Value body;
  http::RequestOptions options;
  bool keepalive = true;
  bool on_loop = false;  // runs on `env`'s loop context, set up for it by `prepare_for_loop`
  napi_env env = nullptr;  // the caller's environment
  Deferred deferred;
  Channel channel;
  LoopCall in_flight;  // counted on `env`'s loop context while it runs there
};

// Copies of clients for requests without keepalive, per worker thread and base URL (used when the
// environment has no loop context). Only read and added to; the lookup and the insertion happen
// without an await between them.
// Clients without kept-alive connections, per worker thread and base URL. JavaScript chooses the
// base URLs, and each client holds a curl multi handle: the least recently used goes beyond this.
constexpr std::size_t thread_clients_kept = 8;

// The transport of a client for requests without keepalive: a transport of its own that keeps the
// proxy, the pins and the extra trust of the original. Keeping the proxy hook and the pins is
// deliberate: a client made without them would send these requests past the user's proxy and
// without the pin check.
tls::TransportBuilder plain_builder_for(const http::HttpClient& client) {
  auto builder = tls::build_api_client(tls::ClientTlsOptions{});
  if (client.service) {
    if (auto original = client.service->client()) {
      const auto& from = original->settings();
      auto& to = builder.settings();
      to.proxy = from.proxy;
      to.proxy_hook = from.proxy_hook;
      to.verify_hook = from.verify_hook;
      to.peer_fetch = from.peer_fetch;
      to.extra_ca_file = from.extra_ca_file;
    }
  }
  return builder;
}

using PlainClients = engine::util::LruMap<std::string, http::HttpClientPtr>;

// The copy of `client` for requests without keepalive kept in `clients`, made with a transport on
// `executor` when there is none for its base URL yet.
http::HttpClientPtr plain_client_in(PlainClients& clients, const http::HttpClientPtr& client,
                                    const boost::asio::any_io_executor& executor) {
  std::string key = client->base_url.text();
  if (auto* found = clients.find(key)) return *found;
  auto copy = std::make_shared<const http::HttpClient>(http::update_service_client(*client, plain_builder_for(*client).build(executor)));
  clients.insert(std::move(key), copy);
  return copy;
}

http::HttpClientPtr thread_client_for(const http::HttpClientPtr& client) {
  thread_local PlainClients clients(thread_clients_kept);
  return plain_client_in(clients, client, engine::runtime::engine_executor());
}

// What one environment runs on its loop context: for keepalive requests, a transport per source
// transport with the same settings (the request goes through the source client's own service
// stack, so de-duplication and token renewal stay shared with every other caller of that client,
// and only the exchange runs here); for the others, client copies per base URL, as on the workers.
// A JsHttp's cell may be replaced (a new URL, a new header): the transport of a source transport
// nobody holds any more goes at the next lookup, with its idle connections, rather than ageing out.
struct LoopClients {
  struct Kept {
    const tls::TransportClient* key;
    std::weak_ptr<tls::TransportClient> source;
    tls::TransportClientPtr derived;
  };
  std::vector<Kept> kept;  // the most recently made last
  PlainClients plain{thread_clients_kept};
};
constexpr int loop_clients_slot = 0;

// Requests settled during the current turn of this thread's loop context.
thread_local unsigned settled_in_turn = 0;

void count_settled_in_turn() noexcept {
  if (settled_in_turn++ > 0) return;
  try {
    engine::runtime::PolledContext::at_turn_end(+[]() noexcept { settled_in_turn = 0; });
  } catch (...) {
    settled_in_turn = 0;  // not counted rather than never reset
  }
}

// Sets up `record` to run on `loop`: its keepalive request carries the loop's transport for the
// client's own one; its other requests take a loop copy of the client. False when the client has
// no transport of its own to rebuild there (the request then runs on the engine runtime).
// JavaScript thread.
bool prepare_for_loop(LoopContext& loop, RequestRecord& record) {
  const http::HttpClientPtr& client = record.client;
  if (!client->service) return false;
  tls::TransportClientPtr source = client->service->client();
  if (!source) return false;
  auto& slot = loop.feature_slot(loop_clients_slot);
  if (!slot) slot = std::make_shared<LoopClients>();
  auto& clients = *std::static_pointer_cast<LoopClients>(slot);
  const boost::asio::any_io_executor executor = loop.io_context().get_executor();
  if (!record.keepalive) {
    record.client = plain_client_in(clients.plain, client, executor);
    return true;
  }
  // Once the expired entries are gone, an entry with the transport's address is its own.
  std::erase_if(clients.kept, [](const LoopClients::Kept& k) { return k.source.expired(); });
  for (const auto& k : clients.kept) {
    if (k.key == source.get()) {
      record.options.transport = k.derived;
      return true;
    }
  }
  tls::TransportBuilder builder(source->settings());
  tls::TransportClientPtr derived = builder.build(executor);
  if (clients.kept.size() >= thread_clients_kept) clients.kept.erase(clients.kept.begin());
  clients.kept.push_back(LoopClients::Kept{source.get(), source, derived});
  record.options.transport = std::move(derived);
  return true;
}

using SendRequest = http::AsyncResult<ApiResponse> (*)(const http::HttpClient&, std::string, json::Value,
                                                        const http::RequestOptions&);

SendRequest sender_of(std::string_view method) {
  if (method == "GET") return &http::http_get;
  if (method == "POST") return &http::http_post;
  if (method == "PUT") return &http::http_put;
  if (method == "DELETE") return &http::http_delete;
  return nullptr;
}

// The end of a request's task, outside its coroutine so that the coroutine's frame holds one
// outcome and no settle closure.
void settle_request(RequestRecord& record, Outcome&& outcome) {
  auto settle = [deferred = std::move(record.deferred), outcome = std::move(outcome)](napi_env env) mutable {
    settle_result(env, std::move(deferred), outcome, request_answer_json, request_rejection_json);
  };
  // Not in flight any more by the time the reactions to the settle run (the next request of a
  // caller with one at a time is sent from them).
  const bool in_turn = running_loop_of(record.env);
  record.in_flight.settled(in_turn);
  if (in_turn) count_settled_in_turn();
  settle_here_or_send(record.env, std::move(record.channel), std::move(settle));
}

engine::runtime::Task<void> http_request_task(RequestRecord record) {
  http::HttpClientPtr client = record.client;
  if (!record.keepalive && !record.on_loop) client = thread_client_for(client);
  Outcome outcome;
  if (SendRequest send = sender_of(record.method)) {
    outcome = co_await send(*client, std::move(record.path), std::move(record.body), record.options);
  } else {
    outcome = std::unexpected(engine_http_error(40000, "unsupported HTTP Method '" + record.method + "'"));
  }
  settle_request(record, std::move(outcome));
}

// ----- httpGetFile -----

struct FileAnswer {
  std::uint16_t status = 0;
  tls::AnswerHeaders headers;
  std::string body;
};

engine::runtime::Task<void> get_file_task(http::HttpClientPtr client, std::string url, Deferred deferred, Channel channel) {
  tls::TransportClientPtr transport = client->service ? client->service->client() : tls::default_transport_client();
  auto answer = co_await http::plain_get(std::move(transport), std::move(url));
  std::expected<FileAnswer, std::string> outcome;
  if (answer) {
    FileAnswer file;
    file.status = answer->status;
    // Visible text only: a header value with control or non-ASCII bytes is left out.
    file.headers = engine::api::service::header_map_to_text_map(*answer);
    file.body = std::move(answer->body);
    outcome = std::move(file);
  } else {
    outcome = std::unexpected(answer.error().text);
  }
  auto settle = [deferred = std::move(deferred), outcome = std::move(outcome)](napi_env env) mutable {
    if (!outcome) {
      std::move(deferred).reject(env, js_new_string(env, outcome.error()));
      return;
    }
    napi_value object = js_new_object(env);
    js_set_property(env, object, "status", js_new_number(env, outcome->status));
    napi_value headers = js_new_object(env);
    for (const auto& [name, value] : outcome->headers) js_set_property(env, headers, name, js_new_string(env, value));
    js_set_property(env, object, "headers", headers);
    void* data = nullptr;
    napi_value buffer = nullptr;
    MC_NAPI_CHECK(NAPI(create_arraybuffer)(env, outcome->body.size(), &data, &buffer));
    if (!outcome->body.empty()) std::memcpy(data, outcome->body.data(), outcome->body.size());
    js_set_property(env, object, "body", buffer);
    std::move(deferred).resolve(env, object);
  };
  send_settle(std::move(channel), std::move(settle));
}

// ----- tokens -----

struct Renewal {
  std::string_view key;
  bool per_channel;  // the key is qualified by the client's session id
  std::string_view path;
  std::int32_t missing_code;
};
constexpr Renewal renew_session{"refresh_token", false, "/auth/refresh_token", 401003};
constexpr Renewal renew_trade{"trade_refresh_token", true, "/member/trade/refresh_token", 402000};
constexpr Renewal renew_qrn{"refresh_token", false, "/admin-api/v2/auth/refresh-token", 401003};

engine::runtime::Task<void> renew_task(Renewal renewal, http::HttpClientPtr client, Deferred deferred, Channel channel) {
  std::string key = renewal.per_channel ? engine::api::session::token_key_filter(*client, renewal.key)
                                        : std::string(renewal.key);
  auto store = engine::api::session::session_store();
  std::optional<std::string> token = co_await store->get(std::move(key));
  Outcome outcome;
  if (!token) {
    outcome = std::unexpected(engine_http_error(renewal.missing_code, "refresh token is empty"));
  } else {
    json::Value value = engine::api::request::refresh_token_body(std::move(*token));
    outcome = co_await http::http_post(*client, std::string(renewal.path), std::move(value), http::default_request_options());
  }
  auto settle = [deferred = std::move(deferred), outcome = std::move(outcome)](napi_env env) mutable {
    settle_result(env, std::move(deferred), outcome, request_answer_json,
                  [](const http::ApiError& e) { return http::api_error_to_json(e); });
  };
  send_settle(std::move(channel), std::move(settle));
}

// ----- session -----

engine::runtime::Task<void> set_session_task(http::HttpClientPtr client, std::string name, std::string value) {
  std::string key = engine::api::session::token_key_filter(*client, name);
  auto store = engine::api::session::session_store();
  // An empty value clears the entry.
  if (value.empty()) co_await store->remove(std::move(key));
  else co_await store->set(std::move(key), std::move(value));
}

engine::runtime::Task<void> get_session_task(http::HttpClientPtr client, std::string name, Deferred deferred,
                                             Channel channel) {
  std::string key = engine::api::session::token_key_filter(*client, name);
  auto store = engine::api::session::session_store();
  std::optional<std::string> value = co_await store->get(std::move(key));
  auto settle = [deferred = std::move(deferred), value = std::move(value)](napi_env env) mutable {
    if (value) std::move(deferred).resolve(env, js_new_string(env, *value));
    else std::move(deferred).reject(env, js_new_string(env, "not found"));
  };
  send_settle(std::move(channel), std::move(settle));
}

// ----- region probe -----

engine::runtime::Task<void> is_cn_task(http::HttpClientPtr client, std::optional<std::string> probe_url,
                                       Deferred deferred, Channel channel) {
  // Any failure to get an answer counts as CN, so a missing probe host does too.
  bool cn = true;
  if (probe_url) {
    tls::TransportClientPtr transport = client->service ? client->service->client() : tls::default_transport_client();
    auto answer = co_await http::plain_get(std::move(transport), std::move(*probe_url));
    if (answer) cn = answer->status >= 200 && answer->status <= 299;
  }
  auto settle = [deferred = std::move(deferred), cn](napi_env env) mutable {
    std::move(deferred).resolve(env, js_boolean(env, cn));
  };
  send_settle(std::move(channel), std::move(settle));
}

std::optional<std::string> region_probe_url() {
  auto host = engine::config::build_setting("region_probe_host");
  if (!host || host->empty()) return std::nullopt;
  return "http://" + std::string(*host) + "/";
}

// ----- shared export steps -----

struct Started {
  napi_value promise;
  Deferred deferred;
  Channel channel;
};

Started start_promise(CallContext& cx) {
  Channel channel = js_channel(cx.env());
  auto [promise, deferred] = js_promise(cx.env());
  return Started{promise, std::move(deferred), std::move(channel)};
}

void run_detached(CallContext& cx, engine::runtime::Task<void> task) {
  cx.ensure_runtime();
  engine::runtime::spawn_detached(std::move(task));
}

napi_value renew_export(CallContext& cx, const Renewal& renewal) {
  JsHttp* self = downcast_this<JsHttp>(cx);
  if (!self) return nullptr;
  Started s = start_promise(cx);
  auto client = self->client->load();
  run_detached(cx, renew_task(renewal, std::move(client), std::move(s.deferred), std::move(s.channel)));
  return s.promise;
}

// A caller passes the same options text with most of its requests: the last text read on this
// thread and what it read to are kept, and the same text is not read again.
std::expected<HttpRequestOptions, std::string> request_options_of(std::string_view text) {
  struct Last {
    std::string text;
    HttpRequestOptions options;
  };
  thread_local std::optional<Last> last;
  if (last && last->text == text) return last->options;
  auto options = read_http_request_options(text);
  if (options) last = Last{std::string(text), *options};
  return options;
}

std::string ascii_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

napi_value http_request(CallContext& cx) {
  JsHttp* self = downcast_this<JsHttp>(cx);
  if (!self) return nullptr;
  JsText method, path, body_text, options_text;
  if (!js_text_argument(cx, 0, method) || !js_text_argument(cx, 1, path) || !js_text_argument(cx, 2, body_text) ||
      !js_text_argument(cx, 3, options_text))
    return nullptr;
  auto client = self->client->load();
  auto body = json::parse(body_text.view());
  if (!body) return js_throw_error(cx.env(), body.error().text());
  auto options = request_options_of(options_text.view());
  if (!options) return js_throw_error(cx.env(), options.error());

  Started s = start_promise(cx);
  bool keepalive = options->keepalive;
  RequestRecord record{std::move(client),       ascii_upper(method.take()),
                       path.take(),             std::move(*body),
                       to_request_options(std::move(*options)), keepalive, false, cx.env(),
                       std::move(s.deferred),   std::move(s.channel), LoopCall()};
  // On the environment's loop context when it has one: the request then stays on this thread.
  LoopContext* loop = loop_context(cx.env());
  record.on_loop = loop != nullptr && prepare_for_loop(*loop, record);
  if (record.on_loop) {
    cx.ensure_runtime();
    // A caller with one request at a time (none other in flight, and at most one settled in the
    // turn whose reactions make this call) has its task start right here: the request is on the
    // wire before the call returns, not on the loop's next turn. Calls in a burst, or made from the
    // reactions to a batch of answers, share that next turn instead: running the context's work for
    // each of them costs more than the wait.
    const bool alone = loop->call_may_start_here() && settled_in_turn <= 1;
    record.in_flight = loop->count_call();
    LoopContext::CallRun run(*loop, alone);
    // Only this thread runs the loop context: the task needs no strand, and no handle (so no
    // cancellation) as nothing ever aborts it.
    engine::runtime::spawn_detached_on_one_thread(loop->io_context().get_executor(), http_request_task(std::move(record)));
    run.run();
    return s.promise;
  }
  run_detached(cx, http_request_task(std::move(record)));
  return s.promise;
}

napi_value http_get_file(CallContext& cx) {
  JsHttp* self = downcast_this<JsHttp>(cx);
  if (!self) return nullptr;
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, url);
  Started s = start_promise(cx);
  auto client = self->client->load();
  run_detached(cx, get_file_task(std::move(client), std::move(url), std::move(s.deferred), std::move(s.channel)));
  return s.promise;
}

napi_value http_renew_token(CallContext& cx) {
  LOG_DEBUG(log_target, "renew token");
  return renew_export(cx, renew_session);
}

napi_value http_renew_trade_token(CallContext& cx) {
  LOG_DEBUG(log_target, "renew trade token");
  return renew_export(cx, renew_trade);
}

napi_value http_renew_qrn_token(CallContext& cx) {
  LOG_DEBUG(log_target, "renew qrn token");
  return renew_export(cx, renew_qrn);
}

napi_value http_set_session(CallContext& cx) {
  JsHttp* self = downcast_this<JsHttp>(cx);
  if (!self) return nullptr;
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, name);
  MC_REQUIRE_STRING_ARGUMENT(cx, 1, value);
  auto client = self->client->load();
  run_detached(cx, set_session_task(std::move(client), std::move(name), std::move(value)));
  return js_undefined(cx.env());
}

napi_value http_get_session(CallContext& cx) {
  JsHttp* self = downcast_this<JsHttp>(cx);
  if (!self) return nullptr;
  MC_REQUIRE_STRING_ARGUMENT(cx, 0, name);
  Started s = start_promise(cx);
  auto client = self->client->load();
  run_detached(cx, get_session_task(std::move(client), std::move(name), std::move(s.deferred), std::move(s.channel)));
  return s.promise;
}

napi_value http_is_cn(CallContext& cx) { return probe_region(cx, region_probe_url()); }

napi_value probe_region(CallContext& cx, std::optional<std::string> probe_url) {
  JsHttp* self = downcast_this<JsHttp>(cx);
  if (!self) return nullptr;
  Started s = start_promise(cx);
  auto client = self->client->load();
  run_detached(cx, is_cn_task(std::move(client), std::move(probe_url), std::move(s.deferred), std::move(s.channel)));
  return s.promise;
}

}  // namespace binding
