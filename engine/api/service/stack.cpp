/*
 * Builds the layered services through which API requests pass, and wraps an already shared service
 * so that it fits where an owned one is expected. A builder nests ownership from the bottom
 * outwards, so a request enters at the de-duplicating layer and then passes decryption and the
 * API-specific layer before it reaches `bottom`.
 */
#include "engine/api/service/stack.h"

#include <boost/asio/awaitable.hpp>

#include "engine/api/service/api_service.h"
#include "engine/api/service/bapi_service.h"
#include "engine/api/service/decrypt_service.h"
#include "engine/api/service/singleflight_service.h"
#include "engine/log/log.h"

namespace engine::api::service {

std::string SharedService::debug() const { return service_->debug(); }

// The clone holds the same pointer, so it joins the same in-flight requests as this handle.
std::unique_ptr<Service> SharedService::clone_box() const { return std::make_unique<SharedService>(service_); }

TransportClientPtr SharedService::client() const { return service_->client(); }

void SharedService::set_client(TransportClientPtr client) {
  // Other holders use the same service, so a swap here would change their transport too; only the
  // argument is dropped.
  LOG_ERROR("engine::api::service", "set_client is not implemented for a shared service handle");
  client.reset();
}

http::AsyncResult<ApiResponse> SharedService::call(const RequestContext& context, const helper::tls::Request& request) {
  return service_->call(context, request);
}

http::AsyncResult<ApiResponse> SharedService::call_owned(const RequestContext& context, helper::tls::Request& request) {
  return service_->call_owned(context, request);
}

std::unique_ptr<Service> build_api_stack(std::unique_ptr<Service> bottom, app::ApiKeyPair keys) {
  ApiServiceOptions options;
  options.app_key = std::move(keys.app_key);
  options.app_secret = std::move(keys.app_secret);
  auto api = std::make_unique<ApiService>(std::move(bottom), std::move(options));
  return std::make_unique<SingleflightService>(std::make_unique<DecryptService>(std::move(api)));
}

std::unique_ptr<Service> build_bapi_stack(std::unique_ptr<Service> bottom) {
  auto bapi = std::make_unique<BapiService>(std::move(bottom));
  return std::make_unique<SingleflightService>(std::make_unique<DecryptService>(std::move(bapi)));
}

std::unique_ptr<Service> build_service_stack(std::string_view base_url, std::unique_ptr<Service> bottom, app::ApiKeyPair keys) {
  // Capturing by reference is enough, because the callback runs at most once and before this
  // function returns.
  return build_service_stack_lazy(base_url, std::move(bottom), [&keys] { return std::move(keys); });
}

std::unique_ptr<Service> build_service_stack_lazy(std::string_view base_url, std::unique_ptr<Service> bottom,
                                                  const std::function<app::ApiKeyPair()>& keys) {
  // The match is on the whole URL, path included, and returns before `keys` is called.
  if (base_url.find("b-api") != std::string_view::npos) return build_bapi_stack(std::move(bottom));
  return build_api_stack(std::move(bottom), keys());
}

}  // namespace engine::api::service
