// The signing stack over the real transport against a loopback HTTPS back-end.
#include <atomic>
#include <future>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/api/http/client.h"
#include "engine/api/request/signing.h"
#include "engine/api/service/stack.h"
#include "engine/api/service/transport_service.h"
#include "engine/api/session/global.h"
#include "engine/helper/tls/transport.h"
#include "engine/log/capture.h"
#include "engine/runtime/spawn.h"
#include "engine/util/crypto/crypto.h"
#include "engine/util/json/parse.h"
#include "testing/gate.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace engine::api::service {
namespace {

using namespace std::chrono_literals;
using mc::testing::HttpReply;
using mc::testing::HttpRequest;
using mc::testing::HttpServer;
namespace json = util::json;

// Each test gets its own directory, transport and HTTPS server. The members are built in the order
// they are declared, so the directory and the server exist by the time the constructor body runs,
// and they are destroyed in reverse, the server first.
class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest() {
    auto builder = helper::tls::build_api_client({});
    // The test CA has to be in the settings before build(), or the client would not accept the
    // certificate of the loopback server.
    builder.settings().extra_ca_file = mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string();
    transport_ = builder.build();
    // The session store is global to the process. A new one for each test keeps the tokens saved
    // by one test out of the requests of the next.
    session::replace_session_store(session::session_default_init());
  }

  // Runs one call through the service on the runtime and blocks the test thread until its result
  // arrives through a promise. The service is passed by reference down to the spawned task, so it
  // must outlive the call.
  http::Result<ApiResponse> send(Service& service, helper::tls::Method method, std::string path, std::optional<json::Value> body,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::HttpClient client{{}, *http::Url::parse(server_.url("/")), nullptr, {}};
    // Shared between this function and the task, so the task can still set its result after the
    // wait below has given up and thrown.
    auto promise = std::make_shared<std::promise<http::Result<ApiResponse>>>();
    auto future = promise->get_future();
    // The lambda captures nothing: its closure dies at the end of this statement while the
    // coroutine runs on, so captures would dangle. Parameters taken by value are moved into the
    // coroutine's frame and live as long as it does.
    runtime::spawn([](Service& s, http::HttpClient c, helper::tls::Method m, std::string p, std::optional<json::Value> b,
                      std::vector<std::pair<std::string, std::string>> h,
                      std::shared_ptr<std::promise<http::Result<ApiResponse>>> out) -> runtime::Task<void> {
      std::unordered_map<std::string, std::string> meta;
      auto request = http::new_request(c, m, p);
      for (const auto& [name, value] : h) request->headers.insert(name, value);
      // The context points at the body held in this coroutine's frame, which stays alive until the
      // awaited call has ended. Without a body the pointer is null.
      RequestContext context{c.base_url, "", b ? &*b : nullptr, c, meta, nullptr};
      out->set_value(co_await s.call(context, *request));
    }(service, std::move(client), method, std::move(path), std::move(body), std::move(headers), promise))
        .detach();
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("call did not finish");
    return future.get();
  }

  mc::testing::TempDir dir_;
  TransportClientPtr transport_;
  HttpServer server_{HttpServer::https()};
};

// Follows one expired token through the stack: the login stores "stale" and "r1", the first GET is
// refused with 401003, the refresh brings "fresh", and the GET goes out again with it.
TEST_F(PipelineTest, SignedCallRenewsTheSessionAndRetries) {
  server_.on("/auth/refresh_token", HttpReply::json(R"({"code":0,"data":{"credentials":{"token":"fresh","refresh_token":"r2"}}})"));
  // Only the renewed token gets the data, so a successful answer proves that the retry did not
  // reuse the old one.
  server_.on("/v1/me", [](const HttpRequest& r) {
    if (r.header("authorization") == std::optional<std::string>("fresh")) return HttpReply::json(R"({"code":0,"data":{"me":1}})");
    return HttpReply::json(R"({"code":401003,"message":"expired"})");
  });
  auto stack = build_api_stack(std::make_unique<TransportService>(transport_), {"key-1", "secret-1"});
  // Seed the refresh token through a login answer.
  server_.on("/v2/auth/password_login", HttpReply::json(R"({"code":0,"data":{"credentials":{"token":"stale","refresh_token":"r1"}}})"));
  ASSERT_TRUE(send(*stack, helper::tls::Method::Post, "/v2/auth/password_login", *json::parse(R"({"password":"pw"})")));

  // No authorization header is given here. The token seen by the server can only come from what
  // the stack kept of the login answer.
  auto answer = send(*stack, helper::tls::Method::Get, "/v1/me", std::nullopt);
  ASSERT_TRUE(answer) << http::describe(answer.error());
  EXPECT_EQ(answer->data, *json::parse(R"({"me":1})"));

  auto requests = server_.requests();
  // Four requests: login, refused GET, refresh, repeated GET. The indexes below rely on this
  // order.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body.find("\"pw\""), std::string::npos);  // the password travelled enciphered
  EXPECT_EQ(requests[1].header("authorization"), std::optional<std::string>("stale"));
  EXPECT_EQ(requests[2].path(), "/auth/refresh_token");
  EXPECT_EQ(*json::parse(requests[2].body), *json::parse(R"({"refresh_token":"r1"})"));
  const HttpRequest& retried = requests[3];
  EXPECT_EQ(retried.header("authorization"), std::optional<std::string>("fresh"));
  EXPECT_EQ(retried.header("x-api-key"), std::optional<std::string>("key-1"));
  // The timestamp is set while sending, so it is read back from the request and the expected
  // signature computed from it. That signature covers "fresh", so one carried over from the first
  // attempt would not match.
  const std::string ts = retried.header("x-timestamp").value_or("");
  EXPECT_EQ(retried.header("x-api-signature"),
            request::request_signature("secret-1", request::string_to_sign("get", "/v1/me", ts, "fresh", std::nullopt)));
}

