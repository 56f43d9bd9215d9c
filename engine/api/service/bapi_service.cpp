/*
 * Sends a request through the wrapped service in a loop: bapi_call makes each attempt, and
 * bapi_decide turns a failure into a Retry value that tells the loop whether to go round again. A
 * 401003 leads into the renewal, where callers meet in token_group and a detached task sends the
 * refresh request through bapi_call once more. That recursion ends because bapi_decide gives up on
 * a 401003 from the refresh path. Tokens pass between calls through the session store.
 */
#include "engine/api/service/bapi_service.h"

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "engine/api/request/render.h"
#include "engine/api/request/renewal.h"
#include "engine/api/request/signing.h"
#include "engine/api/service/detached_impl.h"
#include "engine/api/service/transport_service.h"
#include "engine/api/session/global.h"
#include "engine/helper/singleflight/singleflight.h"
#include "engine/log/log.h"
#include "engine/runtime/timer.h"
#include "engine/util/json/write.h"

namespace engine::api::service {

namespace json = util::json;
using request::RenewalResult;

namespace {
constexpr std::string_view log_target = "engine::api::service::pellion";
}

// Held by shared_ptr so that a running call or a detached renewal keeps the lower service and the
// group alive after the BapiService itself is gone.
struct BapiService::Core {
  std::shared_ptr<Service> service;
  BapiServiceOptions options;
  helper::singleflight::SingleFlight<RenewalResult> token_group;
  Core(std::shared_ptr<Service> s, BapiServiceOptions o) : service(std::move(s)), options(o), token_group(o.token_timeout) {}
};

namespace {

using CorePtr = std::shared_ptr<BapiService::Core>;

boost::asio::awaitable<http::Result<ApiResponse>> bapi_call(CorePtr core, const RequestContext& context,
                                                            helper::tls::Request request);

// The result points into `object`, so it must not outlive it; a missing member and one of another
// type both give null.
const std::string* string_member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

boost::asio::awaitable<void> store_admin_tokens(const json::Value& data) {
  auto store = session::session_store();
  // An empty refresh_token is skipped, so the one already stored stays.
  if (const std::string* refresh = string_member(data, "refresh_token"); refresh && !refresh->empty())
    co_await store->set("refresh_token", *refresh);
  if (const std::string* access = string_member(data, "access_token")) co_await store->set("token", *access);
}

// Takes `core` and `owned` by value: they live in this coroutine's frame, so the lambdas may refer
// to them until renew_session_token has finished.
boost::asio::awaitable<RenewalResult> admin_renewal_work(CorePtr core, detail::OwnedContext owned) {
  // The admin back-end answers a refresh with {access_token, refresh_token}; the call goes
  // through this layer again (its 401003 is not renewed: the path gives it up).
  request::RefreshSend send = [&core, &owned](const json::Value& body)
      -> boost::asio::awaitable<std::expected<ApiResponse, std::string>> {
    auto request = http::new_request(owned.client, helper::tls::Method::Post, admin_refresh_path);
    if (!request) co_return std::unexpected("refresh request: " + request.error());
    RequestContext context = owned.view();
    context.body = &body;
    auto answer = co_await bapi_call(core, context, std::move(*request));
    if (!answer) co_return std::unexpected(http::api_error_display(answer.error()));
    co_return std::move(*answer);
  };
  request::RefreshTake take = [](const ApiResponse& answer) -> boost::asio::awaitable<std::optional<std::string>> {
    co_await store_admin_tokens(answer.data);
    const std::string* access = string_member(answer.data, "access_token");
    co_return access ? std::optional<std::string>(*access) : std::nullopt;
  };
  co_return co_await request::renew_session_token(log_target, send, take);
}

// Runs for the caller whose lambda token_group invokes; `ran` then lets that caller log the
// outcome and keeps joined callers quiet.
boost::asio::awaitable<RenewalResult> join_admin_renewal(CorePtr core, detail::OwnedContext owned, bool* ran) {
  *ran = true;
  co_return co_await detail::run_detached<RenewalResult>(admin_renewal_work(core, std::move(owned)),
                                                         std::unexpected(std::string("renewal ended without result")));
}

// The new token, nothing (the wait failed), or the failure.
boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> admin_renew_token(const CorePtr& core,
                                                                                                const RequestContext& context) {
  bool ran = false;
  // The result has two layers: the outer error means the wait on the group failed, the inner one
  // that the renewal itself failed. The context is copied because the detached task may outlast
  // this caller.
  auto outcome = co_await core->token_group.work("renew_token", [&] { return join_admin_renewal(core, detail::OwnedContext(context), &ran); });
  if (!outcome) {
    LOG_INFO(log_target, "renew token error: {}, and retry", helper::singleflight::error_name(outcome.error()));
    // An empty optional makes bapi_decide return Sys, so the request is sent again with the header
    // it already has.
    co_return std::optional<std::string>();
  }
  if (!*outcome) {
    if (ran) LOG_INFO(log_target, "fail to renew token: {}", outcome->error());
    co_return std::unexpected(outcome->error());
  }
  if (ran) LOG_DEBUG(log_target, "refresh token successfully: {}", request::redacted);
  co_return std::optional<std::string>(**outcome);
}

// Sys counts against a fixed limit of 10 and User against max_retries, each with its own counter
// in bapi_call.
enum class Retry { Sys, User, GiveUp };

boost::asio::awaitable<Retry> bapi_decide(const CorePtr& core, const RequestContext& context, helper::tls::Request& request,
                                          const http::ApiError& error) {
  const auto& o = core->options;
  const bool get = request.method == helper::tls::Method::Get;
  if (error.is_request()) {
    const auto& failure = *error.as_request().error;
    // Tested without regard to the method, so a broken connection is retried for a POST too. A
    // time-out is retried for GET only, as the server may already have acted on the request.
    if (is_connection_broken(failure)) co_return Retry::Sys;
    if (o.retry_timeout && get && failure.kind == http::FailureKind::Timeout) co_return Retry::User;
    co_return Retry::GiveUp;
  }
  if (!error.is_http()) co_return Retry::GiveUp;
  switch (error.as_http().code) {
    case 408:
      if (!(o.retry_timeout && get)) co_return Retry::GiveUp;
      LOG_INFO(log_target, "request timeout and retrying");
      co_await runtime::sleep_for(std::chrono::milliseconds(500));
      co_return Retry::User;
    case 401003: {
      // Renewing here would make the refresh call wait on the same "renew_token" work it is part
      // of.
      if (std::string_view(request.url).ends_with(admin_refresh_path)) co_return Retry::GiveUp;
      auto renewed = co_await admin_renew_token(core, context);
      if (!renewed) co_return Retry::GiveUp;
      if (*renewed) {
        if (!request::valid_header_value(**renewed)) co_return Retry::GiveUp;
        // Set on the request itself, since bapi_call reads the store only when the header is
        // absent.
        request.headers.insert("authorization", **renewed);
      }
      co_return Retry::Sys;
    }
    case 403205:
      LOG_INFO(log_target, "duplicated request and retrying");
      co_return Retry::User;
    default:
      co_return Retry::GiveUp;
  }
}

// Owns `request`, so a header set after one attempt carries over to the next; `context` is only
// referenced and must outlive the call.
boost::asio::awaitable<http::Result<ApiResponse>> bapi_call(CorePtr core, const RequestContext& context,
                                                            helper::tls::Request request) {
  auto store = session::session_store();
  std::uint8_t user = 0;
  std::int32_t sys = 0;
  while (true) {
    // A header given by the caller wins over the stored token. Without a usable token the request
    // goes out bare, and a later attempt looks in the store again.
    if (!request.headers.contains("authorization")) {
      if (auto token = co_await store->get("token"); token && request::valid_header_value(*token))
        request.headers.insert("authorization", std::move(*token));
    }
    if (context.body != nullptr) {
      request.headers.insert("content-type", "application/json");
      request.body = json::to_text(*context.body);
    }
    auto answer = co_await core->service->call(context, request);
    if (answer) {
      const std::string path = request::url_path(request.url);
      if (path == admin_login_path || path == admin_refresh_path) co_await store_admin_tokens(answer->data);
      co_return answer;
    }
    LOG_INFO(log_target, "bapi request error: {} (retried user {} vs sys {})", http::api_error_display(answer.error()), user, sys);
    switch (co_await bapi_decide(core, context, request, answer.error())) {
      case Retry::GiveUp:
        co_return answer;
      case Retry::User:
        // With max_retries 2, the first two User failures bring `user` to 1 and 2 and loop; the
        // third brings it to 3 and is returned.
        if (++user > core->options.max_retries) co_return answer;
        break;
      case Retry::Sys:
        if (++sys > 10) co_return answer;
        break;
    }
  }
}

}  // namespace

BapiService::BapiService(std::unique_ptr<Service> service, BapiServiceOptions options)
    : core_(std::make_shared<Core>(std::shared_ptr<Service>(std::move(service)), options)) {}

std::string BapiService::debug() const {
  return fmt::format("BapiService {{ service: {}, max_retries: {}, retry_timeout: {}, token_group: SingleFlight }}",
                     core_->service->debug(), core_->options.max_retries, core_->options.retry_timeout);
}

// The clone gets a Core of its own, so its renewals are not joined with those of this service.
std::unique_ptr<Service> BapiService::clone_box() const {
  return std::make_unique<BapiService>(core_->service->clone_box(), core_->options);
}

TransportClientPtr BapiService::client() const { return core_->service->client(); }

void BapiService::set_client(TransportClientPtr client) { core_->service->set_client(std::move(client)); }

http::AsyncResult<ApiResponse> BapiService::call(const RequestContext& context, const helper::tls::Request& request) {
  return bapi_call(core_, context, request);
}

}  // namespace engine::api::service
