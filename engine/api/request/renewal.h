// The session tokens of back-end answers, and the two token renewals.
//
//   store_answer_tokens   after a successful signed call: the "x-authorization" answer header and
//                         the tokens of login and trade-login answers go to the session store
//   refresh_auth_token    POST {"refresh_token"} to the session refresh route; the new session token
//   refresh_trade_token   the same for the trade token of the request's account channel
//
// Each renewal sends through the signing service given to it and yields the new token or the
// failure text. A trade renewal whose answer carries no (or an empty) trade token fails: an empty
// "x-authorization" can never be a usable token.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/api/service/service.h"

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
boost::asio::awaitable<RenewalResult> refresh_trade_token(service::Service& signing, const service::RequestContext& context,
                                                          std::string_view path);

}  // namespace engine::api::request
