#include "engine/ws/transport/transport.h"

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include <gtest/gtest.h>

#include "engine/api/beacon/channel_impl.h"
#include "engine/log/capture.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/polled_context.h"
#include "engine/runtime/spawn.h"
#include "engine/util/base64.h"
#include "engine/ws/transport/test_support_impl.h"
#include "testing/ws_wire_impl.h"

namespace engine::ws::transport {
namespace {

using namespace testing;
using mc::testing::WsAction;
using mc::testing::WsFrame;
using mc::testing::WsServer;
using mc::testing::WsUpgrade;
using namespace std::chrono_literals;

// One transport over a connection to the loopback server, with the protocol side's receiver.
struct Link {
  WsServer& server;
  std::uint64_t id = 0;
  std::optional<TransportHandle> handle;
  std::optional<runtime::Receiver<TransportEvent>> events;

  explicit Link(WsServer& s, std::size_t event_capacity = event_channel_capacity,
                std::shared_ptr<beacon::ConnectionStats> stats = nullptr, const ConnectOptions& options = {})
      : server(s) {
    auto stream = connect_now(server.url("/"), options);
    EXPECT_TRUE(stream.has_value());
    id = server.connection_ids().back();
    runtime::Channel<TransportEvent> channel(event_capacity);
    events.emplace(std::move(channel.receiver));
    handle.emplace(start_transport(std::move(*stream), std::move(channel.sender), std::move(stats)));
  }

  TransportEvent next() {
    auto e = runtime::run(events->receive());
    EXPECT_TRUE(e.has_value());
    return e.value_or(TransportEvent{});
  }
  bool closed_soon() {
    return eventually([&] { return handle->is_closed(); });
  }
  std::vector<WsFrame> frames(WsFrame::Kind kind) {
    std::vector<WsFrame> out;
    for (auto& f : server.frames(id))
      if (f.kind == kind) out.push_back(f);
    return out;
  }
};

const TransportEvent closed_event = TransportEvent::failure(TransportError::connection_closed());

bool logged(const log::LogCapture& capture, const std::string& line) {
  return eventually([&] { return capture.contains(line); });
}

// A home loop driven by the test's thread, as the host's loop drives the module's.
struct HomeLoop {
  std::unique_ptr<runtime::PolledContext> polled = std::make_unique<runtime::PolledContext>();
  HomeLoop() { polled->make_home(); }
  template <class Done>
  bool drive_until(Done done) {
    for (const auto end = std::chrono::steady_clock::now() + 20s; !done();) {
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{polled->wait_fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) == 1) polled->run_ready();
    }
    return true;
  }
  void spawn(runtime::Task<void> task) { runtime::spawn(polled->io_context().get_executor(), std::move(task)).detach(); }
};

TEST(TransportTest, MessagesBothWaysInOrder) {
  WsServer server;
  server.echo();
  Link link(server);
  for (auto m : {WsMessage::text("one"), WsMessage::binary(std::string("\0\x01two", 5)), WsMessage::text("three")})
    ASSERT_TRUE(runtime::run(link.handle->send(std::move(m))).has_value());
  EXPECT_EQ(link.next(), TransportEvent::text("one"));
  EXPECT_EQ(link.next(), TransportEvent::binary(std::string("\0\x01two", 5)));
  EXPECT_EQ(link.next(), TransportEvent::text("three"));
}

// Sends from tasks on the workers go straight to the socket when the transport is idle and
// through the queue when it is not; either way each sender's messages leave in its order, and a
// close queued after them goes last.
TEST(TransportTest, ConcurrentSendersKeepTheirOrderUpToTheClose) {
  WsServer server;
  Link link(server);
  constexpr int senders = 4;
  constexpr int per_sender = 150;
  auto send_all = [](TransportHandle handle, int sender) -> runtime::Task<bool> {
    for (int i = 0; i < per_sender; ++i) {
      const std::string text = std::to_string(sender) + ":" + std::to_string(i);
      auto m = i % 2 ? WsMessage::binary(text) : WsMessage::text(text);
      if (!co_await handle.send(std::move(m))) co_return false;
      if (i % 50 == 0 && !co_await handle.send(WsMessage::ping("p"))) co_return false;
    }
    co_return true;
  };
  std::vector<std::future<bool>> done;
  for (int k = 0; k < senders; ++k) {
    auto promise = std::make_shared<std::promise<bool>>();
    done.push_back(promise->get_future());
    auto task = [](auto send_all, TransportHandle handle, int k, std::shared_ptr<std::promise<bool>> p) -> runtime::Task<void> {
      p->set_value(co_await send_all(std::move(handle), k));
    };
    runtime::spawn(task(send_all, *link.handle, k, promise)).detach();
  }
  for (auto& d : done) ASSERT_TRUE(d.get());
  ASSERT_TRUE(runtime::run(link.handle->close()).has_value());

  const std::size_t pings = senders * 3;
  ASSERT_TRUE(server.wait_for_frames(senders * per_sender + pings + 1));
  auto frames = server.frames(link.id);
  ASSERT_EQ(frames.size(), senders * per_sender + pings + 1);
  EXPECT_EQ(frames.back().kind, WsFrame::Kind::close);
  std::vector<int> next(senders, 0);
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    const auto& f = frames[i];
    if (f.kind == WsFrame::Kind::ping) continue;
    const auto colon = f.payload.find(':');
    ASSERT_NE(colon, std::string::npos) << f.payload;
    const int sender = std::stoi(f.payload.substr(0, colon));
    const int index = std::stoi(f.payload.substr(colon + 1));
    ASSERT_EQ(index, next.at(sender)) << "sender " << sender;
    EXPECT_EQ(f.kind, index % 2 ? WsFrame::Kind::binary : WsFrame::Kind::text);
    ++next[sender];
  }
  EXPECT_EQ(next, std::vector<int>(senders, per_sender));
}

