/*
 * Drives BeaconService over a scripted inner service and checks the record text, the trace id and
 * the answer handed back. `run` builds a new channel, fake and request for each call, blocks until
 * the answer is there, then takes the record from the receiver and the trace id from the request
 * the fake kept. `normalised` replaces the duration and the trace id with placeholders so that
 * whole texts can be compared. It checks the id against `trace_sent`, which the next `run`
 * overwrites, so a record must be normalised before another call is made.
 */
#include "engine/api/beacon/service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/api/beacon/channel_impl.h"
#include "engine/api/beacon/request_record.h"
#include "engine/api/http/client.h"
#include "engine/runtime/spawn.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"

namespace engine::api::beacon {
namespace {

namespace json = util::json;
using service::ApiResponse;

// The connection client's stand-in: answers with a scripted result and keeps the request it got.
class FakeService final : public service::Service {
 public:
  explicit FakeService(http::Result<ApiResponse> answer) : answer_(std::move(answer)) {}
  std::string debug() const override { return "FakeService"; }
  // A clone answers with the same scripted result but starts with an empty `received`.
  std::unique_ptr<Service> clone_box() const override { return std::make_unique<FakeService>(answer_); }
  service::TransportClientPtr client() const override { return nullptr; }
  void set_client(service::TransportClientPtr) override {}
  http::AsyncResult<ApiResponse> call(const service::RequestContext&, const helper::tls::Request& request) override {
    // A copy, because the test reads it after the call has ended.
    received = request;
    co_return answer_;
  }
  helper::tls::Request received;

 private:
  http::Result<ApiResponse> answer_;
};

// The tests fill this by position, as in `run({ok, *body, {}, {{"x-encrypted", …}}})`, so the
// order of the first four fields matters.
struct Call {
  http::Result<ApiResponse> answer;
  std::optional<json::Value> body;
  std::unordered_map<std::string, std::string> meta;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string url = "https://api.test/v1/login?x=1";
  bool handed_over = false;  // sent with `call_owned`
};

// gtest builds a new fixture for each test, so these fields carry over only between `run` calls of
// the same test.
struct ServiceFixture : ::testing::Test {
  http::HttpClient client{{}, *http::Url::parse("https://api.test/"), nullptr, ""};
  std::optional<runtime::Receiver<BeaconMessage>> rx;
  std::string trace_sent;
  std::string caller_trace_after;  // the caller's own "uber-trace-id" once a borrowed request came back

  // Runs one call through a BeaconService over the fake and returns the record it submitted (or
  // "<none>") and the answer.
  std::pair<std::string, http::Result<ApiResponse>> run(Call call, bool live = true) {
    auto [beacon, receiver] = new_beacon_channel();
    if (live)
      rx.emplace(std::move(receiver));
    else
      rx.reset();  // `receiver` goes: a dead client
    auto fake = std::make_unique<FakeService>(call.answer);
    // Taken before the move. The pointer stays good until `run` returns, since `svc` owns the fake
    // from here on.
    auto* inner = fake.get();
    BeaconService svc(beacon, std::move(fake));

    helper::tls::Request request;
    request.method = helper::tls::Method::Post;
    request.url = call.url;
    // A marker value: a test that finds it in `trace_sent` knows that the id was not replaced.
    request.headers.insert("uber-trace-id", "set-by-caller");
    for (const auto& [name, value] : call.headers) request.headers.insert(name, value);
    // No body gives a null pointer, while a body of JSON null gives a pointer to a null value.
    // Both have to leave "query" out, and the tests cover each.
    const json::Value* body = call.body ? &*call.body : nullptr;
    service::RequestContext context{client.base_url, "", body, client, call.meta, nullptr};
    // `get()` blocks this thread until the coroutine has finished on the engine's executor. That
    // keeps the borrowed `context`, `request` and `call` alive for the whole call.
    auto answer = boost::asio::co_spawn(runtime::engine_executor(),
                                        call.handed_over ? svc.call_owned(context, request) : svc.call(context, request),
                                        boost::asio::use_future)
                      .get();
    // Left as it was for a handed-over request, so it then still holds the value of an earlier
    // borrowed call.
    if (!call.handed_over) caller_trace_after = request.headers.find("uber-trace-id") ? *request.headers.find("uber-trace-id") : "";

    trace_sent = inner->received.headers.find("uber-trace-id") ? *inner->received.headers.find("uber-trace-id") : "";
    std::string record = "<none>";
    if (live) {
      auto message = rx->try_receive();
      if (message) {
        // `std::get` throws if the message is of another kind, which fails the test.
        auto& submit = std::get<BeaconSubmit>(*message);
        EXPECT_EQ(submit.type, BeaconType::Request);
        record = submit.data;
      }
    }
    return {record, std::move(answer)};
  }

