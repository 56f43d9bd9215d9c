/*
 * Drives the whole connect run against a local HTTPS password service and a local gateway, then
 * checks what each side received. The fixture installs a global HTTP client that accepts the test
 * certificate and a telemetry channel it can drain, so one open can be judged by its requests,
 * push events, log lines and statistics records. Opening the same wire a second time is how the
 * tests reach the choice between resuming and fetching a new password. The parsing, expiry and
 * language tests at the end need no password service.
 */
#include "engine/ws/binary/connect.h"

#include <gtest/gtest.h>

#include "engine/api/beacon/channel_impl.h"
#include "engine/app/app_info.h"
#include "engine/helper/tls/transport.h"
#include "engine/proto/messages_impl.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"
#include "engine/ws/binary/wire_test_support_impl.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace engine::ws::binary {
namespace {

using namespace std::chrono_literals;
using mc::testing::GatewayAnswer;
using mc::testing::HttpReply;
using mc::testing::HttpServer;
using mc::testing::QuoteGateway;
using testing::count_prefix;
using testing::eventually;
using testing::WireUnderTest;
namespace q = proto::quote;
namespace http = api::http;

// Distinctive texts, so that finding either one in a captured log message can only mean that a
// password or session id was written out.
constexpr std::string_view kOtp = "otp-5f1c9e";
constexpr std::string_view kSession = "sess-77aa31";

// Encodes the body the gateway returns for both Authenticate and Reconnect. `expires_us` is in
// microseconds, so 30'000'000 keeps a session for 30 seconds. Only a few quote fields are set; the
// others show up as zeros, empty texts and nulls in the event text the first test expects. There
// is no member id here, so one seen in an event must come from elsewhere.
std::string auth_answer(std::string_view session_id, std::int64_t expires_us) {
  q::AuthResponse auth;
  auth.set_session_id(std::string(session_id));
  auth.set_expires(expires_us);
  auto* quote = auth.mutable_user_quote()->add_sub_market_quote();
  quote->mutable_market_time()->set_sub_market("US");
  quote->set_desc_tpl_id(7);
  quote->set_has_trade(true);
  auto* depth = quote->add_depth_level();
  depth->set_depth_level(5);
  return proto::encode(auth);
}

// A gateway with its HTTPS password service. Each test sets what the password route answers.
class ConnectTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app::AppInfo info;
    info.version = "1";
    app::publish_app_info(info);
  }

  // `ca_file_` is written into `dir_`, which works because `dir_` is declared first and members
  // are initialised in declaration order. The client must be given that certificate, or its TLS
  // calls to `server_` would be refused.
  ConnectTest() : ca_file_(mc::testing::shared_test_ca().write_cert_pem(dir_.path()).string()) {
    auto builder = helper::tls::build_api_client({});
    builder.settings().extra_ca_file = ca_file_;
    // The base URL ends in "/api", so the client's "/v1/socket/otp" arrives as
    // "/api/v1/socket/otp", the path registered below.
    auto client = http::update_service_client(http::set_base_url(http::new_http_client(), server_.url("/api")),
                                              builder.build());
    http::install_global_http_client(std::make_shared<const http::HttpClient>(std::move(client)));
    server_.on("/api/_ping", HttpReply{.headers = {{"x-now", "1800000000"}}, .body = R"({"code":0,"data":{}})"});
    // The reply is read under the lock on each request instead of being fixed at registration, so
    // `otp_answer` can change it while the server runs. Both password paths share the one reply;
    // tests tell them apart by the recorded path.
    auto route = [this](const mc::testing::HttpRequest&) {
      std::lock_guard lock(mutex_);
      return otp_reply_;
    };
    server_.on("/api/v1/socket/otp", route);
    server_.on("/api/v1/socket/trade/otp", route);
    otp_answer(R"({"code":0,"data":{"otp":")" + std::string(kOtp) + R"(","member_id":"1001"}})");
    // Both answers carry the same session with 30 seconds to live, so by default a second open
    // soon after the first is a resume.
    gateway_.answer(Command::Authenticate, GatewayAnswer{.body = auth_answer(kSession, 30'000'000)});
    gateway_.answer(Command::Reconnect, GatewayAnswer{.body = auth_answer(kSession, 30'000'000)});
  }

  void otp_answer(std::string body) {
    std::lock_guard lock(mutex_);
    otp_reply_ = HttpReply::json(std::move(body));
  }
  // Counts quote and trade fetches together, since both paths end in "/otp"; the ping route does
  // not match. The count runs from the start of the test, so tests compare totals and not
  // differences.
  std::size_t otp_fetches() const {
    std::size_t n = 0;
    for (auto& r : server_.requests()) n += r.path().ends_with("/otp");
    return n;
  }
  // Drains the telemetry channel and appends to `records_`, so the result covers the whole test
  // until a test clears that list. The key with its quotes and colon is 9 characters long, and the
  // value runs to the next comma: `"object":14,` gives "14". The full texts stay in
  // `raw_records_`, which clearing `records_` does not touch.
  std::vector<std::string> objects() {
    while (auto m = telemetry_.second.try_receive()) {
      auto data = std::get<api::beacon::BeaconSubmit>(*m).data;
      raw_records_.push_back(data);
      auto at = data.find(R"("object":)");
      records_.push_back(data.substr(at + 9, data.find(',', at) - at - 9));
    }
    return records_;
  }
  std::vector<std::string> authenticated_events(const WireUnderTest& w) {
    std::vector<std::string> out;
    for (auto& e : w.pushes())
      if (e.type == "authenticated") out.push_back(util::json::to_text(push_event_to_json(e)));
    return out;
  }
  // Looks only for the two fixture constants; a test that answers with another password has to
  // search for it itself.
  void expect_no_secret_logged() {
    for (const auto& e : capture_.events()) {
      EXPECT_EQ(e.message.find(kOtp), std::string::npos) << e.message;
      EXPECT_EQ(e.message.find(kSession), std::string::npos) << e.message;
    }
  }

  log::LogCapture capture_;
  std::pair<api::beacon::BeaconClient, runtime::Receiver<api::beacon::BeaconMessage>> telemetry_ =
      api::beacon::new_beacon_channel();
  // Declared after `telemetry_` because its initialiser uses that channel. It keeps the client
  // that was installed before, for the destructor to put back.
  api::beacon::BeaconClient previous_ = api::beacon::replace_global_beacon_client(telemetry_.first);
  std::vector<std::string> records_;
  std::vector<std::string> raw_records_;
  std::mutex mutex_;
  HttpReply otp_reply_;
  mc::testing::TempDir dir_;
  std::string ca_file_;
  // Declared after `mutex_` and `otp_reply_`, which its route handlers use. Members are destroyed
  // in reverse order, so the server goes away before the state its handlers read.
  HttpServer server_{HttpServer::https()};
  QuoteGateway gateway_;

  // Without this the global client would still feed this fixture's channel once the test is over.
  ~ConnectTest() override { api::beacon::replace_global_beacon_client(previous_); }
};

