// The white-label admin back-end's layer (base URLs containing "b-api"): no signing; the session's
// access token as "authorization", the JSON body, the tokens of login and refresh answers stored,
// and its own retries: a broken connection (system retry), a GET time-out or 408 when
// `retry_timeout` (user retry; 408 after 500 ms), 403205 (user retry), and 401003, which renews the
// access token once for all concurrent callers (system retry). The renewal runs as its own task,
// so a caller that stops waiting never stops it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/api/service/service.h"
#include "engine/runtime/clock.h"

namespace engine::api::service {

inline constexpr std::string_view admin_login_path = "/admin-api/v2/auth/login";
inline constexpr std::string_view admin_refresh_path = "/admin-api/v2/auth/refresh-token";

struct BapiServiceOptions {
  std::uint8_t max_retries = 2;
  bool retry_timeout = true;
  runtime::Duration token_timeout = std::chrono::seconds(30);
};

class BapiService final : public Service {
 public:
  BapiService(std::unique_ptr<Service> service, BapiServiceOptions options = {});

  std::string debug() const override;
  std::unique_ptr<Service> clone_box() const override;
  TransportClientPtr client() const override;
  void set_client(TransportClientPtr client) override;
  http::AsyncResult<ApiResponse> call(const RequestContext& context, const helper::tls::Request& request) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace engine::api::service
