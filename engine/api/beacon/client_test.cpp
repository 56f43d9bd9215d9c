#include "engine/api/beacon/client.h"

#include <chrono>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "engine/api/beacon/channel_impl.h"
#include "engine/api/beacon/record_buffers.h"
#include "engine/app/app_info.h"
#include "engine/app/services.h"
#include "engine/log/capture.h"
#include "engine/runtime/polled_context.h"

namespace engine::api::beacon {
namespace {

TEST(BeaconClient, TheFirstGlobalClientIsDead) {
  init_beacon_global();
  auto sent = global_beacon_client().submit(BeaconType::Engine, "{\"a\":1}");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), BeaconMessage(BeaconSubmit{BeaconType::Engine, "{\"a\":1}"}));
  EXPECT_FALSE(channel_send_rotate(global_beacon_client()));
  EXPECT_EQ(global_beacon_client().debug(), "BeaconClient { tx: UnboundedSender { closed: true } }");

  // initEngine starts a worker and swaps its client in; a later start replaces it again while
  // holders of the earlier client keep reaching the earlier worker.
  install_beacon_services();
  ASSERT_TRUE(app::publish_app_info(app::AppInfo{}));
  log::LogCapture capture;
  // Returns once the worker behind `client` has taken every message sent to it so far.
  auto settle = [&, n = 0](const BeaconClient& client) mutable {
    const std::string key = "sync" + std::to_string(++n);
    ASSERT_TRUE(client.update_info({{key, ""}}));
    const std::string line = "update beacon info: {\"" + key + "\": \"\"}";
    for (int i = 0; i < 10000 && !capture.contains(line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(capture.contains(line));
  };
  app::start_beacon(app::BeaconNoOp{});
  {
    const BeaconClient first = global_beacon_client();
    EXPECT_TRUE(first.submit(BeaconType::Engine, "{}"));
    settle(first);
    app::start_beacon(app::BeaconNoOp{});
    EXPECT_FALSE(global_beacon_client().same_channel(first));
    EXPECT_TRUE(first.rotate());  // flushes the record through the first worker's sink
    settle(first);
    settle(global_beacon_client());
    EXPECT_TRUE(capture.contains("success to send beacons"));
  }
  // The first worker's last client is gone: it flushes and ends.
  for (int i = 0; i < 10000 && !capture.contains("exit beacon worker: NoOp"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(capture.contains("exit beacon worker: NoOp"));
  app::install_start_beacon(nullptr);
}

TEST(BeaconClient, HoldersOfAReplacedClientKeepReachingTheirWorker) {
  auto [first, first_rx] = new_beacon_channel();
  auto [second, second_rx] = new_beacon_channel();
  (void)replace_global_beacon_client(first);
  const BeaconClient held = global_beacon_client();
  auto previous = replace_global_beacon_client(second);
  EXPECT_TRUE(previous.same_channel(first));

  ASSERT_TRUE(channel_send_message(held, {{"lang", "en"}}));
  ASSERT_TRUE(global_beacon_client().rotate());
  EXPECT_EQ(first_rx.try_receive(), BeaconMessage(BeaconUpdateInfo{{{"lang", "en"}}}));
  EXPECT_EQ(second_rx.try_receive(), BeaconMessage(BeaconRotate{}));
  EXPECT_FALSE(first_rx.try_receive());

  (void)replace_global_beacon_client(BeaconClient::dead());
}

TEST(BeaconClient, TheChannelIsBoundedAndAFullOneHandsTheMessageBack) {
  auto [client, rx] = new_beacon_channel();
  for (std::size_t i = 0; i < beacon_channel_capacity; ++i) ASSERT_TRUE(client.submit(BeaconType::Engine, "{}")) << i;
  auto refused = client.submit(BeaconType::Engine, R"({"n":1})");
  ASSERT_FALSE(refused);
  ASSERT_TRUE(std::holds_alternative<BeaconSubmit>(refused.error()));
  EXPECT_EQ(std::get<BeaconSubmit>(refused.error()).data, R"({"n":1})");
  ASSERT_TRUE(rx.try_receive());
  EXPECT_TRUE(client.rotate()) << "room again once the worker took one";
}

// On an event loop's thread, what a turn's handlers send reaches each channel when the turn ends,
// all of it, in the order sent; outside a turn a send goes straight through.
TEST(BeaconClient, SendsInsideALoopTurnArriveTogetherWhenTheTurnEnds) {
  if (!runtime::PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  runtime::PolledContext polled;
  auto [a, a_rx] = new_beacon_channel();
  auto [b, b_rx] = new_beacon_channel();
  const BeaconClient dead = BeaconClient::dead();
  std::vector<std::size_t> seen_in_turn;
  auto post = [&](auto fn) { boost::asio::post(polled.io_context(), fn); };
  post([&] {
    EXPECT_TRUE(a.submit(BeaconType::Request, R"({"n":1})"));
    EXPECT_TRUE(b.submit(BeaconType::Request, R"({"m":1})"));
    EXPECT_TRUE(dead.submit(BeaconType::Request, "{}")) << "handed over later: dropped then";
    EXPECT_TRUE(a.rotate());
    post([&] {
      EXPECT_TRUE(a.update_info({{"uuid", "u"}}));
      EXPECT_TRUE(a.submit(BeaconType::Engine, R"({"n":2})"));
      EXPECT_TRUE(b.submit(BeaconType::Request, R"({"m":2})"));
      seen_in_turn = {a_rx.size(), b_rx.size()};
    });
  });
  polled.run_ready();
  EXPECT_EQ(seen_in_turn, (std::vector<std::size_t>{0, 0}));
  const std::vector<BeaconMessage> want_a = {BeaconSubmit{BeaconType::Request, R"({"n":1})"}, BeaconRotate{},
                                             BeaconUpdateInfo{{{"uuid", "u"}}}, BeaconSubmit{BeaconType::Engine, R"({"n":2})"}};
  const std::vector<BeaconMessage> want_b = {BeaconSubmit{BeaconType::Request, R"({"m":1})"},
                                             BeaconSubmit{BeaconType::Request, R"({"m":2})"}};
  for (const auto& want : want_a) EXPECT_EQ(a_rx.try_receive(), want);
  for (const auto& want : want_b) EXPECT_EQ(b_rx.try_receive(), want);
  EXPECT_FALSE(a_rx.try_receive());
  EXPECT_FALSE(b_rx.try_receive());

  // Outside a turn: straight through, and a dead channel hands the message back at once.
  EXPECT_TRUE(a.rotate());
  EXPECT_EQ(a_rx.try_receive(), BeaconMessage(BeaconRotate{}));
  EXPECT_FALSE(dead.rotate());

  // A turn that sends more than the channel holds: the first ones fill it, the rest are dropped.
  post([&] {
    for (std::size_t i = 0; i < beacon_channel_capacity + 5; ++i)
      EXPECT_TRUE(a.submit(BeaconType::Request, "{\"n\":" + std::to_string(i) + "}"));
  });
  polled.run_ready();
  EXPECT_EQ(a_rx.size(), beacon_channel_capacity);
  EXPECT_EQ(a_rx.try_receive(), BeaconMessage(BeaconSubmit{BeaconType::Request, R"({"n":0})"}));
}

// Records a full channel drops at a turn's end leave their texts' room to the thread's next
// records; the ones queued reach the worker, which gives theirs back once it has read them.
TEST(BeaconClient, RecordsDroppedAtATurnsEndLeaveTheirBuffersToTheWriter) {
  if (!runtime::PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  runtime::PolledContext polled;
  auto [client, rx] = new_beacon_channel();
  while (take_record_buffer().capacity() > std::string().capacity()) {
  }
  std::set<const char*> dropped;
  boost::asio::post(polled.io_context(), [&] {
    for (std::size_t i = 0; i < beacon_channel_capacity + 3; ++i) {
      std::string text = take_record_buffer();
      text.reserve(100);
      text = "{\"n\":" + std::to_string(i) + "}";
      if (i >= beacon_channel_capacity) dropped.insert(text.data());
      EXPECT_TRUE(client.submit(BeaconType::Request, std::move(text)));
    }
  });
  polled.run_ready();
  EXPECT_EQ(rx.size(), beacon_channel_capacity);
  for (int i = 0; i < 3; ++i) {
    const std::string again = take_record_buffer();
    EXPECT_TRUE(again.empty());
    EXPECT_TRUE(dropped.contains(again.data())) << i;
  }
}

TEST(BeaconClient, TheChannelEndsWithItsLastCopy) {
  auto [client, rx] = new_beacon_channel();
  {
    BeaconClient copy = client;
    client = BeaconClient::dead();
    EXPECT_EQ(rx.try_receive().error(), runtime::TryReceiveError::empty);
  }
  EXPECT_EQ(rx.try_receive().error(), runtime::TryReceiveError::disconnected);
}

}  // namespace
}  // namespace engine::api::beacon
