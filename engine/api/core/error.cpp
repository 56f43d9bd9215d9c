/*
 * Builds, copies, compares and prints the API error, a variant of four kinds: a failed request, an
 * HTTP error answer, a WebSocket error, and a plain code with a reason. Factories create each
 * kind, and the output functions branch on the kind to give three forms: JSON, a detailed text
 * with quoted fields, and a short display text. The code names serve both as text in messages and
 * as part of the label keys from which readable messages are looked up. Ready-made errors for
 * common cases are built from the same factories.
 */
#include "engine/api/core/error.h"

#include <fmt/format.h>

#include "engine/app/labels.h"
#include "engine/util/json/write.h"

namespace engine::api::http {

namespace json = util::json;

std::string_view error_code_name(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::General: return "General";
    case ErrorCode::SendingRequest: return "SendingRequest";
    case ErrorCode::Marshal: return "Marshal";
    case ErrorCode::Unmarshal: return "Unmarshal";
    case ErrorCode::Timeout: return "Timeout";
    case ErrorCode::WsNotReady: return "WsNotReady";
    case ErrorCode::UnknownCert: return "UnknownCert";
    case ErrorCode::WsClosed: return "WsClosed";
    case ErrorCode::Deduplicated: return "Deduplicated";
    case ErrorCode::TimeoutNonRetry: return "TimeoutNonRetry";
  }
  // An enum variable can hold a number that matches no enumerator; such a value is named like
  // General.
  return "General";
}

std::string_view error_code_key_word(ErrorCode code) noexcept {
  // The label key differs from the name for one code: SendingRequest gives "Error.Code.Request",
  // while Timeout gives "Error.Code.Timeout".
  return code == ErrorCode::SendingRequest ? std::string_view("Request") : error_code_name(code);
}

std::string error_code_key(ErrorCode code) { return fmt::format("Error.Code.{}", error_code_key_word(code)); }

// Numbers outside 40001 to 40009 turn into General, so 0 or 40010 never reaches the cast.
ErrorCode error_code_from_number(std::uint64_t number) noexcept {
  if (number >= 40001 && number <= 40009) return static_cast<ErrorCode>(number);
  return ErrorCode::General;
}

// Moves the failure into a shared constant object and hands over to the overload below, so copies
// of the error share one failure instead of duplicating it.
ApiError ApiError::request(ErrorCode code, std::string trace_id, RequestFailure failure) {
  return request(code, std::move(trace_id), std::make_shared<const RequestFailure>(std::move(failure)));
}

ApiError ApiError::request(ErrorCode code, std::string trace_id, std::shared_ptr<const RequestFailure> failure) {
  // A null pointer is replaced by an empty failure, so a request error made here always has one to
  // read.
  if (!failure) failure = std::make_shared<const RequestFailure>();
  // The variant is addressed by position throughout this code: 0 request, 1 HTTP, 2 WebSocket, 3
  // other. Reordering the alternatives means changing each numbered access as well.
  return ApiError(Variant(std::in_place_index<0>, Request{code, std::move(trace_id), std::move(failure)}));
}

ApiError ApiError::http(HttpError error) {
  // The HTTP error is held through a unique pointer, which rules out the variant's own copying and
  // is why copy_of exists.
  return ApiError(Variant(std::in_place_index<1>, Http{std::make_unique<HttpError>(std::move(error))}));
}

ApiError ApiError::web_socket(WsError error) {
  return ApiError(Variant(std::in_place_index<2>, WebSocket{std::move(error)}));
}

ApiError ApiError::other(ErrorCode code, std::string reason) {
  return ApiError(Variant(std::in_place_index<3>, Other{code, std::move(reason)}));
}

