// The engine's one error record, `ApiError`, with the records it carries and the engine's error
// codes. It crosses every subsystem unchanged and reaches JavaScript as JSON text.
//
// Two text forms:
//   - `to_json` / `api_error_to_json`: the JSON object tagged by "type" that JavaScript receives.
//   - `describe` (also `fmt` formatting): the diagnostic text of log lines, e.g.
//     Other { code: Timeout, reason: "operation timeout" }. It never shows the headers or the data
//     of an HTTP error answer (they may carry tokens or personal data).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "engine/helper/tls/message.h"
#include "engine/util/json/value.h"

namespace engine::api::http {

// The engine error codes, stored in 16 bits.
enum class ErrorCode : std::uint16_t {
  General = 40000,
  SendingRequest = 40001,
  Marshal = 40002,
  Unmarshal = 40003,
  Timeout = 40004,
  WsNotReady = 40005,
  UnknownCert = 40006,
  WsClosed = 40007,
  Deduplicated = 40008,
  TimeoutNonRetry = 40009,
};

// "General", "SendingRequest", … (the diagnostic name).
std::string_view error_code_name(ErrorCode code) noexcept;
// The key word of the message key: the name, except "Request" for 40001.
std::string_view error_code_key_word(ErrorCode code) noexcept;
// "Error.Code." followed by the key word.
std::string error_code_key(ErrorCode code);
// The code of a number; any number outside 40001..40009 counts as General.
ErrorCode error_code_from_number(std::uint64_t number) noexcept;
constexpr std::uint16_t error_code_number(ErrorCode code) noexcept { return static_cast<std::uint16_t>(code); }

// The underlying failure of a request that got no answer: shared between copies of the error.
using RequestFailure = helper::tls::TransportFailure;
using FailureKind = helper::tls::FailureKind;

// An error answer of the back-end.
struct HttpError {
  std::uint16_t status = 0;
  std::string message;
  std::string detail;
  std::int32_t code = 0;
  std::string trace_id;
  helper::tls::AnswerHeaders headers;
  util::json::Value data;  // null when there was none

  friend bool operator==(const HttpError&, const HttpError&) = default;
};

struct WsError {
  std::uint64_t code = 0;
  std::uint8_t status = 0;
  std::string msg;

  friend bool operator==(const WsError&, const WsError&) = default;
};

class ApiError {
 public:
  struct Request {
    ErrorCode code = ErrorCode::SendingRequest;
    std::string trace_id;
    std::shared_ptr<const RequestFailure> error;  // never null in a made error
  };
  struct Http {
    std::unique_ptr<HttpError> error;  // never null
  };
  struct WebSocket {
    WsError error;
  };
  struct Other {
    ErrorCode code = ErrorCode::General;
    std::string reason;
  };

  static ApiError request(ErrorCode code, std::string trace_id, RequestFailure failure);
  static ApiError request(ErrorCode code, std::string trace_id, std::shared_ptr<const RequestFailure> failure);
  static ApiError http(HttpError error);
  static ApiError web_socket(WsError error);
  static ApiError other(ErrorCode code, std::string reason);

  ApiError(const ApiError& other);  // deep copy of HttpError; the request failure is shared
  ApiError& operator=(const ApiError& other);
  ApiError(ApiError&&) noexcept = default;
  ApiError& operator=(ApiError&&) noexcept = default;
  ~ApiError();

  bool is_request() const noexcept { return v_.index() == 0; }
  bool is_http() const noexcept { return v_.index() == 1; }
  bool is_web_socket() const noexcept { return v_.index() == 2; }
  bool is_other() const noexcept { return v_.index() == 3; }

  // Accessors of the variant in hand (undefined for another variant: test first).
  const Request& as_request() const { return std::get<Request>(v_); }
  const HttpError& as_http() const { return *std::get<Http>(v_).error; }
  const WsError& as_web_socket() const { return std::get<WebSocket>(v_).error; }
  const Other& as_other() const { return std::get<Other>(v_); }

  // The ErrorCode of a Request or Other error; nothing for the other two.
  std::optional<ErrorCode> engine_code() const noexcept;

  friend bool operator==(const ApiError& a, const ApiError& b);

 private:
  using Variant = std::variant<Request, Http, WebSocket, Other>;
  explicit ApiError(Variant v) : v_(std::move(v)) {}
  static Variant copy_of(const Variant& v);
  Variant v_;
};

// The JSON object: {"type":"request","code","trace_id","error"}, {"type":"http",…,"headers",
// "data" (left out when null)}, {"type":"web_socket","code","status","msg"}, {"type":"other",
// "code","error"}.
util::json::Value to_json(const ApiError& error);
std::string api_error_to_json(const ApiError& error);

// The diagnostic text (see the top of this file).
std::string describe(const ApiError& error);
std::string describe(const HttpError& error);
std::string describe(const WsError& error);

// The display text shown to people and in the "message" of a rejected request: "request error: …",
// "HTTP response error: {detail}({code})", "WebSocket response error: {msg}({code})",
// "{reason} (code {name})".
std::string api_error_display(const ApiError& error);

// The message of an engine error code: the translation of its key ("Error.Code." and the key word)
// in the current language, or the key itself when no table has it. Any thread; computed when
// asked, so a stored message keeps the language of the moment it was made.
std::string error_code_message(ErrorCode code);

// The errors of the WebSocket connections. Status 8 is what every WebSocket-made error carries.
inline constexpr std::uint8_t ws_error_status = 8;
// "web_socket" {40007, 8, message of 40007}: the connection is closed.
ApiError ws_closed_error();
// "web_socket" {40005, 8, message of 40005}: no transport to send through.
ApiError ws_not_ready_error();
// "other" {40004, "operation timeout"}.
ApiError timeout_error();
// "web_socket" {40000, 8, `display`}: a failure of the resolver, TCP, TLS or WebSocket layers.
ApiError api_error_from_display(std::string display);

}  // namespace engine::api::http

template <>
struct fmt::formatter<engine::api::http::ApiError> : fmt::formatter<std::string_view> {
  auto format(const engine::api::http::ApiError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(engine::api::http::describe(e), ctx);
  }
};

template <>
struct fmt::formatter<engine::api::http::ErrorCode> : fmt::formatter<std::string_view> {
  auto format(engine::api::http::ErrorCode c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(engine::api::http::error_code_name(c), ctx);
  }
};
