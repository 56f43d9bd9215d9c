/*
 * Sends one request over a transport client and turns the outcome into either response data or a
 * typed error. `call` and `call_owned` both end in `exchange`, which differs only in whether it
 * copies the request or takes it over. A failed send becomes a request error; an answer has its
 * headers reduced to a text map and is then sorted by status and content type. Bodies that are
 * neither proto nor text go through `read_service_result`, whose code decides between success and
 * an HTTP error.
 */
#include "engine/api/service/transport_service.h"

#include <charconv>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "engine/api/http/client.h"
#include "engine/api/request/render.h"
#include "engine/app/labels.h"
#include "engine/helper/tls/stage_probe.h"
#include "engine/helper/tls/transport.h"
#include "engine/log/log.h"
#include "engine/util/base64.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"
#include "engine/util/text/ascii.h"

namespace engine::api::service {

namespace json = util::json;
using helper::tls::FailureKind;
using http::ApiError;
using http::ErrorCode;
using request::utf8_lossy;
using util::text::visible_ascii;

namespace {

constexpr std::string_view log_target = "engine::api::service::request";

// Decodes %XX escapes byte by byte, so "token%20expired" becomes "token expired". An incomplete or
// non-hex escape is kept as it stands, and "+" is not turned into a space. The result may not be
// valid UTF-8, which is why callers pass it through `utf8_lossy`.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && i + 2 <= s.size() - 1 + 0) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A missing header reads as an empty text, so callers cannot tell it from an empty value.
std::string header_text(const helper::tls::AnswerHeaders& headers, std::string_view name) {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// The envelope as a log line shows it: secret members of its data masked.
std::string describe_result(const ServiceResult& r) {
  // The message is written as JSON text, so quotes and line breaks in it are escaped in the log
  // line.
  return fmt::format("ServiceResult {{ code: {}, message: {}, data: {} }}", r.code, json::to_text(json::Value(r.message)),
                     json::to_text(request::redact_for_log(r.data)));
}

}  // namespace

TransportService::TransportService(TransportClientPtr client) : client_(std::move(client)) {}

std::string TransportService::debug() const { return "Client"; }

// The copy starts with the same transport client, but a later `set_client` on either one leaves
// the other unchanged.
std::unique_ptr<Service> TransportService::clone_box() const { return std::make_unique<TransportService>(client_); }

TransportClientPtr TransportService::client() const { return client_; }

void TransportService::set_client(TransportClientPtr client) { client_ = std::move(client); }

http::ErrorCode http_error_code(const http::RequestFailure& failure, helper::tls::Method method) noexcept {
  return http_error_code(failure, method == helper::tls::Method::Get);
}

// Only a time-out depends on `retryable`. An unknown issuer has a code of its own, while every
// other kind, other certificate failures included, shares `SendingRequest`.
http::ErrorCode http_error_code(const http::RequestFailure& failure, bool retryable) noexcept {
  if (failure.kind == FailureKind::Timeout) return retryable ? ErrorCode::Timeout : ErrorCode::TimeoutNonRetry;
  if (failure.kind == FailureKind::UnknownIssuer) return ErrorCode::UnknownCert;
  return ErrorCode::SendingRequest;
}

bool is_connection_broken(const http::RequestFailure& failure) noexcept {
  return failure.kind == FailureKind::ConnectionClosed || failure.kind == FailureKind::Connect;
}

helper::tls::AnswerHeaders header_map_to_text_map(const helper::tls::Response& response) {
  // The response is const, so its header list is copied first and the copy is given to the
  // overload that consumes it.
  return header_map_to_text_map(std::vector(response.headers));
}

helper::tls::AnswerHeaders header_map_to_text_map(std::vector<std::pair<std::string, std::string>>&& headers) {
  return helper::tls::AnswerHeaders::from_list(std::move(headers), visible_ascii);
}

// Unexpected shapes are tolerated; only invalid JSON is an error. A body that is not an object,
// such as [1,2], becomes the data with code 0 and an empty message.
std::expected<ServiceResult, std::string> read_service_result(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return std::unexpected(parsed.error().text());
  ServiceResult result;
  json::Value value = std::move(*parsed);
  if (!value.is_object()) {
    result.data = std::move(value);
    return result;
  }
  // A code that is not an integer, or is a positive one above 2147483647, is ignored and stays 0,
  // which `exchange` reads as success: "0" and 5000000000 both do so.
  if (const json::Value* code = value.find("code")) {
    if (code->kind() == json::Kind::unsigned_integer && code->as_u64() <= 0x7fffffffULL)
      result.code = static_cast<std::int32_t>(code->as_u64());
    else if (code->kind() == json::Kind::signed_integer && code->as_i64() >= INT32_MIN)
      result.code = static_cast<std::int32_t>(code->as_i64());
  }
  if (const json::Value* message = value.find("message"); message && message->is_string()) result.message = message->as_string();
  // Code and message have been copied out by now, since the moves below empty `value`. Without a
  // "data" member the whole object becomes the data, code and message included.
  auto& members = value.as_object();
  auto data = std::find_if(members.begin(), members.end(), [](const json::Member& m) { return m.key == "data"; });
  if (data != members.end()) {
    result.data = std::move(data->value);
  } else {
    result.data = std::move(value);
  }
  return result;
}

http::AsyncResult<ApiResponse> TransportService::call(const RequestContext& context, const helper::tls::Request& request) {
  // The returned operation keeps references to `context` and `request`, so both must outlive it.
  return exchange(context, request, nullptr);
}

http::AsyncResult<ApiResponse> TransportService::call_owned(const RequestContext& context, helper::tls::Request& request) {
  return exchange(context, request, &request);
}

http::AsyncResult<ApiResponse> TransportService::exchange(const RequestContext& context, const helper::tls::Request& request,
                                                          helper::tls::Request* owned) {
  MC_STAGE(transport_service);
  // A request may name a transport of its own (the same settings on another executor): the rest of
  // the stack, and what it shares between requests, stays the same.
  auto client = context.options != nullptr && context.options->transport ? context.options->transport : client_;
  // Logged before the request can be moved from: when it is handed over, `request` and `*owned`
  // are the same object.
  LOG_INFO(log_target, "sending request: {}", request::render_request(request));

  // A request handed over goes to the transport whole; its headers stay readable here through a
  // copy that shares them (a failure reports the trace id).
  const helper::tls::Method method = request.method;
  const helper::tls::HeaderMap headers_sent = owned != nullptr ? owned->headers : helper::tls::HeaderMap();
  helper::tls::Request to_send = owned != nullptr ? std::move(*owned) : helper::tls::Request(request);
  // `client` is a local shared pointer, so a `set_client` during the wait neither destroys the
  // transport in use nor changes this exchange.
  auto sent = co_await client->execute(std::move(to_send));
  if (!sent) {
    LOG_ERROR(log_target, "fail to send request: {}", sent.error().text);
    // Only a failed exchange reports the trace id (the request is borrowed until this call ends).
    const std::string* trace = (owned != nullptr ? headers_sent : request.headers).find("uber-trace-id");
    // A trace id with other characters is reported as empty rather than passed on.
    std::string trace_id = trace && visible_ascii(*trace) ? *trace : std::string();
    co_return std::unexpected(ApiError::request(http_error_code(sent.error(), method), trace_id, std::move(sent.error())));
  }
  helper::tls::Response& response = *sent;
  LOG_INFO(log_target, "receiving response: {}", request::render_response(response.url, response.status, response.headers));
  // The header list is moved out here, so it has to be logged first; from now on headers are read
  // from the map.
  auto headers = header_map_to_text_map(std::move(response.headers));
  std::string body = std::move(response.body);

  if (response.status >= 200 && response.status <= 299) {
    const auto content = headers.find("content-type");
    const std::string_view content_type = content == headers.end() ? std::string_view() : std::string_view(content->second);
    // The comparison is exact: "application/proto; v=1" does not match and its body is read as
    // JSON. Text types match by prefix, so a charset parameter is accepted there.
    if (content_type == "application/proto") {
      LOG_TRACE(log_target, "proto body: {}", util::base64_encode(body));
      json::Array bytes;
      bytes.reserve(body.size());
      for (unsigned char c : body) bytes.emplace_back(static_cast<std::uint64_t>(c));
      co_return ApiResponse{json::Value(std::move(bytes)), std::move(headers)};
    }
    if (content_type.starts_with("text/")) {
      std::string text = utf8_lossy(body);
      LOG_TRACE(log_target, "text body: {}", text);
      co_return ApiResponse{json::Value(std::move(text)), std::move(headers)};
    }
    // An empty body is not valid JSON, so even a 204 without content ends as error 40002.
    auto result = read_service_result(body);
    if (!result) {
      LOG_WARN(log_target, "response parse json err: {}", result.error());
      LOG_DEBUG(log_target, "response body: {}", util::base64_encode(body));
      http::HttpError e;
      e.status = response.status;
      e.message = "invalid json body: " + result.error();
      e.detail = utf8_lossy(body);
      e.code = 40002;
      e.trace_id = header_text(headers, "x-trace-id");
      e.headers = std::move(headers);
      co_return std::unexpected(ApiError::http(std::move(e)));
    }
    // A 2xx status does not make a success by itself: 401003 in the envelope of a 200 answer is
    // still an HTTP error, with the envelope's data kept for the caller.
    if (result->code != 0) {
      LOG_DEBUG(log_target, "response code err: {}", describe_result(*result));
      http::HttpError e;
      e.status = response.status;
      e.message = result->message;
      e.detail = utf8_lossy(percent_decode(header_text(headers, "x-error-detail")));
      e.code = result->code;
      e.trace_id = header_text(headers, "x-trace-id");
      e.data = std::move(result->data);
      // Moved last, since the detail and the trace id are read from the same map.
      e.headers = std::move(headers);
      co_return std::unexpected(ApiError::http(std::move(e)));
    }
    MC_STAGE(answer_decoded);
    co_return ApiResponse{std::move(result->data), std::move(headers)};
  }

  ServiceResult envelope;
  // For a failed status the body's own envelope takes precedence, and the "x-error-code" header is
  // consulted only if the body is not JSON.
  if (auto result = read_service_result(body)) {
    envelope = std::move(*result);
  } else {
    auto code_header = headers.find("x-error-code");
    if (code_header == headers.end()) {
      envelope.code = 599;
    } else {
      std::string_view text = code_header->second;
      // `from_chars` does not accept a leading plus sign, so it is removed first. The whole text
      // must then be a number: "-7" gives -7, while "abc", "12x" and an empty value give 40000. A
      // missing header gives 599 above.
      if (text.starts_with('+')) text.remove_prefix(1);
      std::int32_t value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      envelope.code = (ec == std::errc() && end == text.data() + text.size() && !text.empty()) ? value : 40000;
    }
    // A server error without a readable envelope gets the general label; below 500 the message
    // stays empty. In both cases the raw body is kept as the data.
    if (response.status >= 500) envelope.message = app::label_text("Error.Code.Fallback");
    envelope.data = json::Value(utf8_lossy(body));
  }
  LOG_DEBUG(log_target, "Response status {} with err: {}", response.status, describe_result(envelope));
  http::HttpError e;
  e.status = response.status;
  e.message = std::move(envelope.message);
  e.detail = utf8_lossy(percent_decode(header_text(headers, "x-error-detail")));
  e.code = envelope.code;
  e.trace_id = header_text(headers, "x-trace-id");
  e.data = std::move(envelope.data);
  e.headers = std::move(headers);
  co_return std::unexpected(ApiError::http(std::move(e)));
}

}  // namespace engine::api::service
