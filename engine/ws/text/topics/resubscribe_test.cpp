#include "engine/ws/text/topics/resubscribe.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/ws/binary/wire_test_support_impl.h"
#include "testing/quote_gateway.h"

namespace engine::ws::text::topics {
namespace {

using binary::testing::WireUnderTest;
using components::stock::Counter;
using components::stock::SubscriptionEntry;
using components::stock::SubTypes;
using state::SubscriptionMasks;

Counter counter(std::string_view text) { return *components::stock::parse_counter(text); }

void seed(state::SubscriptionState& s, const Counter& c, SubscriptionMasks masks) {
  auto locked = s.lock();
  locked.entry_or_default(c) = masks;
}

SubscriptionMasks masks_of(state::SubscriptionState& s, const Counter& c) {
  auto locked = s.lock();
  auto* m = locked.entry(c);
  return m ? *m : SubscriptionMasks{};
}

// The snapshot holds subscribed and wanted bits (not those on their way out); confirmed entries
// become subscribed and leave wanted.
TEST(BinaryResubscribe, SnapshotAndConfirmedEntries) {
  const auto a = counter("ST/HK/700");
  const auto b = counter("ST/US/AAPL");
  const auto c = counter("ST/US/TSLA");
  state::SubscriptionState state;
  seed(state, a, {SubTypes::DETAIL, SubTypes::DEPTH, {}});
  seed(state, b, {{}, SubTypes::LIST, SubTypes::DETAIL});
  seed(state, c, {{}, {}, SubTypes::TRADE});

  auto snapshot = subscription_snapshot(state);
  std::sort(snapshot.begin(), snapshot.end(),
            [](const SubscriptionEntry& x, const SubscriptionEntry& y) { return x.counter.text() < y.counter.text(); });
  EXPECT_EQ(snapshot, (std::vector<SubscriptionEntry>{{a, SubTypes::DETAIL | SubTypes::DEPTH}, {b, SubTypes::LIST}}));

  const auto d = counter("ST/US/NVDA");
  add_confirmed_subscriptions(state, {{a, SubTypes::DEPTH}, {b, SubTypes::LIST}, {d, SubTypes::LIST}});
  EXPECT_EQ(masks_of(state, a), (SubscriptionMasks{SubTypes::DETAIL | SubTypes::DEPTH, {}, {}}));
  EXPECT_EQ(masks_of(state, b), (SubscriptionMasks{SubTypes::LIST, {}, SubTypes::DETAIL}));
  EXPECT_EQ(masks_of(state, c), (SubscriptionMasks{{}, {}, SubTypes::TRADE}));
  EXPECT_EQ(masks_of(state, d), (SubscriptionMasks{SubTypes::LIST, {}, {}}));
}

// A connection that cannot open: logged, nothing sent, the state as it was.
TEST(BinaryResubscribe, FailureLeavesTheStateUnchanged) {
  log::LogCapture capture;
  const auto a = counter("ST/HK/700");
  state::SubscriptionState state;
  seed(state, a, {{}, SubTypes::LIST, {}});
  WireUnderTest idle;  // its URL source is still the placeholder: the connection is closed
  EXPECT_FALSE(runtime::run(binary_resubscribe(state, binary::BinaryClient{{}, idle.wire, {}})));
  EXPECT_TRUE(capture.contains("fail to resubscribe ws state: " + api::http::api_error_display(api::http::ws_closed_error())));
  EXPECT_EQ(masks_of(state, a), (SubscriptionMasks{{}, SubTypes::LIST, {}}));
}

// A connect run that authenticates on the gateway, as the real one does, before the wire is ready.
runtime::Task<bool> authenticate_on_gateway(binary::WirePtr wire, std::shared_ptr<binary::SharedOtpSession>) {
  auto answer = co_await binary::wire_request(wire, binary::Command::Authenticate, std::nullopt, binary::Bytes(),
                                              binary::Bytes(), binary::WireGate::Transport);
  co_return answer.has_value();
}

// Reopening a live connection: the subscription waits for the new session instead of being ended
// by the reopen's own state change.
TEST(BinaryResubscribe, ReopenedConnectionSubscribesOnTheNewSession) {
  log::LogCapture capture;
  mc::testing::QuoteGateway gateway;
  const auto a = counter("ST/HK/700");
  state::SubscriptionState state;
  seed(state, a, {{}, SubTypes::LIST, {}});
  WireUnderTest w(authenticate_on_gateway);
  ASSERT_TRUE(w.open(gateway.url()));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(runtime::run(binary_resubscribe(state, binary::BinaryClient{{}, w.wire, {}})));
    // The subscription reached the gateway after the new connection's authentication.
    auto seen = gateway.requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2].command, binary::Command::Authenticate);
    EXPECT_EQ(seen.back().command, binary::Command::SubscribeQuote);
    EXPECT_EQ(masks_of(state, a), (SubscriptionMasks{SubTypes::LIST, {}, {}}));
  }
  EXPECT_FALSE(capture.contains("fail to resubscribe ws state"));
  EXPECT_EQ(binary::testing::count_prefix(capture, "ws request cancelled"), 0u);
}

}  // namespace
}  // namespace engine::ws::text::topics
