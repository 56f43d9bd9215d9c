/*
 * Pins the text forms and copy rules of `ApiError`, and the names, message keys and numbers of
 * `ErrorCode`. The expected texts are written out in full, so a changed key order, quote or space
 * fails a test. `sample_http` builds the HTTP error that the JSON, diagnostic and copy tests
 * share; its headers, and the data given to it, hold marker words that must not turn up in
 * diagnostic text.
 */
#include "engine/api/core/error.h"

#include <gtest/gtest.h>

#include "engine/util/json/parse.h"

namespace engine::api::http {
namespace {

// Only the data differs between callers: `nullptr` gives an error without data, other values one
// that carries them. The status (401) and the back-end code (401003) differ on purpose, so a text
// that mixes them up is noticed.
HttpError sample_http(util::json::Value data) {
  HttpError e;
  e.status = 401;
  e.message = "token expired";
  e.detail = "renew";
  e.code = 401003;
  e.trace_id = "abc:1:0:1";
  e.headers = {{"set-cookie", "session=secret"}, {"x-trace-id", "abc"}};
  e.data = std::move(data);
  return e;
}

TEST(ApiError, JsonFormOfEachVariant) {
  struct Case {
    ApiError error;
    std::string json;
  } cases[] = {
      {ApiError::request(ErrorCode::Timeout, "t1", RequestFailure{FailureKind::Timeout, "operation timed out"}),
       R"({"type":"request","code":40004,"trace_id":"t1","error":"operation timed out"})"},
      {ApiError::http(sample_http(nullptr)),
       R"({"type":"http","status":401,"message":"token expired","detail":"renew","code":401003,"trace_id":"abc:1:0:1","headers":{"set-cookie":"session=secret","x-trace-id":"abc"}})"},
      {ApiError::http(sample_http(util::json::Value(util::json::Array{util::json::Value(std::uint64_t{1})}))),
       R"({"type":"http","status":401,"message":"token expired","detail":"renew","code":401003,"trace_id":"abc:1:0:1","headers":{"set-cookie":"session=secret","x-trace-id":"abc"},"data":[1]})"},
      {ApiError::web_socket(WsError{40007, 8, "closed"}), R"({"type":"web_socket","code":40007,"status":8,"msg":"closed"})"},
      {ApiError::other(ErrorCode::Deduplicated, "error deduplicated"), R"({"type":"other","code":40008,"error":"error deduplicated"})"},
  };
  // Compares serialised text rather than parsed values, which makes the order of the keys part of
  // what is tested.
  for (const auto& c : cases) EXPECT_EQ(api_error_to_json(c.error), c.json);
  // Null data leaves the key out: seven keys, eight with data.
  EXPECT_EQ(to_json(cases[1].error).as_object().size(), 7u);
  // The seven fixed keys are type, status, message, detail, code, trace_id and headers; the array
  // `[1]` adds data as the eighth.
  EXPECT_EQ(to_json(cases[2].error).as_object().size(), 8u);
}

TEST(ApiError, DiagnosticAndDisplayTextsNeverShowHeadersOrData) {
  ApiError http = ApiError::http(sample_http(util::json::Value("private")));
  std::string text = describe(http);
  EXPECT_EQ(text,
            R"(Http(HttpError { status: 401, message: "token expired", detail: "renew", code: 401003, trace_id: "abc:1:0:1" }))");
  // "secret" sits in the set-cookie header and "private" in the data. The exact comparison above
  // already excludes both, but these checks still hold the rule if the expected text is edited.
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(text.find("private"), std::string::npos);
  EXPECT_EQ(fmt::format("{}", http), text);

  ApiError other = ApiError::other(ErrorCode::Timeout, "operation timeout");
  EXPECT_EQ(describe(other), R"(Other { code: Timeout, reason: "operation timeout" })");
  EXPECT_EQ(describe(ApiError::web_socket(WsError{40005, 8, "not ready"})),
            R"(WebSocket(WsError { code: 40005, status: 8, msg: "not ready" }))");
  // Quotes inside a reason come out escaped, an empty trace id is still printed, and the failure
  // contributes its text but not its kind.
  EXPECT_EQ(describe(ApiError::request(ErrorCode::UnknownCert, "", RequestFailure{FailureKind::UnknownIssuer, "bad \"cert\""})),
            R"(Request { code: UnknownCert, trace_id: "", error: "bad \"cert\"" })");

