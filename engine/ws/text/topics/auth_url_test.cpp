/*
 * Tests the token step from its pure functions up to live sockets. Tables cover the URL building
 * and the token reader. The fixture then puts a loopback HTTPS back-end behind the process-wide
 * HTTP client, and the socket tests add a loopback WebSocket server whose recorded handshakes show
 * which token each attempt used. Reconnects run in the background, so these tests wait for what
 * the server or the log has recorded before they take the next step.
 */
#include "engine/ws/text/topics/auth_url.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/api/http/client.h"
#include "engine/api/http/error.h"
#include "engine/api/service/transport_service.h"
#include "engine/app/app_info.h"
#include "engine/helper/tls/transport.h"
#include "engine/log/capture.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/spawn.h"
#include "engine/ws/text/topics/resubscribe.h"
#include "engine/ws/text/topics/topics.h"
#include "engine/runtime/test_support.h"
#include "engine/ws/text/topics/topics_test_support_impl.h"
#include "testing/http_server.h"
#include "testing/otp_route.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace engine::ws::text::topics {
namespace {

namespace http = api::http;
using namespace std::chrono_literals;
using namespace testing;
using mc::testing::HttpReply;
using mc::testing::HttpServer;
using mc::testing::OtpRoute;
using mc::testing::WsServer;

// A `token` pair already in the URL is not replaced; the new one goes behind it. Form encoding
// writes a space as "+", so a literal "+" must become %2B, and "é" goes out as its two UTF-8
// bytes, %C3%A9.
TEST(TextAuthUrl, TokenGoesFormEncodedAfterTheQuery) {
  const struct {
    const char* url;
    const char* token;
    const char* want;
  } cases[] = {
      {"wss://push.test/ws", "abc", "wss://push.test/ws?token=abc"},
      {"wss://push.test", "abc", "wss://push.test/?token=abc"},
      {"wss://push.test/ws?x=1", "abc", "wss://push.test/ws?x=1&token=abc"},
      {"wss://push.test/ws?x=1&token=old", "new", "wss://push.test/ws?x=1&token=old&token=new"},
      {"wss://push.test/ws?", "abc", "wss://push.test/ws?token=abc"},
      {"wss://push.test/ws#frag", "abc", "wss://push.test/ws?token=abc#frag"},
      {"ws://127.0.0.1:9/ws?x=1", "a+b/c=", "ws://127.0.0.1:9/ws?x=1&token=a%2Bb%2Fc%3D"},
      {"wss://push.test/ws", "a b&c", "wss://push.test/ws?token=a+b%26c"},
      {"wss://push.test/ws", "é~*-._", "wss://push.test/ws?token=%C3%A9%7E*-._"},
      {"wss://push.test/ws", "", "wss://push.test/ws?token="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = url_with_token(c.url, c.token);
    ASSERT_TRUE(r) << http::describe(r.error());
    EXPECT_EQ(r->text(), c.want);
  }
  // None of these has both a scheme and a host. They share one fixed error text, which does not
  // repeat the input.
  for (const char* bad : {"", "push.test/ws", "wss://", "not a url"}) {
    auto r = url_with_token(bad, "abc");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), http::ApiError::other(http::ErrorCode::General, "invalid text ws url"));
  }
}

