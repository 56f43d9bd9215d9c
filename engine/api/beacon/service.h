// The request telemetry layer: sits directly above the connection client in every standard service
// stack. Each attempt gets a fresh "uber-trace-id" (replacing any the caller set), goes to the
// inner service unchanged otherwise, and is reported as one request record (`BeaconType::Request`)
// to the telemetry client the stack was built with. The inner answer is returned unchanged;
// telemetry never alters or delays an outcome (a record that cannot be sent is dropped). An
// attempt abandoned before the inner service answered reports nothing.
//
// The record, compact JSON, members in this order:
//   {"type":"1","value":"<ms>","request_id":"<x-request-id>","object":"<METHOD>:<url>",
//    "ext":{<meta entries>…,"query":"<redacted JSON body>","http_code":"…","network_code":"-1",
//           "server_code":"…","uber_trace_id":"…","msg":"…","dns":"<a>,<b>"}}
// with "query" only for a non-null JSON body, "http_code" only when not 0 ("200" for every success),
// "network_code" only for a request that got no answer, "msg" only when not empty and "dns" only
// for a request without answer whose code is 40001, 40004 or 40009 and whose host has cached
// addresses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/beacon/client.h"
#include "engine/api/service/service.h"

namespace engine::api::beacon {

// The resolver cache's addresses of a host (expired or not), in cache order; installed by the host
// resolution layer. Until then no record carries "dns".
using DnsCacheLookup = std::vector<std::string> (*)(std::string_view host);
void install_dns_cache_lookup(DnsCacheLookup lookup) noexcept;

class BeaconService final : public service::Service {
 public:
  BeaconService(BeaconClient beacon, std::unique_ptr<service::Service> service);

  std::string debug() const override;
  std::unique_ptr<service::Service> clone_box() const override;
  service::TransportClientPtr client() const override;
  void set_client(service::TransportClientPtr client) override;
  http::AsyncResult<service::ApiResponse> call(const service::RequestContext& context,
                                               const helper::tls::Request& request) override;
  http::AsyncResult<service::ApiResponse> call_owned(const service::RequestContext& context,
                                                     helper::tls::Request& request) override;

 private:
  // One attempt: on `*owned` (which is `request`) when the caller handed its request over, else on
  // a copy of `request`.
  http::AsyncResult<service::ApiResponse> traced_call(const service::RequestContext& context,
                                                      const helper::tls::Request& request, helper::tls::Request* owned);

  BeaconClient beacon_;
  std::unique_ptr<service::Service> service_;
};

// The record of one attempt, written into `out`, which is emptied first (its room is kept).
void write_request_beacon_json(std::string& out, const service::RequestContext& context,
                               const helper::tls::Request& request, const http::Result<service::ApiResponse>& answer,
                               std::string_view trace_id, std::uint64_t elapsed_ms);

}  // namespace engine::api::beacon