  // The display form takes the detail and the back-end code, not the message "token expired" or
  // the status 401.
  EXPECT_EQ(api_error_display(http), "HTTP response error: renew(401003)");
  EXPECT_EQ(api_error_display(other), "operation timeout (code Timeout)");
  EXPECT_EQ(api_error_display(ApiError::web_socket(WsError{40007, 8, "closed"})), "WebSocket response error: closed(40007)");
  EXPECT_EQ(api_error_display(ApiError::request(ErrorCode::SendingRequest, "", RequestFailure{FailureKind::Connect, "refused"})),
            "request error: refused");
}

TEST(ApiError, CopiesAreDeepButShareTheRequestFailure) {
  ApiError request = ApiError::request(ErrorCode::SendingRequest, "t", RequestFailure{FailureKind::Connect, "refused"});
  ApiError copy = request;
  // Equal pointers prove that both errors hold the same failure object; comparing contents would
  // also pass for a deep copy.
  EXPECT_EQ(copy.as_request().error.get(), request.as_request().error.get());
  EXPECT_EQ(to_json(copy), to_json(request));

  ApiError http = ApiError::http(sample_http(nullptr));
  ApiError http_copy = http;
  // `as_http` returns a reference to the owned record, so different addresses show that each error
  // has its own.
  EXPECT_NE(&http_copy.as_http(), &http.as_http());
  EXPECT_EQ(http_copy, http);
  // Starts as another variant, so the assignment has to switch the kind as well as copy the
  // contents.
  ApiError assigned = ApiError::other(ErrorCode::General, "x");
  assigned = http;
  EXPECT_EQ(assigned, http);
  EXPECT_TRUE(assigned.is_http());
  // The record's own code, 401003, is a back-end number and must not surface as an engine code.
  EXPECT_FALSE(assigned.engine_code());
  EXPECT_EQ(request.engine_code(), ErrorCode::SendingRequest);
}

TEST(ErrorCode, NamesKeysAndNumbers) {
  struct Case {
    ErrorCode code;
    std::uint16_t number;
    std::string_view name;
    std::string key;
  } cases[] = {
      {ErrorCode::General, 40000, "General", "Error.Code.General"},
      {ErrorCode::SendingRequest, 40001, "SendingRequest", "Error.Code.Request"},
      {ErrorCode::Marshal, 40002, "Marshal", "Error.Code.Marshal"},
      {ErrorCode::Unmarshal, 40003, "Unmarshal", "Error.Code.Unmarshal"},
      {ErrorCode::Timeout, 40004, "Timeout", "Error.Code.Timeout"},
      {ErrorCode::WsNotReady, 40005, "WsNotReady", "Error.Code.WsNotReady"},
      {ErrorCode::UnknownCert, 40006, "UnknownCert", "Error.Code.UnknownCert"},
      {ErrorCode::WsClosed, 40007, "WsClosed", "Error.Code.WsClosed"},
      {ErrorCode::Deduplicated, 40008, "Deduplicated", "Error.Code.Deduplicated"},
      {ErrorCode::TimeoutNonRetry, 40009, "TimeoutNonRetry", "Error.Code.TimeoutNonRetry"},
  };
  // The 40001 row is the one where name and key word part: "SendingRequest" against "Request".
  for (const auto& c : cases) {
    EXPECT_EQ(error_code_number(c.code), c.number);
    EXPECT_EQ(error_code_name(c.code), c.name);
    EXPECT_EQ(error_code_key(c.code), c.key);
  }
  EXPECT_EQ(error_code_from_number(40000), ErrorCode::General);
  EXPECT_EQ(error_code_from_number(40009), ErrorCode::TimeoutNonRetry);
  // 40010 lies just above the range and 7 far below it; both fall back to General instead of
  // becoming an enum value without a name.
  EXPECT_EQ(error_code_from_number(40010), ErrorCode::General);
  EXPECT_EQ(error_code_from_number(7), ErrorCode::General);
}

}  // namespace
}  // namespace engine::api::http