// The second open happens well within the 30 seconds, so it must send Reconnect with the held
// session id and leave the password service alone.
TEST_F(ConnectTest, AuthenticatesThenResumesAfterADroppedTransport) {
  WireUnderTest w(ConnectRunner{});
  ASSERT_TRUE(w.open(gateway_.url()));
  ASSERT_TRUE(eventually([&] { return authenticated_events(w).size() == 1; }));
  EXPECT_EQ(otp_fetches(), 1u);

  // What the gateway got: Authenticate with the password, then the language.
  auto auth = gateway_.requests(Command::Authenticate);
  ASSERT_EQ(auth.size(), 1u);
  auto request = proto::decode<q::AuthRequest>(auth[0].body);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->token(), kOtp);
  EXPECT_EQ(request->accept_language(), "en");
  EXPECT_TRUE(request->support_overnight());
  // Waits for Authenticate and SetMetaData both to be recorded before the second is inspected.
  ASSERT_TRUE(gateway_.wait_for_requests(2));
  auto meta = gateway_.requests(Command::SetMetaData);
  ASSERT_EQ(meta.size(), 1u);
  auto set = proto::decode<q::SetMetaDataRequest>(meta[0].body);
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->metadata().at("accept-language"), "en");

  EXPECT_EQ(authenticated_events(w)[0],
            R"({"command":"Authenticate","type":"authenticated","data":{"session_id":"sess-77aa31","expires":30000000,)"
            R"("user_quote":{"sub_market_quote":[{"market_time":{"sub_market":"US","timestamp":0,"trade_status":0,)"
            R"("sub_status":0,"trade_day":"","delay_status":0,"delay_sub_status":0,"delay_timestamp":0},)"
            R"("desc_tpl_id":7,"price_level":null,"depth_level":[{"source":0,"depth_type":0,"depth_level":5}],)"
            R"("quote_level":"","has_trade":true,"has_broker":false,"has_overnight":false,"has_pre_post":false}]},)"
            R"("quote_level_status":null,"member_id":"1001"}})");

  // A new transport: the session is resumed, no password is fetched.
  ASSERT_TRUE(w.open(gateway_.url()));
  ASSERT_TRUE(eventually([&] { return authenticated_events(w).size() == 2; }));
  EXPECT_EQ(otp_fetches(), 1u);
  auto resumed = gateway_.requests(Command::Reconnect);
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].id, 1u);  // ids start again with every open
  EXPECT_EQ(proto::decode<q::ReconnectRequest>(resumed[0].body)->session_id(), kSession);
  // The Reconnect answer has no member id, so "1001" was kept from the password fetched in the
  // first run.
  EXPECT_NE(authenticated_events(w)[1].find(R"("member_id":"1001")"), std::string::npos);

  std::vector<std::string> connect_objects;
  for (auto& o : objects())
    if (o != "1" && o != "2" && o != "10" && o != "20") connect_objects.push_back(o);
  // The list spans both opens: "7", "14", "4", "6", "15" come from the password run, and "3", "5",
  // "15" from the resume.
  EXPECT_EQ(connect_objects, (std::vector<std::string>{"7", "14", "4", "6", "15", "3", "5", "15"}));
  expect_no_secret_logged();
}

