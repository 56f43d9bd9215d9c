#include "engine/api/service/api_service.h"

#include <algorithm>
#include <cctype>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "engine/api/clock/clock.h"
#include "engine/api/request/render.h"
#include "engine/api/request/renewal.h"
#include "engine/api/request/signing.h"
#include "engine/api/service/detached_impl.h"
#include "engine/api/service/transport_service.h"
#include "engine/api/session/global.h"
#include "engine/helper/singleflight/singleflight.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/log/log.h"
#include "engine/log/redact.h"
#include "engine/runtime/timer.h"
#include "engine/util/base64.h"
#include "engine/util/json/parse.h"
#include "engine/util/text/ascii.h"

namespace engine::api::service {

namespace json = util::json;
using helper::singleflight::SingleFlight;
using helper::singleflight::SingleFlightError;
using request::RenewalResult;

namespace {

constexpr std::string_view log_target = "engine::api::service::tessaro";

}  // namespace

struct ApiService::Core {
  std::shared_ptr<Service> service;
  ApiServiceOptions options;
  request::SigningKey key;  // `app_secret` made ready for signing once
  SingleFlight<RenewalResult> token_group;

  Core(std::shared_ptr<Service> s, ApiServiceOptions o)
      : service(std::move(s)), options(std::move(o)), key(options.app_secret), token_group(options.token_timeout) {}
};

namespace {

using CorePtr = std::shared_ptr<ApiService::Core>;

struct RenewalKind {
  std::string_view key;
  std::string_view header;
  std::string_view success_line;  // DEBUG, with the token redacted
  std::string_view failure_line;  // INFO
  std::string_view waiter_line;   // INFO
};

constexpr RenewalKind session_renewal{"renew_token", "authorization", "refresh token successfully: {}",
                                      "fail to renew token: {}", "renew token error: {}, and retry"};
constexpr RenewalKind trade_renewal{"renew_trade_token", "x-authorization", "refresh trade token successfully: {}",
                                    "fail to renew trade token: {}", "renew trade token error: {}, and retry"};

}  // namespace

ApiService::ApiService(std::unique_ptr<Service> service, ApiServiceOptions options)
    : core_(std::make_shared<Core>(std::shared_ptr<Service>(std::move(service)), std::move(options))) {}

std::string ApiService::debug() const {
  const auto& o = core_->options;
  // The key and the secret are built-in settings: never written out.
  return fmt::format(
      "ApiService {{ service: {}, app_key: \"{}\", app_secret: \"{}\", prefix: {}, max_retries: {}, retry_timeout: {}, "
      "token_group: SingleFlight }}",
      core_->service->debug(), request::redacted, request::redacted, o.prefix ? fmt::format("Some(\"{}\")", *o.prefix) : "None",
      o.max_retries, o.retry_timeout);
}

std::unique_ptr<Service> ApiService::clone_box() const {
  return std::make_unique<ApiService>(core_->service->clone_box(), core_->options);
}

TransportClientPtr ApiService::client() const { return core_->service->client(); }

void ApiService::set_client(TransportClientPtr client) { core_->service->set_client(std::move(client)); }

namespace {

// `Request` is `helper::tls::Request`, the layer's own copy in the call's frame, or
// `helper::tls::Request&`, the caller's request that it handed over (see `ApiService::call_owned`).
template <class Request>
boost::asio::awaitable<http::Result<ApiResponse>> signed_call(CorePtr core, const RequestContext& context, Request request);

// The renewal itself, on owned copies, as its own task.
boost::asio::awaitable<RenewalResult> renewal_work(CorePtr core, detail::OwnedContext owned, bool trade) {
  struct Signer final : Service {
    CorePtr core;
    explicit Signer(CorePtr c) : core(std::move(c)) {}
    std::string debug() const override { return "ApiService"; }
    std::unique_ptr<Service> clone_box() const override { return std::make_unique<Signer>(core); }
    TransportClientPtr client() const override { return core->service->client(); }
    void set_client(TransportClientPtr) override {}
    http::AsyncResult<ApiResponse> call(const RequestContext& c, const helper::tls::Request& r) override {
      return signed_call<helper::tls::Request>(core, c, r);
    }
  };
  Signer signer(core);
  const RequestContext context = owned.view();
  if (trade) co_return co_await request::refresh_trade_token(signer, context, request::trade_refresh_path);
  co_return co_await request::refresh_auth_token(signer, context, request::auth_refresh_path);
}

boost::asio::awaitable<RenewalResult> join_renewal(CorePtr core, detail::OwnedContext owned, bool trade, bool* ran) {
  *ran = true;
  co_return co_await detail::run_detached<RenewalResult>(renewal_work(core, std::move(owned), trade),
                                                         std::unexpected(std::string("renewal ended without result")));
}

boost::asio::awaitable<RetryDecision> renew(const CorePtr& core, const RequestContext& context, helper::tls::Request& request,
                                            const RenewalKind& kind, bool trade) {
  // The trade renewal is per account channel: a channel never receives another channel's token.
  std::string key = trade ? fmt::format("{}:{}", kind.key, context.account_channel) : std::string(kind.key);
  bool ran = false;
  auto outcome = co_await core->token_group.work(std::move(key), [&] { return join_renewal(core, detail::OwnedContext(context), trade, &ran); });
  if (!outcome) {
    LOG_INFO(log_target, fmt::runtime(kind.waiter_line), helper::singleflight::error_name(outcome.error()));
    co_return RetryDecision::RetrySys;
  }
  if (!*outcome) {
    if (ran) LOG_INFO(log_target, fmt::runtime(kind.failure_line), outcome->error());
    co_return RetryDecision::GiveUp;
  }
  const std::string& token = **outcome;
  if (ran) LOG_DEBUG(log_target, fmt::runtime(kind.success_line), request::redacted);
  if (!request::valid_header_value(token)) co_return RetryDecision::GiveUp;
  request.headers.insert(kind.header, token);
  co_return RetryDecision::RetrySys;
}

boost::asio::awaitable<std::optional<clock::ServerTime>> ping_work(CorePtr core, detail::OwnedContext owned) {
  auto ping = http::new_request(owned.client, helper::tls::Method::Get, "_ping");
  if (!ping) co_return std::nullopt;
  const RequestContext context = owned.view();
  co_return co_await clock::query_server_clock(*core->service, context, *ping);
}

// The ping is sent unsigned through the layer below; it shares the process's one clock flight.
boost::asio::awaitable<void> correct_clock(const CorePtr& core, const RequestContext& context) {
  detail::OwnedContext owned(context);
  auto query = ping_work(core, std::move(owned));
  co_await clock::sync_server_clock(std::move(query));
}

boost::asio::awaitable<RetryDecision> decide(CorePtr core, const RequestContext& context, helper::tls::Request& request,
                                             const http::ApiError& error) {
  const auto& o = core->options;
  const bool get = request.method == helper::tls::Method::Get;
  if (error.is_request()) {
    const http::RequestFailure& failure = *error.as_request().error;
    if (is_connection_broken(failure)) co_return RetryDecision::RetrySys;
    if (o.retry_timeout && get && failure.kind == http::FailureKind::Timeout) co_return RetryDecision::RetryUser;
    co_return RetryDecision::GiveUp;
  }
  if (!error.is_http()) co_return RetryDecision::GiveUp;
  switch (error.as_http().code) {
    case 408:
      if (!(o.retry_timeout && get)) co_return RetryDecision::GiveUp;
      LOG_INFO(log_target, "request timeout and retrying");
      co_await runtime::sleep_for(std::chrono::milliseconds(500));
      co_return RetryDecision::RetryUser;
    case 401003:
      if (std::string_view(request.url).ends_with(request::auth_refresh_path)) co_return RetryDecision::GiveUp;
      co_return co_await renew(core, context, request, session_renewal, false);
    case 402000:
      if (std::string_view(request.url).ends_with(request::trade_refresh_path)) co_return RetryDecision::GiveUp;
      co_return co_await renew(core, context, request, trade_renewal, true);
    case 403204:
      LOG_INFO(log_target, "invalid time and retrying");
      co_await correct_clock(core, context);
      co_return RetryDecision::RetryUser;
    case 403205:
      LOG_INFO(log_target, "duplicated request and retrying");
      co_return RetryDecision::RetryUser;
    default:
      co_return RetryDecision::GiveUp;
  }
}

// The string to sign as a log line may show it: no session token, no query (it may carry a token),
// and no body part when the body holds a secret member (by name, or named in "x-encrypted": those
// arrive here deciphered).
std::string loggable_string_to_sign(std::string_view method, std::string_view path, std::string_view timestamp,
                                    const std::optional<std::string>& canonical, const json::Value* body, bool enciphered,
                                    const std::string& written, const std::string* encrypted_names) {
  std::string out = fmt::format("{}|{}|{}|token={}", method, log::redact_url(path), timestamp, request::redacted);
  if (canonical) {
    std::unordered_set<std::string> extra;
    if (encrypted_names != nullptr) extra = request::encrypted_field_names(*encrypted_names);
    // The signed value: the body itself, or the written bytes read back when a field was enciphered.
    std::optional<json::Value> reread;
    if (enciphered)
      if (auto v = json::parse(written)) reread = std::move(*v);
    const json::Value* signed_body = enciphered ? (reread ? &*reread : nullptr) : body;
    bool secret = signed_body != nullptr && request::redact_for_log(*signed_body, extra) != *signed_body;
    out += '|';
    out += secret ? std::string(request::redacted) : util::base64_encode(*canonical);
  }
  return out;
}

// The method as the string to sign spells it.
constexpr std::string_view method_lower(helper::tls::Method method) noexcept {
  switch (method) {
    case helper::tls::Method::Get: return "get";
    case helper::tls::Method::Post: return "post";
    case helper::tls::Method::Put: return "put";
    case helper::tls::Method::Delete: return "delete";
  }
  return "get";
}

// Every leading occurrence of the service's prefix removed, as `request::strip_prefix` does, on a view.
std::string_view without_prefix(std::string_view path, const std::optional<std::string>& prefix) noexcept {
  if (prefix && !prefix->empty())
    while (path.starts_with(*prefix)) path.remove_prefix(prefix->size());
  return path;
}

// The request's path texts, made once a call (the URL stays the same over its attempts): the signed
// path (path and query without the prefix) and the route path of a login answer (the same without
// the query), both views of `path_and_query`.
struct CallPaths {
  std::string path_and_query;
  std::string_view signed_path;
  std::string_view route;

