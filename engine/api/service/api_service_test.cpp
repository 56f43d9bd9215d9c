/*
 * Drives the signing layer over a scripted lower layer and checks three things: the requests that
 * layer received, the tokens left in the session store, and the captured log lines. Services built
 * with `fake()` in one test report to the same `script`, whose handler picks an answer from the
 * request and its index, counted from 0. Stored tokens must be set before the call starts, because
 * each attempt reads them before it sends. Tests of shared renewals hold an answer back until the
 * other callers have joined, and tests of waits and time limits move a controlled clock instead of
 * sleeping.
 */
#include "engine/api/service/api_service.h"

#include <regex>

#include "engine/api/request/signing.h"
#include "engine/api/service/service_test_support.h"
#include "engine/api/session/fake_store.h"
#include "engine/log/capture.h"
#include "engine/runtime/clock.h"
#include "engine/util/base64.h"
#include "engine/util/json/write.h"

namespace engine::api::service {
namespace {

using namespace std::chrono_literals;
using helper::tls::FailureKind;
using helper::tls::Method;
using namespace testing;
namespace json = util::json;

// Takes the parse result without a check, so the text must be valid JSON. That holds for the
// literals here and for a body the layer has just written.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Leaves `max_retries` at 2 and `token_timeout` at 10 seconds. The attempt counts of 3 and the 10
// second clock step in the tests below rest on these defaults, so a change of a default shows up
// there.
ApiServiceOptions options(bool retry_timeout = false) {
  ApiServiceOptions o;
  o.app_key = "test-key";
  o.app_secret = "test-secret";
  o.retry_timeout = retry_timeout;
  return o;
}

// Only the middle part holds data, the payload in base64url. The outer parts are bare letters,
// which is enough to carry the account channel claim in the trade login test.
std::string jwt(std::string_view payload) { return "h." + util::base64url_encode(payload) + ".s"; }

class ApiServiceTest : public ServiceFixture {};

TEST_F(ApiServiceTest, SignsEveryAttempt) {
  ApiService api(fake(), options());
  set("token", "session-1");
  set("trade_token:lb", "trade-1");
  // The query is given with b before a on purpose: the expected string to sign below keeps that
  // order, so the layer must sign the query as it stands and not sort it.
  auto answer = call(api, {.method = Method::Post, .path = "/v1/order?b=2&a=1",
                           .body = parse(R"({"password":"p","qty":3})"), .channel = "lb"});
  ASSERT_TRUE(answer);
  auto seen = script->calls().at(0);
  EXPECT_EQ(*seen.header("x-api-key"), "test-key");
  EXPECT_EQ(*seen.header("authorization"), "session-1");
  EXPECT_EQ(*seen.header("x-authorization"), "trade-1");
  EXPECT_EQ(*seen.header("content-type"), "application/json");
  // The timestamp is made anew inside the attempt, so the test reads it back from the header and
  // uses it to recompute both the enciphered password and the signature.
  const std::string ts = *seen.header("x-timestamp");
  // At least four digits, a point and exactly three decimals, as in 1700000000.123.
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d+\d{3}\.\d{3})"))) << ts;
  // The body carries the password enciphered under this attempt's timestamp and is signed as sent.
  auto sent = parse(*seen.request.body);
  EXPECT_EQ(sent.find("password")->as_string(), request::encipher_password("p", ts));
  // Built from the body as received, after the password was enciphered. A signature over the
  // caller's plain body would differ. The method enters in lower case.
  auto expected = request::request_signature(
      "test-secret", request::string_to_sign("post", "/v1/order?b=2&a=1", ts, "session-1", request::canonical_body_text(sent)));
  EXPECT_EQ(*seen.header("x-api-signature"), expected);
}

// A header set by the caller keeps its value over the stored token, and that value is also the one
// signed. With an empty secret the layer skips the signing step and its TRACE line, but still
// sends "x-api-signature" with an empty value, next to a timestamp.
TEST_F(ApiServiceTest, GivenHeadersWinAndAnEmptySecretSignsNothing) {
  auto o = options();
  o.app_secret.clear();
  o.prefix = "/api";
  ApiService api(fake(), o);
  set("token", "stored");
  log::LogCapture capture;
  ASSERT_TRUE(call(api, {.path = "/api/v1/x", .headers = {{"authorization", "given"}}}));
  auto seen = script->calls().at(0);
  EXPECT_EQ(*seen.header("authorization"), "given");
  EXPECT_EQ(*seen.header("x-api-signature"), "");
  EXPECT_NE(seen.header("x-timestamp"), nullptr);
  for (const auto& e : capture.events()) EXPECT_FALSE(e.message.starts_with("string to sign")) << e.message;

  ApiService prefixed(fake(), [] {
    auto p = options();
    p.prefix = "/api";
    return p;
  }());
  // The prefix is stripped as often as it leads the path: "/api/api/v1/x" loses "/api" twice and
  // is signed as "/v1/x". The URL that is sent stays as it was.
  ASSERT_TRUE(call(prefixed, {.path = "/api/api/v1/x", .headers = {{"authorization", "given"}}}));
  // Index 1, because both services of this test send through the same script.
  auto second = script->calls().at(1);
  EXPECT_EQ(*second.header("x-api-signature"),
            request::request_signature("test-secret",
                                       request::string_to_sign("get", "/v1/x", *second.header("x-timestamp"), "given", std::nullopt)));
}

TEST_F(ApiServiceTest, StringToSignLineHidesTokenAndSecretBody) {
  ApiService api(fake(), options());
  set("token", "session-secret");
  log::LogCapture capture;
  ASSERT_TRUE(call(api, {.method = Method::Post, .path = "/auth/refresh_token", .body = parse(R"({"refresh_token":"r-secret"})")}));
  bool seen_line = false;
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find("session-secret"), std::string::npos) << e.message;
    // The log line shows the signed body in base64, so the search is for the encoded canonical
    // text. A search for the plain secret would miss it.
    EXPECT_EQ(e.message.find(util::base64_encode("refresh_token=r-secret")), std::string::npos) << e.message;
    seen_line |= e.message.starts_with("string to sign: post|/auth/refresh_token|");
  }
  // Without this check the loop would also pass if no such line had been logged at all.
  EXPECT_TRUE(seen_line);

  capture.clear();
  // Here the field name alone does not mark the value as secret. Naming "pin" in "x-encrypted" is
  // what must keep the body out of the log line.
  ASSERT_TRUE(call(api, {.method = Method::Post, .path = "/v1/card", .body = parse(R"({"pin":"4321"})"),
                         .headers = {{"x-encrypted", "pin"}}}));
  for (const auto& e : capture.events())
    EXPECT_EQ(e.message.find(util::base64_encode("pin=4321")), std::string::npos) << e.message;
}

