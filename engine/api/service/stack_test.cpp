/*
 * Runs service stacks, and the `BapiService` layer alone, over a scripted bottom that records each
 * request reaching it. A test sets the script's handler or hold, starts calls through the layers,
 * and then compares what arrived with what the callers got back. Where calls must overlap, the
 * script holds answers back until `release`, so the test decides what is in flight together.
 */
#include "engine/api/service/stack.h"

#include "engine/api/service/bapi_service.h"
#include "engine/api/service/service_test_support.h"
#include "engine/api/service/singleflight_service.h"
#include "engine/log/capture.h"
#include "engine/util/json/parse.h"

namespace engine::api::service {
namespace {

using helper::tls::Method;
using namespace testing;

class StackTest : public ServiceFixture {};

TEST_F(StackTest, PicksTheStackByBaseUrl) {
  // The debug text nests from the outermost layer inwards, so this prefix pins the order of the
  // layers as well as their presence.
  EXPECT_TRUE(build_service_stack("https://x.b-api.test", fake(), {})->debug().starts_with(
      "SingleflightService { service: DecryptService { svc: BapiService { service: FakeService"));
  // The marker counts in the path as well as in the host, while "b-ap" lacks its last letter and
  // falls to the signing stack. The capital A in the last expectation keeps it from matching
  // `BapiService`.
  EXPECT_TRUE(build_service_stack("https://api.test/b-api", fake(), {})->debug().find("BapiService") != std::string::npos);
  EXPECT_TRUE(build_service_stack("b-ap", fake(), {})->debug().find("ApiService { service: FakeService") != std::string::npos);
}

TEST_F(StackTest, SharedHandleUsesTheSameFlightsAndRefusesSetClient) {
  // Holding every answer keeps the first request in flight while the others start; with immediate
  // answers there would be nothing to join.
  script->hold = [](const Seen&) { return true; };
  ServicePtr shared = build_api_stack(fake(), {"k", "s"});
  SharedService wrapper(shared);
  auto copy = wrapper.clone_box();
  // This clones the stack itself rather than the wrapper, and the counts below show that such a
  // clone keeps its own flights: a, b and c make one request together, and d makes a second.
  auto record_copy = shared->clone_box();
  auto a = start(*shared, {.path = "/v1/q"});
  auto b = start(wrapper, {.path = "/v1/q"});
  auto c = start(*copy, {.path = "/v1/q"});
  EXPECT_EQ(script->count(), 1u);
  auto d = start(*record_copy, {.path = "/v1/q"});
  EXPECT_EQ(script->count(), 2u);
  script->release();
  ASSERT_TRUE(finish({a, b, c, d}));

  log::LogCapture capture;
  auto client = std::shared_ptr<helper::tls::TransportClient>();
  wrapper.set_client(client);
  EXPECT_TRUE(capture.contains("set_client is not implemented for a shared service handle"));
  // The refused null client has left the shared service's own client in place.
  EXPECT_EQ(wrapper.client(), shared->client());
}

// A request handed over with `call_owned` reaches the bottom of a stack (behind a shared handle)
// as the same request lent to `call` does: URL, the caller's headers, the signing layer's headers
// and the body, for a GET, a POST and a POST with fields to decipher.
TEST_F(StackTest, AHandedOverRequestArrivesAsALentOne) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const CallSpec cases[] = {
      {.path = "/v1/q?a=1", .headers = H{{"accept-language", "en"}, {"x-custom", "1"}}},
      {.method = Method::Post, .path = "/v1/order", .body = *util::json::parse(R"({"qty":3})"), .channel = "lb",
       .headers = H{{"x-custom", "2"}}},
      {.method = Method::Post, .path = "/v1/order", .body = *util::json::parse(R"({"qty":4})"), .headers = H{{"x-encrypted", "qty"}}},
  };
  set("token", "session-1");
  set("trade_token:lb", "trade-1");
  // One stack serves all the cases, so each request has to differ from the others only by its spec
  // and not by a fresh set of layers.
  SharedService stack(build_api_stack(fake(), {"k", "s"}));
  // The headers as the bottom saw them, but for the two that differ between attempts.
  auto sent = [](const Seen& seen) {
    // A missing body is written as "-", which keeps it distinct from an empty one in the
    // comparison.
    std::string text = seen.request.url + "\n" + seen.request.body.value_or("-") + "\n";
    for (const auto& [name, value] : seen.request.headers)
      if (name != "x-timestamp" && name != "x-api-signature") text += name + ": " + value + "\n";
    // The signature's value is left out but its presence is kept, so an attempt that lost its
    // signature would still differ.
    return text + (seen.header("x-api-signature") != nullptr && !seen.header("x-api-signature")->empty() ? "signed" : "unsigned");
  };
  for (CallSpec c : cases) {
    // The count before the pair is also the index of the lent request in the record; the
    // handed-over one follows at `lent + 1`.
    const std::size_t lent = script->count();
    c.owned = false;
    ASSERT_TRUE(call(stack, c)) << c.path;
    c.owned = true;
    ASSERT_TRUE(call(stack, c)) << c.path;
    // Each call finishes before the next starts, so de-duplication cannot merge the two and both
    // must arrive.
    ASSERT_EQ(script->count(), lent + 2);
    const std::string expected = sent(script->calls().at(lent));
    EXPECT_EQ(sent(script->calls().at(lent + 1)), expected);
    // Equality alone would also hold if both attempts had lost the session token, so its presence
    // is checked separately.
    EXPECT_NE(expected.find("authorization: session-1"), std::string::npos) << expected;
  }
}

// The API key is looked up (and deciphered) when the stack is built, never per request.
TEST_F(StackTest, KeysAreLookedUpOnceForManySignedCalls) {
  int lookups = 0;
  auto stack = build_service_stack_lazy("https://api.test/", fake(), [&] {
    ++lookups;
    return app::ApiKeyPair{"k", "s"};
  });
  // The lookup has already happened here, before any request is made.
  EXPECT_EQ(lookups, 1);
  for (std::string_view body : {R"({"a":1})", R"({"password":"p","b":[1,2]})", R"({"c":{"d":"e"}})"}) {
    auto answer = call(*stack, {.method = Method::Post, .path = "/v1/order", .body = *util::json::parse(body)});
    EXPECT_TRUE(answer.has_value());
  }
  ASSERT_EQ(script->count(), 3u);
  EXPECT_EQ(lookups, 1);
  for (const auto& seen : script->calls()) EXPECT_FALSE(seen.header("x-api-signature")->empty());
}

class BapiServiceTest : public ServiceFixture {};

TEST_F(BapiServiceTest, TenFailuresShareOneRefresh) {
  set("token", "old");
  set("refresh_token", "r1");
  script->meet = 10;
  // The answer depends on the token sent: "old" fails with 401003, and "new", which only the
  // refresh hands out, succeeds. A call can therefore end well only if it was repeated with the
  // renewed token.
  script->handler = [](const Seen& s, std::size_t) -> http::Result<ApiResponse> {
    if (s.path() == admin_refresh_path) return ok(R"({"access_token":"new","refresh_token":"r2"})");
    return *s.header("authorization") == "new" ? ok("{}") : back_end_error(401003);
  };
  // The refresh's answer waits until every failure has met it.
  script->hold = [](const Seen& s) { return s.path() == admin_refresh_path; };
  BapiService bapi(fake());
  std::vector<std::shared_ptr<PendingCall>> calls;
  for (int i = 0; i < 10; ++i) calls.push_back(start(bapi, {.path = "/admin-api/v2/x"}));
  // The refresh must have reached the bottom before the release, or the later failures might find
  // it already finished instead of sharing it.
  ASSERT_TRUE(runtime::run_until(ctx, [&] { return script->count_path(admin_refresh_path) == 1; }));
  runtime::settle(ctx);
  script->release();
  ASSERT_TRUE(finish(calls));
  for (const auto& c : calls) EXPECT_TRUE(*c->result);
  EXPECT_EQ(script->count_path(admin_refresh_path), 1u);
  EXPECT_EQ(get("token"), "new");
  EXPECT_EQ(get("refresh_token"), "r2");
  // This layer is used without `ApiService`, so no signature header is added.
  EXPECT_EQ(script->calls().at(0).header("x-api-signature"), nullptr);
}

TEST_F(BapiServiceTest, RenewalFailuresEndWithTheOriginalError) {
  script->handler = [](const Seen&, std::size_t) { return back_end_error(401003); };
  BapiService bapi(fake());
  log::LogCapture capture;
  EXPECT_EQ(back_end_code(call(bapi, {.path = "/admin-api/v2/x"})), 401003);
  EXPECT_TRUE(capture.contains("fail to renew token: refresh token is empty"));
  // Without a refresh token neither a refresh nor a repeat is sent, so the first failure is the
  // only request.
  EXPECT_EQ(script->count(), 1u);

  set("refresh_token", "r1");
  // Now the refresh is answered, but without an access token, so the renewal fails and the caller
  // still gets 401003 from its own request.
  script->handler = [](const Seen& s, std::size_t) -> http::Result<ApiResponse> {
    if (s.path() == admin_refresh_path) return ok(R"({"refresh_token":""})");
    return back_end_error(401003);
  };
  EXPECT_EQ(back_end_code(call(bapi, {.path = "/admin-api/v2/x"})), 401003);
  EXPECT_EQ(get("refresh_token"), "r1");  // an empty refresh token is not stored
}

TEST_F(BapiServiceTest, LoginAnswersStoreTokensAndRetriesFollowTheirRules) {
  script->handler = [](const Seen& s, std::size_t) -> http::Result<ApiResponse> {
    if (s.path() == admin_login_path) return ok(R"({"access_token":"a","refresh_token":""})");
    return back_end_error(403205);
  };
  BapiService bapi(fake());
  ASSERT_TRUE(call(bapi, {.method = Method::Post, .path = std::string(admin_login_path), .body = *util::json::parse("{}")}));
  EXPECT_EQ(get("token"), "a");
  // The empty refresh token in the login answer is skipped while the access token beside it is
  // stored.
  EXPECT_EQ(get("refresh_token"), std::nullopt);
  EXPECT_EQ(back_end_code(call(bapi, {.path = "/admin-api/v2/y"})), 403205);
  // The same error comes back each time, so the call gives up after three attempts: the first and
  // two repeats.
  EXPECT_EQ(script->count_path("/admin-api/v2/y"), 3u);
}

}  // namespace
}  // namespace engine::api::service
