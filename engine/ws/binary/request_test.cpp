/*
 * Tests the life of a request on the binary wire: how it gets its id, how its answer is decoded
 * and matched, and how it ends by answer, error, expiry or state change. The end-to-end tests open
 * a WireUnderTest against a local QuoteGateway, send through wire_request, and compare the result
 * with captured log lines and telemetry records. Where a request must stay in flight, the test
 * first waits until the gateway has seen it and the in-flight map holds it; only then does it move
 * the clock, change the state or answer. The remaining tests call the id, decoding and map
 * functions directly, without a connection.
 */
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "engine/api/beacon/channel_impl.h"
#include "engine/proto/messages_impl.h"
#include "engine/ws/binary/wire_test_support_impl.h"

namespace engine::ws::binary {
namespace {

using namespace std::chrono_literals;
using api::http::ApiError;
using api::http::WsError;
using mc::testing::GatewayAnswer;
using mc::testing::QuoteGateway;
using testing::count_prefix;
using testing::eventually;
using testing::WireUnderTest;

// Blocks until the request has ended. The nullopt leaves the timeout to wire_request, which then
// puts 60000 ms into the packet.
api::http::Result<ResponsePacket> request(const WirePtr& wire, std::uint32_t command, std::string body = {}) {
  return runtime::run(wire_request(wire, command, std::nullopt, std::move(body), Bytes()));
}

// Returns while the request may not be registered yet, so a caller that depends on it being in
// flight has to wait for that first.
std::future<api::http::Result<ResponsePacket>> start_request(const WirePtr& wire, std::uint32_t command) {
  return runtime::start(wire_request(wire, command, std::nullopt, Bytes(), Bytes()));
}

// The telemetry records the wire reports while it lives.
struct Telemetry {
  // Must stay declared before `previous`, whose initializer installs this channel's client;
  // members are initialized in declaration order.
  std::pair<api::beacon::BeaconClient, runtime::Receiver<api::beacon::BeaconMessage>> channel =
      api::beacon::new_beacon_channel();
  api::beacon::BeaconClient previous = api::beacon::replace_global_beacon_client(channel.first);
  // The client is global to the process, so the earlier one is put back for the tests that follow.
  ~Telemetry() { api::beacon::replace_global_beacon_client(previous); }

  // The records of one object, in order.
  std::vector<std::string> take(int object) {
    while (auto m = channel.second.try_receive()) all.push_back(std::get<api::beacon::BeaconSubmit>(*m).data);
    std::vector<std::string> out;
    // The comma in the pattern ends the number, so object 20 does not match a record of object
    // 200.
    for (auto& r : all)
      if (r.find(fmt::format(R"("object":{},)", object)) != std::string::npos) out.push_back(r);
    return out;
  }
  // Kept across calls: take drains the channel into this and filters from the start, so a later
  // call returns the earlier records again. Callers therefore look at back() or at a fixed index.
  std::vector<std::string> all;
};

TEST(TakeRequestIdTest, NeverZero) {
  struct Case {
    std::uint32_t counter;
    std::uint32_t id;
    std::uint32_t after;
  };
  // Id 0 is skipped: a counter of 0 gives 1 and moves on to 2. The largest value is still handed
  // out and leaves the counter wrapped to 0, which the next call has to skip.
  for (const Case& c : std::vector<Case>{{1, 1, 2}, {0, 1, 2}, {0xFFFFFFFF, 0xFFFFFFFF, 0}}) {
    runtime::Channel<PushEvent> pushes(1);
    Wire wire(nullptr, {}, pushes.sender);
    wire.next_request_id = c.counter;
    EXPECT_EQ(take_request_id(wire), c.id);
    EXPECT_EQ(wire.next_request_id.load(), c.after);
  }
}

TEST(DecodeResponseBodyTest, Table) {
  struct Case {
    ResponsePacket response;
    std::uint32_t request_command;
    std::optional<WsError> want;
  };
  // In a response the first value is the command, the third the status and the last the body. The
  // third row has a wrong command, an error status and a junk body at once: the command is
  // compared first, so the junk is never reported. An error status with an empty body decodes to
  // code 0 and no message.
  const std::vector<Case> cases = {
      {{19, 1, 0, 0, 0, "", ""}, 19, std::nullopt},
      {{18, 1, 0, 0, 0, "", ""}, 19, WsError{4, 4, "websocket request out of sync: req 19 vs resp 18"}},
      {{18, 1, 3, 0, 0, "", "junk"}, 19, WsError{4, 4, "websocket request out of sync: req 19 vs resp 18"}},
      {{19, 1, 3, 0, 0, "", ""}, 19, WsError{0, 3, ""}},
      {{19, 1, 100, 0, 0, "", QuoteGateway::error_body(401001, "token expired")}, 19,
       WsError{401001, 100, "token expired"}},
  };
  for (const auto& c : cases) {
    auto got = decode_response_body(c.response, c.request_command);
    if (!c.want) {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), *c.want);
  }
  // The body announces a field of 5 bytes but only 2 follow, so parsing fails; the packet's status
  // 3 is kept beside code 599. The literal is split because "a" and "b" are hex digits and would
  // otherwise join the \x05 escape.
  auto broken = decode_response_body({19, 1, 3, 0, 0, "", "\x0a\x05" "ab"}, 19);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, 599u);
  EXPECT_EQ(broken.error().status, 3);
  EXPECT_TRUE(broken.error().msg.starts_with("decode protobuf failed: ")) << broken.error().msg;
}

