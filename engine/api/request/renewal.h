// The session tokens of back-end answers, and the two token renewals.
//
//   store_answer_tokens   after a successful signed call: the "x-authorization" answer header and
//                         the tokens of login and trade-login answers go to the session store
//   refresh_auth_token    POST {"refresh_token"} to the session refresh route; the new session token
//   refresh_trade_token   the same for the trade token of the request's account channel
//   renew_session_token   the steps every session renewal shares (the signed one above and the
//                         admin back-end's), with the sending and the storing left to the caller
//   refresh_token_body    {"refresh_token": …}, the body of every refresh route
//
// Each renewal sends through the signing service given to it and yields the new token or the
// failure text. A trade renewal whose answer carries no (or an empty) trade token fails: an empty
// "x-authorization" can never be a usable token.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/api/core/service.h"

namespace engine::api::request {

using RenewalResult = std::expected<std::string, std::string>;

inline constexpr std::string_view auth_refresh_path = "/auth/refresh_token";
inline constexpr std::string_view trade_refresh_path = "/member/trade/refresh_token";

// `path` is the request URL's path with the service's prefix removed.
boost::asio::awaitable<void> store_answer_tokens(const service::ApiResponse& answer, std::string path,
                                                 std::string context_channel);

// Both borrow `signing` and `context` until they complete.
boost::asio::awaitable<RenewalResult> refresh_auth_token(service::Service& signing, const service::RequestContext& context,
                                                         std::string_view path);
// {"refresh_token": `token`}.
util::json::Value refresh_token_body(std::string token);

// Sends a refresh body; the failure is the text the renewal fails with.
using RefreshSend = std::function<boost::asio::awaitable<std::expected<service::ApiResponse, std::string>>(
    const util::json::Value& body)>;
// Stores what a refresh answer carries; yields the new session token, if the answer has one.
using RefreshTake =
    std::function<boost::asio::awaitable<std::optional<std::string>>(const service::ApiResponse& answer)>;

// Reads the stored "refresh_token" ("refresh token is empty" without one), logs the renewal at
// `log_target` ("Response code: 401003, Auth token invalid, try to renew..."), sends it, and yields
// the token `take` finds ("no refresh token" when it finds none). A failed send is logged
// ("renew auth token by refresh_token failed …") and fails with its text.
boost::asio::awaitable<RenewalResult> renew_session_token(std::string_view log_target, const RefreshSend& send,
                                                          const RefreshTake& take);

boost::asio::awaitable<RenewalResult> refresh_trade_token(service::Service& signing, const service::RequestContext& context,
                                                          std::string_view path);

}  // namespace engine::api::request