// A refused Reconnect must not end the run: the same open goes on to fetch a password and
// authenticate, which makes two fetches in total.
TEST_F(ConnectTest, RefusedResumeFetchesAPasswordInTheSameRun) {
  WireUnderTest w(ConnectRunner{});
  ASSERT_TRUE(w.open(gateway_.url()));
  ASSERT_TRUE(eventually([&] { return authenticated_events(w).size() == 1; }));
  gateway_.error(Command::Reconnect, 3, 401101, "session gone");
  (void)objects();
  // Cleared only after the call above has drained the channel; otherwise records of the first open
  // still queued there would be counted with the second.
  records_.clear();
  ASSERT_TRUE(w.open(gateway_.url()));
  ASSERT_TRUE(eventually([&] { return authenticated_events(w).size() == 2; }));
  EXPECT_EQ(otp_fetches(), 2u);
  EXPECT_TRUE(capture_.contains("binary ws reauthenticate failed: WebSocket response error: session gone(401101)"));
  std::vector<std::string> connect_objects;
  for (auto& o : objects())
    if (o != "1" && o != "2" && o != "10" && o != "20") connect_objects.push_back(o);
  EXPECT_EQ(connect_objects, (std::vector<std::string>{"3", "11", "7", "14", "4", "6", "15"}));
  expect_no_secret_logged();
}

TEST_F(ConnectTest, PasswordFailures) {
  struct Case {
    std::string answer;
    bool closes_for_good;
    std::string line;
  };
  const std::vector<Case> cases = {
      {R"({"code":401005,"message":"token invalid"})", true, "close binary ws due to token: "},
      {R"({"code":401006,"message":"other"})", false, "binary ws fetch otp failed: "},
      {R"({"code":0,"data":{"otp":"x"}})", false,
       "binary ws fetch otp failed: fail to unmarshal json response: missing field `member_id` (code Unmarshal)"},
      {R"({"code":0,"data":{"otp":123456,"member_id":"1001"}})", false,
       "binary ws fetch otp failed: fail to unmarshal json response: invalid type: integer, expected a string (code "
       "Unmarshal)"},
  };
  for (const auto& c : cases) {
    // Clearing each round means the log check after the loop sees only the last case, so the
    // numeric password has to stay last in the table.
    capture_.clear();
    otp_answer(c.answer);
    WireUnderTest w(ConnectRunner{});
    ASSERT_TRUE(w.open_transport(gateway_.url()));
    ASSERT_TRUE(eventually([&] { return count_prefix(capture_, c.line) == 1; })) << c.line;
    EXPECT_TRUE(eventually([&] {
      return w.wire->connection->transport.load() == nullptr;
    })) << c.line;
    // In every case the transport is dropped, but only the token rejection, 401005, also moves the
    // connection to Closed. The nearby code 401006 and the malformed answers leave it in another
    // state.
    EXPECT_EQ(connection::ws_state_code(*w.wire->connection) == ConnectionState::Closed, c.closes_for_good) << c.line;
    EXPECT_EQ(w.ready_count(ConnectionState::Open), 0u);
    EXPECT_TRUE(gateway_.requests(Command::Authenticate).empty());
  }
  // The password answered as a number reaches neither a log line nor the statistics message.
  for (const auto& e : capture_.events()) EXPECT_EQ(e.message.find("123456"), std::string::npos) << e.message;
  (void)objects();
  // Guards the search itself: with no failure record in the channel, the check for "123456" would
  // pass without having looked at anything.
  bool failure_reported = false;
  for (const auto& r : raw_records_) {
    EXPECT_EQ(r.find("123456"), std::string::npos) << r;
    failure_reported |= r.find("invalid type: integer, expected a string") != std::string::npos;
  }
  EXPECT_TRUE(failure_reported);
}

