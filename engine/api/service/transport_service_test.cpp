/*
 * Exercises the transport service against local HTTP and HTTPS servers, from the sent request to
 * the decoded data or error. The `call` helper spawns the coroutine on the runtime and blocks the
 * test thread until its result arrives. Tables of replies cover decoding and error codes, and an
 * HTTPS server whose test CA the default client does not trust provides a dependable send failure.
 * The remaining tests cover handing a request over, replacing the client and the log target.
 */
#include "engine/api/service/transport_service.h"

#include <future>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/api/http/client.h"
#include "engine/app/labels.h"
#include "engine/helper/tls/transport.h"
#include "engine/log/capture.h"
#include "engine/runtime/spawn.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace engine::api::service {
namespace {

using namespace std::chrono_literals;
using http::ApiError;
using http::ErrorCode;
using mc::testing::HttpReply;
using mc::testing::HttpServer;
namespace json = util::json;

// `options`: the request's options, the only part of the context this layer reads. `handed_over`:
// the request goes to `call_owned` rather than `call`.
http::Result<ApiResponse> call(Service& service, helper::tls::Request request, const http::RequestOptions* options = nullptr,
                               bool handed_over = false) {
  // The promise is shared with the coroutine, so it still exists for `set_value` if this function
  // has already left by the time-out below.
  auto promise = std::make_shared<std::promise<http::Result<ApiResponse>>>();
  auto future = promise->get_future();
  // Everything is passed as a parameter instead of captured: parameters are kept in the
  // coroutine's frame, while captures would die with the temporary lambda at the end of this
  // statement.
  runtime::spawn([](Service& s, helper::tls::Request r, const http::RequestOptions* o, bool owned,
                    std::shared_ptr<std::promise<http::Result<ApiResponse>>> p) -> runtime::Task<void> {
    // The context needs these values to be built, but the service reads only its options, so one
    // static set serves every call.
    static const http::Url base = *http::Url::parse("http://127.0.0.1/");
    static const http::HttpClient unused{{}, base, nullptr, {}};
    static const std::unordered_map<std::string, std::string> meta;
    RequestContext context{base, "", nullptr, unused, meta, o};
    if (owned) p->set_value(co_await s.call_owned(context, r));
    else p->set_value(co_await s.call(context, r));
  }(service, std::move(request), options, handed_over, promise))
      .detach();
  // A call that hangs fails its test after 30 seconds instead of blocking the whole run.
  if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("call did not finish");
  return future.get();
}

// Only the URL is set; method, headers and body keep the defaults of `Request`.
helper::tls::Request get(std::string url) {
  helper::tls::Request r;
  r.url = std::move(url);
  return r;
}

TEST(TransportService, ReadsSuccessfulAnswers) {
  HttpServer server;
  TransportService service(helper::tls::build_api_client({}).build());
  // The cases cover the lenient side of the reader: a bare array is data, an envelope without
  // "data" is returned whole, and a code of "0" or 5000000000 is ignored and counts as 0. The
  // proto bytes 01 and FF become [1,255], and an invalid byte in a text becomes the replacement
  // character.
  struct Case {
    HttpReply reply;
    std::string data;
  } cases[] = {
      {HttpReply::json(R"({"code":0,"message":"ok","data":{"a":1}})"), R"({"a":1})"},
      {HttpReply::json("[1,2]"), "[1,2]"},
      {HttpReply::json(R"({"code":0,"message":"m"})"), R"({"code":0,"message":"m"})"},
      {HttpReply::json(R"({"code":"0","data":1})"), "1"},
      {HttpReply::json(R"({"code":5000000000,"data":1})"), "1"},
      {HttpReply{.headers = {{"Content-Type", "application/proto"}}, .body = std::string("\x01\xff", 2)}, "[1,255]"},
      {HttpReply::text("plain \xff text"), R"("plain \uFFFD text")"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case has a path of its own, so a reply cannot be mistaken for that of another case.
    server.on("/ok" + std::to_string(i), cases[i].reply);
    auto answer = call(service, get(server.url("/ok" + std::to_string(i))));
    ASSERT_TRUE(answer) << i << ": " << http::describe(answer.error());
    // Values are compared after parsing, so the expected text need not match the writer's
    // formatting.
    EXPECT_EQ(answer->data, *json::parse(cases[i].data)) << i << ": " << json::to_text(answer->data);
  }
}

TEST(TransportService, MakesHttpErrorsOfFailedAnswers) {
  HttpServer server;
  TransportService service(helper::tls::build_api_client({}).build());
  // The first three cases fail on JSON parsing, the proto one because its content type has a
  // parameter. The next two carry a readable envelope, one under status 200 and one under 400. The
  // last four have plain bodies, so their code comes from the "X-Error-Code" header or is 599
  // without it.
  struct Case {
    HttpReply reply;
    std::uint16_t status;
    std::int32_t code;
    std::string message;  // a prefix
    // "null" stands for data that was never set, as when a 2xx body cannot be parsed.
    std::string data;     // JSON
  } cases[] = {
      {HttpReply::json(""), 200, 40002, "invalid json body: ", "null"},
      {HttpReply{.status = 204}, 204, 40002, "invalid json body: ", "null"},
      {HttpReply{.headers = {{"Content-Type", "application/proto; v=1"}}, .body = "\x01"}, 200, 40002, "invalid json body: ", "null"},
      {HttpReply{.headers = {{"X-Error-Detail", "token%20expired"}, {"X-Trace-Id", "tr-9"}},
                 .body = R"({"code":401003,"message":"expired","data":{"k":1}})"},
       200, 401003, "expired", R"({"k":1})"},
      {HttpReply::json(R"({"code":123,"message":"bad"})", 400), 400, 123, "bad", R"({"code":123,"message":"bad"})"},
      {HttpReply{.status = 503, .body = "<html>down</html>"}, 503, 599, app::label_text("Error.Code.Fallback"), R"("<html>down</html>")"},
      {HttpReply{.status = 404, .body = "<html>none</html>"}, 404, 599, "", R"("<html>none</html>")"},
      {HttpReply{.status = 401, .headers = {{"X-Error-Code", "abc"}}, .body = "no"}, 401, 40000, "", R"("no")"},
      {HttpReply{.status = 401, .headers = {{"X-Error-Code", "-7"}}, .body = "no"}, 401, -7, "", R"("no")"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    server.on("/e" + std::to_string(i), cases[i].reply);
    auto answer = call(service, get(server.url("/e" + std::to_string(i))));
    ASSERT_FALSE(answer) << i;
    // The kind is checked first because `as_http` below relies on it.
    ASSERT_TRUE(answer.error().is_http()) << i << ": " << http::describe(answer.error());
    const auto& e = answer.error().as_http();
    EXPECT_EQ(e.status, cases[i].status) << i;
    EXPECT_EQ(e.code, cases[i].code) << i;
    EXPECT_TRUE(e.message.starts_with(cases[i].message)) << i << ": " << e.message;
    EXPECT_EQ(e.data, *json::parse(cases[i].data)) << i;
  }
  // "/e3" is the fourth case, the one with detail and trace headers. Its detail arrives
  // percent-encoded and must come out decoded.
  auto detailed = call(service, get(server.url("/e3")));
  EXPECT_EQ(detailed.error().as_http().detail, "token expired");
  EXPECT_EQ(detailed.error().as_http().trace_id, "tr-9");
  EXPECT_EQ(detailed.error().as_http().headers.at("x-trace-id"), "tr-9");
}

TEST(TransportService, TransportFailuresBecomeRequestErrors) {
  HttpServer tls(HttpServer::https());
  tls.on("/x", HttpReply::text("x"));
  TransportService service(helper::tls::build_api_client({}).build());  // does not trust the test CA
  auto request = get(tls.url("/x"));
  // The server does not get to answer, so the trace id in the error can come only from the
  // request's own header.
  request.headers.insert("uber-trace-id", "abc:1:0:1");
  auto untrusted = call(service, request);
  ASSERT_FALSE(untrusted);
  ASSERT_TRUE(untrusted.error().is_request());
  EXPECT_EQ(untrusted.error().as_request().code, ErrorCode::UnknownCert);
  EXPECT_EQ(untrusted.error().as_request().trace_id, "abc:1:0:1");

  // The server is destroyed at the end of the inner block, which leaves a well-formed URL whose
  // port no longer has a listener.
  std::string gone;
  {
    HttpServer closed;
    gone = closed.url("/x");
  }
  auto refused = call(service, get(gone));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().engine_code(), ErrorCode::SendingRequest);
  // A refused connection counts as broken, although its error code is the general
  // `SendingRequest`.
  EXPECT_TRUE(is_connection_broken(*refused.error().as_request().error));
}

// A request handed over goes to the transport without a copy: its answer, and a failure's code and
// trace id, are those of the same request lent.
TEST(TransportService, HandedOverRequestEndsAsALentOne) {
  HttpServer plain;
  plain.on("/ok", HttpReply::json(R"({"code":0,"data":{"a":1}})"));
  HttpServer tls(HttpServer::https());
  tls.on("/x", HttpReply::text("x"));
  TransportService service(helper::tls::build_api_client({}).build());  // does not trust the test CA
  // Both ways run against the same service and servers, so a difference can come only from how the
  // request was passed.
  for (const bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "handed over" : "lent");
    auto answer = call(service, get(plain.url("/ok")), nullptr, handed_over);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, *json::parse(R"({"a":1})"));

    // The failing case matters most for a handed-over request: by the time the error is built the
    // request has been moved away, and its trace id must come from the headers saved before.
    auto request = get(tls.url("/x"));
    request.method = helper::tls::Method::Post;
    request.body = "{}";
    request.headers.insert("uber-trace-id", "abc:1:0:1");
    auto untrusted = call(service, request, nullptr, handed_over);
    ASSERT_FALSE(untrusted);
    ASSERT_TRUE(untrusted.error().is_request());
    EXPECT_EQ(untrusted.error().as_request().code, ErrorCode::UnknownCert);
    EXPECT_EQ(untrusted.error().as_request().trace_id, "abc:1:0:1");
  }
}

