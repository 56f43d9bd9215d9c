/*
 * Checks which GETs share one send and what each caller gets when the shared flight ends, with a
 * scripted service in place of the layers below. Most tests hold the calls at the bottom, start a
 * second one while the first is in flight, and read from the script's count how many got through.
 * The flight is then ended by a release, by moving the clock or by cancelling the leader. The
 * order matters: a release before the second start would let the first call finish, and nothing
 * would be left to join. The key tests need no service and compare the key text directly.
 */
#include "engine/api/service/singleflight_service.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "engine/api/service/service_test_support.h"
#include "engine/api/service/stack.h"
#include "engine/util/crypto/digest.h"
#include "engine/util/json/parse.h"
#include "engine/log/capture.h"
#include "engine/runtime/clock.h"

namespace engine::api::service {
namespace {

using namespace std::chrono_literals;
using helper::tls::Method;
using namespace testing;

class SingleflightServiceTest : public ServiceFixture {};

TEST_F(SingleflightServiceTest, MergesOnlyIdenticalGets) {
  using H = std::vector<std::pair<std::string, std::string>>;
  // Two requests and whether the second is expected to join the first one's flight.
  struct Case {
    std::string name;
    CallSpec a, b;
    bool merged;
  } cases[] = {
      {"same URL and headers", {.path = "/v1/q?a=1", .headers = H{{"accept-language", "en"}}},
       {.path = "/v1/q?a=1", .headers = H{{"accept-language", "en"}}}, true},
      {"other language", {.path = "/v1/q", .headers = H{{"accept-language", "en"}}},
       {.path = "/v1/q", .headers = H{{"accept-language", "zh-CN"}}}, false},
      {"other account channel", {.path = "/v1/q", .headers = H{{"account-channel", "a"}}},
       {.path = "/v1/q", .headers = H{{"account-channel", "b"}}}, false},
      {"query order", {.path = "/v1/q?a=1&b=2"}, {.path = "/v1/q?b=2&a=1"}, false},
      {"empty header and no header", {.path = "/v1/q", .headers = H{{"x-target-aaid", ""}}}, {.path = "/v1/q"}, true},
      {"other headers do not count", {.path = "/v1/q", .headers = H{{"x-other", "1"}}}, {.path = "/v1/q"}, true},
      {"identical POSTs", {.method = Method::Post, .path = "/v1/q"}, {.method = Method::Post, .path = "/v1/q"}, false},
      {"other session token", {.path = "/v1/q", .headers = H{{"authorization", "user-1"}}},
       {.path = "/v1/q", .headers = H{{"authorization", "user-2"}}}, false},
      {"same session token", {.path = "/v1/q", .headers = H{{"authorization", "user-1"}}},
       {.path = "/v1/q", .headers = H{{"authorization", "user-1"}}}, true},
      {"token and none", {.path = "/v1/q", .headers = H{{"authorization", "user-1"}}}, {.path = "/v1/q"}, false},
      {"other trade token", {.path = "/v1/q", .headers = H{{"x-authorization", "t1"}}},
       {.path = "/v1/q", .headers = H{{"x-authorization", "t2"}}}, false},
      {"other cookie", {.path = "/v1/q", .headers = H{{"cookie", "c=1"}}}, {.path = "/v1/q", .headers = H{{"cookie", "c=2"}}}, false},
  };
  // Requests lent to `call` and handed over to `call_owned` alike.
  for (bool owned : {false, true}) {
    // Taken by copy, because the spec and the name are changed for each of the two rounds.
    for (auto c : cases) {
      c.a.owned = c.b.owned = owned;
      c.name += owned ? " (handed over)" : "";
      script = std::make_shared<Script>();
      // Keeps the first call in flight while the second starts; two calls that merely followed
      // each other would never merge.
      script->hold = [](const Seen&) { return true; };
      // The answer depends on the number of the send: the first gets 0, the second 1. Equal
      // results therefore mean that both callers were served by one send.
      script->handler = [](const Seen&, std::size_t i) { return ok(i == 0 ? R"({"n":0})" : R"({"n":1})"); };
      SingleflightService service(fake());
      auto a = start(service, c.a);
      auto b = start(service, c.b);
      // Read before the release, while both calls are pending: 1 means the second call joined, 2
      // means it was sent on its own.
      EXPECT_EQ(script->count(), c.merged ? 1u : 2u) << c.name;
      script->release();
      ASSERT_TRUE(finish({a, b})) << c.name;
      ASSERT_TRUE(*a->result && *b->result) << c.name;
      EXPECT_EQ(**a->result == **b->result, c.merged) << c.name;
    }
  }
}

// Every layer of a stack logs at trace level here: neither the query token of a GET (also while a
// second GET joins its flight) nor a password in a body may reach a log line.
TEST_F(SingleflightServiceTest, LogLinesShowNoQueryTokenAndNoBodySecret) {
  log::LogCapture capture;
  // Only GETs are held. The POST further down has to run to its end without a release.
  script->hold = [](const Seen& s) { return s.request.method == Method::Get; };
  auto stack = build_service_stack("https://api.test", fake(), {"key", "secret"});
  auto a = start(*stack, {.path = "/v1/q?token=SECRET"});
  auto b = start(*stack, {.path = "/v1/q?token=SECRET"});
  script->release();
  ASSERT_TRUE(finish({a, b}));
  auto body = util::json::parse(R"({"user":"u","password":"HUNTER2"})");
  ASSERT_TRUE(body);
  ASSERT_TRUE(call(*stack, {.method = Method::Post, .path = "/v1/login", .body = *body}));
  // Proves that the second GET did join and that its log line was captured, so the searches for
  // secrets had something to look at.
  bool deduplicated = false;
  for (const auto& e : capture.events()) {
    deduplicated |= e.message.starts_with("deduplicated: ");
    EXPECT_EQ(e.message.find("SECRET"), std::string::npos) << e.target << ": " << e.message;
    EXPECT_EQ(e.message.find("HUNTER2"), std::string::npos) << e.target << ": " << e.message;
  }
  EXPECT_TRUE(deduplicated);
}

TEST_F(SingleflightServiceTest, KeyKeepsCredentialsOut) {
  helper::tls::Request r;
  r.url = "https://h.test/v1/q?token=abc";
  // Five absent fields leave only their five colons in front of the URL, and without credential
  // headers nothing follows it.
  EXPECT_EQ(request_flight_key(r), ":::::https://h.test/v1/q?token=abc");
  r.headers.insert("authorization", "secret-token");
  std::string key = request_flight_key(r);
  EXPECT_EQ(key.find("secret-token"), std::string::npos);
  // The line break after the URL begins the digest part, so the key has changed although the token
  // itself is not in it.
  EXPECT_TRUE(key.starts_with(":::::https://h.test/v1/q?token=abc\n"));
}

// The key's fields and credential parts keep their fixed order whatever order the request's
// headers came in.
TEST_F(SingleflightServiceTest, KeyPartsKeepTheirOrderWhateverTheHeadersOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string key;
  };
  // The digest is taken over "name=value" lines in the key's own order, authorization before
  // cookie. The absent x-authorization adds no line.
  const std::string credentials = "\ncredentials:" + util::crypto::sha256_hex("authorization=t\ncookie=c\n");
  // In the first row, "lb" fills the first field, three fields are empty and "en" is the fifth,
  // giving "lb::::en:". The second row also has names in mixed case, which must be found as if
  // written in lower case. The last two rows differ only in header order and share one key.
  const Case cases[] = {
      {{{"x-prefer-language", "en"}, {"x-other", "1"}, {"account-channel", "lb"}}, "lb::::en:https://h.test/v1/q"},
      {{{"Accept-Language", "zh-CN"}, {"X-Target-Org-Id", "9"}, {"x-target-aaid", "7"}}, ":7:9:zh-CN::https://h.test/v1/q"},
      {{{"cookie", "c"}, {"account-channel", "a"}, {"Authorization", "t"}}, "a:::::https://h.test/v1/q" + credentials},
      {{{"authorization", "t"}, {"cookie", "c"}, {"account-channel", "a"}}, "a:::::https://h.test/v1/q" + credentials},
  };
  for (const Case& c : cases) {
    helper::tls::Request r;
    r.url = "https://h.test/v1/q";
    for (const auto& [name, value] : c.headers) r.headers.insert(name, value);
    EXPECT_EQ(request_flight_key(r), c.key) << c.key;
  }
}

// Both specs are the default GET, so the second call follows the first. An error must be passed on
// to the follower just like an answer, without a second send.
TEST_F(SingleflightServiceTest, FollowersGetTheLeadersError) {
  script->hold = [](const Seen&) { return true; };
  script->handler = [](const Seen&, std::size_t) { return back_end_error(500123, 500); };
  SingleflightService service(fake());
  auto a = start(service, {});
  auto b = start(service, {});
  script->release();
  ASSERT_TRUE(finish({a, b}));
  EXPECT_EQ(script->count(), 1u);
  ASSERT_FALSE(*b->result);
  EXPECT_EQ(a->result->error(), b->result->error());
}

TEST_F(SingleflightServiceTest, TimesOutAfterFifteenSeconds) {
  // Time is moved by hand from here on, so the test does not wait for real seconds.
  runtime::ClockControl clock;
  script->hold = [](const Seen&) { return true; };
  SingleflightService service(fake());
  log::LogCapture capture;
  auto a = start(service, {.path = "/v1/q?token=abc"});
  clock.advance(5s);
  auto b = start(service, {.path = "/v1/q?token=abc"});
  // The clock now stands 15.001 s after the start of the flight. The follower has waited only
  // 10.001 s, but the deadline belongs to the flight and not to each caller.
  clock.advance(10s + 1ms);
  ASSERT_TRUE(runtime::run_until(ctx, [&] { return a->done(); }));
  ASSERT_FALSE(*a->result);
  EXPECT_EQ(a->result->error(), http::ApiError::other(http::ErrorCode::Timeout, "operation timeout"));
  ASSERT_TRUE(finish({b}));
  ASSERT_FALSE(*b->result);
  auto code = b->result->error().engine_code();
  EXPECT_TRUE(code == http::ErrorCode::Timeout || code == http::ErrorCode::Deduplicated);
  // The logged key has its five empty fields and the URL, but no longer the query with its token.
  EXPECT_TRUE(capture.contains("request :::::https://api.test/v1/q singleflight timeout"));
  script->release();
  runtime::settle(ctx);
}


// A GET sent on its own coroutine, cancelled through `signal` (the fixture's calls cannot be).
asio::awaitable<void> cancellable_get(Service& service, const http::HttpClient& client, std::unordered_map<std::string, std::string>& meta,
                                      std::shared_ptr<PendingCall> call) {
  // The request and the context are locals of this coroutine, so they last until the awaited call
  // has ended or been cancelled.
  auto request = http::new_request(client, Method::Get, "/v1/x");
  RequestContext context{client.base_url, "", nullptr, client, meta, nullptr};
  call->result = co_await service.call(context, *request);
}

// However a flight ends, its follower gets that end and the flight leaves nothing behind: the
// next identical GET is sent anew.
TEST_F(SingleflightServiceTest, FlightEndsReachFollowersAndTheNextGetSendsAnew) {
  enum class End { answered, timed_out, leader_cancelled };
  struct Case {
    const char* name;
    End end;
    http::ErrorCode follower_error;  // General: the follower gets the answer
  } cases[] = {
      {"answered", End::answered, http::ErrorCode::General},
      {"timed out", End::timed_out, http::ErrorCode::Timeout},
      {"leader cancelled", End::leader_cancelled, http::ErrorCode::Deduplicated},
  };
  for (const auto& c : cases) {
    runtime::ClockControl clock;
    // A new script starts counting at zero, which the counts of 1 and 2 below depend on.
    script = std::make_shared<Script>();
    script->hold = [](const Seen&) { return true; };
    SingleflightService service(fake());
    asio::cancellation_signal cancel;
    auto leader = std::make_shared<PendingCall>();
    // Binding the slot lets the signal reach this coroutine alone; the follower, started through
    // the fixture, is not cancelled with it.
    asio::co_spawn(ctx, cancellable_get(service, client, meta, leader), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // The leader has to be in flight before the follower starts, otherwise the cancellation would
    // not hit the leading call.
    runtime::settle(ctx);
    auto follower = start(service, {});
    ASSERT_EQ(script->count(), 1u) << c.name;
    switch (c.end) {
      case End::answered: script->release(); break;
      case End::timed_out: clock.advance(15s + 1ms); break;
      case End::leader_cancelled: cancel.emit(asio::cancellation_type::all); break;
    }
    // Only the follower is waited for, since a cancelled leader need not leave a result.
    ASSERT_TRUE(finish({follower})) << c.name;
    if (c.follower_error == http::ErrorCode::General) {
      EXPECT_TRUE(*follower->result) << c.name;
    } else {
      ASSERT_FALSE(*follower->result) << c.name;
      EXPECT_EQ(follower->result->error().engine_code(), c.follower_error) << c.name;
    }
    // The next GET must finish by itself, while a call held earlier may still be waiting in the
    // script.
    script->hold = nullptr;
    auto next = start(service, {});
    ASSERT_TRUE(finish({next})) << c.name;
    EXPECT_TRUE(*next->result) << c.name;
    // One send for the flight and one for the next GET. Had the ended flight stayed in the group,
    // the next GET would have joined it and the count would still be 1.
    EXPECT_EQ(script->count(), 2u) << c.name;
    script->release();
    runtime::settle(ctx);
  }
}

// Each flight keeps its own deadline: of two flights started 5 s apart, the first times out alone
// 15 s after it started, the second 5 s later.
TEST_F(SingleflightServiceTest, FlightsTimeOutInTheOrderOfTheirDeadlines) {
  // The deadlines lie at 15 s and 20 s. The clock is moved to 15.001 s, where only the first
  // flight may end, and then to 20.001 s for the second.
  runtime::ClockControl clock;
  script->hold = [](const Seen&) { return true; };
  SingleflightService service(fake());
  auto first = start(service, {.path = "/v1/first"});
  clock.advance(5s);
  auto second = start(service, {.path = "/v1/second"});
  clock.advance(10s + 1ms);
  ASSERT_TRUE(runtime::run_until(ctx, [&] { return first->done(); }));
  // Gives a second flight that was wrongly ended the chance to report it before the check that it
  // is still pending.
  runtime::settle(ctx);
  EXPECT_FALSE(second->done());
  clock.advance(5s);
  ASSERT_TRUE(finish({second}));
  for (const auto& call : {first, second}) {
    ASSERT_FALSE(*call->result);
    EXPECT_EQ(call->result->error(), http::ApiError::other(http::ErrorCode::Timeout, "operation timeout"));
  }
  script->release();
  runtime::settle(ctx);
}

}  // namespace
}  // namespace engine::api::service
