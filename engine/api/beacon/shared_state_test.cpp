#include "engine/api/beacon/shared_state.h"

#include <gtest/gtest.h>

#include "engine/api/beacon/channel_impl.h"

namespace engine::api::beacon {
namespace {

TEST(GlobalSharedState, HandsOutTheCurrentSenderAndTheOneSharedTransport) {
  // Before a worker is started the slot holds a client whose channel is closed: sends come back.
  (void)replace_global_beacon_client(BeaconClient::dead());
  auto before = load_global_shared_state();
  auto refused = before.beacon.submit(BeaconType::Request, "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BeaconMessage(BeaconSubmit{BeaconType::Request, "{}"}));

  // With a worker's client swapped in, a new handle reaches it, and keeps reaching it after the
  // slot is swapped again.
  auto [first, first_rx] = new_beacon_channel();
  auto [second, second_rx] = new_beacon_channel();
  (void)replace_global_beacon_client(first);
  auto taken = load_global_shared_state();
  (void)replace_global_beacon_client(second);
  ASSERT_TRUE(taken.beacon.rotate());
  ASSERT_TRUE(load_global_shared_state().beacon.update_info({{"lang", "en"}}));
  EXPECT_EQ(first_rx.try_receive(), BeaconMessage(BeaconRotate{}));
  EXPECT_EQ(second_rx.try_receive(), BeaconMessage(BeaconUpdateInfo{{{"lang", "en"}}}));
  EXPECT_FALSE(first_rx.try_receive());
  EXPECT_FALSE(before.beacon.rotate()) << "an earlier handle stays on its own (closed) channel";

  // Every call shares the one transport client (and so the proxy setting it was built with).
  ASSERT_TRUE(taken.transport);
  EXPECT_EQ(taken.transport, before.transport);
  EXPECT_EQ(taken.transport, load_global_shared_state().transport);

  (void)replace_global_beacon_client(BeaconClient::dead());
}

}  // namespace
}  // namespace engine::api::beacon