TEST(WireRequestTest, NoTransportFailsAtOnceWithNothingLeft) {
  log::LogCapture capture;
  Telemetry telemetry;
  WireUnderTest w;
  auto got = request(w.wire, Command::QuoteDetail);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), api::http::ws_not_ready_error());
  // The id is already taken when the missing transport is noticed, so the line names request 1
  // although nothing was sent.
  EXPECT_TRUE(capture.contains("ws connect not ready command=19 request_id=1 response_code=-1"));
  EXPECT_EQ(w.wire->inflight.size(), 0u);
  EXPECT_TRUE(telemetry.take(20).empty());
}

TEST(WireRequestTest, RequestOnTheWireAndItsAnswer) {
  log::LogCapture capture;
  QuoteGateway gateway;
  gateway.answer(19, GatewayAnswer{.body = "\x08\x01"});
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  Bytes metadata = *packets::encode_metadata({{"accept-language", "en"}});
  auto got = runtime::run(wire_request(w.wire, Command::QuoteDetail, std::nullopt, "\x10\x02", metadata));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "\x08\x01");
  EXPECT_EQ(got->id, 1u);

  auto seen = gateway.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].command, 19u);
  EXPECT_EQ(seen[0].id, 1u);
  EXPECT_EQ(seen[0].timeout_ms, 60000);
  EXPECT_EQ(seen[0].body, "\x10\x02");
  // The caller's metadata, then the trace id entry.
  ASSERT_TRUE(seen[0].metadata.starts_with(metadata));
  // \x0d is 13, the length of "uber-trace-id", and the dot stands for the one-byte length of the
  // value. That value has 30 to 37 characters: 24 hex digits, a colon, 1 to 8 hex digits and
  // ":0:1". regex_match must consume the whole rest, so no further entry may follow.
  static const std::regex trace(R"(\x0duber-trace-id.[0-9a-f]{24}:[0-9a-f]{1,8}:0:1)");
  EXPECT_TRUE(std::regex_match(seen[0].metadata.substr(metadata.size()), trace));
  // EAI= is the base64 form of the two body bytes 0x10 0x02.
  EXPECT_TRUE(capture.contains("binary ws request body EAI= command=19 request_id=1"));
  EXPECT_EQ(count_prefix(capture, "ws request successfully command=19 request_id=1 uber_trace_id="), 1u);
  EXPECT_EQ(w.wire->inflight.size(), 0u);
}

TEST(WireRequestTest, ErrorAnswersAndTheirStatistics) {
  Telemetry telemetry;
  log::LogCapture capture;
  QuoteGateway gateway;
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  struct Case {
    GatewayAnswer answer;
    WsError want;
    std::string code;  // statistics code
  };
  // Each row gives the gateway's status and body, and in the last row the command it answers with.
  // The status 200 reaches the caller as 100. The statistics code is not the error code: 401001 is
  // recorded as 105, and both 599 rows as 87.
  const std::vector<Case> cases = {
      {{3, QuoteGateway::error_body(401001, "token expired")}, {401001, 3, "token expired"}, "105"},
      {{200, QuoteGateway::error_body(599, "gateway says 599")}, {599, 100, "gateway says 599"}, "87"},
      {{3, "\x0a\x05"}, {599, 3, ""}, "87"},
      {{0, "", 20}, {4, 4, "websocket request out of sync: req 19 vs resp 20"}, "4"},
  };
  for (const auto& c : cases) {
    gateway.answer(19, c.answer);
    auto got = request(w.wire, Command::QuoteDetail);
    ASSERT_FALSE(got.has_value());
    ASSERT_TRUE(got.error().is_web_socket());
    const auto& e = got.error().as_web_socket();
    EXPECT_EQ(e.code, c.want.code);
    EXPECT_EQ(e.status, c.want.status);
    // An empty wanted message marks the row whose body is cut short, where only the prefix is
    // fixed. The other 599 row carries a message from the gateway and is compared in full.
    if (c.want.code == 599 && c.want.msg.empty()) EXPECT_TRUE(e.msg.starts_with("decode protobuf failed: "));
    else EXPECT_EQ(e.msg, c.want.msg);
    auto records = telemetry.take(20);
    ASSERT_FALSE(records.empty());
    // The earlier rows' records are returned too, so this row's is the last.
    EXPECT_NE(records.back().find(fmt::format(R"("code":"{}")", c.code)), std::string::npos) << records.back();
    EXPECT_NE(records.back().find(R"("cmd":"19")"), std::string::npos) << records.back();
    EXPECT_NE(records.back().find(R"("type":"quote")"), std::string::npos) << records.back();
  }
  EXPECT_EQ(count_prefix(capture, "ws response error: token expired(401001) command=19 request_id=1 "), 1u);
}