// The array is the positional form of the record: `["t1"]` fills its single field. An unknown key
// in an object is skipped, while a second array element is an error.
TEST(TextAuthUrl, OtpReadsObjectOrOneElementArray) {
  const struct {
    const char* data;
    const char* token;  // nullptr: the reader's error below
    const char* error;
  } cases[] = {
      {R"({"otp":"t1"})", "t1", ""},
      {R"({"otp":"t1","expires":30})", "t1", ""},
      {R"(["t1"])", "t1", ""},
      {R"({})", nullptr, "missing field `otp`"},
      // A token in the wrong type is still a token: the errors name kinds, never values.
      {R"({"otp":123456})", nullptr, "invalid type: integer, expected a string"},
      {R"({"otp":-123456})", nullptr, "invalid type: integer, expected a string"},
      {R"({"otp":1234.5})", nullptr, "invalid type: floating point, expected a string"},
      {R"({"otp":true})", nullptr, "invalid type: boolean, expected a string"},
      {R"([123456])", nullptr, "invalid type: integer, expected a string"},
      {R"({"otp":null})", nullptr, "invalid type: null, expected a string"},
      {R"(["t1","t2"])", nullptr, "invalid length 2, expected fewer elements in array"},
      {R"([])", nullptr, "invalid length 0, expected struct Otp with 1 element"},
      {R"("t1")", nullptr, "invalid type: string, expected struct Otp"},
      {R"(123456)", nullptr, "invalid type: integer, expected struct Otp"},
      {R"(null)", nullptr, "invalid type: null, expected struct Otp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto value = util::json::parse(c.data);
    ASSERT_TRUE(value);
    auto r = read_otp(*value);
    if (c.token) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->otp, c.token);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The back-end on loopback HTTPS, reached through the process-wide client.
class TokenTest : public ::testing::Test {
 protected:
  // Runs once, before the first fixture builds its client, so the app info is already published by
  // then.
  static void SetUpTestSuite() {
    app::AppInfo info;
    info.version = "1.0.0";
    info.kind = app::AppKind::Pro;
    app::publish_app_info(std::move(info));
  }

  // The members are constructed before this body runs, so `dir_` and `api_` are ready for
  // `client_for`. Each test installs a client for its own server and so replaces the one a
  // previous test left in the process-wide slot.
  TokenTest() { http::install_global_http_client(client_for(api_)); }

  http::HttpClientPtr client_for(const HttpServer& server) {
    auto builder = helper::tls::build_api_client({});
    // The extra CA file lets the client accept a certificate issued by the test CA, which no
    // system store holds.
    builder.settings().extra_ca_file = mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string();
    return std::make_shared<const http::HttpClient>(
        http::HttpClient{{}, *http::Url::parse(server.url("/")),
                         std::make_shared<api::service::TransportService>(builder.build()), {}});
  }

  // Holds the CA file written for the client until the test ends.
  mc::testing::TempDir dir_;
  HttpServer api_{HttpServer::https()};
};

TEST_F(TokenTest, FetchesAFreshTokenAtEveryCall) {
  // The route's default tokens are "otp+/1", "otp+/2" and so on: the number shows a reused token,
  // and "+" and "/" show in the URL whether it was encoded.
  OtpRoute otp(api_);
  for (int n = 1; n <= 2; ++n) {
    auto r = runtime::run(text_auth_url("wss://push.test/ws?x=1"));
    ASSERT_TRUE(r) << http::describe(r.error());
    EXPECT_EQ(r->text(), "wss://push.test/ws?x=1&token=otp%2B%2F" + std::to_string(n));
  }
  // The route records raw tokens, while the URLs above hold the encoded form. Two calls and two
  // entries mean one token was issued per call.
  EXPECT_EQ(otp.issued(), (std::vector<std::string>{"otp+/1", "otp+/2"}));
  const auto requests = api_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v2/websocket/otp");

  // The client current at the call is the one asked.
  HttpServer other(HttpServer::https());
  // The fixed token tells the two servers apart: a client remembered from the earlier calls would
  // have brought a third numbered token from the first server.
  OtpRoute other_otp(other, [](std::size_t) { return std::string("elsewhere"); });
  http::install_global_http_client(client_for(other));
  auto r = runtime::run(text_auth_url("wss://push.test/ws"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "wss://push.test/ws?token=elsewhere");
}

TEST_F(TokenTest, AnswersThatAreNoTokenAndFailedRequests) {
  OtpRoute otp(api_);
  // The request itself succeeds; only the data is wrong, with a key `token` where the reader wants
  // `otp`.
  otp.answer_with(HttpReply::json(mc::testing::api_envelope(R"({"token":"t"})")));
  auto missing = runtime::run(text_auth_url("wss://push.test/ws"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            http::ApiError::other(http::ErrorCode::Unmarshal, "fail to unmarshal json response: missing field `otp`"));

  // The array form has to pass through the whole chain, not just through `read_otp`.
  otp.answer_with(HttpReply::json(mc::testing::api_envelope(R"(["t-array"])")));
  auto array = runtime::run(text_auth_url("wss://push.test/ws"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->text(), "wss://push.test/ws?token=t-array");

  otp.answer_with(HttpReply::json(R"({"code":401,"message":"unauthorized"})", 401));
  auto denied = runtime::run(text_auth_url("wss://push.test/ws"));
  ASSERT_FALSE(denied);
  ASSERT_TRUE(denied.error().is_http()) << http::describe(denied.error());
  // The error must still be an HTTP one with its status, because the supervisor decides by the 401
  // to stop reconnecting.
  EXPECT_EQ(denied.error().as_http().status, 401);

  // A URL that does not parse spends no token.
  const auto asked = api_.request_count();
  auto bad = runtime::run(text_auth_url("no url"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), http::ApiError::other(http::ErrorCode::General, "invalid text ws url"));
  EXPECT_EQ(api_.request_count(), asked);
}

// The text connection with the token step as its URL source: each attempt opens with a token of
// its own, a 401 of the token route ends reconnecting, and no log line ever shows a token.
TEST_F(TokenTest, EveryConnectionAttemptUsesAFreshTokenThatNoLogShows) {
  // In place before the first connect, so the check at the end sees the log lines of all attempts.
  log::LogCapture capture;
  // The fixed word gives the log check something to search for, and the number tells the attempts
  // apart.
  OtpRoute otp(api_, [](std::size_t n) { return "secret+/" + std::to_string(n); });
  WsServer push;
  auto connection = drained_connection();
  ASSERT_TRUE(runtime::run(connection::open_websocket(connection, text_auth_url_source(push.url("/ws?x=1")))).has_value());
  ASSERT_TRUE(push.wait_for_handshakes(1));
  EXPECT_EQ(push.handshakes()[0].target, "/ws?x=1&token=secret%2B%2F1");

  // The server ends the connection, so the next attempt is the supervisor's own: it calls the URL
  // source again, and the second token must appear.
  ASSERT_TRUE(push.drop(push.connection_ids().at(0)));
  ASSERT_TRUE(push.wait_for_handshakes(2));
  EXPECT_EQ(push.handshakes()[1].target, "/ws?x=1&token=secret%2B%2F2");
  // The server can record the handshake before the client's state changes, so wait for the client
  // too; the next drop should hit a connection that is open on both sides.
  ASSERT_TRUE(eventually([&] { return connection::ws_state_code(*connection) == connection::ConnectionState::Open; }));

  // From here on a token request is answered with 401. That error passes through the URL source
  // unchanged and makes the supervisor give up instead of trying again.
  otp.answer_with(HttpReply::json(R"({"code":401,"message":"unauthorized"})", 401));
  ASSERT_TRUE(push.drop(push.connection_ids().at(1)));
  ASSERT_TRUE(eventually([&] { return capture.contains("user auth error, and no more reconnecting websocket"); }));
  // The log line alone does not show that the supervisor has finished, so the final state is read
  // only after its running flag is down.
  ASSERT_TRUE(eventually([&] { return !connection->supervisor_running.borrow(); }));
  EXPECT_EQ(connection::ws_state_code(*connection), connection::ConnectionState::Closed);
  // Still two: the refused attempt failed while fetching its URL, so it never reached the push
  // server.
  EXPECT_EQ(push.handshakes().size(), 2u);
  EXPECT_EQ(otp.issued().size(), 2u);

  // Searching for the query key as well as the word catches a logged URL even if the token in it
  // were masked.
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.target << ": " << e.message;
    EXPECT_EQ(e.message.find("token="), std::string::npos) << e.target << ": " << e.message;
  }
  close_connection(connection);
}


// What the event pump does with the text socket: a resubscription each time it reports "open".
runtime::Task<void> resubscribe_on_open(runtime::Receiver<connection::ConnectionState> states, TextTopicState& topics,
                                        TextFrameSend send) {
  // Ends with the state channel. Each resubscription is spawned and not awaited, so later states
  // are taken while it runs. `topics` is held by reference and must outlive this task.
  while (auto s = co_await states.receive())
    if (*s == connection::ConnectionState::Open) runtime::spawn(text_resubscribe_task(topics, send)).detach();
}

// A dropped text socket comes back with a fresh token and gets its subscribed topics again
// ("unsub", then "sub"); a released topic stays released.
TEST_F(TokenTest, SubscribedTopicSurvivesADroppedSocketAndAReleasedOneStaysReleased) {
  log::LogCapture capture;
  // Engine time now moves when the test advances it, which is why the waits below step the clock
  // by hand.
  runtime::ClockControl clock;
  OtpRoute otp(api_);
  WsServer push;
  TextTopicState topics;
  runtime::Channel<connection::ConnectionState> states(connection::state_channel_capacity);
  runtime::Channel<connection::TransportEvent> messages(connection::message_channel_capacity);
  auto c = connection::new_connection(connection::ConnectionKind::Plain, std::move(states.sender), std::move(messages.sender));
  // Takes messages and drops them, so the message channel cannot fill up and hold the connection
  // back.
  auto drain = [](runtime::Receiver<connection::TransportEvent> rx) -> runtime::Task<void> {
    while (co_await rx.receive()) {
    }
  };
  auto drainer = runtime::spawn(drain(std::move(messages.receiver)));
  const TextFrameSend send = send_through_connection([c] { return c; });
  auto pump = runtime::spawn(resubscribe_on_open(std::move(states.receiver), topics, send));

  ASSERT_TRUE(runtime::run(connection::open_websocket(c, text_auth_url_source(push.url("/ws")))).has_value());
  // The first "open" triggers a resubscription as well, here with no topics. Waiting for its log
  // line keeps it from overlapping with the subscriptions below and adding frames of its own.
  ASSERT_TRUE(eventually([&] { return capture.contains("resubscribe ws state: []"); }));
  EXPECT_TRUE(runtime::run(text_subscribe(topics, send, {"news_v2", "private"})));
  EXPECT_TRUE(runtime::run(text_unsubscribe(topics, send, {"private"})));
  // One frame for the "sub" and one for the "unsub"; both must have arrived before the drop, so
  // that the second socket starts from a settled record.
  ASSERT_TRUE(push.wait_for_frames(2));

  ASSERT_TRUE(push.drop(push.connection_ids().at(0)));
  ASSERT_TRUE(push.wait_for_handshakes(2));
  EXPECT_EQ(push.handshakes()[1].target, "/ws?token=otp%2B%2F2");
  // Frames are looked up by connection, which keeps those of the first socket out of the
  // comparison.
  const auto second = push.handshakes()[1].connection_id;
  // This is the "unsub", which goes out without the clock being moved.
  ASSERT_TRUE(eventually([&] { return push.frames(second).size() == 1; }));
  // The "sub" waits for the engine clock; move it until the frame is there.
  for (int i = 0; i < 100 && push.frames(second).size() < 2; ++i) {
    clock.advance(100ms);
    // Gives the tasks real time to react between clock steps; the result is ignored because the
    // loop tests the count itself. After 100 rounds, 10 s of engine time, a missing frame shows up
    // in the comparison below.
    eventually([&] { return push.frames(second).size() >= 2; }, 20ms);
  }
  std::vector<std::string> frames;
  for (const auto& f : push.frames(second)) frames.push_back(f.payload);
  EXPECT_EQ(frames, (std::vector<std::string>{request_json({RequestAction::unsub, {"news_v2"}}),
                                              request_json({RequestAction::sub, {"news_v2"}})}));
  // The released topic must be gone from the record too, not merely left out of the frames.
  EXPECT_EQ(topics.snapshot(), (TopicSnapshot{{"news_v2"}, {}, {}}));
  EXPECT_EQ(otp.issued().size(), 2u);

  // The supervisor may sit in a wait of the engine clock: move it until the close is through.
  auto closing = runtime::start([](connection::ConnectionPtr c) -> runtime::Task<bool> {
    co_await connection::close_websocket(std::move(c));
    co_return true;
  }(c));
  // Each round waits up to 20 ms of real time, then moves the engine clock by 1 s, until the close
  // is done or 100 rounds have passed.
  for (int i = 0; i < 100 && closing.wait_for(20ms) != std::future_status::ready; ++i) clock.advance(1s);
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
  // The pump refers to `topics`, a local of this test, so it is stopped before the scope ends.
  pump.abort();
  drainer.abort();
}

}  // namespace
}  // namespace engine::ws::text::topics