TEST_F(ApiServiceTest, RetryDecisionsAndAttemptCounts) {
  struct Case {
    std::string name;
    Method method;
    std::string path;
    bool retry_timeout;
    Script::Handler handler;
    // The first attempt plus its retries: 1 + 10 system retries make 11, 1 + 2 user retries make
    // 3, and a failure that is given up at once makes 1.
    std::size_t attempts;
  };
  // Holds its own copy of the answer and ignores both arguments, so it can be called again later
  // and still gives the same error.
  auto always = [](http::Result<ApiResponse> r) { return [r](const Seen&, std::size_t) { return r; }; };
  std::vector<Case> cases = {
      {"broken connection", Method::Get, "/v1/x", false, always(transport_error(FailureKind::ConnectionClosed, Method::Get)), 11},
      {"connect failure", Method::Post, "/v1/x", false, always(transport_error(FailureKind::Connect, Method::Post)), 11},
      {"unknown issuer", Method::Get, "/v1/x", true, always(transport_error(FailureKind::UnknownIssuer, Method::Get)), 1},
      {"GET time-out, no retry_timeout", Method::Get, "/v1/x", false, always(transport_error(FailureKind::Timeout, Method::Get)), 1},
      {"GET time-out, retry_timeout", Method::Get, "/v1/x", true, always(transport_error(FailureKind::Timeout, Method::Get)), 3},
      {"POST time-out", Method::Post, "/v1/x", true, always(transport_error(FailureKind::Timeout, Method::Post)), 1},
      {"403205", Method::Post, "/v1/x", false, always(back_end_error(403205)), 3},
      {"408 on POST", Method::Post, "/v1/x", true, always(back_end_error(408)), 1},
      {"401003 on the refresh itself", Method::Post, "/auth/refresh_token", false, always(back_end_error(401003)), 1},
      {"402000 on the trade refresh itself", Method::Post, "/member/trade/refresh_token", false, always(back_end_error(402000)), 1},
      {"401003 without refresh token", Method::Get, "/v1/x", false, always(back_end_error(401003)), 1},
      {"other back-end code", Method::Get, "/v1/x", true, always(back_end_error(500, 500)), 1},
      {"other error kind", Method::Get, "/v1/x", true,
       always(std::unexpected(http::ApiError::other(http::ErrorCode::General, "x"))), 1},
      {"system then user retries", Method::Get, "/v1/x", false,
       [](const Seen&, std::size_t i) {
         // The two counters are separate. Indexes 0 to 9 use up the ten system retries, then
         // indexes 10 and 11 take the two user retries, and the failure at index 12 exceeds the
         // user limit: 13 attempts in all.
         return i < 10 ? transport_error(FailureKind::ConnectionClosed, Method::Get) : back_end_error(403205);
       },
       13},
  };
  for (const auto& c : cases) {
    // A fresh script for each case restarts the count. It must be in place before `fake()` builds
    // the lower layer for this case.
    script = std::make_shared<Script>();
    script->handler = c.handler;
    ApiService api(fake(), options(c.retry_timeout));
    auto answer = call(api, {.method = c.method, .path = c.path});
    EXPECT_FALSE(answer) << c.name;
    EXPECT_EQ(script->count(), c.attempts) << c.name;
    // The call ends with the last error received.
    if (!answer) {
      // Asks the handler once more, with the last request and its index, for the error it gave
      // then. This works only while the handlers in the table depend on nothing but their
      // arguments.
      EXPECT_EQ(answer.error(), script->handler(script->calls().back(), c.attempts - 1).error()) << c.name;
    }
  }
}