// A transport opened on a home loop (the main JavaScript thread's, in the module) lives there:
// its task, its reads and its heartbeat timer run on the loop's thread, where sends made there go
// out too. The loop's context may then go with the transport still open, and the handles outlive
// it: the socket closes, and a send or a forced close through a handle afterwards finds nothing.
TEST(TransportTest, OnAHomeLoopItRunsThereAndTheLoopMayGoFirst) {
  if (!runtime::PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  WsServer server;
  server.echo();
  runtime::ClockControl clock;
  HomeLoop loop;
  auto drive_until = [&](auto done) { return loop.drive_until(done); };
  struct Side {
    std::optional<TransportHandle> handle;
    std::optional<runtime::Receiver<TransportEvent>> events;
    std::vector<TransportEvent> got;
    std::vector<std::thread::id> threads;
  } side;
  auto session = [](std::string url, Side* side) -> runtime::Task<void> {
    auto stream = co_await connect_websocket(parse_url(url), ConnectOptions{});
    if (!stream) co_return;
    runtime::Channel<TransportEvent> channel(event_channel_capacity);
    side->events.emplace(std::move(channel.receiver));
    side->handle.emplace(start_transport(std::move(*stream), std::move(channel.sender), nullptr));
    WsMessage one = WsMessage::text("one");
    (void)co_await side->handle->send(std::move(one));
    WsMessage two = WsMessage::text("two");
    (void)co_await side->handle->send(std::move(two));
    for (int i = 0; i < 2; ++i) {
      auto event = co_await side->events->receive();
      side->threads.push_back(std::this_thread::get_id());
      if (event) side->got.push_back(std::move(*event));
    }
  };
  loop.spawn(session(server.url("/"), &side));
  ASSERT_TRUE(drive_until([&] { return side.got.size() == 2; }));
  EXPECT_EQ(side.got, (std::vector<TransportEvent>{TransportEvent::text("one"), TransportEvent::text("two")}));
  EXPECT_EQ(side.threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));

  const std::uint64_t id = server.connection_ids().back();
  server.go_silent(id);
  clock.advance(15s);  // the heartbeat's timer is the loop's
  auto pings = [&] {
    std::size_t n = 0;
    for (const auto& f : server.frames(id)) n += f.kind == WsFrame::Kind::ping ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(drive_until([&] { return pings() == 1; }));

  loop.polled.reset();
  EXPECT_TRUE(server.wait_for_closed(id));
  EXPECT_FALSE(runtime::run(side.handle->send(WsMessage::text("late"))).has_value());
  side.handle->force_close();
  side.handle.reset();
  side.events.reset();
}

// On a home loop the socket's completions run beside the task's strand: frames that find the
// event channel full still wait in the transport, which reads nothing more until the consumer
// makes room, and then every frame arrives once and in order, with reading going on after them.
TEST(TransportTest, OnAHomeLoopFramesKeepTheirOrderThroughAFullEventChannel) {
  if (!runtime::PolledContext::available()) GTEST_SKIP() << "no polled contexts in this build";
  WsServer server;
  struct Side {
    std::optional<TransportHandle> handle;
    std::optional<runtime::Receiver<TransportEvent>> events;
    std::vector<TransportEvent> got;
  } side;
  HomeLoop loop;  // goes before the side's handles, as the module's loop may
  auto open = [](std::string url, Side* side) -> runtime::Task<void> {
    auto stream = co_await connect_websocket(parse_url(url), ConnectOptions{});
    if (!stream) co_return;
    runtime::Channel<TransportEvent> channel(2);
    side->events.emplace(std::move(channel.receiver));
    side->handle.emplace(start_transport(std::move(*stream), std::move(channel.sender), nullptr));
  };
  loop.spawn(open(server.url("/"), &side));
  ASSERT_TRUE(loop.drive_until([&] { return side.handle.has_value(); }));
  const std::uint64_t id = server.connection_ids().back();
  constexpr int count = 200;
  for (int i = 0; i < count; ++i) server.send_text(id, std::to_string(i));
  ASSERT_TRUE(loop.drive_until([&] { return side.events->size() == 2; }));

  auto drain = [](Side* side, std::size_t n) -> runtime::Task<void> {
    while (side->got.size() < n) {
      auto event = co_await side->events->receive();
      if (!event) co_return;
      side->got.push_back(std::move(*event));
    }
  };
  loop.spawn(drain(&side, count + 1));
  server.send_binary(id, "after");
  ASSERT_TRUE(loop.drive_until([&] { return side.got.size() == count + 1; }));
  for (int i = 0; i < count; ++i) ASSERT_EQ(side.got[i], TransportEvent::text(std::to_string(i)));
  EXPECT_EQ(side.got.back(), TransportEvent::binary("after"));
  EXPECT_EQ(side.events->size(), 0u);
}

TEST(TransportTest, HeartbeatScheduleOnASilentPeer) {
  log::LogCapture capture;
  WsServer server;
  runtime::ClockControl clock;
  Link link(server);
  server.go_silent(link.id);

  clock.advance(15s);  // idle exactly 15 s: a heartbeat
  ASSERT_TRUE(eventually([&] { return link.frames(WsFrame::Kind::ping).size() == 1; }));
  EXPECT_TRUE(link.frames(WsFrame::Kind::ping)[0].payload.starts_with("engine-"));
  EXPECT_TRUE(logged(capture, "send heartbeat to websocket (15s)"));

  clock.advance(15s);  // exactly 30 s: another heartbeat, not lost
  ASSERT_TRUE(eventually([&] { return link.frames(WsFrame::Kind::ping).size() == 2; }));
  EXPECT_TRUE(logged(capture, "send heartbeat to websocket (30s)"));
  EXPECT_FALSE(link.handle->is_closed());

  clock.advance(15s);  // 45 s: lost
  ASSERT_TRUE(link.closed_soon());
  EXPECT_TRUE(logged(capture, "websocket lost heartbeat (45s)"));
  EXPECT_EQ(link.next(), closed_event);  // handed up once, at the end
  EXPECT_TRUE(logged(capture, "websocket transport closed"));
  EXPECT_EQ(link.frames(WsFrame::Kind::ping).size(), 2u);
  EXPECT_TRUE(server.wait_for_closed(link.id));
}

TEST(TransportTest, ReceivedFramesResetTheIdleTimeAndPingCommandsMoveItBack) {
  log::LogCapture capture;
  WsServer server;
  runtime::ClockControl clock;
  Link link(server);

  clock.advance(10s);
  server.send_text(link.id, "news");
  EXPECT_EQ(link.next(), TransportEvent::text("news"));
  clock.advance(5s);  // idle 5 s
  ASSERT_TRUE(logged(capture, "check websocket heartbeat (5s)"));
  clock.advance(15s);  // idle 20 s: the heartbeat goes out, the server's pong comes back
  ASSERT_TRUE(logged(capture, "send heartbeat to websocket (20s)"));
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : capture.events())
      if (e.message.starts_with("receive websocket pong message: ")) return true;
    return false;
  }));

  // A ping asked for by the app makes the socket at least 15 s silent at the next tick; the
  // server stays silent, so it is declared lost one tick later.
  server.go_silent(link.id);
  ASSERT_TRUE(runtime::run(link.handle->send(WsMessage::ping("app"))).has_value());
  ASSERT_TRUE(eventually([&] { return link.frames(WsFrame::Kind::ping).size() == 2; }));
  EXPECT_TRUE(logged(capture, "ping websocket asked by app"));
  clock.advance(15s);
  ASSERT_TRUE(logged(capture, "send heartbeat to websocket (30s)"));
  clock.advance(15s);
  ASSERT_TRUE(logged(capture, "websocket lost heartbeat (45s)"));
  EXPECT_TRUE(link.closed_soon());
}

