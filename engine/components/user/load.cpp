/*
 * Loads the signed-in user over HTTP and handles the back-end side of login and logout. A load
 * checks the session token, asks for the member with retries, then adds the accounts, which are
 * optional: once the member is read, the load succeeds. Logout and the tagging functions work on
 * the process-wide client, store and telemetry objects instead of arguments.
 */
#include "engine/components/user/load.h"

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "engine/api/beacon/client.h"
#include "engine/api/session/global.h"
#include "engine/app/app_info.h"
#include "engine/integrations/crash_reports.h"
#include "engine/log/log.h"
#include "engine/runtime/timer.h"

namespace engine::components::user {

namespace http = api::http;
namespace json = util::json;

namespace {
constexpr std::string_view target = "engine::components::user::user";
}

http::ApiError unmarshal_error(std::string_view reader_message) {
  return http::ApiError::other(http::ErrorCode::Unmarshal, fmt::format("fail to unmarshal json response: {}", reader_message));
}

http::AsyncResult<UserState> fetch_user_and_accounts(http::HttpClientPtr client) {
  bool qrn = app::is_qrn_edition();
  co_return co_await fetch_user_and_accounts(std::move(client), qrn);
}

http::AsyncResult<UserState> fetch_user_and_accounts(http::HttpClientPtr client, bool qrn_edition) {
  // The token itself is not used here: signing reads it. Only its presence is checked, once.
  auto store = api::session::session_store();
  std::optional<std::string> token = co_await store->get("token");
  // An empty token counts as no token, so the load ends before any request goes out.
  if (!token || token->empty()) co_return std::unexpected(http::ApiError::other(http::ErrorCode::General, "empty session"));

  User user;
  // The loop has no condition of its own: it ends by a readable member answer, by an error that is
  // not a "request" error, by an unreadable answer, or by the retry limit.
  for (int retries = 0;;) {
    auto answer = co_await http::http_get(*client, "/v1/member/info", json::Value(), http::default_request_options());
    if (answer) {
      auto read = read_user(answer->data);
      if (!read) co_return std::unexpected(unmarshal_error(read.error().message));
      user = std::move(*read);
      break;
    }
    // This stands before the warning, so only errors that may be retried are logged here.
    if (!answer.error().is_request()) co_return std::unexpected(std::move(answer.error()));
    LOG_WARN(target, "fetch user detail failed: {}", http::api_error_display(answer.error()));
    // Checked after the warning and before the increment: the first attempt plus 60 retries make
    // 61 attempts and 61 warnings, and no wait follows the last one.
    if (retries == max_member_retries) co_return std::unexpected(std::move(answer.error()));
    ++retries;
    co_await runtime::sleep_for(std::chrono::seconds(retries));
  }

  // The state is complete from here on, with an empty account map; each later exit returns it as a
  // success.
  UserState state{std::move(user.member), default_account_context(), std::move(user.setting), {}};
  if (qrn_edition) co_return state;

  auto answer = co_await http::http_get(*client, "/v3/account/list", json::Value(), http::default_request_options());
  if (!answer) {
    LOG_ERROR(target, "fetch account list failed: {}", http::api_error_display(answer.error()));
    co_return state;
  }
  auto list = read_account_list(answer->data);
  if (!list) {
    LOG_ERROR(target, "fetch account list failed: {}", http::api_error_display(unmarshal_error(list.error().message)));
    co_return state;
  }
  state.accounts = account_map(std::move(list->status));
  co_return state;
}

api::session::StoreTask<void> end_session(bool qrn_edition) {
  auto client = http::global_http_client();
  if (qrn_edition) {
    auto outcome = co_await http::http_delete(*client, "/admin-api/v2/auth/logout", json::Value(),
                                              http::default_request_options());
    (void)outcome;
  } else {
    auto outcome = co_await http::http_get(*client, "/v1/auth/logout", json::Value(), http::default_request_options());
    (void)outcome;
  }
  // The store is cleared only after the request has ended, since signing reads the token from it.
  auto store = api::session::session_store();
  co_await store->clear();
}

void tag_member(const std::string& uuid, const std::string& member_id) {
  // The crash report user is set only when a client is bound, while telemetry is initialised on
  // each call, before its global client is used.
  if (integrations::bound_crash_client()) integrations::set_crash_report_user(uuid);
  api::beacon::init_beacon_global();
  (void)api::beacon::channel_send_message(api::beacon::global_beacon_client(), {{"uuid", uuid}, {"member_id", member_id}});
}

void untag_member() {
  if (integrations::bound_crash_client()) integrations::clear_crash_report_user();
  api::beacon::init_beacon_global();
  auto beacon = api::beacon::global_beacon_client();
  (void)api::beacon::channel_send_message_2(beacon);
  (void)api::beacon::channel_send_message(beacon, {{"uuid", ""}, {"member_id", ""}});
}

}  // namespace engine::components::user
