#include "engine/ws/text/topics/resubscribe.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/ws/binary/wire_test_support_impl.h"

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

}  // namespace
}  // namespace engine::ws::text::topics