TEST(TransportTest, ControlFramePayloadsAreLogged) {
  log::LogCapture capture;
  WsServer server;
  Link link(server);
  server.ping(link.id, "1700000000000");
  server.ping(link.id, "not a time");
  server.act(link.id, {WsAction::pong("engine-zz")});
  server.send_text(link.id, "after");
  EXPECT_EQ(link.next(), TransportEvent::text("after"));
  const auto base64 = util::base64_encode(std::string_view("not a time"));
  EXPECT_TRUE(logged(capture, "fail to decode ping message: " + base64));
  EXPECT_TRUE(logged(capture, "fail to decode pong message: " + util::base64_encode(std::string_view("engine-zz"))));
  bool decoded = false;
  for (const auto& e : capture.events())
    if (e.message.starts_with("receive websocket ping message: ") && e.message.find(":20.000") != std::string::npos) decoded = true;
  EXPECT_TRUE(decoded);
  // Beast answered the pings with their payloads.
  EXPECT_TRUE(eventually([&] { return link.frames(WsFrame::Kind::pong).size() == 2; }));
}

TEST(TransportTest, CloseByClientWritesQueuedMessagesFirstAndRefusesLaterOnes) {
  log::LogCapture capture;
  WsServer server;
  Link link(server);
  ASSERT_TRUE(runtime::run(link.handle->send(WsMessage::text("a"))).has_value());
  ASSERT_TRUE(runtime::run(link.handle->send(WsMessage::text("b"))).has_value());
  auto closed = runtime::run(link.handle->close());
  EXPECT_TRUE(closed.has_value());
  EXPECT_TRUE(link.handle->is_closed());

  auto refused = runtime::run(link.handle->send(WsMessage::text("late")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().value, WsMessage::text("late"));
  EXPECT_FALSE(runtime::run(link.handle->close()).has_value());

  EXPECT_EQ(link.next(), closed_event);  // the close itself
  EXPECT_EQ(link.next(), closed_event);  // the end
  ASSERT_TRUE(server.wait_for_frames(3));
  auto frames = server.frames(link.id);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload, "a");
  EXPECT_EQ(frames[1].payload, "b");
  EXPECT_EQ(frames[2].kind, WsFrame::Kind::close);
  EXPECT_EQ(frames[2].close_code, std::nullopt);
  EXPECT_TRUE(logged(capture, "close ws transport by client"));
  EXPECT_TRUE(server.wait_for_closed(link.id));
}