// Copies by kind. An HTTP error gets a new HttpError of its own, so the two copies are
// independent; its pointer is dereferenced and must therefore be set. A request error copies the
// shared pointer and goes on sharing the constant failure.
ApiError::Variant ApiError::copy_of(const Variant& v) {
  if (const auto* h = std::get_if<1>(&v)) return ApiError::Variant(std::in_place_index<1>, ApiError::Http{std::make_unique<HttpError>(*h->error)});
  if (const auto* r = std::get_if<0>(&v)) return ApiError::Variant(std::in_place_index<0>, *r);
  if (const auto* w = std::get_if<2>(&v)) return ApiError::Variant(std::in_place_index<2>, *w);
  return ApiError::Variant(std::in_place_index<3>, std::get<3>(v));
}

ApiError::ApiError(const ApiError& other) : v_(copy_of(other.v_)) {}

ApiError& ApiError::operator=(const ApiError& other) {
  // The copy is complete before the old value is replaced, so an exception while copying leaves
  // this error as it was.
  if (this != &other) v_ = copy_of(other.v_);
  return *this;
}

ApiError::~ApiError() = default;

// Only request and other errors carry an ErrorCode. HTTP and WebSocket errors give nothing, even
// when a WebSocket error's number was taken from an ErrorCode, as in ws_closed_error.
std::optional<ErrorCode> ApiError::engine_code() const noexcept {
  if (const auto* r = std::get_if<0>(&v_)) return r->code;
  if (const auto* o = std::get_if<3>(&v_)) return o->code;
  return std::nullopt;
}

bool operator==(const ApiError& a, const ApiError& b) {
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.v_.index()) {
    case 0: {
      // Two failures are equal when they are the same object or when kind and text match. If just
      // one of the pointers is null, the errors differ.
      const auto& x = std::get<0>(a.v_);
      const auto& y = std::get<0>(b.v_);
      return x.code == y.code && x.trace_id == y.trace_id &&
             (x.error == y.error || (x.error && y.error && x.error->kind == y.error->kind && x.error->text == y.error->text));
    }
    // Compares the pointed-to errors, since separate copies never share a pointer.
    case 1: return *std::get<1>(a.v_).error == *std::get<1>(b.v_).error;
    case 2: return std::get<2>(a.v_).error == std::get<2>(b.v_).error;
    default: return std::get<3>(a.v_).code == std::get<3>(b.v_).code && std::get<3>(a.v_).reason == std::get<3>(b.v_).reason;
  }
}