  // The record with its trace id and duration put in a fixed form.
  std::string normalised(const std::string& record) {
    // Only values are replaced, so the text written back keeps the order of the members and a
    // comparison also checks that order.
    auto v = json::parse(record);
    EXPECT_TRUE(v) << record;
    for (auto& m : v->as_object()) {
      if (m.key == "value") m.value = json::Value("<ms>");
      if (m.key == "ext")
        for (auto& e : m.value.as_object())
          if (e.key == "uber_trace_id") {
            EXPECT_EQ(e.value.as_string(), trace_sent);
            e.value = json::Value("<trace>");
          }
    }
    return json::to_text(*v);
  }
};

// The start shared by the expected records, with the placeholder that `normalised` puts in for the
// duration.
const char* head = R"({"type":"1","value":"<ms>",)";

// One case for each kind of answer. "server_code" is "0" for the success and the error's own code
// otherwise: the HTTP case gives "123" there and its status 503 in "http_code". The request id
// comes from the answer's headers on success and from the error's headers in the HTTP case, and is
// empty in the others. In the last case "msg" is the failure's text "bad issuer", not "t".
TEST_F(ServiceFixture, OneRecordPerAttemptByOutcome) {
  ApiResponse ok{json::Value(json::Object{}), {{"x-request-id", "rid-1"}}};
  http::HttpError http_error{.status = 503, .message = "busy", .detail = "d", .code = 123,
                             .headers = {{"x-request-id", "rid-2"}}};
  struct Case {
    const char* name;
    http::Result<ApiResponse> answer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"success", ok,
       std::string(head) + R"("request_id":"rid-1","object":"POST:https://api.test/v1/login?x=1",)" +
           R"("ext":{"http_code":"200","server_code":"0","uber_trace_id":"<trace>"}})"},
      {"http", std::unexpected(http::ApiError::http(http_error)),
       std::string(head) + R"("request_id":"rid-2","object":"POST:https://api.test/v1/login?x=1",)" +
           R"("ext":{"http_code":"503","server_code":"123","uber_trace_id":"<trace>","msg":"busy"}})"},
      {"web socket", std::unexpected(http::ApiError::web_socket({40007, 8, "closed"})),
       std::string(head) + R"("request_id":"","object":"POST:https://api.test/v1/login?x=1",)" +
           R"("ext":{"server_code":"40007","uber_trace_id":"<trace>","msg":"closed"}})"},
      {"other", std::unexpected(http::ApiError::other(http::ErrorCode::Timeout, "operation timeout")),
       std::string(head) + R"("request_id":"","object":"POST:https://api.test/v1/login?x=1",)" +
           R"("ext":{"server_code":"40004","uber_trace_id":"<trace>","msg":"operation timeout"}})"},
      {"request", std::unexpected(http::ApiError::request(http::ErrorCode::UnknownCert, "t",
                                                          http::RequestFailure{helper::tls::FailureKind::UnknownIssuer, "bad issuer"})),
       std::string(head) + R"("request_id":"","object":"POST:https://api.test/v1/login?x=1",)" +
           R"("ext":{"network_code":"-1","server_code":"40006","uber_trace_id":"<trace>","msg":"bad issuer"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [record, answer] = run({c.answer});
    // A failed call must come back as the same error, so the whole result is compared and not just
    // its value.
    EXPECT_EQ(answer, c.answer);  // passed on unchanged
    EXPECT_EQ(normalised(record), c.expected);
    EXPECT_NE(trace_sent, "set-by-caller");
    EXPECT_TRUE(trace_sent.ends_with(":0:1")) << trace_sent;
  }
}

// The record as sent, byte for byte: texts that need escaping in every place a text goes, for a
// borrowed request (which the caller gets back as it was) and for one handed over.
TEST_F(ServiceFixture, RecordTextEscapesEveryText) {
  http::HttpError http_error{.status = 400, .message = "bad \"x\"\n\t\x01", .detail = "", .code = 7,
                             .headers = {{"x-request-id", "r\"1"}}};
  for (bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "handed over" : "borrowed");
    Call call{std::unexpected(http::ApiError::http(http_error))};
    // Both the key and the value need escaping, since meta entries become members of "ext" as they
    // are.
    call.meta = {{"k\"ey", "v\\al\x02"}};
    call.url = "https://api.test/a\"b\\c";
    call.handed_over = handed_over;
    auto [record, answer] = run(call);
    // Parsed only to fetch the duration, which differs from run to run. The expected text is built
    // around it and `trace_sent`, so the comparison is on the raw record and not on a normalised
    // one.
    auto value = json::parse(record);
    ASSERT_TRUE(value) << record;
    EXPECT_EQ(record, R"({"type":"1","value":")" + value->find("value")->as_string() +
                          R"(","request_id":"r\"1","object":"POST:https://api.test/a\"b\\c","ext":{"k\"ey":"v\\al\u0002",)" +
                          R"("http_code":"400","server_code":"7","uber_trace_id":")" + trace_sent +
                          R"(","msg":"bad \"x\"\n\t\u0001"}})");
    EXPECT_TRUE(trace_sent.ends_with(":0:1")) << trace_sent;
    if (!handed_over) EXPECT_EQ(caller_trace_after, "set-by-caller");
  }
}

