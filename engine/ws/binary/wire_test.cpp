#include <atomic>

#include <gtest/gtest.h>

#include "engine/ws/binary/wire_test_support_impl.h"

namespace engine::ws::binary {
namespace {

using namespace std::chrono_literals;
using mc::testing::QuoteGateway;
using testing::count_prefix;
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

// The socket reopens while the wire is ready: a request made before the receive task has seen the
// new Open waits for the new session, instead of going out at once and being ended by that Open.
TEST(WireReceiveTaskTest, ARequestDuringAReopenWaitsForTheNewSession) {
  log::LogCapture capture;
  QuoteGateway gateway;
  gateway.silent(Command::QuoteDetail);
  WireUnderTest w(testing::connect_at_once, WireOptions::Quote, /*take_ready=*/false);
  ASSERT_TRUE(w.open_transport(gateway.url()));
  ASSERT_TRUE(eventually([&] { return w.wire->readiness.borrow().transport != nullptr; }));
  // The ready channel now holds Open: the receive task stops at Reconnecting, before the next Open.
  ASSERT_TRUE(publish(w.wire, ConnectionState::Reconnecting).has_value());
  ASSERT_TRUE(eventually([&] { return capture.contains("receive binary ws ready state Reconnecting"); }));
  ASSERT_TRUE(w.open_transport(gateway.url()));

  auto request = runtime::start(wire_request(w.wire, Command::QuoteDetail, std::nullopt, Bytes(), Bytes()));
  ASSERT_TRUE(eventually([&] { return w.wire->readiness.receiver_count() == 1; }));
  EXPECT_TRUE(gateway.requests(Command::QuoteDetail).empty());
  EXPECT_EQ(w.wire->inflight.size(), 0u);

  w.start_taking_ready();
  ASSERT_TRUE(gateway.wait_for_requests(1));
  const auto sent = gateway.requests(Command::QuoteDetail);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(eventually([&] { return w.wire->inflight.size() == 1; }));
  gateway.respond(Command::QuoteDetail, sent[0].id, mc::testing::GatewayAnswer{.body = "\x08\x01"});
  ASSERT_EQ(request.wait_for(20s), std::future_status::ready);
  auto got = request.get();
  ASSERT_TRUE(got.has_value()) << api::http::api_error_display(got.error());
  EXPECT_EQ(got->body, "\x08\x01");
  EXPECT_EQ(count_prefix(capture, "ws request cancelled"), 0u);
}

// A request that finds a transport but no session fails with 40005 once its time-out has passed,
// or at once when the transport goes; the connect run's own requests do not wait.
TEST(WireReceiveTaskTest, WaitingForTheSessionEnds) {
  runtime::ClockControl clock;
  log::LogCapture capture;
  QuoteGateway gateway;
  HangingRuns runs;
  WireUnderTest w(runs.runner());
  ASSERT_TRUE(w.open_transport(gateway.url()));
  ASSERT_TRUE(eventually([&] { return *runs.started == 1; }));

  const auto armed = runtime::armed_timers();
  auto timed = runtime::start(wire_request(w.wire, Command::QuoteDetail, 5s, Bytes(), Bytes()));
  ASSERT_TRUE(runtime::wait_for_armed_timers(armed + 1));
  clock.advance(5s);
  ASSERT_EQ(timed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(timed.get().error(), api::http::ws_not_ready_error());
  EXPECT_TRUE(capture.contains("ws connect not ready command=19 request_id=1 response_code=-1"));

  auto gone = runtime::start(wire_request(w.wire, Command::QuoteDetail, std::nullopt, Bytes(), Bytes()));
  ASSERT_TRUE(eventually([&] { return w.wire->readiness.receiver_count() == 1; }));
  runtime::run([](WirePtr wire) -> runtime::Task<bool> {
    co_await connection::close_connection_transport(wire->connection);
    co_return true;
  }(w.wire));
  ASSERT_EQ(gone.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(gone.get().error(), api::http::ws_not_ready_error());
  EXPECT_TRUE(gateway.requests(Command::QuoteDetail).empty());

  // The connect run's path goes out on a transport whatever the session.
  ASSERT_TRUE(w.open_transport(gateway.url()));
  ASSERT_TRUE(eventually([&] { return *runs.started == 2; }));  // the receive task has seen the Open
  auto own = runtime::run(
      wire_request(w.wire, Command::Authenticate, std::nullopt, Bytes(), Bytes(), WireGate::Transport));
  EXPECT_TRUE(own.has_value());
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
