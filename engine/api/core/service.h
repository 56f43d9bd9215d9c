// The back-end service interface: every request an `HttpClient` sends goes through one `Service`,
// a shared, thread-safe object with one asynchronous operation that takes a prepared request and
// yields the back-end's answer or an `ApiError`. Services are layered (de-duplication, decryption,
// signing, telemetry); the bottom layer sends on a transport client.
//
// Free of Asio, curl and OpenSSL: `call` returns `AsyncResult` (engine/api/core/result.h).
//
// This module sits below the client (engine/api/http), the clock and the request layers, which all
// name these records; they keep the namespaces their users already spell them with
// (`service::Service`, `http::Url`, `http::ApiError`).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "engine/api/core/result.h"
#include "engine/api/core/url.h"
#include "engine/helper/tls/message.h"
#include "engine/util/json/value.h"

namespace engine::helper::tls {
class TransportClient;
}

namespace engine::api::http {
struct HttpClient;
struct RequestOptions;
}  // namespace engine::api::http

namespace engine::api::service {

// A successful answer: its content as JSON and the response headers as texts.
struct ApiResponse {
  util::json::Value data;
  helper::tls::AnswerHeaders headers;

  friend bool operator==(const ApiResponse&, const ApiResponse&) = default;
};
using JsApiResponse = ApiResponse;

// What a service gets with each request; borrowed from the sending operation for the call.
struct RequestContext {
  const http::Url& base_url;
  std::string account_channel;             // the request's option, else the client's session id
  const util::json::Value* body = nullptr; // the JSON the request body was made from; null: none
  const http::HttpClient& client;
  const std::unordered_map<std::string, std::string>& meta;
  const http::RequestOptions* options = nullptr;
};

using TransportClientPtr = std::shared_ptr<helper::tls::TransportClient>;

class Service {
 public:
  virtual ~Service() = default;

  // The service with its fields, for log lines.
  virtual std::string debug() const = 0;
  // An owned copy behind a fresh handle.
  virtual std::unique_ptr<Service> clone_box() const = 0;

  // The transport client at the bottom of the stack.
  virtual TransportClientPtr client() const = 0;
  // Replaces the transport client at the bottom of the stack (needs exclusive access).
  virtual void set_client(TransportClientPtr client) = 0;

  // Sends `request` (both arguments borrowed until the result is ready).
  virtual http::AsyncResult<ApiResponse> call(const RequestContext& context, const helper::tls::Request& request) = 0;

  // The same, from a caller that is done with `request`: a layer that needs a request of its own
  // takes this one's contents instead of copying them, and a layer that passes it on unchanged
  // hands it down the same way. `request` stays the caller's object and must live until the
  // result is ready; what it holds afterwards is unspecified. By default, `call`.
  virtual http::AsyncResult<ApiResponse> call_owned(const RequestContext& context, helper::tls::Request& request);
};

using ServicePtr = std::shared_ptr<Service>;

}  // namespace engine::api::service
