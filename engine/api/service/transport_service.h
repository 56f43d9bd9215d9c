// The plain transport service: the bottom of every service stack. It sends the request unchanged on
// its transport client and reads the answer:
//   - no answer: `Request` error with `http_error_code` (time-out: 40004 for GET, 40009 otherwise;
//     an unknown certificate issuer: 40006; else 40001) and the request's "uber-trace-id";
//   - 2xx: "application/proto" bodies as a JSON array of bytes, "text/…" bodies as a JSON string,
//     everything else read as the back-end envelope {code, message, data};
//   - other statuses and envelope codes other than 0: an `Http` error.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/service/service.h"

namespace engine::api::service {

class TransportService final : public Service {
 public:
  explicit TransportService(TransportClientPtr client);

  std::string debug() const override;
  std::unique_ptr<Service> clone_box() const override;
  TransportClientPtr client() const override;
  void set_client(TransportClientPtr client) override;
  http::AsyncResult<ApiResponse> call(const RequestContext& context, const helper::tls::Request& request) override;
  // The request handed over goes to the transport client as it is, without a copy.
  http::AsyncResult<ApiResponse> call_owned(const RequestContext& context, helper::tls::Request& request) override;

 private:
  // One exchange: of `*owned` (which is `request`) when the caller handed it over, else of a copy.
  http::AsyncResult<ApiResponse> exchange(const RequestContext& context, const helper::tls::Request& request,
                                          helper::tls::Request* owned);

  TransportClientPtr client_;
};

// The error code of a failed exchange for a request of `method`.
http::ErrorCode http_error_code(const http::RequestFailure& failure, helper::tls::Method method) noexcept;
// The same for a caller that knows only whether the request may be retried: a time-out is 40004
// when it may (a GET), else 40009.
http::ErrorCode http_error_code(const http::RequestFailure& failure, bool retryable) noexcept;

// Whether a failed exchange is a broken connection (closed before the answer completed, or a
// connect failure that is not a certificate rejection).
bool is_connection_broken(const http::RequestFailure& failure) noexcept;

// Response headers with visible-ASCII values (and tab) as a map of texts; the last value wins.
helper::tls::AnswerHeaders header_map_to_text_map(const helper::tls::Response& response);
// The same, taking the texts and the list's storage out of `headers` rather than copying them.
helper::tls::AnswerHeaders header_map_to_text_map(std::vector<std::pair<std::string, std::string>>&& headers);

// The back-end answer envelope.
struct ServiceResult {
  std::int32_t code = 0;
  std::string message;
  util::json::Value data;
};
// Reads the envelope from a body; the error is the JSON reader's text.
std::expected<ServiceResult, std::string> read_service_result(std::string_view body);

}  // namespace engine::api::service