TEST_F(ApiServiceTest, RetriesA408OfAGetAfterHalfASecond) {
  runtime::ClockControl clock;
  script->handler = [](const Seen&, std::size_t) { return back_end_error(408); };
  ApiService api(fake(), options(true));
  auto c = start(api, {});
  // On the controlled clock the attempts go out at 0, 500 and 1000 ms. Stopping 1 ms short of each
  // step proves that the retry does not come early.
  for (std::size_t attempts = 1; attempts <= 3; ++attempts) {
    runtime::settle(ctx);
    EXPECT_EQ(script->count(), attempts);
    if (attempts < 3) {
      clock.advance(499ms);
      runtime::settle(ctx);
      EXPECT_EQ(script->count(), attempts);
      clock.advance(1ms);
      ASSERT_TRUE(runtime::run_until(ctx, [&] { return script->count() == attempts + 1; }));
    }
  }
  // The third failure waits as well before the retry limit ends the call.
  clock.advance(500ms);
  // The wait comes before the retry is counted, so the call is still pending after its third
  // failure and ends at 1500 ms.
  ASSERT_TRUE(finish({c}));
  EXPECT_EQ(script->count(), 3u);
  EXPECT_EQ(back_end_code(*c->result), 408);
}

// Five calls fail with 401003 on the old token and must join one renewal. Each then retries with
// the new token, which the renewal writes into the headers of that call's own request.
TEST_F(ApiServiceTest, ConcurrentSessionFailuresShareOneRenewal) {
  set("token", "old");
  set("refresh_token", "refresh-1");
  script->meet = 5;
  script->handler = [](const Seen& s, std::size_t) -> http::Result<ApiResponse> {
    if (s.path() == "/auth/refresh_token") {
      EXPECT_EQ(s.body->find("refresh_token")->as_string(), "refresh-1");
      return ok(R"({"credentials":{"token":"new","refresh_token":"refresh-2"}})");
    }
    // The header can be read without a null check because a session token is stored before the
    // calls start.
    return *s.header("authorization") == "new" ? ok(R"({"ok":true})") : back_end_error(401003);
  };
  // The renewal's answer waits until every failure has met it; how many executor turns each side
  // takes is no part of the rule.
  script->hold = [](const Seen& s) { return s.path() == "/auth/refresh_token"; };
  ApiService api(fake(), options());
  std::vector<std::shared_ptr<PendingCall>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(start(api, {.path = "/v1/me"}));
  ASSERT_TRUE(runtime::run_until(ctx, [&] { return script->count_path("/auth/refresh_token") == 1; }));
  // Lets the remaining failures reach the renewal in flight before it is released. A call that
  // came after its end would start a second one.
  runtime::settle(ctx);
  script->release();
  ASSERT_TRUE(finish(calls));
  for (const auto& c : calls) EXPECT_TRUE(*c->result);
  EXPECT_EQ(script->count_path("/auth/refresh_token"), 1u);
  // Five calls with two attempts each: one refused with the old token, one accepted with the new.
  EXPECT_EQ(script->count_path("/v1/me"), 10u);
  EXPECT_EQ(get("token"), "new");
  EXPECT_EQ(get("refresh_token"), "refresh-2");
}

