// The signing layer of the standard stack, with token renewal and the retry policy.
//
// Each attempt: "x-api-key", the session token as "authorization" (from the request, else the
// session store), the trade token of the request's account channel as "x-authorization", the JSON
// body written with password fields enciphered, "x-timestamp" and "x-api-signature"; then the
// layer below sends. A failure goes to `should_retry`:
//
//   request error, broken connection                      RetrySys
//   request error, time-out of a GET (retry_timeout)      RetryUser
//   408 on a GET (retry_timeout)                          wait 500 ms, RetryUser
//   401003 (not on the session refresh itself)            renew the session token, RetrySys
//   402000 (not on the trade refresh itself)              renew the trade token, RetrySys
//   403204                                                measure the server clock, RetryUser
//   403205                                                RetryUser
//   anything else                                         GiveUp
//
// At most 10 system and `max_retries` user retries a call; the call ends with the last error.
// Renewals are shared through `token_group`: one session renewal per service, one trade renewal
// per service and account channel (a channel's trade token only ever reaches that channel's
// requests). A renewal runs as its own task: callers that stop waiting do not stop it.
// Successful answers of login routes store their tokens in the session store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/api/service/service.h"
#include "engine/runtime/clock.h"

namespace engine::api::service {

enum class RetryDecision : std::uint8_t { RetrySys, RetryUser, GiveUp };

inline constexpr int max_system_retries = 10;

struct ApiServiceOptions {
  std::string app_key;
  std::string app_secret;  // empty: requests go unsigned (empty signature)
  std::optional<std::string> prefix;
  std::uint8_t max_retries = 2;
  bool retry_timeout = false;
  runtime::Duration token_timeout = std::chrono::seconds(10);
};

class ApiService final : public Service {
 public:
  // `service` is the layer below (the telemetry layer in the standard stack).
  ApiService(std::unique_ptr<Service> service, ApiServiceOptions options);

  std::string debug() const override;
  std::unique_ptr<Service> clone_box() const override;
  TransportClientPtr client() const override;
  void set_client(TransportClientPtr client) override;
  http::AsyncResult<ApiResponse> call(const RequestContext& context, const helper::tls::Request& request) override;
  http::AsyncResult<ApiResponse> call_owned(const RequestContext& context, helper::tls::Request& request) override;

  // The retry decision for `error` of an attempt of `request` (whose headers a renewal updates).
  boost::asio::awaitable<RetryDecision, boost::asio::any_io_executor> should_retry(const RequestContext& context, helper::tls::Request& request,
                                                const http::ApiError& error) const;

  struct Core;

 private:
  explicit ApiService(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace engine::api::service