// Covers the array form of the password answer with member id "0", and shows that a refused
// SetMetaData is logged while the wire still gets ready and sends its event.
TEST_F(ConnectTest, TouristAndFailedMetadata) {
  otp_answer(R"({"code":0,"data":["otp-t","0"]})");
  gateway_.error(Command::SetMetaData, 5, 50001, "no metadata today");
  WireUnderTest w(ConnectRunner{});
  ASSERT_TRUE(w.open(gateway_.url()));
  ASSERT_TRUE(eventually([&] { return authenticated_events(w).size() == 1; }));
  EXPECT_TRUE(capture_.contains("otp authenticated as tourist"));
  EXPECT_TRUE(capture_.contains("fail to set metadata: WebSocket response error: no metadata today(50001)"));
  EXPECT_NE(authenticated_events(w)[0].find(R"("member_id":"0")"), std::string::npos);
  // Resumed later, the tourist's session carries no member id.
  ASSERT_TRUE(w.open(gateway_.url()));
  ASSERT_TRUE(eventually([&] { return authenticated_events(w).size() == 2; }));
  EXPECT_NE(authenticated_events(w)[1].find(R"("member_id":"")"), std::string::npos);
}

// With an expiry of 0 the session ends at the very moment it was granted. Equality counts as
// expired, so the second open sends no Reconnect and fetches a second password. The clock control
// lives through both opens, as the equal case depends on time standing still between them.
TEST_F(ConnectTest, ExpiryEqualToNowIsNotResumed) {
  runtime::ClockControl clock;
  gateway_.answer(Command::Authenticate, GatewayAnswer{.body = auth_answer(kSession, 0)});
  WireUnderTest w(ConnectRunner{});
  ASSERT_TRUE(w.open(gateway_.url()));
  ASSERT_TRUE(eventually([&] { return authenticated_events(w).size() == 1; }));
  ASSERT_TRUE(w.open(gateway_.url()));
  ASSERT_TRUE(eventually([&] { return authenticated_events(w).size() == 2; }));
  EXPECT_TRUE(gateway_.requests(Command::Reconnect).empty());
  EXPECT_EQ(otp_fetches(), 2u);
}

TEST_F(ConnectTest, TradeWireUsesItsOwnPathAndSendsNoMetadata) {
  WireUnderTest w(ConnectRunner{}, WireOptions::Trade);
  ASSERT_TRUE(w.open(gateway_.url()));
  ASSERT_TRUE(eventually([&] { return authenticated_events(w).size() == 1; }));
  bool trade_path = false;
  for (auto& r : server_.requests()) trade_path |= r.path() == "/api/v1/socket/trade/otp";
  EXPECT_TRUE(trade_path);
  // Checked after the "authenticated" event, which the run sends later than the point where a
  // quote wire sends its language.
  EXPECT_TRUE(gateway_.requests(Command::SetMetaData).empty());
}

TEST_F(ConnectTest, ClosedBeforeAuthenticationEnds) {
  gateway_.silent(Command::Authenticate);
  WireUnderTest w(ConnectRunner{});
  ASSERT_TRUE(w.open_transport(gateway_.url()));
  // Makes sure the run is already waiting for the Authenticate answer, which never comes, when the
  // state changes to Closed.
  ASSERT_TRUE(gateway_.wait_for_requests(1));
  ASSERT_TRUE(runtime::run(connection::update_connection_state(w.wire->connection, ConnectionState::Closed)).has_value());
  ASSERT_TRUE(eventually([&] { return w.ready_count(ConnectionState::Closed) == 1; }));
  EXPECT_EQ(w.ready_count(ConnectionState::Open), 0u);
  EXPECT_TRUE(authenticated_events(w).empty());
  // The abandoned Authenticate request must also leave the in-flight map, not stay there waiting
  // for an answer.
  EXPECT_EQ(w.wire->inflight.size(), 0u);
}