TEST(TransportTest, PeerEndings) {
  struct Case {
    const char* name;
    std::vector<WsAction> steps;
    bool socket_error;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"close frame", {WsAction::close(4001, "bye")}, false, "receive websocket close message: Close(code 4001, reason \"bye\")"},
      {"close frame without code", {WsAction::raw(std::string("\x88\x00", 2))}, false, "receive websocket close message: Close(none)"},
      {"dropped socket", {WsAction::drop()}, true, ""},
      {"masked frame", {WsAction::raw(std::string("\x81\x81\x01\x02\x03\x04x", 7))}, true, ""},
      {"reserved bit", {WsAction::raw(std::string("\xc1\x01x", 3))}, true, ""},
      {"control frame over 125 bytes", {WsAction::raw(std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'))}, true, ""},
      {"announced 2^40 bytes", {WsAction::raw(std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10))}, true, ""},
      {"invalid UTF-8 text", {WsAction::raw(std::string("\x81\x02\xc3\x28", 4))}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::LogCapture capture;
    WsServer server;
    Link link(server);
    server.act(link.id, c.steps);
    auto first = link.next();
    ASSERT_EQ(first.kind, TransportEvent::Kind::Error);
    if (c.socket_error) {
      EXPECT_FALSE(first.error.is_connection_closed()) << first.error.text;
      EXPECT_FALSE(first.error.text.empty());
    } else {
      EXPECT_EQ(first, closed_event);
      EXPECT_TRUE(logged(capture, c.log_line));
    }
    EXPECT_EQ(link.next(), closed_event);
    EXPECT_TRUE(link.handle->is_closed());
    // Never read again after the end: the channel ends once the task has gone.
    auto rest = runtime::run(link.events->receive());
    EXPECT_FALSE(rest.has_value());
  }
}

TEST(TransportTest, DroppingEveryHandleEndsTheTask) {
  WsServer server;
  Link link(server);
  link.handle.reset();
  EXPECT_EQ(link.next(), closed_event);
  EXPECT_TRUE(server.wait_for_closed(link.id));
}

TEST(TransportTest, SecretPayloadsStayOutOfTheLog) {
  log::LogCapture capture;
  WsServer server;
  server.echo();
  Link link(server);
  ASSERT_TRUE(runtime::run(link.handle->send(WsMessage::binary("otp=123456").marked_secret())).has_value());
  ASSERT_TRUE(runtime::run(link.handle->send(WsMessage::binary("plain"))).has_value());
  EXPECT_EQ(link.next().data, "otp=123456");
  EXPECT_EQ(link.next().data, "plain");
  EXPECT_TRUE(capture.contains("send message to websocket: [[REDACTED]]"));
  EXPECT_TRUE(capture.contains("send message to websocket: " + util::base64_encode(std::string_view("plain"))));
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find(util::base64_encode(std::string_view("otp=123456"))), std::string::npos);
}

TEST(TransportTest, StalledWriteFailsAfterThirtySeconds) {
  log::LogCapture capture;
  WsServer server;
  runtime::ClockControl clock;
  Link link(server);
  server.act(link.id, {WsAction::stop_reading()});
  // Queue far more than the socket buffers hold, so that one write stays pending while commands are
  // still waiting: the task then never turns to a heartbeat tick, which the moved clock would
  // otherwise make a lost heartbeat. The clock moves until the pending write's limit was armed.
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(runtime::run(link.handle->send(WsMessage::binary(big))).has_value()) << i;
  bool timed_out = false;
  for (int i = 0; i < 400 && !timed_out; ++i) {
    clock.advance(write_time_limit);
    timed_out = eventually([&] { return capture.contains("fail to send message to websocket: write timed out"); }, 50ms);
  }
  ASSERT_TRUE(timed_out);
  auto first = link.next();
  EXPECT_EQ(first, TransportEvent::failure(TransportError::socket("write timed out")));
  EXPECT_TRUE(link.closed_soon());
}

// A send that cannot wait: written or queued while there is room; a full queue or an ended task
// leaves the message with the caller, intact, and a full queue takes it again once it drains.
TEST(TransportTest, TrySendHandsBackWhatItCannotTakeNow) {
  WsServer server;
  Link link(server);
  server.act(link.id, {WsAction::stop_reading()});
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(runtime::run(link.handle->send(WsMessage::binary(big))).has_value()) << i;
  std::size_t queued = 0;
  WsMessage m = WsMessage::text("last");
  TransportHandle::TrySend result = TransportHandle::TrySend::sent;
  for (; queued <= command_channel_capacity + 1; ++queued) {
    m = WsMessage::text(queued == command_channel_capacity + 1 ? "last" : "q");
    result = link.handle->try_send(m);
    if (result != TransportHandle::TrySend::sent) break;
  }
  EXPECT_EQ(result, TransportHandle::TrySend::full);
  EXPECT_LE(queued, command_channel_capacity);
  EXPECT_EQ(m, WsMessage::text("q"));

  link.handle->force_close();
  ASSERT_TRUE(link.closed_soon());
  m = WsMessage::binary("after");
  EXPECT_EQ(link.handle->try_send(m), TransportHandle::TrySend::closed);
  EXPECT_EQ(m, WsMessage::binary("after"));
}

// The limit is one timer for the task's life: when it comes due while a later write is pending,
// that write still gets its own full 30 s.
TEST(TransportTest, AWriteLimitCountsFromThatWritesStart) {
  log::LogCapture capture;
  WsServer server;
  server.echo();
  runtime::ClockControl clock;
  Link link(server);
  // Written at the start: the limit's timer is armed for 30 s from now.
  ASSERT_TRUE(runtime::run(link.handle->send(WsMessage::text("first"))).has_value());
  EXPECT_EQ(link.next(), TransportEvent::text("first"));
  ASSERT_TRUE(server.act(link.id, {WsAction::stop_reading()}));
  clock.advance(20s);
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(runtime::run(link.handle->send(WsMessage::binary(big))).has_value()) << i;
  // 35 s: the timer armed by the first write is due; the pending write is 15 s old.
  clock.advance(15s);
  const std::string timed_out_line = "fail to send message to websocket: write timed out";
  EXPECT_FALSE(eventually([&] { return capture.contains(timed_out_line); }, 100ms));
  bool timed_out = false;
  for (int i = 0; i < 400 && !timed_out; ++i) {
    clock.advance(15s);
    timed_out = eventually([&] { return capture.contains(timed_out_line); }, 50ms);
  }
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(link.next(), TransportEvent::failure(TransportError::socket("write timed out")));
  EXPECT_TRUE(link.closed_soon());
}

TEST(TransportTest, ForceCloseEndsATaskStuckOnAFullEventChannel) {
  WsServer server;
  Link link(server, 1);
  for (int i = 0; i < 5; ++i) server.send_text(link.id, "m" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return link.events->size() == 1; }));
  link.handle->force_close();
  EXPECT_TRUE(server.wait_for_closed(link.id));
  // The socket shuts at once, the task a moment later: drain only after the task has let go of
  // its parked hand-up, or the room made by the drain could still take it.
  ASSERT_TRUE(eventually([&] { return link.handle->is_closed(); }));
  // What it held is dropped: one buffered message, then the channel ends without more.
  EXPECT_EQ(link.next(), TransportEvent::text("m0"));
  EXPECT_FALSE(runtime::run(link.events->receive()).has_value());
  EXPECT_TRUE(link.handle->is_closed());
}