// The renewal key contains the account channel, so channels a and b run two renewals side by side,
// and neither may receive the other's token.
TEST_F(ApiServiceTest, TradeRenewalIsPerAccountChannel) {
  set("trade_refresh_token:a", "ra");
  set("trade_refresh_token:b", "rb");
  script->meet = 2;
  script->handler = [](const Seen& s, std::size_t) -> http::Result<ApiResponse> {
    if (s.path() == "/member/trade/refresh_token") {
      std::string r = s.body->find("refresh_token")->as_string();
      return ok(r == "ra" ? R"({"token":{"token":"ta"}})" : R"({"token":{"token":"tb"}})");
    }
    // Null on the first attempts, since only refresh tokens are stored at the start and the layer
    // then adds no trade header.
    const std::string* t = s.header("x-authorization");
    // Token names follow the channel: "ta" is accepted for channel a only. A token that crossed
    // over would fail here and in the loop below.
    if (t && *t == "t" + s.account_channel) return ok("{}");
    return back_end_error(402000);
  };
  ApiService api(fake(), options());
  auto a = start(api, {.path = "/v1/orders", .channel = "a"});
  auto b = start(api, {.path = "/v1/orders", .channel = "b"});
  ASSERT_TRUE(finish({a, b}));
  EXPECT_TRUE(*a->result);
  EXPECT_TRUE(*b->result);
  EXPECT_EQ(script->count_path("/member/trade/refresh_token"), 2u);
  for (const auto& s : script->calls())
    if (s.path() == "/v1/orders" && s.header("x-authorization"))
      EXPECT_EQ(*s.header("x-authorization"), "t" + s.account_channel);
  EXPECT_EQ(get("trade_token:a"), "ta");
  EXPECT_EQ(get("trade_token:b"), "tb");
}

// The renewal request succeeds but brings an empty trade token, which counts as a failed renewal.
// The caller gets its own 402000 back and no second attempt is made. Without an account channel
// the store key has no suffix.
TEST_F(ApiServiceTest, TradeRenewalWithoutTokenFails) {
  set("trade_refresh_token", "r");
  script->handler = [](const Seen& s, std::size_t) -> http::Result<ApiResponse> {
    if (s.path() == "/member/trade/refresh_token") return ok(R"({"token":{"token":"","refresh_token":"r2"}})");
    return back_end_error(402000);
  };
  ApiService api(fake(), options());
  log::LogCapture capture;
  auto answer = call(api, {.path = "/v1/orders"});
  EXPECT_EQ(back_end_code(answer), 402000);
  EXPECT_EQ(script->count_path("/v1/orders"), 1u);
  EXPECT_TRUE(capture.contains("fail to renew trade token: no trade token"));
}