namespace {

json::Value code_value(ErrorCode code) { return json::Value(static_cast<std::uint64_t>(error_code_number(code))); }

std::string quoted(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

const std::string& failure_text(const ApiError::Request& r) {
  // The function returns a reference, so the fallback has to be a static string that outlives the
  // call. Otherwise the reference is valid only as long as the failure itself.
  static const std::string empty;
  return r.error ? r.error->text : empty;
}

}  // namespace

// The "type" field tells a reader which other fields to expect. "code" is a number in every kind,
// whereas the texts from describe and api_error_display use the name for request and other errors.
json::Value to_json(const ApiError& error) {
  json::Object o;
  if (error.is_request()) {
    const auto& r = error.as_request();
    o.push_back({"type", json::Value("request")});
    o.push_back({"code", code_value(r.code)});
    o.push_back({"trace_id", json::Value(r.trace_id)});
    o.push_back({"error", json::Value(failure_text(r))});
  } else if (error.is_http()) {
    const auto& h = error.as_http();
    o.push_back({"type", json::Value("http")});
    o.push_back({"status", json::Value(static_cast<std::uint64_t>(h.status))});
    o.push_back({"message", json::Value(h.message)});
    o.push_back({"detail", json::Value(h.detail)});
    o.push_back({"code", json::Value::integer(h.code)});
    o.push_back({"trace_id", json::Value(h.trace_id)});
    json::Object headers;
    for (const auto& [k, v] : h.headers) headers.push_back({k, json::Value(v)});
    o.push_back({"headers", json::Value(std::move(headers))});
    // Null data leaves the key out instead of writing a null. Headers, by contrast, are written
    // even when there are none, as an empty object.
    if (!h.data.is_null()) o.push_back({"data", h.data});
  } else if (error.is_web_socket()) {
    const auto& w = error.as_web_socket();
    o.push_back({"type", json::Value("web_socket")});
    o.push_back({"code", json::Value(w.code)});
    o.push_back({"status", json::Value(static_cast<std::uint64_t>(w.status))});
    o.push_back({"msg", json::Value(w.msg)});
  } else {
    const auto& x = error.as_other();
    o.push_back({"type", json::Value("other")});
    o.push_back({"code", code_value(x.code)});
    o.push_back({"error", json::Value(x.reason)});
  }
  return json::Value(std::move(o));
}

std::string api_error_to_json(const ApiError& error) { return json::to_text(to_json(error)); }

std::string describe(const HttpError& e) {
  // Headers and data stay out: they can carry tokens, cookies or personal data.
  return fmt::format("HttpError {{ status: {}, message: {}, detail: {}, code: {}, trace_id: {} }}", e.status,
                     quoted(e.message), quoted(e.detail), e.code, quoted(e.trace_id));
}

std::string describe(const WsError& e) {
  return fmt::format("WsError {{ code: {}, status: {}, msg: {} }}", e.code, e.status, quoted(e.msg));
}

// Wraps the text of the inner error in its kind, so an HTTP error starts with "Http(HttpError {
// status: 503". Doubled braces in the format strings print as single ones. Strings are quoted and
// escaped, which keeps the field borders readable.
std::string describe(const ApiError& error) {
  if (error.is_request()) {
    const auto& r = error.as_request();
    return fmt::format("Request {{ code: {}, trace_id: {}, error: {} }}", error_code_name(r.code), quoted(r.trace_id),
                       quoted(failure_text(r)));
  }
  if (error.is_http()) return fmt::format("Http({})", describe(error.as_http()));
  if (error.is_web_socket()) return fmt::format("WebSocket({})", describe(error.as_web_socket()));
  const auto& o = error.as_other();
  return fmt::format("Other {{ code: {}, reason: {} }}", error_code_name(o.code), quoted(o.reason));
}

// The short form puts strings in unquoted and leaves out the trace id. An HTTP error shows its
// detail, not its message: detail "busy" with code 7 gives "HTTP response error: busy(7)".
std::string api_error_display(const ApiError& error) {
  if (error.is_request()) return fmt::format("request error: {}", failure_text(error.as_request()));
  if (error.is_http()) {
    const auto& h = error.as_http();
    return fmt::format("HTTP response error: {}({})", h.detail, h.code);
  }
  if (error.is_web_socket()) {
    const auto& w = error.as_web_socket();
    return fmt::format("WebSocket response error: {}({})", w.msg, w.code);
  }
  const auto& o = error.as_other();
  // Uses the code's name, so timeout_error reads "operation timeout (code Timeout)".
  return fmt::format("{} (code {})", o.reason, error_code_name(o.code));
}

// The label is looked up on each call, so an error made earlier keeps the text it was built with.
std::string error_code_message(ErrorCode code) { return app::label_text(error_code_key(code)); }

ApiError ws_closed_error() {
  // The number of the code is stored in a WebSocket error, so callers have to recognise this case
  // by that number; engine_code gives nothing for it.
  return ApiError::web_socket(WsError{error_code_number(ErrorCode::WsClosed), ws_error_status, error_code_message(ErrorCode::WsClosed)});
}

ApiError ws_not_ready_error() {
  return ApiError::web_socket(WsError{error_code_number(ErrorCode::WsNotReady), ws_error_status, error_code_message(ErrorCode::WsNotReady)});
}

// Made as the other kind, so engine_code returns Timeout.
ApiError timeout_error() { return ApiError::other(ErrorCode::Timeout, "operation timeout"); }

// Carries an already formatted text under the General number. Showing the result with
// api_error_display adds the WebSocket prefix and the number around that text.
ApiError api_error_from_display(std::string display) {
  return ApiError::web_socket(WsError{error_code_number(ErrorCode::General), ws_error_status, std::move(display)});
}

}  // namespace engine::api::http