TEST(WireRequestTest, ExpiryRunsOnTheSweepOnly) {
  runtime::ClockControl clock;
  log::LogCapture capture;
  Telemetry telemetry;
  QuoteGateway gateway;
  gateway.silent(19);
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  auto ticks = [&] { return count_prefix(capture, "check inflight requests timeout"); };
  // Moves the clock by 15 s and waits for the sweep; a push afterwards keeps the socket's
  // heartbeat fed, so the transport never counts the jump as silence.
  auto step = [&] {
    // The sweep logs its line before it expires entries, so the new line alone does not show that
    // it is done. The push passes through the same receive task afterwards; once it has arrived,
    // the sweep has finished.
    const auto before = ticks();
    const auto pushed = w.pushes().size();
    clock.advance(15s);
    if (!eventually([&] { return ticks() > before; })) return false;
    gateway.push(99, "");
    return eventually([&] { return w.pushes().size() > pushed; });
  };

  // A response 70 s after a 60 s request, before the sweep that would expire it, still completes.
  auto late_but_swept_not = start_request(w.wire, Command::QuoteDetail);
  ASSERT_TRUE(gateway.wait_for_requests(1));
  ASSERT_TRUE(eventually([&] { return w.wire->inflight.size() == 1; }));
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(step());
  // The deadline equals the fourth tick's instant: the entry stays.
  EXPECT_EQ(w.wire->inflight.size(), 1u);
  // The clock now stands at 70 s, between the ticks at 60 s and 75 s, so the entry is past its
  // deadline but still in the map.
  clock.advance(10s);
  gateway.respond(19, 1, GatewayAnswer{});
  ASSERT_EQ(late_but_swept_not.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(late_but_swept_not.get().has_value());

  // A request that nobody answers ends at the first tick after its deadline.
  auto unanswered = start_request(w.wire, Command::QuoteDetail);
  ASSERT_TRUE(gateway.wait_for_requests(2));
  ASSERT_TRUE(eventually([&] { return w.wire->inflight.size() == 1; }));
  // Sent at 70 s, the request has its deadline at 130 s. The ticks at 75, 90, 105 and 120 s leave
  // it alone and the one at 135 s ends it, so five steps are enough.
  for (int i = 0; i < 5 && unanswered.wait_for(0s) != std::future_status::ready; ++i) ASSERT_TRUE(step());
  ASSERT_EQ(unanswered.wait_for(20s), std::future_status::ready);
  auto result = unanswered.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), api::http::timeout_error());
  EXPECT_EQ(count_prefix(capture, "ws request cancelled command=19 request_id=2 uber_trace_id="), 1u);
  auto records = telemetry.take(20);
  // One record for each of the two requests; the second belongs to the expired one.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[1].find(R"("code":"2")"), std::string::npos) << records[1];

  // Its answer, coming now, finds no entry.
  gateway.respond(19, 2, GatewayAnswer{.status = 9});
  EXPECT_TRUE(eventually(
      [&] { return capture.contains("ws receive timeout response command=19 request_id=2 response_code=100"); }));
}

TEST(WireRequestTest, StateChangeEndsEveryWaiter) {
  log::LogCapture capture;
  QuoteGateway gateway;
  gateway.silent(19);
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  std::vector<std::future<api::http::Result<ResponsePacket>>> waiting;
  for (int i = 0; i < 3; ++i) waiting.push_back(start_request(w.wire, Command::QuoteDetail));
  ASSERT_TRUE(gateway.wait_for_requests(3));
  ASSERT_TRUE(eventually([&] { return w.wire->inflight.size() == 3; }));
  // The receive task reacts to a new state by clearing the in-flight map. That destroys the
  // senders the requests wait on, and each one ends with the same error as an expiry.
  ASSERT_TRUE(runtime::run(connection::update_connection_state(w.wire->connection, ConnectionState::Reconnecting))
                  .has_value());
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get().error(), api::http::timeout_error());
  }
  for (int id = 1; id <= 3; ++id) {
    EXPECT_EQ(count_prefix(capture, fmt::format("ws request cancelled command=19 request_id={} ", id)), 1u) << id;
  }
  // The new state is passed on only after the map has been cleared, so it may arrive later than
  // the waiters' results.
  EXPECT_TRUE(eventually([&] { return w.ready_count(ConnectionState::Reconnecting) == 1; }));
}