// A 402003 answer to the trade refresh drops both stored trade tokens of the channel. The next
// call therefore finds no refresh token, and its renewal fails with a different message. Both
// calls end with their own 402000, not with the error of the renewal.
TEST_F(ApiServiceTest, TradeTokenRemovedAfter402003) {
  set("trade_refresh_token:c", "r");
  set("trade_token:c", "t");
  script->handler = [](const Seen& s, std::size_t) {
    return back_end_error(s.path() == "/member/trade/refresh_token" ? 402003 : 402000);
  };
  ApiService api(fake(), options());
  EXPECT_EQ(back_end_code(call(api, {.path = "/v1/orders", .channel = "c"})), 402000);
  EXPECT_EQ(get("trade_token:c"), std::nullopt);
  EXPECT_EQ(get("trade_refresh_token:c"), std::nullopt);
  log::LogCapture capture;
  EXPECT_EQ(back_end_code(call(api, {.path = "/v1/orders", .channel = "c"})), 402000);
  EXPECT_TRUE(capture.contains("fail to renew trade token: trade refresh token is empty"));
}

TEST_F(ApiServiceTest, AWaiterTimeOutLeavesTheRenewalRunning) {
  runtime::ClockControl clock;
  set("refresh_token", "r");
  script->hold = [](const Seen& s) { return s.path() == "/auth/refresh_token"; };
  script->handler = [](const Seen& s, std::size_t i) -> http::Result<ApiResponse> {
    if (s.path() == "/auth/refresh_token") return ok(R"({"credentials":{"token":"renewed"}})");
    // The retry is accepted whatever token it carries, because the renewal is still held at that
    // point.
    return i == 0 ? back_end_error(401003) : ok("{}");
  };
  ApiService api(fake(), options());
  log::LogCapture capture;
  auto c = start(api, {.path = "/v1/me"});
  ASSERT_TRUE(runtime::run_until(ctx, [&] { return script->count_path("/auth/refresh_token") == 1; }));
  // Just past the 10 second `token_timeout`. The waiter's time-out counts as a system retry, not
  // as the end of the call.
  clock.advance(10s + 1ms);
  ASSERT_TRUE(finish({c}));
  EXPECT_TRUE(*c->result);  // retried once without a new token
  EXPECT_TRUE(capture.contains("renew token error: Timeout, and retry"));
  EXPECT_EQ(get("token"), std::nullopt);
  script->release();
  // The renewal runs as its own task, so its token still reaches the store although the call that
  // started it has already finished.
  ASSERT_TRUE(runtime::run_until(ctx, [&] { return get("token") == std::optional<std::string>("renewed"); }));
}

TEST_F(ApiServiceTest, ConcurrentClockFailuresShareOnePing) {
  script->meet = 3;
  script->handler = [](const Seen& s, std::size_t) -> http::Result<ApiResponse> {
    if (s.path() == "/_ping") {
      EXPECT_EQ(s.header("x-api-signature"), nullptr);  // the ping is not signed
      // The server time is cut to whole seconds, moved 20 ahead and given half a second. For a
      // local time ending in .900 that is 19.6 seconds ahead, hence the tolerance of 1 in the
      // check below.
      auto now = std::chrono::duration_cast<std::chrono::milliseconds>(runtime::wall_now().time_since_epoch()).count();
      return ok("{}", {{"x-now", std::to_string(now / 1000 + 20) + ".5"}});
    }
    // Needs the offset to be 0 when the test starts. Otherwise the first attempts would pass and
    // no ping would be sent.
    return s.header("x-timestamp") && clock::clock_offset() != 0 ? ok("{}") : back_end_error(403204);
  };
  ApiService api(fake(), options());
  log::LogCapture capture;
  std::vector<std::shared_ptr<PendingCall>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(start(api, {}));
  ASSERT_TRUE(finish(calls));
  for (const auto& c : calls) EXPECT_TRUE(*c->result);
  EXPECT_EQ(script->count_path("/_ping"), 1u);
  EXPECT_NEAR(static_cast<double>(clock::clock_offset()), 20.0, 1.0);
  // One line for three failed calls shows that the offset was set once, not once per caller.
  std::size_t lines = 0;
  for (const auto& e : capture.events()) lines += e.message.starts_with("set clock offset: ");
  EXPECT_EQ(lines, 1u);
}

