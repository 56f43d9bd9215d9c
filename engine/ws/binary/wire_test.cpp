#include <atomic>

#include <gtest/gtest.h>

#include "engine/ws/binary/wire_test_support_impl.h"

namespace engine::ws::binary {
namespace {

using namespace std::chrono_literals;
using mc::testing::QuoteGateway;
using testing::eventually;
using testing::WireUnderTest;

// A connect run that never finishes and counts how often it started and was dropped.
struct HangingRuns {
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> dropped = std::make_shared<std::atomic<int>>(0);

  ConnectRunner runner() const {
    return [started = started, dropped = dropped](WirePtr, std::shared_ptr<SharedOtpSession>) -> runtime::Task<bool> {
      return hang(started, dropped);
    };
  }
  static runtime::Task<bool> hang(std::shared_ptr<std::atomic<int>> started, std::shared_ptr<std::atomic<int>> dropped) {
    struct Count {
      std::shared_ptr<std::atomic<int>> n;
      ~Count() { ++*n; }
    } on_drop{dropped};
    ++*started;
    runtime::Oneshot<int> never;
    (void)co_await never.receiver.receive();
    co_return true;
  }
};

api::http::Result<void> publish(const WirePtr& wire, ConnectionState state) {
  return runtime::run(connection::update_connection_state(wire->connection, state));
}

TEST(WireReceiveTaskTest, EveryStateChangeAbortsTheRunningConnect) {
  log::LogCapture capture;
  HangingRuns runs;
  WireUnderTest w(runs.runner());
  ASSERT_TRUE(publish(w.wire, ConnectionState::Open).has_value());
  ASSERT_TRUE(eventually([&] { return *runs.started == 1; }));
  ASSERT_TRUE(publish(w.wire, ConnectionState::Open).has_value());
  ASSERT_TRUE(eventually([&] { return *runs.started == 2 && *runs.dropped == 1; }));
  ASSERT_TRUE(publish(w.wire, ConnectionState::Closed).has_value());
  ASSERT_TRUE(eventually([&] { return w.ready_count(ConnectionState::Closed) == 1; }));
  EXPECT_TRUE(eventually([&] { return *runs.dropped == 2; }));  // an abort completes on the run's own strand
  EXPECT_EQ(w.ready_count(ConnectionState::Open), 0u);
  EXPECT_TRUE(capture.contains("receive binary ws ready state Open"));
  EXPECT_TRUE(capture.contains("receive binary ws ready state Closed"));
  EXPECT_TRUE(capture.contains("reset otp session"));
}

TEST(WireReceiveTaskTest, DroppingTheReadyReceiverEndsTheTaskAndItsWaiters) {
  log::LogCapture capture;
  QuoteGateway gateway;
  gateway.silent(Command::QuoteDetail);
  WireUnderTest w;
  ASSERT_TRUE(w.open(gateway.url()));
  auto waiting = runtime::start(wire_request(w.wire, Command::QuoteDetail, std::nullopt, Bytes(), Bytes()));
  ASSERT_TRUE(gateway.wait_for_requests(1));
  ASSERT_TRUE(eventually([&] { return w.wire->inflight.size() == 1; }));
  w.ready_drain.abort();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), api::http::timeout_error());
  EXPECT_TRUE(eventually([&] { return capture.contains("exit binary message task"); }));
}

TEST(WireReceiveTaskTest, ReadyReceiverDroppedAtOnce) {
  log::LogCapture capture;
  {
    auto spawned = spawn_binary_wire({}, testing::connect_at_once);
  }
  EXPECT_TRUE(eventually([&] { return capture.contains("exit binary message task"); }));
}

}  // namespace
}  // namespace engine::ws::binary