TEST(WireRequestTest, IdsStartingAgainNeverTakeOverAWaitingRequest) {
  QuoteGateway gateway;
  gateway.silent(Command::QuoteDetail);
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  auto first = start_request(w.wire, Command::QuoteDetail);
  ASSERT_TRUE(gateway.wait_for_requests(1));
  ASSERT_TRUE(eventually([&] { return w.wire->inflight.size() == 1; }));
  // Every authentication starts the ids again at 1 while the first request still waits on it.
  w.wire->next_request_id.store(1);
  auto second = start_request(w.wire, Command::QuoteDetail);
  ASSERT_TRUE(gateway.wait_for_requests(2));
  auto seen = gateway.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, 1u);
  EXPECT_EQ(seen[1].id, 2u);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);  // still waiting for its own answer

  // Both requests have the same command, so only the id can lead each answer to its own waiter.
  gateway.respond(Command::QuoteDetail, 1, GatewayAnswer{.body = "first"});
  gateway.respond(Command::QuoteDetail, 2, GatewayAnswer{.body = "second"});
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->body, "first");
  EXPECT_EQ(b->body, "second");
}

TEST(InflightMapTest, InsertUnusedSkipsHeldIdsAndZero) {
  // The receiving end is gone at once and the deadline is never reached: only the ids matter here.
  auto entry = [] { return InflightRequest{runtime::Oneshot<ResponsePacket>().sender, runtime::Instant::max(), 0}; };
  InflightMap map;
  (void)map.insert(1, entry());
  (void)map.insert(2, entry());
  (void)map.insert(4, entry());
  std::atomic<std::uint32_t> counter{1};
  // From 1 the search passes the held 1 and 2 and takes 3. The next call starts at 4, which is
  // held, and takes 5, leaving the counter at 6.
  EXPECT_EQ(map.insert_unused(counter, entry()), 3u);
  EXPECT_EQ(map.insert_unused(counter, entry()), 5u);
  EXPECT_EQ(counter.load(), 6u);
  counter = 0xFFFFFFFF;
  EXPECT_EQ(map.insert_unused(counter, entry()), 0xFFFFFFFFu);
  EXPECT_EQ(map.insert_unused(counter, entry()), 6u);  // past 0, 1, 2, 3, 4 and 5
  // The three inserted by hand, 1, 2 and 4, plus 3, 5, 0xFFFFFFFF and 6.
  EXPECT_EQ(map.size(), 7u);
}

TEST(WireRequestTest, AWaiterThatRequestsAgainFromItsCompletion) {
  QuoteGateway gateway;
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  // Each round sends from the coroutine that the previous answer has just resumed, so completing a
  // request must leave the wire ready for a new one. The wire is a parameter because parameters
  // are kept in the coroutine frame, while captures would stay in the lambda object.
  auto chain = [](WirePtr wire) -> runtime::Task<int> {
    int done = 0;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await wire_request(wire, Command::QuoteList, std::nullopt, Bytes(), Bytes());
      if (r) ++done;
    }
    co_return done;
  };
  EXPECT_EQ(runtime::run(chain(w.wire)), 3);
}

TEST(WireRequestTest, AuthenticateAndReconnectStayOutOfTheLog) {
  log::LogCapture capture;
  QuoteGateway gateway;
  // The body is a field of 6 bytes holding "secret", a text that can be searched for in the log
  // below.
  gateway.answer(2, GatewayAnswer{.body = "\x0a\x06secret"});
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  ASSERT_TRUE(request(w.wire, Command::Authenticate, "\x0a\x05token").has_value());
  ASSERT_TRUE(request(w.wire, Command::Reconnect, "\x0a\x05token").has_value());
  ASSERT_TRUE(request(w.wire, Command::QuoteList).has_value());
  // The transport's send line hides both messages and shows the third.
  EXPECT_EQ(count_prefix(capture, "send message to websocket: [[REDACTED]]"), 2u);
  EXPECT_EQ(count_prefix(capture, "send message to websocket: ARI"), 1u);
  // The two spaces enclose the place where the body would stand; for this command it is left
  // empty.
  EXPECT_TRUE(capture.contains("binary ws request body  command=2 request_id=1"));
  EXPECT_TRUE(capture.contains("ws receive response:  command=2 request_id=1 response_code=0"));
  // Goes through every captured message, not just the lines checked above, so a body printed as
  // plain text by another layer fails the test as well.
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find("token"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("secret"), std::string::npos) << e.message;
    EXPECT_EQ(e.message.find("CgVzZWNyZXQ"), std::string::npos) << e.message;
  }
}

}  // namespace
}  // namespace engine::ws::binary