TEST_F(ServiceFixture, MetaRedactedQueryAndCachedAddresses) {
  // The lookup is process-wide. It is taken out again at the end of the test, and the checks in
  // between are EXPECTs, which do not return early on failure.
  install_dns_cache_lookup([](std::string_view host) {
    return host == "api.test" ? std::vector<std::string>{"10.0.0.1", "::1"} : std::vector<std::string>{};
  });
  // Sensitive names at three depths with a string, a number and an array as values. Each value is
  // replaced whole by the same string, so `5` and `[1]` both become "[[REDACTED]]", while "name"
  // keeps its value.
  auto body = json::parse(R"({"password":"p","inner":{"token":5,"name":"n"},"list":[{"refresh_token":[1]}]})");
  auto failure = http::RequestFailure{helper::tls::FailureKind::Connect, "connect failed"};
  // SendingRequest is 40001, one of the codes that ask for "dns". The host "api.test" is cut out
  // of the URL, and its two addresses are joined with a comma.
  auto [record, answer] = run({std::unexpected(http::ApiError::request(http::ErrorCode::SendingRequest, "t", failure)),
                               *body, {{"page", "login"}}});
  EXPECT_EQ(normalised(record),
            std::string(head) + R"("request_id":"","object":"POST:https://api.test/v1/login?x=1","ext":{"page":"login",)" +
                R"("query":"{\"password\":\"[[REDACTED]]\",\"inner\":{\"token\":\"[[REDACTED]]\",\"name\":\"n\"},)" +
                R"(\"list\":[{\"refresh_token\":\"[[REDACTED]]\"}]}",)" +
                R"("network_code":"-1","server_code":"40001","uber_trace_id":"<trace>","msg":"connect failed","dns":"10.0.0.1,::1"}})");
  // A failure that has nothing to do with the address gives no "dns"; neither does a null body a "query".
  auto [other, _] = run({std::unexpected(http::ApiError::request(http::ErrorCode::UnknownCert, "t", failure)),
                         json::Value(nullptr)});
  // UnknownCert is 40006, so "dns" is absent although the lookup is still installed and knows the
  // host.
  EXPECT_EQ(normalised(other).find("dns"), std::string::npos);
  EXPECT_EQ(normalised(other).find("query"), std::string::npos);
  install_dns_cache_lookup(nullptr);
}

// The names in the header are split at the comma and the space after it is dropped, so "id_card,
// pin" hides both fields. They match at every depth of this body: at the top, in the nested object
// and in the list.
TEST_F(ServiceFixture, FieldsNamedInXEncryptedStayOutOfTheQuery) {
  // The layer above has deciphered these fields already: the record must not carry them in clear.
  auto body = json::parse(R"({"id_card":"secret-id-123","name":"n","inner":{"pin":"secret-pin"},"list":[{"id_card":7}]})");
  ApiResponse ok{json::Value(json::Object{}), {}};
  auto [record, answer] = run({ok, *body, {}, {{"x-encrypted", "id_card, pin"}}});
  ASSERT_TRUE(answer);
  // Searches the raw record, so a leak in any member would show. The number 7 has no such marker;
  // the exact text below covers it.
  EXPECT_EQ(record.find("secret-"), std::string::npos) << record;
  EXPECT_NE(normalised(record).find(R"("query":"{\"id_card\":\"[[REDACTED]]\",\"name\":\"n\",)"
                                    R"(\"inner\":{\"pin\":\"[[REDACTED]]\"},\"list\":[{\"id_card\":\"[[REDACTED]]\"}]}")"),
            std::string::npos)
      << record;
}

TEST_F(ServiceFixture, DeadClientChangesNothing) {
  ApiResponse ok{json::Value("x"), {}};
  auto [record, answer] = run({ok}, /*live=*/false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, ok);
}

// The first part is the time in nanoseconds as hex without padding, followed by the random number
// padded to 8 digits. The second part is that number again without padding: 0xab12cd gives
// "00ab12cd", then "ab12cd".
TEST(TraceId, Layout) {
  using namespace std::chrono;
  // The expected digits need a system clock that ticks in nanoseconds, as the cast would drop the
  // last ones on a coarser clock.
  system_clock::time_point t{duration_cast<system_clock::duration>(nanoseconds(0x17f2a1b2c3d4e5f6))};
  EXPECT_EQ(uber_trace_id_from(t, 0xab12cd).view(), "17f2a1b2c3d4e5f600ab12cd:ab12cd:0:1");
  // A time before the epoch counts as 0: one "0" for the time and eight for the number make nine
  // zeros.
  EXPECT_EQ(uber_trace_id_from(system_clock::time_point{} - seconds(1), 0).view(), "000000000:0:0:1");
  // The widest: every hex digit of both parts.
  system_clock::time_point late{duration_cast<system_clock::duration>(nanoseconds(0x7fffffffffffffff))};
  // 16 and 8 digits, a colon, 8 digits and ":0:1" make 37 characters.
  EXPECT_EQ(uber_trace_id_from(late, 0xffffffffu).view(), "7fffffffffffffffffffffff:ffffffff:0:1");
  EXPECT_EQ(uber_trace_id_from(system_clock::time_point{} + nanoseconds(1), 0x10u).view(), "100000010:10:0:1");
}

}  // namespace
}  // namespace engine::api::beacon
