// Connect and authenticate: one run per open of the binary socket. It resumes the gateway session
// with Reconnect while the held one has not expired, else fetches a one-time password and
// authenticates; then it tells the gateway the language, sends the "authenticated" event and
// reports the ready cost. One-time passwords and session ids never reach a log line.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/api/http/client.h"
#include "engine/ws/binary/wire.h"

namespace engine::ws::binary {

struct BinaryOtp {
  std::string otp;
  std::string member_id;  // exactly "0": a tourist
};

// {"otp", "member_id"} or a JSON array of the two texts; anything else fails with 40003.
std::expected<BinaryOtp, api::http::ApiError> read_binary_otp(const util::json::Value& data);
// The text form with the password hidden.
std::string binary_otp_text(const BinaryOtp& otp);

// GET "/v1/socket/otp" (quote) or "/v1/socket/trade/otp" (trade) through the client.
api::http::AsyncResult<BinaryOtp> fetch_binary_otp(api::http::HttpClientPtr client, WireOptions kind);

// Token rejections close the binary connection for good.
bool is_token_rejection(const api::http::ApiError& error) noexcept;

// Logs "reset otp session"; expiry at the Unix epoch, member id emptied, session id kept.
void reset_otp_session(OtpSession& session);

// Sends SetMetaData with the pairs (nothing on a trade wire). The connect run sends it before the
// wire is ready (`WireGate::Transport`); everyone else waits for the ready wire.
api::http::AsyncResult<void> set_metadata(WirePtr wire, std::map<std::string, std::string> metadata,
                                          WireGate gate = WireGate::Ready);

// The language change hook: sends {"accept-language": language} on `wire` and drops the outcome.
runtime::Task<void> set_language_metadata_task(WirePtr wire, std::string language);

// The session expiry: `now` plus `expires_us` microseconds, saturating at both ends.
std::chrono::system_clock::time_point session_expiry(std::chrono::system_clock::time_point now,
                                                     std::int64_t expires_us) noexcept;

runtime::Task<bool> wire_connect_task(WirePtr wire, std::shared_ptr<SharedOtpSession> session);

}  // namespace engine::ws::binary
