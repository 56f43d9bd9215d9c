// Loading the signed-in user from the back-end, and the back-end side of login and logout.
//
// `fetch_user_and_accounts` builds a fresh `UserState` (it never touches the App's cell): the
// member answer "/v1/member/info" (retried only after "request" errors, waiting n seconds before
// retry n, at most 60 retries), then, outside the trading-terminal edition, the account list
// "/v3/account/list" (never retried; a failure only leaves the accounts empty). Log target
// "engine::components::user::user".
#pragma once

#include <string>

#include "engine/api/http/client.h"
#include "engine/api/http/result.h"
#include "engine/api/session/store.h"
#include "engine/components/user/user.h"

namespace engine::components::user {

inline constexpr int max_member_retries = 60;

// The member's state, or the error that ended the load: "empty session" (40000) without a session
// token, the unmarshal error (40003) for an unreadable member answer, the last "request" error
// after 60 retries, or any other error of the member request at once.
api::http::AsyncResult<UserState> fetch_user_and_accounts(api::http::HttpClientPtr client);
// The same with the edition given (the trading-terminal edition loads no account list).
api::http::AsyncResult<UserState> fetch_user_and_accounts(api::http::HttpClientPtr client, bool qrn_edition);

// The unmarshal error of an unreadable answer: Other 40003 "fail to unmarshal json response: {}".
api::http::ApiError unmarshal_error(std::string_view reader_message);

// Logout, back-end side: sends the logout request (DELETE "/admin-api/v2/auth/logout" in the
// trading-terminal edition, GET "/v1/auth/logout" otherwise), drops its outcome whatever it is,
// then clears the session store and waits for that.
api::session::StoreTask<void> end_session(bool qrn_edition);

// Crash reports and telemetry learn the member (login) or forget it (logout: the beacon session id
// is rotated first). Messages the telemetry worker no longer takes are dropped silently.
void tag_member(const std::string& uuid, const std::string& member_id);
void untag_member();

}  // namespace engine::components::user
