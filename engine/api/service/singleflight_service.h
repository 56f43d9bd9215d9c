// The de-duplication layer, outermost in both standard stacks: identical GET requests in flight
// share one send through the layers below, for at most 15 s (the whole operation below, retries
// and renewals included). Other methods pass straight through.
//
// Two GETs are identical when their keys are equal: the first values of "account-channel",
// "x-target-aaid", "x-target-org-id", "accept-language" and "x-prefer-language", each followed by
// ":", then the full URL; when the request carries credential headers ("authorization",
// "x-authorization", "cookie") the key ends with a digest of them, so requests made with different
// credentials are never merged (the digest, not the values, is kept in the key).
#pragma once

#include <memory>
#include <string>

#include "engine/api/service/service.h"
#include "engine/runtime/clock.h"

namespace engine::api::service {

std::string request_flight_key(const helper::tls::Request& request);
// The same key written into `key` (its former text replaced, its room kept).
void request_flight_key_into(const helper::tls::Request& request, std::string& key);

class SingleflightService final : public Service {
 public:
  SingleflightService(std::unique_ptr<Service> service, runtime::Duration timeout = std::chrono::seconds(15));
  ~SingleflightService() override;

  std::string debug() const override;
  std::unique_ptr<Service> clone_box() const override;
  TransportClientPtr client() const override;
  void set_client(TransportClientPtr client) override;
  http::AsyncResult<ApiResponse> call(const RequestContext& context, const helper::tls::Request& request) override;
  http::AsyncResult<ApiResponse> call_owned(const RequestContext& context, helper::tls::Request& request) override;

 private:
  struct Group;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Group> group_;
};

}  // namespace engine::api::service
