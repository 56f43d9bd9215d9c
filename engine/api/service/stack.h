// The shared-handle wrapper and the two standard service stacks.
//
//   base URL containing "b-api":  SingleflightService -> DecryptService -> BapiService -> bottom
//   otherwise:                    SingleflightService -> DecryptService -> ApiService  -> bottom
//
// `bottom` is the telemetry layer over the connection client in the engine's own stacks.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "engine/api/service/service.h"
#include "engine/app/services.h"

namespace engine::api::service {

// A service already held as a shared handle, usable where a `Service` object is expected: calls go
// to the very same service (and its de-duplication). `set_client` is refused with an error line.
class SharedService final : public Service {
 public:
  explicit SharedService(ServicePtr service) : service_(std::move(service)) {}

  std::string debug() const override;
  std::unique_ptr<Service> clone_box() const override;
  TransportClientPtr client() const override;
  void set_client(TransportClientPtr client) override;
  http::AsyncResult<ApiResponse> call(const RequestContext& context, const helper::tls::Request& request) override;
  http::AsyncResult<ApiResponse> call_owned(const RequestContext& context, helper::tls::Request& request) override;

 private:
  ServicePtr service_;
};

std::unique_ptr<Service> build_api_stack(std::unique_ptr<Service> bottom, app::ApiKeyPair keys);
std::unique_ptr<Service> build_bapi_stack(std::unique_ptr<Service> bottom);
// Picks the stack by the base URL.
std::unique_ptr<Service> build_service_stack(std::string_view base_url, std::unique_ptr<Service> bottom, app::ApiKeyPair keys);
// The same, asking for the key pair only when the signing stack is picked (the edition's key reads
// the published application description, which a "b-api" stack never needs).
std::unique_ptr<Service> build_service_stack_lazy(std::string_view base_url, std::unique_ptr<Service> bottom,
                                                  const std::function<app::ApiKeyPair()>& keys);

}  // namespace engine::api::service