// The renewal itself succeeds, but a token with a line break cannot go into a header. The layer
// gives up instead of retrying with the old headers, so the call keeps its 401003 and makes a
// single attempt.
TEST_F(ApiServiceTest, ARenewedTokenThatIsNoHeaderValueEndsTheCall) {
  set("refresh_token", "r");
  script->handler = [](const Seen& s, std::size_t) -> http::Result<ApiResponse> {
    if (s.path() == "/auth/refresh_token") return ok(R"({"credentials":{"token":"a\nb"}})");
    return back_end_error(401003);
  };
  ApiService api(fake(), options());
  EXPECT_EQ(back_end_code(call(api, {.path = "/v1/me"})), 401003);
  EXPECT_EQ(script->count_path("/v1/me"), 1u);
}

TEST_F(ApiServiceTest, AFailedPingStillRetriesWithoutChangingTheOffset) {
  // A value other than 0, so that both a reset and a new measurement would show.
  clock::set_clock_offset(3);
  script->handler = [](const Seen& s, std::size_t) -> http::Result<ApiResponse> {
    if (s.path() == "/_ping") return ok("{}");  // no "x-now"
    return back_end_error(403204);
  };
  ApiService api(fake(), options());
  log::LogCapture capture;
  EXPECT_EQ(back_end_code(call(api, {})), 403204);
  // The retry does not depend on the outcome of the ping: each 403204 takes a user retry, giving 1
  // + 2 attempts.
  EXPECT_EQ(script->count_path("/v1/x"), 3u);
  EXPECT_EQ(clock::clock_offset(), 3);
  EXPECT_TRUE(capture.contains("fail to query ping offset"));
}

TEST_F(ApiServiceTest, StoresTheTokensOfAnswers) {
  ApiService api(fake(), options());
  // One answer for each way a token can arrive: a login body, a trade login body, and the
  // "x-authorization" header on an ordinary path. The last answer has a login-shaped body on a
  // path that is no login route.
  script->handler = [](const Seen& s, std::size_t) -> http::Result<ApiResponse> {
    if (s.path() == "/v2/auth/password_login")
      return ok(R"({"credentials":{"token":"t","refresh_token":"r","qrn_b_token":7}})");
    if (s.path() == "/member/trade/auth")
      return ok(R"({"token":{"token":"tt","refresh_token":")" + jwt(R"({"account_channel":"claimed"})") + R"("}})");
    if (s.path() == "/v1/trade/x") return ok("{}", {{"x-authorization", "hdr"}});
    return ok(R"({"credentials":{"token":"ignored"}})");
  };
  ASSERT_TRUE(call(api, {.method = Method::Post, .path = "/v2/auth/password_login"}));
  EXPECT_EQ(get("token"), "t");
  EXPECT_EQ(get("refresh_token"), "r");
  EXPECT_EQ(get("qrn_b_token"), std::nullopt);
  ASSERT_TRUE(call(api, {.method = Method::Post, .path = "/member/trade/auth", .channel = "ctx"}));
  // The channel claimed inside the refresh token decides the store key, ahead of the channel of
  // the call.
  EXPECT_EQ(get("trade_token:claimed"), "tt");
  EXPECT_EQ(get("trade_token:ctx"), std::nullopt);
  ASSERT_TRUE(call(api, {.path = "/v1/trade/x", .channel = "h"}));
  EXPECT_EQ(get("trade_token:h"), "hdr");
  // A token from the header is stored under both keys, as trade token and as trade refresh token.
  EXPECT_EQ(get("trade_refresh_token:h"), "hdr");
  ASSERT_TRUE(call(api, {.path = "/v1/other"}));
  // Still the token of the password login: the body of "/v1/other" is not searched for
  // credentials.
  EXPECT_EQ(get("token"), "t");
}