  CallPaths(std::string_view url, const std::optional<std::string>& prefix) : path_and_query(request::url_path_and_query(url)) {
    const std::string_view all = path_and_query;
    signed_path = without_prefix(all, prefix);
    route = without_prefix(all.substr(0, all.find('?')), prefix);
  }
  CallPaths(const CallPaths&) = delete;
  CallPaths& operator=(const CallPaths&) = delete;
};

// Steps of an attempt that wait for nothing: the timestamp, the body, the signature and their
// headers. Kept out of the call's coroutine so that its texts live on the stack, not in the frame.
void sign_attempt(const ApiService::Core& core, const RequestContext& context, helper::tls::Request& request,
                  std::string_view signed_path, std::string_view token) {
  std::string timestamp = request::request_timestamp_now();
  std::optional<std::string> canonical;
  bool enciphered = false;
  if (context.body != nullptr) {
    auto written = request::write_signed_body(*context.body, timestamp);
    canonical = std::move(written.canonical);
    enciphered = written.enciphered;
    request.headers.insert("content-type", "application/json");
    request.body = std::move(written.bytes);
  }
  std::string signature;
  if (!core.key.empty()) {
    const std::string_view method = method_lower(request.method);
    LOG_TRACE(log_target, "string to sign: {}",
              loggable_string_to_sign(method, signed_path, timestamp, canonical, context.body, enciphered,
                                      request.body.value_or(std::string()), request.headers.find("x-encrypted")));
    signature = request::sign_request(core.key, method, signed_path, timestamp, token, canonical);
  }
  request.headers.insert("x-api-signature", std::move(signature));
  request.headers.insert("x-timestamp", std::move(timestamp));
}

// Whether a successful answer carries anything for the session store (see `store_answer_tokens`):
// most answers do not, and then no store operation is started.
bool answer_has_tokens(const ApiResponse& answer, std::string_view path) {
  if (auto it = answer.headers.find("x-authorization"); it != answer.headers.end() && !it->second.empty()) return true;
  return request::is_login_route(path) || request::is_trade_login_route(path);
}

template <class Request>
boost::asio::awaitable<http::Result<ApiResponse>> signed_call(CorePtr core, const RequestContext& context, Request request) {
  MC_STAGE(signing);
  const auto& o = core->options;
  request.headers.insert("x-api-key", o.app_key);
  const CallPaths paths(request.url, o.prefix);
  auto store = session::session_store();
  std::uint8_t user = 0;
  std::int32_t sys = 0;
  while (true) {
    // The store answers most reads from its cache: those are taken at once, without a wait.
    std::string token;
    if (const std::string* given = request.headers.find("authorization")) {
      if (request::visible_ascii(*given)) token = *given;
    } else {
      session::ReadyValue stored = store->get_ready("token");
      if (!stored.ready) stored.value = co_await store->get("token");
      if (stored.value && request::valid_header_value(*stored.value)) {
        request.headers.insert("authorization", *stored.value);
        token = std::move(*stored.value);
      }
    }
    if (!request.headers.contains("x-authorization")) {
      std::string key = request::trade_key("trade_token", context.account_channel);
      session::ReadyValue stored = store->get_ready(key);
      if (!stored.ready) stored.value = co_await store->get(std::move(key));
      if (stored.value && request::valid_header_value(*stored.value)) request.headers.insert("x-authorization", std::move(*stored.value));
    }
    sign_attempt(*core, context, request, paths.signed_path, token);

    MC_STAGE(request_signed);
    auto answer = co_await core->service->call(context, request);
    if (answer) {
      if (answer_has_tokens(*answer, paths.route))
        co_await request::store_answer_tokens(*answer, std::string(paths.route), context.account_channel);
      MC_STAGE(signing_done);
      co_return answer;
    }
    LOG_INFO(log_target, "request error: {} (retried user {} vs sys {})", http::api_error_display(answer.error()), user, sys);
    switch (co_await decide(core, context, request, answer.error())) {
      case RetryDecision::GiveUp:
        co_return answer;
      case RetryDecision::RetryUser:
        if (++user > o.max_retries) co_return answer;
        break;
      case RetryDecision::RetrySys:
        if (++sys > max_system_retries) co_return answer;
        break;
    }
  }
}

}  // namespace

http::AsyncResult<ApiResponse> ApiService::call(const RequestContext& context, const helper::tls::Request& request) {
  // The layer's own copy, with room for the headers it adds (key, tokens, content type, signature,
  // timestamp) so that adding them never moves the others.
  helper::tls::Request own{request.method, request.url, helper::tls::HeaderMap(request.headers, request.headers.size() + 6),
                           request.body, request.timeout};
  return signed_call<helper::tls::Request>(core_, context, std::move(own));
}

http::AsyncResult<ApiResponse> ApiService::call_owned(const RequestContext& context, helper::tls::Request& request) {
  // The caller's request is the layer's own (see `call`), worked on where it is: the call's frame
  // holds no request of its own, and the caller frees it after the answer went up, not the layer
  // on the answer's way.
  request.headers.reserve(request.headers.size() + 6);
  return signed_call<helper::tls::Request&>(core_, context, request);
}

boost::asio::awaitable<RetryDecision, boost::asio::any_io_executor> ApiService::should_retry(const RequestContext& context,
                                                                                            helper::tls::Request& request,
                                                                                            const http::ApiError& error) const {
  return decide(core_, context, request, error);
}

}  // namespace engine::api::service