// The body is HTML, not JSON, so the code -7 has to come from the x-error-code header, next to the
// HTTP status. The request count of 1 shows that such an answer is not sent again.
TEST_F(PipelineTest, BackEndErrorsReachTheCaller) {
  server_.on("/v1/down", HttpReply{.status = 503, .headers = {{"x-error-code", "-7"}}, .body = "<html>down</html>"});
  auto stack = build_api_stack(std::make_unique<TransportService>(transport_), {"key-1", "secret-1"});
  auto answer = send(*stack, helper::tls::Method::Get, "/v1/down", std::nullopt);
  ASSERT_FALSE(answer);
  ASSERT_TRUE(answer.error().is_http());
  EXPECT_EQ(answer.error().as_http().status, 503);
  EXPECT_EQ(answer.error().as_http().code, -7);
  EXPECT_EQ(server_.request_count(), 1u);
}

// Runs four cases: GET and POST, each with no pooled connection and with six. A dropped connection
// cannot carry another request, so with six pooled at least five of the eleven sends need a new
// one.
TEST_F(PipelineTest, ABreakingConnectionIsSentElevenTimesInAll) {
  // Every attempt the retry policy makes reaches the server exactly once, whether it goes out on a
  // new connection or on a kept-alive one that the server then drops: the transport never sends
  // it again on its own, a POST least of all.
  std::atomic<bool> dropping{false};
  // Guards warm_gate, which the test replaces for each case while the handler copies it on the
  // server's side.
  std::mutex gate_mutex;
  mc::testing::Gate warm_gate;  // holds the warming answers until every one has its own connection
  // Serves both /warm and /v1/orders, as neither has a handler of its own. The dropping flag, not
  // the path, decides whether a request is answered.
  server_.set_fallback([&](const HttpRequest&) {
    if (dropping) return HttpReply{.drop_without_reply = true};
    std::lock_guard lock(gate_mutex);
    return HttpReply{.body = "warm", .hold_head = warm_gate};
  });
  for (auto method : {helper::tls::Method::Get, helper::tls::Method::Post}) {
    for (std::size_t pooled : {0u, 6u}) {
      SCOPED_TRACE(std::string(helper::tls::method_text(method)) + " with " + std::to_string(pooled) + " pooled connections");
      // A new transport for each case starts with an empty pool, so no connection left from the
      // case before can change the number of warm ones.
      auto builder = helper::tls::build_api_client({});
      builder.settings().extra_ca_file = mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string();
      TransportClientPtr transport = builder.build();
      // The case before left the flag set, and the warming requests would be dropped instead of
      // answered.
      dropping = false;
      {
        std::lock_guard lock(gate_mutex);
        // The gate of an earlier case may already be open and would hold nothing back.
        warm_gate = mc::testing::Gate();
      }
      // The server counts over the whole test, so each check works on the difference from a count
      // taken beforehand.
      const std::size_t before_warm = server_.request_count();
      std::vector<std::future<bool>> warming;
      for (std::size_t i = 0; i < pooled; ++i) {
        auto p = std::make_shared<std::promise<bool>>();
        warming.push_back(p->get_future());
        // Goes to the transport directly, past the stack, so that warming opens connections
        // without signing or retries.
        runtime::spawn([](TransportClientPtr t, std::string url, std::shared_ptr<std::promise<bool>> p) -> runtime::Task<void> {
          helper::tls::Request r;
          r.url = std::move(url);
          auto answer = co_await t->execute(std::move(r));
          p->set_value(answer.has_value());
        }(transport, server_.url("/warm"), p))
            .detach();
      }
      if (pooled > 0) {
        // Opening the gate any earlier could let a finished connection serve a later warming
        // request, leaving fewer than six in the pool.
        ASSERT_TRUE(server_.wait_for_requests(before_warm + pooled));
        warm_gate.open();
        for (auto& f : warming) {
          ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
          EXPECT_TRUE(f.get());
        }
      }
      // Set only after the warming answers have been received, since from here on no request gets
      // a reply.
      dropping = true;
      auto stack = build_api_stack(std::make_unique<TransportService>(transport), {"key-1", "secret-1"});
      const std::size_t before = server_.request_count();
      std::optional<json::Value> body;
      if (method == helper::tls::Method::Post) body = *json::parse(R"({"order":1})");
      auto answer = send(*stack, method, "/v1/orders", std::move(body));
      ASSERT_FALSE(answer);
      // No HTTP answer ever arrived, so the error is of the request kind and has no status.
      ASSERT_TRUE(answer.error().is_request()) << http::describe(answer.error());
      // One first send and ten retries make 11, the same for each method and pool size. A resend
      // made by the transport itself would raise the count.
      EXPECT_EQ(server_.request_count() - before, 11u);
    }
  }
}

