#include "binding/delivery_window.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "binding/fake_node_api.h"
#include "engine/runtime/spawn.h"

namespace binding {
namespace {

using namespace std::chrono_literals;

// A host whose thread-safe function only queues; the test runs or drops what was queued.
std::mutex g_mutex;
std::vector<std::unique_ptr<JsClosure>> g_queued;

NodeApi queuing_host() {
  NodeApi table = testing::stub_node_api();
  table.napi_call_threadsafe_function = [](napi_threadsafe_function, void* data, napi_threadsafe_function_call_mode) {
    std::lock_guard lock(g_mutex);
    g_queued.emplace_back(static_cast<JsClosure*>(data));
    return napi_ok;
  };
  return table;
}

// Runs (or drops unrun) the `n` oldest queued closures, as the JavaScript thread (or a teardown) would.
void take_queued(std::size_t n, bool run) {
  std::vector<std::unique_ptr<JsClosure>> taken;
  {
    std::lock_guard lock(g_mutex);
    for (std::size_t i = 0; i < n && !g_queued.empty(); ++i) {
      taken.push_back(std::move(g_queued.front()));
      g_queued.erase(g_queued.begin());
    }
  }
  for (auto& closure : taken)
    if (run) (*closure)(nullptr);
}

struct DeliveryWindowTest : ::testing::Test {
  testing::ScopedNodeApi host{queuing_host()};
  Channel channel{[] {
                    auto shared = std::make_shared<ChannelShared>();
                    shared->function = std::make_shared<ThreadsafeFunction>();
                    return shared;
                  }(),
                  false};
  ~DeliveryWindowTest() override { take_queued(SIZE_MAX, false); }

  // A producer on the engine that waits for room in `window`; the future is ready once it resumed.
  static std::future<void> wait_for_room(DeliveryWindow& window) {
    auto room = std::make_shared<std::promise<void>>();
    auto resumed = room->get_future();
    engine::runtime::spawn([](DeliveryWindow& w, std::shared_ptr<std::promise<void>> p) -> engine::runtime::Task<void> {
      co_await w.room();
      p->set_value();
    }(window, room)).detach();
    return resumed;
  }
};

// A producer that finds the window full waits, without a thread of its own, until the JavaScript
// thread has run half of it; what was queued keeps its order, and dropped closures leave too.
TEST_F(DeliveryWindowTest, AFullWindowHoldsTheProducerUntilHalfHasRun) {
  DeliveryWindow window(4);
  std::vector<int> ran;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(window.send(channel, [&ran, i](napi_env) { ran.push_back(i); }));
  EXPECT_EQ(window.queued(), 4u);

  auto resumed = wait_for_room(window);
  EXPECT_EQ(resumed.wait_for(50ms), std::future_status::timeout);

  take_queued(1, true);
  EXPECT_EQ(resumed.wait_for(50ms), std::future_status::timeout) << "woken at half the window, not per closure";
  take_queued(1, true);
  EXPECT_EQ(resumed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ran, (std::vector<int>{0, 1}));
  EXPECT_EQ(window.queued(), 2u);

  take_queued(2, false);
  EXPECT_EQ(window.queued(), 0u);
  EXPECT_EQ(ran.size(), 2u);
}

// Two producers share a window (the pump and the wire that hands its pushes over directly): both
// resume when the window has room again, and a closed window (its consumer gone) holds nobody,
// however full it is.
TEST_F(DeliveryWindowTest, EveryWaitingProducerResumesAndAClosedWindowHoldsNone) {
  DeliveryWindow window(4);
  window.enter(4);
  auto first = wait_for_room(window);
  auto second = wait_for_room(window);
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  window.leave(2);
  EXPECT_EQ(first.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(10s), std::future_status::ready) << "a second producer left waiting";

  window.enter(2);
  auto held = wait_for_room(window);
  auto also_held = wait_for_room(window);
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(window.closed());
  window.close();
  EXPECT_TRUE(window.closed());
  EXPECT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(also_held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wait_for_room(window).wait_for(10s), std::future_status::ready) << "a wait after the close";
  window.leave(4);
}

// Items a producer counts itself fill the window beside its closures; the producer is woken once
// the count has fallen to half the limit, however few leaves that took.
TEST_F(DeliveryWindowTest, ItemsEnteredCountUntilTheyLeave) {
  DeliveryWindow window(8);
  window.enter(5);
  ASSERT_TRUE(window.send(channel, [](napi_env) {}));
  window.enter(2);
  EXPECT_EQ(window.queued(), 8u);

  auto resumed = wait_for_room(window);
  EXPECT_EQ(resumed.wait_for(50ms), std::future_status::timeout);

  window.leave(2);  // 6 left: still above half
  take_queued(1, false);  // the closure dropped unrun: 5 left
  EXPECT_EQ(resumed.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(window.queued(), 5u);
  window.leave(5);
  EXPECT_EQ(resumed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(window.queued(), 0u);
}

// A send that the host refuses (the channel closing) is not counted.
TEST_F(DeliveryWindowTest, ARefusedSendLeavesTheWindowAtOnce) {
  NodeApi closing = queuing_host();
  closing.napi_call_threadsafe_function = [](napi_threadsafe_function, void*, napi_threadsafe_function_call_mode) {
    return napi_closing;
  };
  testing::ScopedNodeApi scope(closing);
  DeliveryWindow window(2);
  EXPECT_FALSE(window.send(channel, [](napi_env) {}));
  EXPECT_EQ(window.queued(), 0u);
}

}  // namespace
}  // namespace binding