// Negative lifetimes are honoured, so -5'000'000 gives 5 seconds before `now`. The two extreme
// values must stop at the ends of the clock's range, because signed overflow in the addition would
// be undefined behaviour.
TEST(SessionExpiryTest, SaturatesInsteadOfFaulting) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  EXPECT_EQ(session_expiry(now, 30'000'000), now + 30s);
  EXPECT_EQ(session_expiry(now, 0), now);
  EXPECT_EQ(session_expiry(now, -5'000'000), now - 5s);
  EXPECT_EQ(session_expiry(now, INT64_MAX), std::chrono::system_clock::time_point::max());
  EXPECT_EQ(session_expiry(now, INT64_MIN), std::chrono::system_clock::time_point::min());
}

// Both accepted shapes need both texts; an extra key such as "x" is ignored, while a one-element
// array or a bare number is refused.
TEST(BinaryOtpTest, ReadsAndHidesThePassword) {
  auto read = [](std::string text) { return read_binary_otp(*util::json::parse(text)); };
  EXPECT_EQ(read(R"({"otp":"a","member_id":"1","x":2})")->member_id, "1");
  EXPECT_EQ(read(R"(["a","0"])")->otp, "a");
  EXPECT_FALSE(read(R"({"otp":"a"})").has_value());
  EXPECT_FALSE(read(R"(["a"])").has_value());
  EXPECT_FALSE(read(R"(7)").has_value());
  // A password in the wrong type is still a password: the errors name kinds, never values.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"otp":123456,"member_id":"1"})", "invalid type: integer, expected a string"},
      {R"({"otp":1234.5,"member_id":"1"})", "invalid type: floating point, expected a string"},
      {R"({"otp":false,"member_id":"1"})", "invalid type: boolean, expected a string"},
      {R"({"otp":"a","member_id":123456})", "invalid type: integer, expected a string"},
      {R"("123456")", "invalid type: string, expected struct BinaryOtp"},
      {R"(123456)", "invalid type: integer, expected struct BinaryOtp"},
  };
  for (const auto& [text, why] : refused) {
    auto got = read(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), http::ApiError::other(http::ErrorCode::Unmarshal, "fail to unmarshal json response: " + why))
        << text;
  }
  // Only the password is masked; the member id stays readable in the text.
  EXPECT_EQ(binary_otp_text(BinaryOtp{"secret", "1001"}), R"(BinaryOtp { otp: "[[REDACTED]]", member_id: "1001" })");
}

}  // namespace
}  // namespace engine::ws::binary

namespace engine::ws::binary {
namespace {

TEST(LanguageMetadataTest, SentAsIsOnAnOpenSocketAndNotWithoutOne) {
  log::LogCapture capture;
  mc::testing::QuoteGateway gateway;
  testing::WireUnderTest w;
  // The wire is passed as a parameter and not captured: a coroutine copies its parameters into its
  // frame, while captures would live only as long as the lambda object.
  runtime::run([](WirePtr wire) -> runtime::Task<bool> {
    co_await set_language_metadata_task(wire, "zh-HK");
    co_return true;
  }(w.wire));
  EXPECT_TRUE(capture.contains("ws connect not ready command=8 request_id=1 response_code=-1"));
  EXPECT_TRUE(gateway.requests().empty());

  ASSERT_TRUE(w.open(gateway.url()));
  runtime::run([](WirePtr wire) -> runtime::Task<bool> {
    co_await set_language_metadata_task(wire, "zh-cn");
    co_return true;
  }(w.wire));
  auto sent = gateway.requests(Command::SetMetaData);
  // Exactly one request shows that the "zh-HK" attempted before the socket opened was dropped, not
  // held back and sent later.
  ASSERT_EQ(sent.size(), 1u);
  auto request = proto::decode<proto::quote::SetMetaDataRequest>(sent[0].body);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->metadata().at("accept-language"), "zh-cn");  // not normalised
  EXPECT_TRUE(capture.contains("set metadata successfully: SetMetaDataResponse"));
}

}  // namespace
}  // namespace engine::ws::binary