// Each planted secret contains the text "SECRET", so a single search finds a leak of any of them,
// whichever header, field, query or answer it came from.
TEST_F(PipelineTest, NoLogLineShowsASecret) {
  // One signed request carrying a secret of every kind, answered with secrets too; every log line
  // of it, at every level, is scanned.
  server_.on("/v1/account", HttpReply{.headers = {{"Content-Type", "application/json"},
                                                  {"Set-Cookie", "sid=SECRET-set-cookie"},
                                                  {"X-Authorization", "SECRET-answer-trade"}},
                                      .body = R"({"code":0,"data":{"token":"SECRET-answer-token","name":"n"}})"});
  server_.on("/v1/refused", HttpReply::json(R"({"code":7,"message":"no","data":{"refresh_token":"SECRET-error-token"}})"));
  server_.on("/v1/down", HttpReply::json(R"({"code":8,"data":{"password":"SECRET-status-password"}})", 503));
  auto stack = build_api_stack(std::make_unique<TransportService>(transport_), {"SECRET-app-key", "SECRET-app-secret"});
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"authorization", "SECRET-session-token"}, {"x-authorization", "SECRET-trade-token"},
      {"cookie", "sid=SECRET-cookie"},           {"x-encrypted", "id_card"}};
  json::Object body;
  body.push_back({"password", json::Value("SECRET-password")});
  body.push_back({"otp", json::Value("SECRET-otp")});
  body.push_back({"session_id", json::Value("SECRET-session-id")});
  // Enciphered by the caller beforehand, with the x-encrypted header naming this field.
  body.push_back({"id_card", json::Value(util::crypto::encrypt_keyed_blob("SECRET-id-card"))});
  body.push_back({"trade_token", json::Value("SECRET-body-trade-token")});
  body.push_back({"amount", json::Value(std::uint64_t{5})});

  log::LogCapture capture;
  auto answer = send(*stack, helper::tls::Method::Post, "/v1/account?token=SECRET-query-token&page=1",
                     json::Value(body), headers);
  ASSERT_TRUE(answer) << http::describe(answer.error());
  EXPECT_FALSE(send(*stack, helper::tls::Method::Post, "/v1/refused", json::Value(body), headers));
  EXPECT_FALSE(send(*stack, helper::tls::Method::Get, "/v1/down", std::nullopt, headers));

  // Signatures are computed while sending and cannot carry the marker text, so they are collected
  // from the received requests and searched for one by one.
  std::vector<std::string> signatures;
  for (const auto& r : server_.requests()) signatures.push_back(r.header("x-api-signature").value_or("none"));
  ASSERT_EQ(signatures.size(), 3u);
  const std::string url = server_.url("/v1/account?token=[[REDACTED]]&page=1");
  // These two flags keep the test from passing merely because nothing was logged: both the request
  // line and the answer line of the first call must turn up.
  bool sending = false;
  bool receiving = false;
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find("SECRET"), std::string::npos) << e.target << ": " << e.message;
    for (const auto& signature : signatures) EXPECT_EQ(e.message.find(signature), std::string::npos) << e.message;
    if (e.message.starts_with("sending request: POST:" + url + " (headers: {")) {
      sending = true;
      EXPECT_NE(e.message.find(R"("x-api-signature": "[[REDACTED]]")"), std::string::npos) << e.message;
      // Matches only while password is the first field of the body, as it was pushed first. The
      // amount checked next shows that harmless fields stay readable.
      EXPECT_NE(e.message.find(R"( (body: {"password":"[[REDACTED]]")"), std::string::npos) << e.message;
      EXPECT_NE(e.message.find(R"("amount":5)"), std::string::npos) << e.message;
    }
    receiving |= e.message.starts_with("receiving response: " + url + ":200 OK (headers: {");
  }
  EXPECT_TRUE(sending);
  EXPECT_TRUE(receiving);
}

}  // namespace
}  // namespace engine::api::service