// Frames that find the event channel full wait in the transport, which reads nothing more until
// there is room; drained later, every frame arrives once and in order, and reading goes on.
TEST(TransportTest, FramesKeepTheirOrderThroughAFullEventChannel) {
  WsServer server;
  Link link(server, 2);
  constexpr int count = 200;
  for (int i = 0; i < count; ++i) server.send_text(link.id, std::to_string(i));
  ASSERT_TRUE(eventually([&] { return link.events->size() == 2; }));
  for (int i = 0; i < count; ++i) ASSERT_EQ(link.next(), TransportEvent::text(std::to_string(i)));
  // The channel took one at a time and nothing is left over once drained.
  EXPECT_EQ(link.events->size(), 0u);
  server.send_binary(link.id, "after");
  EXPECT_EQ(link.next(), TransportEvent::binary("after"));
}

// Frames that come in together (one write of the server, or writes back to back) go up once each
// and in order, whatever lies between them: a ping (answered), a text, a fragmented message, and
// a broken frame, which ends the socket after the frames before it.
TEST(TransportTest, FramesThatComeTogetherGoUpInOrder) {
  std::string burst;
  std::vector<TransportEvent> expected;
  for (int i = 0; i < 100; ++i) {
    const std::string data = std::to_string(i) + std::string(static_cast<std::size_t>(i * 7), 'b');
    burst += server_frame(0x82, data);
    expected.push_back(TransportEvent::binary(data));
    if (i == 40) {
      burst += server_frame(0x89, "p") + server_frame(0x81, "text") + server_frame(0x02, "frag") + server_frame(0x80, "ment");
      expected.push_back(TransportEvent::text("text"));
      expected.push_back(TransportEvent::binary("fragment"));
    }
  }
  std::vector<WsAction> one_by_one;
  for (int i = 0; i < 100; ++i) one_by_one.push_back(WsAction::binary(std::to_string(i) + std::string(static_cast<std::size_t>(i * 7), 'b')));
  std::vector<TransportEvent> one_by_one_expected(expected);
  std::erase_if(one_by_one_expected, [](const TransportEvent& e) { return e.data == "text" || e.data == "fragment"; });

  struct Case {
    const char* name;
    bool tls;
    std::vector<WsAction> steps;
    std::vector<TransportEvent> expected;
    bool broken_end;
  };
  const std::vector<Case> cases = {
      {"one write", false, {WsAction::raw(burst)}, expected, false},
      {"one write over TLS", true, {WsAction::raw(burst)}, expected, false},
      {"writes back to back over TLS", true, one_by_one, one_by_one_expected, false},
      {"a masked frame after them", false, {WsAction::raw(burst + std::string("\x82\x81\x01\x02\x03\x04x", 7))}, expected, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestTrust trust;
    std::optional<WsServer> tls_server;
    std::optional<WsServer> plain_server;
    if (c.tls) tls_server.emplace(WsServer::wss());
    else plain_server.emplace();
    WsServer& server = c.tls ? *tls_server : *plain_server;
    Link link(server, event_channel_capacity, nullptr, c.tls ? trust.options : ConnectOptions{});
    server.act(link.id, c.steps);
    for (const auto& e : c.expected) ASSERT_EQ(link.next(), e);
    if (c.broken_end) {
      const auto end = link.next();
      EXPECT_EQ(end.kind, TransportEvent::Kind::Error);
      EXPECT_FALSE(end.error.is_connection_closed());
      EXPECT_EQ(link.next(), closed_event);
      continue;
    }
    // Still reading, and the ping in the middle was answered.
    server.send_binary(link.id, "after");
    EXPECT_EQ(link.next(), TransportEvent::binary("after"));
    if (c.steps.size() == 1) EXPECT_EQ(link.frames(WsFrame::Kind::pong).size(), 1u);
    EXPECT_EQ(link.events->size(), 0u);
  }
}

// Frames written right behind the handshake's answer, in the same write, are not lost to the
// handshake.
TEST(TransportTest, FramesInTheSameWriteAsTheAnswerGoUp) {
  WsServer server;
  const std::string frames = server_frame(0x82, "a") + server_frame(0x81, "b") + server_frame(0x82, "c");
  server.on_upgrade([&](const mc::testing::WsHandshake& h) {
    WsUpgrade u = WsUpgrade::accept();
    u.raw = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            mc::testing::detail::ws_accept_key(h.header("Sec-WebSocket-Key").value_or("")) + "\r\n\r\n" + frames;
    return u;
  });
  auto stream = connect_now(server.url("/"));
  ASSERT_TRUE(stream.has_value());
  runtime::Channel<TransportEvent> channel(event_channel_capacity);
  auto handle = start_transport(std::move(*stream), std::move(channel.sender));
  for (const auto& e : {TransportEvent::binary("a"), TransportEvent::text("b"), TransportEvent::binary("c")})
    EXPECT_EQ(runtime::run(channel.receiver.receive()), std::optional<TransportEvent>(e));
}

// A full event channel stops the reading even when many frames came in one piece: what the
// transport has taken from the socket stays within the channel's room and one read's batch.
TEST(TransportTest, AFullEventChannelStopsReadingFramesThatCameTogether) {
  auto [client, rx] = api::beacon::new_beacon_channel();
  auto stats = beacon::new_connection_stats("127.0.0.1", client, 1);
  WsServer server;
  Link link(server, 2, stats);
  constexpr int count = 300;
  std::string burst;
  for (int i = 0; i < count; ++i) burst += server_frame(0x82, "\x03" + std::to_string(i));
  server.act(link.id, {WsAction::raw(burst)});
  ASSERT_TRUE(eventually([&] { return link.events->size() == 2; }));
  EXPECT_LE(stats->pushes_received.load(), 2u + 1u + 32u);
  for (int i = 0; i < count; ++i) ASSERT_EQ(link.next(), TransportEvent::binary("\x03" + std::to_string(i)));
  EXPECT_EQ(stats->pushes_received.load(), std::uint64_t{count});
  EXPECT_EQ(link.events->size(), 0u);
}

TEST(TransportTest, CountingKindCountsPackets) {
  auto [client, rx] = api::beacon::new_beacon_channel();
  auto stats = beacon::new_connection_stats("127.0.0.1", client, 1);
  WsServer server;
  Link link(server, event_channel_capacity, stats);
  for (std::string m : {std::string("\x02r"), std::string("\x23p"), std::string("\x03p"), std::string("\x01q"), std::string("\x07?")})
    server.send_binary(link.id, m);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(link.next().kind, TransportEvent::Kind::Binary);
  ASSERT_TRUE(runtime::run(link.handle->send(WsMessage::text("t"))).has_value());
  ASSERT_TRUE(runtime::run(link.handle->send(WsMessage::ping("p"))).has_value());
  ASSERT_TRUE(runtime::run(link.handle->send(WsMessage::pong("q"))).has_value());
  ASSERT_TRUE(runtime::run(link.handle->close()).has_value());
  EXPECT_EQ(stats->responses_received.load(), 1u);
  EXPECT_EQ(stats->pushes_received.load(), 2u);
  EXPECT_EQ(stats->data_sent.load(), 1u);
  EXPECT_EQ(stats->ping_sent.load(), 1u);
  EXPECT_EQ(stats->pong_sent.load(), 1u);
}

}  // namespace
}  // namespace engine::ws::transport
