#include "engine/api/request/renewal.h"

#include <fmt/format.h>

#include "engine/api/http/client.h"
#include "engine/api/request/signing.h"
#include "engine/api/session/global.h"
#include "engine/log/log.h"

namespace engine::api::request {

namespace json = util::json;

namespace {

constexpr std::string_view log_target = "engine::api::service::tessaro";
constexpr std::string_view auth_target = "engine::api::service::tessaro::auth";

const json::Value* member(const json::Value* object, std::string_view name) {
  return object == nullptr ? nullptr : object->find(name);
}

const std::string* string_member(const json::Value* object, std::string_view name) {
  const json::Value* v = member(object, name);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::string claim_debug(const std::optional<std::string>& claim) {
  return claim ? fmt::format("Some(\"{}\")", *claim) : std::string("None");
}

// Stores the tokens of a trade answer's "token" object under the channel its refresh token claims
// (else the context's); yields the trade token when there is one.
boost::asio::awaitable<const std::string*> store_trade_tokens(const json::Value* token, std::string_view context_channel) {
  std::string channel(context_channel);
  auto store = session::session_store();
  if (const std::string* refresh = string_member(token, "refresh_token")) {
    auto claim = token_account_channel(*refresh);
    LOG_DEBUG(auth_target, "account channel: jwt {} vs context {}", claim_debug(claim), context_channel);
    if (claim) channel = *claim;
    co_await store->set(trade_key("trade_refresh_token", channel), *refresh);
  }
  const std::string* trade = string_member(token, "token");
  if (trade) co_await store->set(trade_key("trade_token", channel), *trade);
  co_return trade;
}

boost::asio::awaitable<http::Result<service::ApiResponse>> send_refresh(service::Service& signing,
                                                                        const service::RequestContext& context,
                                                                        std::string_view path, const json::Value& body) {
  auto request = http::new_request(context.client, helper::tls::Method::Post, path);
  if (!request)
    co_return std::unexpected(http::ApiError::other(http::ErrorCode::SendingRequest, "refresh request: " + request.error()));
  service::RequestContext refresh_context{context.base_url, context.account_channel, &body, context.client, context.meta,
                                          context.options};
  co_return co_await signing.call(refresh_context, *request);
}

}  // namespace

boost::asio::awaitable<void> store_answer_tokens(const service::ApiResponse& answer, std::string path,
                                                 std::string context_channel) {
  auto store = session::session_store();
  if (auto it = answer.headers.find("x-authorization"); it != answer.headers.end() && !it->second.empty()) {
    co_await store->set(trade_key("trade_token", context_channel), it->second);
    co_await store->set(trade_key("trade_refresh_token", context_channel), it->second);
  }
  if (is_login_route(path)) {
    const json::Value* credentials = answer.data.find("credentials");
    for (std::string_view name : {"refresh_token", "qrn_b_token", "token"})
      if (const std::string* v = string_member(credentials, name)) co_await store->set(std::string(name), *v);
  } else if (is_trade_login_route(path)) {
    (void)co_await store_trade_tokens(answer.data.find("token"), context_channel);
  }
}

json::Value refresh_token_body(std::string token) {
  return json::Value(json::Object{json::Member{"refresh_token", json::Value(std::move(token))}});
}

boost::asio::awaitable<RenewalResult> renew_session_token(std::string_view log_target, const RefreshSend& send,
                                                          const RefreshTake& take) {
  auto store = session::session_store();
  auto refresh = co_await store->get("refresh_token");
  if (!refresh) co_return std::unexpected(std::string("refresh token is empty"));
  LOG_WARN(log_target, "Response code: 401003, Auth token invalid, try to renew...");
  json::Value body = refresh_token_body(std::move(*refresh));
  auto answer = co_await send(body);
  if (!answer) {
    LOG_ERROR(log_target, "renew auth token by refresh_token failed {}", answer.error());
    co_return std::unexpected(std::move(answer.error()));
  }
  std::optional<std::string> token = co_await take(*answer);
  if (token) {
    LOG_DEBUG(log_target, "refresh auth token successfully");
    co_return std::move(*token);
  }
  LOG_ERROR(log_target, "no refresh token");
  co_return std::unexpected(std::string("no refresh token"));
}

boost::asio::awaitable<RenewalResult> refresh_auth_token(service::Service& signing, const service::RequestContext& context,
                                                         std::string_view path) {
  RefreshSend send = [&signing, &context, path](const json::Value& body)
      -> boost::asio::awaitable<std::expected<service::ApiResponse, std::string>> {
    auto answer = co_await send_refresh(signing, context, path, body);
    if (!answer) co_return std::unexpected(http::api_error_display(answer.error()));
    co_return std::move(*answer);
  };
  RefreshTake take = [](const service::ApiResponse& answer) -> boost::asio::awaitable<std::optional<std::string>> {
    auto store = session::session_store();
    const json::Value* credentials = answer.data.find("credentials");
    for (std::string_view name : {"refresh_token", "qrn_b_token", "token"})
      if (const std::string* v = string_member(credentials, name)) co_await store->set(std::string(name), *v);
    const std::string* token = string_member(credentials, "token");
    co_return token ? std::optional<std::string>(*token) : std::nullopt;
  };
  co_return co_await renew_session_token(log_target, send, take);
}

boost::asio::awaitable<RenewalResult> refresh_trade_token(service::Service& signing, const service::RequestContext& context,
                                                          std::string_view path) {
  LOG_WARN(log_target, "Response code: 402000, Trade token invalid, try to renew...");
  auto store = session::session_store();
  const std::string refresh_key = trade_key("trade_refresh_token", context.account_channel);
  auto refresh = co_await store->get(refresh_key);
  if (!refresh) co_return std::unexpected(std::string("trade refresh token is empty"));
  json::Value body = refresh_token_body(std::move(*refresh));
  auto answer = co_await send_refresh(signing, context, path, body);
  if (!answer) {
    const http::ApiError& e = answer.error();
    if (e.is_http() && e.as_http().code == 402003) {
      co_await store->remove(trade_key("trade_token", context.account_channel));
      co_await store->remove(refresh_key);
    }
    std::string text = http::api_error_display(e);
    LOG_ERROR(log_target, "renew trade token by refresh_token failed {}", text);
    co_return std::unexpected(std::move(text));
  }
  const std::string* trade = co_await store_trade_tokens(answer->data.find("token"), context.account_channel);
  if (trade == nullptr || trade->empty()) {
    // An answer without a trade token renews nothing; the caller keeps its own error.
    LOG_ERROR(log_target, "no trade token");
    co_return std::unexpected(std::string("no trade token"));
  }
  LOG_DEBUG(log_target, "Refresh trade token success.");
  co_return *trade;
}

}  // namespace engine::api::request
