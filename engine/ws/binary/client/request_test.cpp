/*
 * Checks the request path and the push-event path of a `BinaryClient` against a scripted gateway.
 * The tests that send a request build a client from metadata bytes and a wire, run the coroutine
 * to its end with `runtime::run`, and then look at the result and at what the gateway received.
 * The wire has to be opened on the gateway's URL before a request can leave; one test leaves it
 * closed on purpose. The push-event test needs no gateway, only a wire around a bounded channel.
 */
#include "engine/ws/binary/client/request.h"

#include <gtest/gtest.h>

#include "engine/ws/binary/packets/packet.h"
#include "engine/ws/binary/wire_test_support_impl.h"

namespace engine::ws::binary::client {
namespace {

using api::http::ApiError;
using api::http::ErrorCode;
using api::http::WsError;
using mc::testing::GatewayAnswer;
using mc::testing::QuoteGateway;
using testing::WireUnderTest;

TEST(RequestPath, BaseMetadataThenExtraThenTheWiresTraceId) {
  QuoteGateway gateway;
  gateway.answer(Command::QuoteLevelStatus, GatewayAnswer{.body = "\x08\x01"});
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  const Bytes base = *packets::encode_metadata({{"accept-language", "en"}});
  BinaryClient client{base, w.wire, {}};

  auto plain = runtime::run(binary_client_request(client, Command::from_number(10), std::nullopt, ""));
  ASSERT_TRUE(plain) << api::http::describe(plain.error());
  EXPECT_EQ(plain->body, "\x08\x01");
  auto extra = runtime::run(binary_client_request(client, Command::other(10), std::chrono::seconds(5), "\x01",
                                                  Metadata{{"b", "2"}, {"a", "1"}}));
  ASSERT_TRUE(extra);

  auto seen = gateway.requests(10);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].timeout_ms, 60000);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_TRUE(seen[0].metadata.starts_with(base));
  // The literal is split because `a` is a hex digit: "\x01a" would be read as one escape. A
  // one-letter key `a` in the block would show up as these two bytes.
  EXPECT_EQ(seen[0].metadata.find("\x01" "a"), std::string::npos);
  // `Other(10)` goes out as 10 too; the extra pairs follow the base block, in the map's order.
  EXPECT_EQ(seen[1].timeout_ms, 5000);
  EXPECT_EQ(seen[1].body, "\x01");
  EXPECT_TRUE(seen[1].metadata.starts_with(base + *packets::encode_metadata({{"a", "1"}, {"b", "2"}})));
}

// The wire is never opened, so the request fails before anything is sent. The error must count as
// unavailable, since that is what makes lists and details turn to HTTP.
TEST(RequestPath, NoTransportFailsAtOnceAndCountsAsUnavailable) {
  WireUnderTest w;
  BinaryClient client{{}, w.wire, {}};
  auto got = runtime::run(binary_client_request(client, Command::from_number(18), std::nullopt, "x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), api::http::ws_not_ready_error());
  EXPECT_TRUE(is_ws_unavailable_error(got.error()));
}

TEST(RequestPath, OversizeExtraMetadataSendsNothing) {
  QuoteGateway gateway;
  WireUnderTest w;
  // The wire is open here, so the empty request list below comes from the encoding failure and not
  // from a missing connection.
  ASSERT_TRUE(w.open(gateway.url()));
  BinaryClient client{{}, w.wire, {}};
  auto got = runtime::run(
      binary_client_request(client, Command::from_number(10), std::nullopt, "", Metadata{{"k", std::string(40000, 'v')}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().engine_code(), ErrorCode::Marshal);
  EXPECT_TRUE(gateway.requests().empty());
}

TEST(RequestPath, UnavailableErrorsAreExactlyTheSocketOnes) {
  struct Case {
    ApiError error;
    bool unavailable;
  };
  // The kind of error matters as well as the code: 401 as a socket error is unavailable, 401 as an
  // HTTP status is not, and neither is an `other` error with the `WsNotReady` code. The 401001
  // case shows that the code is compared whole, not by its leading digits.
  const Case cases[] = {
      {ApiError::web_socket(WsError{401, 8, "x"}), true},
      {ApiError::web_socket(WsError{40005, 8, "x"}), true},
      {ApiError::web_socket(WsError{40007, 0, "x"}), true},
      {api::http::ws_closed_error(), true},
      {ApiError::web_socket(WsError{40004, 8, "x"}), false},
      {ApiError::web_socket(WsError{401001, 100, "token expired"}), false},
      {ApiError::other(ErrorCode::WsNotReady, "x"), false},
      {api::http::timeout_error(), false},
      {ApiError::http(api::http::HttpError{.status = 401}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ws_unavailable_error(c.error), c.unavailable) << api::http::describe(c.error);
}

TEST(RequestPath, PushEventsWaitForRoomAndDropWhenNobodyListens) {
  // There is room for one event: the first send fills it, so the second can finish only after the
  // first has been received.
  runtime::Channel<PushEvent> events(1);
  auto wire = std::make_shared<Wire>(nullptr, Metadata{}, events.sender);
  BinaryClient client{{}, wire, {}};
  PushEvent first{.type = "rejected"};
  runtime::run([](BinaryClient c, PushEvent e) -> runtime::Task<bool> {
    co_await binary_client_channel_send(std::move(c), std::move(e));
    co_return true;
  }(client, first));
  auto waiting = runtime::start([](BinaryClient c) -> runtime::Task<bool> {
    PushEvent second{.type = "second"};
    co_await binary_client_channel_send(std::move(c), std::move(second));
    co_return true;
  }(client));
  EXPECT_EQ(runtime::run(events.receiver.receive())->type, "rejected");
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(runtime::run(events.receiver.receive())->type, "second");

  { auto gone = std::move(events.receiver); }
  // With the receiver destroyed the send has to return instead of waiting for room, or `run` would
  // not come back.
  EXPECT_TRUE(runtime::run([](BinaryClient c) -> runtime::Task<bool> {
    PushEvent dropped{.type = "dropped"};
    co_await binary_client_channel_send(std::move(c), std::move(dropped));
    co_return true;
  }(client)));
}

}  // namespace
}  // namespace engine::ws::binary::client