// A request that names a transport of its own goes out on it; the service's own one, and the
// requests that name none, are untouched.
TEST(TransportService, ARequestsOwnTransportCarriesIt) {
  HttpServer tls(HttpServer::https());
  tls.on("/x", HttpReply::json(R"({"code":0,"data":7})"));
  mc::testing::TempDir dir;
  auto trusting = helper::tls::build_api_client({});
  // The extra CA file is the only difference from the service's own client, so an answer from this
  // server proves which transport was used.
  trusting.settings().extra_ca_file = mc::testing::shared_test_ca().write_cert_pem(dir.path()).string();
  TransportService service(helper::tls::build_api_client({}).build());  // does not trust the test CA
  http::RequestOptions own;
  own.transport = trusting.build();
  // Options that name no transport must behave like no options at all, hence both this object and
  // a null pointer in the table.
  const http::RequestOptions none;
  struct Case {
    const http::RequestOptions* options;
    // The order is deliberate: the failures after the first success show that the request's
    // transport did not replace the service's own, and the last case shows that it still works
    // after them.
    bool answered;
  } cases[] = {{&own, true}, {&none, false}, {nullptr, false}, {&own, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto answer = call(service, get(tls.url("/x")), cases[i].options);
    ASSERT_EQ(answer.has_value(), cases[i].answered) << i;
    if (answer) EXPECT_EQ(answer->data, *json::parse("7")) << i;
    else EXPECT_EQ(answer.error().engine_code(), ErrorCode::UnknownCert) << i;
  }
}

// The copy is made before the client is replaced, so it must keep `a` while the original moves on
// to `b`.
TEST(TransportService, ClientIsReplaceableAndCopiesShareIt) {
  auto a = helper::tls::build_api_client({}).build();
  auto b = helper::tls::build_api_client({}).build();
  TransportService service(a);
  EXPECT_EQ(service.client(), a);
  auto copy = service.clone_box();
  service.set_client(b);
  EXPECT_EQ(service.client(), b);
  EXPECT_EQ(copy->client(), a);
  EXPECT_EQ(service.debug(), "Client");

  http::RequestFailure timeout{helper::tls::FailureKind::Timeout, "t"};
  EXPECT_EQ(http_error_code(timeout, helper::tls::Method::Get), ErrorCode::Timeout);
  // A time-out of anything but a GET gets the non-retry code, as the server may already have acted
  // on the request.
  EXPECT_EQ(http_error_code(timeout, helper::tls::Method::Delete), ErrorCode::TimeoutNonRetry);
  EXPECT_EQ(http_error_code({helper::tls::FailureKind::UnknownIssuer, ""}, helper::tls::Method::Get), ErrorCode::UnknownCert);
  // Only an unknown issuer is reported as `UnknownCert`; another certificate failure is an
  // ordinary send error.
  EXPECT_EQ(http_error_code({helper::tls::FailureKind::Certificate, ""}, helper::tls::Method::Get), ErrorCode::SendingRequest);
}

TEST(TransportService, ErrorCodeOfEveryFailureKindByRetryFlag) {
  using helper::tls::FailureKind;
  struct Case {
    FailureKind kind;
    ErrorCode retryable;
    ErrorCode not_retryable;
  };
  // The time-out row is the only one whose two columns differ; for the other kinds the retry flag
  // must have no effect.
  const Case cases[] = {
      {FailureKind::Timeout, ErrorCode::Timeout, ErrorCode::TimeoutNonRetry},
      {FailureKind::UnknownIssuer, ErrorCode::UnknownCert, ErrorCode::UnknownCert},
      {FailureKind::Certificate, ErrorCode::SendingRequest, ErrorCode::SendingRequest},
      {FailureKind::Connect, ErrorCode::SendingRequest, ErrorCode::SendingRequest},
      {FailureKind::ConnectionClosed, ErrorCode::SendingRequest, ErrorCode::SendingRequest},
      {FailureKind::BodyTooLarge, ErrorCode::SendingRequest, ErrorCode::SendingRequest},
      {FailureKind::Redirect, ErrorCode::SendingRequest, ErrorCode::SendingRequest},
      {FailureKind::InvalidRequest, ErrorCode::SendingRequest, ErrorCode::SendingRequest},
      {FailureKind::Other, ErrorCode::SendingRequest, ErrorCode::SendingRequest},
  };
  for (const auto& c : cases) {
    const http::RequestFailure failure{c.kind, "x"};
    // The number is printed on failure to show which row broke.
    const auto kind = static_cast<int>(c.kind);
    EXPECT_EQ(http_error_code(failure, true), c.retryable) << kind;
    EXPECT_EQ(http_error_code(failure, false), c.not_retryable) << kind;
    // Only a GET counts as retryable.
    EXPECT_EQ(http_error_code(failure, helper::tls::Method::Get), c.retryable) << kind;
    // The overload taking a method must agree with the flag for each of these methods, not just
    // for one of them.
    for (auto method : {helper::tls::Method::Post, helper::tls::Method::Put, helper::tls::Method::Delete})
      EXPECT_EQ(http_error_code(failure, method), c.not_retryable) << kind;
  }
}

TEST(TransportService, EveryLineOfTheSendHasTheSendTarget) {
  HttpServer server;
  server.on("/ok", HttpReply::json(R"({"code":0,"data":1})"));
  server.on("/bad", HttpReply::json(R"({"code":7,"message":"no"})"));
  TransportService service(helper::tls::build_api_client({}).build());
  // The three calls below take different paths through the send: a success, an envelope with code
  // 7 and a refused connection. Together they produce all four lines looked for.
  log::LogCapture capture;
  (void)call(service, get(server.url("/ok")));
  (void)call(service, get(server.url("/bad")));
  std::string gone;
  {
    HttpServer closed;
    gone = closed.url("/x");
  }
  (void)call(service, get(gone));
  const std::string_view lines[] = {"sending request: ", "receiving response: ", "response code err: ", "fail to send request: "};
  for (std::string_view line : lines) {
    // The target is checked only on matching entries, so the count is needed: without it a line
    // that was never logged, or was reworded, would pass unnoticed.
    std::size_t seen = 0;
    for (const auto& e : capture.events()) {
      if (!e.message.starts_with(line)) continue;
      ++seen;
      EXPECT_EQ(e.target, "engine::api::service::request") << e.message;
    }
    EXPECT_GT(seen, 0u) << line;
  }
}

}  // namespace
}  // namespace engine::api::service