// A store with nothing at hand (every read must be waited for): the call reaches the layer below
// only after both reads answered, and signs with what they gave.
TEST_F(ApiServiceTest, TokensFromAStoreThatMustBeWaitedFor) {
  auto shared = std::make_shared<session::testing::FakeStore::Shared>();
  shared->values["token"] = "waited-session";
  shared->values["trade_token:lb"] = "waited-trade";
  shared->hold.emplace(8);
  // Must come before the call starts, because a call fetches the store once at its beginning and
  // keeps it for all its attempts.
  session::replace_session_store(std::make_shared<session::testing::FakeStore>(shared));
  ApiService api(fake(), options());
  auto pending = start(api, {.path = "/v1/x", .channel = "lb"});
  EXPECT_FALSE(pending->done());
  EXPECT_TRUE(script->calls().empty());
  // One message for each of the two reads that the call waits for.
  ASSERT_TRUE(shared->hold->sender.try_send(1));
  ASSERT_TRUE(shared->hold->sender.try_send(1));
  ASSERT_TRUE(finish({pending}));
  ASSERT_TRUE(*pending->result);
  // The session token is read first, then the trade token, each once.
  EXPECT_EQ(shared->take_calls(), (std::vector<std::string>{"get token", "get trade_token:lb"}));
  auto seen = script->calls().at(0);
  EXPECT_EQ(*seen.header("authorization"), "waited-session");
  EXPECT_EQ(*seen.header("x-authorization"), "waited-trade");
  EXPECT_EQ(*seen.header("x-api-signature"),
            request::request_signature("test-secret", request::string_to_sign("get", "/v1/x", *seen.header("x-timestamp"),
                                                                              "waited-session", std::nullopt)));
}

// Behind the service's prefix and with a query, the signed path keeps the query and a login
// route's answer still stores its tokens (the route is the path without prefix and query).
TEST_F(ApiServiceTest, PrefixAndQueryOfSignedPathAndLoginRoute) {
  auto o = options();
  o.prefix = "/api";
  ApiService api(fake(), o);
  script->handler = [](const Seen&, std::size_t) -> http::Result<ApiResponse> {
    return ok(R"({"credentials":{"token":"t","refresh_token":"r"}})");
  };
  // Signed as "/v2/auth/password_login?from=app", while the login route is matched on
  // "/v2/auth/password_login". With the query left on, the route would not match and the tokens
  // would be lost.
  ASSERT_TRUE(call(api, {.method = Method::Post, .path = "/api/v2/auth/password_login?from=app"}));
  auto seen = script->calls().at(0);
  // The token in the expected string is empty because nothing is stored yet; the tokens of this
  // answer arrive after signing.
  EXPECT_EQ(*seen.header("x-api-signature"),
            request::request_signature("test-secret", request::string_to_sign("post", "/v2/auth/password_login?from=app",
                                                                              *seen.header("x-timestamp"), "", std::nullopt)));
  EXPECT_EQ(get("token"), "t");
  EXPECT_EQ(get("refresh_token"), "r");
}

// The description nests that of the layer below, so the search for both settings covers the whole
// text.
TEST_F(ApiServiceTest, DescriptionHidesTheKeys) {
  ApiService api(fake(), options());
  std::string text = api.debug();
  EXPECT_EQ(text.find("test-secret"), std::string::npos);
  EXPECT_EQ(text.find("test-key"), std::string::npos);
  EXPECT_TRUE(text.starts_with("ApiService { service: FakeService")) << text;
}

}  // namespace
}  // namespace engine::api::service
