#include "engine/ws/connection/connection.h"

#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/api/beacon/channel_impl.h"
#include "engine/log/capture.h"
#include "engine/runtime/notify.h"
#include "engine/runtime/spawn.h"
#include "engine/runtime/test_support.h"
#include "engine/runtime/timer.h"
#include "engine/ws/connection/backoff.h"
#include "engine/ws/transport/test_support_impl.h"

namespace engine::ws::connection {
namespace {

using namespace std::chrono_literals;
using api::http::ApiError;
using mc::testing::WsServer;
using transport::testing::eventually;
using transport::testing::parse_url;

// Runs a task without a result on the engine runtime and waits for it.
void run_void(runtime::Task<void> task) {
  runtime::run([](runtime::Task<void> t) -> runtime::Task<bool> {
    co_await std::move(t);
    co_return true;
  }(std::move(task)));
}

// A URL source scripted by the test: each call takes the next answer (the last one repeats).
struct ScriptedSource {
  struct State {
    std::mutex mutex;
    std::deque<api::http::Result<api::http::Url>> answers;
    int calls = 0;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  void push(api::http::Result<api::http::Url> answer) {
    std::lock_guard lock(state->mutex);
    state->answers.push_back(std::move(answer));
  }
  int calls() const {
    std::lock_guard lock(state->mutex);
    return state->calls;
  }
  UrlSource source() const {
    return [s = state]() -> api::http::AsyncResult<api::http::Url> {
      std::unique_lock lock(s->mutex);
      ++s->calls;
      auto answer = s->answers.size() > 1 ? std::move(s->answers.front()) : s->answers.front();
      if (s->answers.size() > 1) s->answers.pop_front();
      lock.unlock();
      co_return answer;
    };
  }
};

ApiError general_failure() { return ApiError::other(api::http::ErrorCode::General, "no route"); }
ApiError unauthorized() { return ApiError::http(api::http::HttpError{.status = 401, .message = "Unauthorized"}); }

// The protocol side: drains the state and message channels into lists.
struct ProtocolSide {
  struct Seen {
    std::mutex mutex;
    std::vector<ConnectionState> states;
    std::vector<TransportEvent> messages;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  ConnectionPtr connection;

  explicit ProtocolSide(ConnectionKind kind = ConnectionKind::Plain, std::size_t message_capacity = message_channel_capacity,
                        bool drain_messages = true, transport::ConnectOptions options = {}) {
    runtime::Channel<ConnectionState> states(state_channel_capacity);
    runtime::Channel<TransportEvent> messages(message_capacity);
    connection = new_connection(kind, std::move(states.sender), std::move(messages.sender), std::move(options));
    runtime::spawn(drain_states(std::move(states.receiver), seen)).detach();
    if (drain_messages) runtime::spawn(drain(std::move(messages.receiver), seen)).detach();
    else held_messages.emplace(std::move(messages.receiver));
  }

  static runtime::Task<void> drain_states(runtime::Receiver<ConnectionState> rx, std::shared_ptr<Seen> seen) {
    while (auto s = co_await rx.receive()) {
      std::lock_guard lock(seen->mutex);
      seen->states.push_back(*s);
    }
  }
  static runtime::Task<void> drain(runtime::Receiver<TransportEvent> rx, std::shared_ptr<Seen> seen) {
    while (auto m = co_await rx.receive()) {
      std::lock_guard lock(seen->mutex);
      seen->messages.push_back(std::move(*m));
    }
  }

  std::vector<ConnectionState> states() const {
    std::lock_guard lock(seen->mutex);
    return seen->states;
  }
  bool supervisor_running() const { return connection->supervisor_running.borrow(); }

  // Ends the connection and waits for its supervisor, so nothing of this test logs into the next
  // one. A supervisor in a back-off wait notices only when the wait is over: move the clock.
  ~ProtocolSide() {
    store_connection_state(*connection, ConnectionState::Closed);
    held_messages.reset();
    run_void(close_connection_transport(connection));
    for (int i = 0; i < 100 && supervisor_running(); ++i) {
      if (clock) clock->advance(std::chrono::seconds(15));
      eventually([&] { return !supervisor_running(); }, std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(supervisor_running());
  }

  std::optional<runtime::Receiver<TransportEvent>> held_messages;
  runtime::ClockControl* clock = nullptr;
};

// The connection lines of the log (target engine::ws::connection), in order.
std::vector<std::string> connection_lines(const log::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.target == "engine::ws::connection") out.push_back(e.message);
  return out;
}

bool logged(const log::LogCapture& capture, const std::string& line) {
  return eventually([&] { return capture.contains(line); });
}

std::size_t count_lines(const log::LogCapture& capture, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : capture.events())
    if (e.message.starts_with(prefix)) ++n;
  return n;
}

// The delay of the n-th (0-based) "sleep {} to reconnect" line, once it is there.
std::optional<runtime::Duration> sleep_delay(const log::LogCapture& capture, std::size_t n) {
  std::optional<runtime::Duration> found;
  eventually([&] {
    std::size_t i = 0;
    for (const auto& e : capture.events()) {
      static const std::regex line(R"(^sleep ([0-9.]+)(ms|s) to reconnect$)");
      std::smatch m;
      if (!std::regex_match(e.message, m, line)) continue;
      if (i++ != n) continue;
      const double value = std::stod(m[1]);
      const double ns = m[2] == "s" ? value * 1e9 : value * 1e6;
      found = std::chrono::duration_cast<runtime::Duration>(std::chrono::nanoseconds(static_cast<std::int64_t>(ns + 0.5)));
      return true;
    }
    return false;
  });
  return found;
}

TEST(ConnectionStateTest, UpdatesNeverLeaveClosed) {
  log::LogCapture capture;
  ProtocolSide side;
  auto& c = side.connection;
  EXPECT_EQ(ws_state_code(*c), ConnectionState::Opening);

  struct Step {
    std::optional<ConnectionState> store;  // a direct store before the update
    ConnectionState update;
    bool ok;
    ConnectionState after;
  };
  const std::vector<Step> steps = {
      {std::nullopt, ConnectionState::Reconnecting, true, ConnectionState::Reconnecting},
      {std::nullopt, ConnectionState::Reconnecting, true, ConnectionState::Reconnecting},  // same value: sent again
      {std::nullopt, ConnectionState::Open, true, ConnectionState::Open},
      {std::nullopt, ConnectionState::Closed, true, ConnectionState::Closed},
      {std::nullopt, ConnectionState::Closed, false, ConnectionState::Closed},
      {std::nullopt, ConnectionState::Open, false, ConnectionState::Closed},
      {ConnectionState::Reconnecting, ConnectionState::Open, true, ConnectionState::Open},  // reconnect brings it back
  };
  for (const auto& s : steps) {
    if (s.store) store_connection_state(*c, *s.store);
    auto r = runtime::run(update_connection_state(c, s.update));
    EXPECT_EQ(r.has_value(), s.ok);
    if (!r) {
      EXPECT_EQ(r.error(), api::http::ws_closed_error());
    }
    EXPECT_EQ(ws_state_code(*c), s.after);
  }
  ASSERT_TRUE(eventually([&] { return side.states().size() == 5; }));
  EXPECT_EQ(side.states(), (std::vector<ConnectionState>{ConnectionState::Reconnecting, ConnectionState::Reconnecting,
                                                         ConnectionState::Open, ConnectionState::Closed, ConnectionState::Open}));
  EXPECT_EQ(count_lines(capture, "update ws connection state: "), 5u);
  EXPECT_TRUE(capture.contains("update ws connection state: Reconnecting"));

  c->state.store(7);
  EXPECT_EQ(ws_state_code(*c), ConnectionState::Closed);
  EXPECT_EQ(connection_state_js_name(ConnectionState::Reconnecting), "reconnecting");
}

TEST(ConnectionStateTest, FullChannelHoldsTheUpdateAndAGoneReceiverDoesNot) {
  runtime::Channel<ConnectionState> states(state_channel_capacity);
  runtime::Channel<TransportEvent> messages(1);
  auto c = new_connection(ConnectionKind::Plain, states.sender, messages.sender);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(runtime::run(update_connection_state(c, ConnectionState::Open)));
  auto fifth = runtime::start(update_connection_state(c, ConnectionState::Reconnecting));
  EXPECT_EQ(fifth.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(states.receiver.try_receive().value(), ConnectionState::Open);
  ASSERT_EQ(fifth.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fifth.get().has_value());

  { auto gone = std::move(states.receiver); }
  EXPECT_TRUE(runtime::run(update_connection_state(c, ConnectionState::Open)).has_value());
  EXPECT_EQ(ws_state_code(*c), ConnectionState::Open);
}

TEST(SupervisorTest, SecondSupervisorEndsAtOnce) {
  log::LogCapture capture;
  ProtocolSide side;
  side.connection->supervisor_running.send_replace(true);
  run_void(connection_supervisor(side.connection));
  EXPECT_EQ(connection_lines(capture), std::vector<std::string>{"ws connection supervisor is already running"});
  EXPECT_TRUE(side.supervisor_running());
  EXPECT_TRUE(side.states().empty());
  side.connection->supervisor_running.send_replace(false);
}

TEST(SupervisorTest, ClosedConnectionWithoutTransportStopsAtOnce) {
  log::LogCapture capture;
  ProtocolSide side;
  store_connection_state(*side.connection, ConnectionState::Closed);
  run_void(connection_supervisor(side.connection));
  EXPECT_EQ(connection_lines(capture),
            (std::vector<std::string>{"ws connection supervisor is running", "exit websocket", "ws connection supervisor is exited"}));
  ASSERT_TRUE(eventually([&] { return side.states().size() == 1; }));
  EXPECT_EQ(side.states(), std::vector<ConnectionState>{ConnectionState::Closed});
  EXPECT_FALSE(side.supervisor_running());
}

TEST(SupervisorTest, UnsetUrlSourceStopsTheReconnectTask) {
  log::LogCapture capture;
  ProtocolSide side;
  run_void(reconnect_task(side.connection));
  EXPECT_TRUE(capture.contains("websocket is closed: " + api::http::error_code_message(api::http::ErrorCode::WsClosed)));
  EXPECT_EQ(ws_state_code(*side.connection), ConnectionState::Closed);
  EXPECT_FALSE(side.supervisor_running());
}

TEST(SupervisorTest, ReopensADroppedSocket) {
  log::LogCapture capture;
  WsServer server;
  ProtocolSide side;
  ScriptedSource source;
  source.push(parse_url(server.url("/quotes?otp=secret-token")));
  ASSERT_TRUE(runtime::run(open_websocket(side.connection, source.source())).has_value());
  EXPECT_EQ(ws_state_code(*side.connection), ConnectionState::Open);
  ASSERT_TRUE(eventually([&] { return side.supervisor_running(); }));

  ASSERT_TRUE(server.drop(server.connection_ids().at(0)));
  ASSERT_TRUE(server.wait_for_connections(2));
  ASSERT_TRUE(logged(capture, "update ws connection state: Open"));
  ASSERT_TRUE(eventually([&] { return side.states().size() == 3; }));
  EXPECT_EQ(side.states(), (std::vector<ConnectionState>{ConnectionState::Open, ConnectionState::Reconnecting, ConnectionState::Open}));
  auto lines = connection_lines(capture);
  const std::vector<std::string> want = {"call open websocket",
                                         "update ws connection state: Open",
                                         "ws connection supervisor is running",
                                         "connection is closed",
                                         "update ws connection state: Reconnecting",
                                         "reconnect websocket",
                                         "close transport",  // not logged here: see below
                                         "fail to close old websocket: channel closed",
                                         "update ws connection state: Open"};
  std::vector<std::string> expected = want;
  expected.erase(expected.begin() + 6);
  ASSERT_TRUE(eventually([&] { return connection_lines(capture).size() >= expected.size() + 1; }));
  lines = connection_lines(capture);
  lines.resize(expected.size());
  EXPECT_EQ(lines, expected);
  // The one-time token of the URL never reaches a log line.
  for (const auto& e : capture.events()) EXPECT_EQ(e.message.find("secret-token"), std::string::npos) << e.message;
  EXPECT_TRUE(capture.contains("opening ws transport for ws://127.0.0.1:" + std::to_string(server.port()) + "/quotes"));

  // Messages of the new socket reach the same protocol side.
  server.send_text(server.connection_ids().at(1), "hello again");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(side.seen->mutex);
    for (const auto& m : side.seen->messages)
      if (m == TransportEvent::text("hello again")) return true;
    return false;
  }));

  run_void(close_websocket(side.connection));
  EXPECT_FALSE(side.supervisor_running());
  EXPECT_EQ(ws_state_code(*side.connection), ConnectionState::Closed);
  ASSERT_TRUE(eventually([&] { return side.states().size() == 4; }));
  EXPECT_EQ(side.states().back(), ConnectionState::Closed);
  EXPECT_TRUE(capture.contains("exit websocket"));
}

// True once the supervisor waits on the connection's current transport (its receiver is the only
// one of the interrupt cell).
bool supervisor_watches(const ProtocolSide& side) {
  return eventually([&] { return side.connection->supervisor_running.receiver_count() == 1; });
}

// Opening a live connection again with a new URL source is one attempt: the supervisor, woken by
// the old transport that the open closes, leaves the reopening to that open. A second attempt
// would spend the new URL's single-use token twice, and publish Reconnecting for nothing.
TEST(SupervisorTest, OpeningALiveConnectionAgainMakesOneAttempt) {
  log::LogCapture capture;
  runtime::ClockControl clock;
  WsServer old_server;
  WsServer new_server;
  ProtocolSide side;
  side.clock = &clock;
  ScriptedSource old_source;
  ScriptedSource new_source;
  old_source.push(parse_url(old_server.url("/old")));
  new_source.push(parse_url(new_server.url("/new?otp=one-use")));
  ASSERT_TRUE(runtime::run(open_websocket(side.connection, old_source.source())).has_value());
  ASSERT_TRUE(supervisor_watches(side));

  ASSERT_TRUE(runtime::run(open_websocket(side.connection, new_source.source())).has_value());
  EXPECT_TRUE(old_server.wait_for_closed(old_server.connection_ids().at(0)));
  ASSERT_TRUE(logged(capture, "connection is closed"));
  EXPECT_TRUE(supervisor_watches(side)) << ::testing::PrintToString(connection_lines(capture));
  EXPECT_EQ(new_source.calls(), 1);
  EXPECT_EQ(new_server.handshakes().size(), 1u);
  EXPECT_EQ(old_source.calls(), 1);
  EXPECT_EQ(old_server.handshakes().size(), 1u);
  EXPECT_EQ(count_lines(capture, "reconnect websocket"), 0u);
  EXPECT_TRUE(logged(capture, "ws connection supervisor is already running"));
  ASSERT_TRUE(eventually([&] { return side.states().size() == 2; }));
  EXPECT_EQ(side.states(), (std::vector<ConnectionState>{ConnectionState::Open, ConnectionState::Open}));

  // The supervisor watches the new socket: losing it reopens on the new URL.
  ASSERT_TRUE(new_server.drop(new_server.connection_ids().at(0)));
  ASSERT_TRUE(new_server.wait_for_connections(2));
  EXPECT_EQ(new_source.calls(), 2);
  EXPECT_EQ(old_server.handshakes().size(), 1u);
}

// A new open that fails on a live connection: the old socket is gone, and the supervisor retries
// with the new URL source at once, then backs off.
TEST(SupervisorTest, FailedOpenOfALiveConnectionLeavesTheRetriesToTheSupervisor) {
  log::LogCapture capture;
  runtime::ClockControl clock;
  WsServer server;
  ProtocolSide side;
  side.clock = &clock;
  ScriptedSource old_source;
  ScriptedSource new_source;
  old_source.push(parse_url(server.url("/")));
  new_source.push(std::unexpected(general_failure()));
  ASSERT_TRUE(runtime::run(open_websocket(side.connection, old_source.source())).has_value());
  ASSERT_TRUE(supervisor_watches(side));

  ASSERT_FALSE(runtime::run(open_websocket(side.connection, new_source.source())).has_value());
  ASSERT_TRUE(sleep_delay(capture, 0));
  EXPECT_EQ(new_source.calls(), 2);  // the open, then the supervisor's one attempt before its wait
  EXPECT_EQ(old_source.calls(), 1);
  EXPECT_EQ(count_lines(capture, "reconnect websocket"), 1u);
  EXPECT_EQ(server.handshakes().size(), 1u);
}

// A URL source whose first call answers at once and whose later calls wait for `release()`.
struct HeldSource {
  struct State {
    explicit State(api::http::Url u) : url(std::move(u)) {}
    api::http::Url url;
    runtime::Notify gate;
    std::atomic<int> calls{0};
  };
  std::shared_ptr<State> state;

  explicit HeldSource(api::http::Url url) : state(std::make_shared<State>(std::move(url))) {}
  UrlSource source() const {
    return [s = state]() -> api::http::AsyncResult<api::http::Url> {
      if (++s->calls > 1) co_await s->gate.notified();
      co_return s->url;
    };
  }
  int calls() const { return state->calls.load(); }
  void release() { state->gate.notify_one(); }
};

// A new open while the supervisor is reopening after a real loss is the one attempt: the
// supervisor's attempt, held in its URL source or in its connect, gives up at its next step. It
// never connects when it had not begun to, and its socket never replaces the open's.
TEST(SupervisorTest, AnOpenDuringTheSupervisorsReopenIsTheOneAttempt) {
  enum class HeldIn { url_source, connect };
  for (const HeldIn held_in : {HeldIn::url_source, HeldIn::connect}) {
    SCOPED_TRACE(held_in == HeldIn::url_source ? "held in the URL source" : "held in the connect");
    log::LogCapture capture;
    WsServer old_server;
    WsServer new_server;
    mc::testing::Gate upgrade_gate;
    if (held_in == HeldIn::connect) {
      old_server.on_upgrade([upgrade_gate, n = std::make_shared<std::atomic<int>>(0)](const mc::testing::WsHandshake&) {
        auto upgrade = mc::testing::WsUpgrade::accept();
        if (++*n > 1) upgrade.hold = upgrade_gate;
        return upgrade;
      });
    }
    ProtocolSide side;
    HeldSource old_source(parse_url(old_server.url("/old")));
    ScriptedSource new_source;
    new_source.push(parse_url(new_server.url("/new?otp=one-use")));
    ScriptedSource plain_source;
    plain_source.push(parse_url(old_server.url("/old")));
    UrlSource first = held_in == HeldIn::url_source ? old_source.source() : plain_source.source();
    ASSERT_TRUE(runtime::run(open_websocket(side.connection, std::move(first))).has_value());
    ASSERT_TRUE(supervisor_watches(side));

    // The socket is lost; the supervisor's reopen stops in its URL source or in the upgrade.
    ASSERT_TRUE(old_server.drop(old_server.connection_ids().at(0)));
    if (held_in == HeldIn::url_source)
      ASSERT_TRUE(eventually([&] { return old_source.calls() == 2; }));
    else
      ASSERT_TRUE(old_server.wait_for_handshakes(2));

    ASSERT_TRUE(runtime::run(open_websocket(side.connection, new_source.source())).has_value());
    old_source.release();
    upgrade_gate.open();
    ASSERT_TRUE(supervisor_watches(side)) << ::testing::PrintToString(connection_lines(capture));

    EXPECT_EQ(new_source.calls(), 1);
    EXPECT_EQ(new_server.handshakes().size(), 1u);
    EXPECT_EQ(old_server.handshakes().size(), held_in == HeldIn::url_source ? 1u : 2u);
    // The open's socket is the current one and stays open; the supervisor's (if any) is shut.
    const auto new_id = new_server.connection_ids().at(0);
    EXPECT_FALSE(new_server.is_closed(new_id));
    if (held_in == HeldIn::connect) {
      EXPECT_TRUE(eventually([&] { return old_server.is_closed(old_server.connection_ids().back()); }));
    }
    new_server.send_text(new_id, "from the open's socket");
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(side.seen->mutex);
      for (const auto& m : side.seen->messages)
        if (m == TransportEvent::text("from the open's socket")) return true;
      return false;
    }));
    EXPECT_EQ(ws_state_code(*side.connection), ConnectionState::Open);
    EXPECT_TRUE(capture.contains("reconnect left to the new open"));
  }
}

// A close that lands while an open is connecting: the open finds the connection closed and closes
// the socket it has just installed, and the supervisor it starts ends at once. Nothing stays
// connected at the server and the slot is empty.
TEST(ConnectionTest, AnOpenThatFindsItsConnectionClosedClosesWhatItInstalled) {
  log::LogCapture capture;
  WsServer server;
  mc::testing::Gate upgrade_gate;
  server.on_upgrade([upgrade_gate](const mc::testing::WsHandshake&) {
    auto upgrade = mc::testing::WsUpgrade::accept();
    upgrade.hold = upgrade_gate;
    return upgrade;
  });
  ProtocolSide side;
  ScriptedSource source;
  source.push(parse_url(server.url("/")));
  auto opened = runtime::start(open_websocket(side.connection, source.source()));
  ASSERT_TRUE(server.wait_for_handshakes(1));
  run_void(close_websocket(side.connection));
  upgrade_gate.open();
  ASSERT_EQ(opened.wait_for(20s), std::future_status::ready);
  auto result = opened.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), api::http::ws_closed_error());
  ASSERT_EQ(server.connection_ids().size(), 1u);
  EXPECT_TRUE(server.wait_for_closed(server.connection_ids().at(0)));
  EXPECT_EQ(side.connection->transport.load(), nullptr);
  EXPECT_TRUE(eventually([&] { return !side.supervisor_running() && capture.contains("ws connection supervisor is exited"); }));
  EXPECT_EQ(ws_state_code(*side.connection), ConnectionState::Closed);
}

// The connection comes back, over ws and wss, whichever way its socket was lost.
TEST(SupervisorTest, ComesBackAfterEveryKindOfLoss) {
  enum class Loss { dropped, silent, stalled };
  for (bool tls : {false, true}) {
    for (Loss loss : {Loss::dropped, Loss::silent, Loss::stalled}) {
      SCOPED_TRACE(std::string(tls ? "wss " : "ws ") + std::to_string(static_cast<int>(loss)));
      log::LogCapture capture;
      transport::testing::TestTrust trust;
      runtime::ClockControl clock;
      WsServer server(tls ? WsServer::wss() : WsServer::Options{});
      ProtocolSide side(ConnectionKind::Plain, message_channel_capacity, true, trust.options);
      side.clock = &clock;
      ScriptedSource source;
      source.push(parse_url(server.url("/")));
      ASSERT_TRUE(runtime::run(open_websocket(side.connection, source.source())).has_value());
      const auto first = server.connection_ids().at(0);
      switch (loss) {
        case Loss::dropped: server.drop(first); break;
        case Loss::silent:
          server.go_silent(first);
          // One tick at a time: a tick taken late would move the schedule.
          for (const char* line : {"send heartbeat to websocket (15s)", "send heartbeat to websocket (30s)"}) {
            clock.advance(transport::heartbeat_period);
            ASSERT_TRUE(logged(capture, line));
          }
          clock.advance(transport::heartbeat_period);
          break;
        case Loss::stalled: {
          server.act(first, {mc::testing::WsAction::stop_reading()});
          // Everything queued before the clock moves: with commands waiting, the stuck transport
          // never turns to a heartbeat tick, and nothing reaches the replacement socket.
          const std::string big(1 << 20, 'x');
          for (int i = 0; i < 64; ++i)
            ASSERT_TRUE(runtime::run(send_to_connection(side.connection, WsMessage::binary(big))).has_value()) << i;
          bool timed_out = false;
          for (int i = 0; i < 400 && !timed_out; ++i) {
            clock.advance(transport::write_time_limit);
            timed_out = eventually([&] { return capture.contains("fail to send message to websocket: write timed out"); },
                                   std::chrono::milliseconds(50));
          }
          ASSERT_TRUE(timed_out);
          break;
        }
      }
      ASSERT_TRUE(server.wait_for_connections(2));
      ASSERT_TRUE(eventually([&] { return count_lines(capture, "connection takes ") == 1; }));
      EXPECT_EQ(ws_state_code(*side.connection), ConnectionState::Open);
      EXPECT_TRUE(runtime::run(send_to_connection(side.connection, WsMessage::text("again"))).has_value());
      EXPECT_TRUE(eventually([&] { return server.frames(server.connection_ids().at(1)).size() == 1; }));
    }
  }
}

TEST(SupervisorTest, UnauthorizedUrlSourceStopsForGood) {
  log::LogCapture capture;
  ProtocolSide side;
  ScriptedSource source;
  source.push(std::unexpected(unauthorized()));
  auto opened = runtime::run(open_websocket(side.connection, source.source()));
  ASSERT_FALSE(opened.has_value());
  ASSERT_TRUE(logged(capture, "ws connection supervisor is exited"));
  EXPECT_EQ(count_lines(capture, "user auth error, and no more reconnecting websocket"), 1u);
  EXPECT_EQ(count_lines(capture, "sleep "), 0u);
  EXPECT_EQ(source.calls(), 2);  // the open, then the supervisor's one attempt
  EXPECT_EQ(ws_state_code(*side.connection), ConnectionState::Closed);
  ASSERT_TRUE(eventually([&] { return side.states().size() >= 2; }));
  EXPECT_EQ(side.states(), (std::vector<ConnectionState>{ConnectionState::Reconnecting, ConnectionState::Closed}));
  EXPECT_FALSE(side.supervisor_running());
}

TEST(SupervisorTest, BackoffDelaysThenFifteenSeconds) {
  log::LogCapture capture;
  runtime::ClockControl clock;
  ProtocolSide side;
  side.clock = &clock;
  ScriptedSource source;
  source.push(std::unexpected(general_failure()));
  ASSERT_FALSE(runtime::run(open_websocket(side.connection, source.source())).has_value());
  ASSERT_TRUE(eventually([&] { return source.calls() == 2; }));  // the supervisor retried at once

  for (std::size_t n = 0; n < 12; ++n) {
    auto delay = sleep_delay(capture, n);
    ASSERT_TRUE(delay) << n;
    if (n < 11) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count();
      const std::int64_t base = std::min<std::int64_t>(100 << n, 15000);
      EXPECT_GE(ms, std::max<std::int64_t>(100, base * 71 / 100)) << n;
      EXPECT_LE(ms, std::min<std::int64_t>(15000, base * 129 / 100)) << n;
    } else {
      EXPECT_EQ(*delay, runtime::Duration(15s));  // the twelfth wait
    }
    const int calls = source.calls();
    clock.advance(*delay - 1ms);
    EXPECT_FALSE(eventually([&] { return source.calls() != calls; }, 50ms)) << n;  // 1 ms short: no attempt
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return source.calls() == calls + 1; })) << n;
  }
  EXPECT_EQ(count_lines(capture, "fail to open websocket other"), 0u);
  EXPECT_GE(count_lines(capture, "fail to open websocket "), 12u);

  // The thirteenth wait is armed before its line: only then does moving the clock end it.
  ASSERT_TRUE(sleep_delay(capture, 12));
  store_connection_state(*side.connection, ConnectionState::Closed);
  clock.advance(15s);
  ASSERT_TRUE(logged(capture, "ws connection supervisor is exited"));
}

// Lets the supervisor's settling second pass and waits until it watches its transport; returns
// the time moved.
runtime::Duration let_settle(runtime::ClockControl& clock, ProtocolSide& side) {
  clock.advance(1s);
  EXPECT_TRUE(eventually([&] { return side.connection->supervisor_running.receiver_count() == 1; }));
  return 1s;
}

// A reopen more than 15 s after the previous one starts the back-off afresh; 10 s or exactly
// 15 s keep its count.
TEST(SupervisorTest, BackoffResetsOnlyAfterALongLivedConnection) {
  struct Case {
    std::chrono::seconds gap;
    bool reset;
  };
  for (const auto& c : std::vector<Case>{{10s, false}, {15s, false}, {16s, true}}) {
    SCOPED_TRACE(c.gap.count());
    log::LogCapture capture;
    runtime::ClockControl clock;
    WsServer server;
    ProtocolSide side;
    side.clock = &clock;
    ScriptedSource source;
    const auto ok = parse_url(server.url("/"));
    source.push(std::unexpected(general_failure()));  // the open
    source.push(std::unexpected(general_failure()));  // the supervisor's first attempt
    source.push(std::unexpected(general_failure()));  // its second one
    source.push(ok);                                  // third: open, 2 delays counted
    source.push(ok);                                  // the reopen after the drop
    source.push(std::unexpected(general_failure()));  // and from then on failures
    ASSERT_FALSE(runtime::run(open_websocket(side.connection, source.source())).has_value());
    for (std::size_t n = 0; n < 2; ++n) {
      auto d = sleep_delay(capture, n);
      ASSERT_TRUE(d);
      clock.advance(*d);
    }
    ASSERT_TRUE(server.wait_for_connections(1));
    // The supervisor started at the open; the first reopen came after the two delays (< 15 s).
    ASSERT_TRUE(eventually([&] { return count_lines(capture, "connection takes ") == 1; }));
    const auto settled = let_settle(clock, side);
    clock.advance(c.gap - settled);
    ASSERT_TRUE(server.drop(server.connection_ids().at(0)));
    ASSERT_TRUE(server.wait_for_connections(2));
    ASSERT_TRUE(eventually([&] { return count_lines(capture, "connection takes ") == 2; }));
    EXPECT_TRUE(capture.contains(fmt::format("connection takes {}s after last open", c.gap.count())));
    let_settle(clock, side);
    ASSERT_TRUE(server.drop(server.connection_ids().at(1)));
    auto d = sleep_delay(capture, 2);
    ASSERT_TRUE(d) << ::testing::PrintToString(connection_lines(capture));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
    if (c.reset) {
      EXPECT_LE(ms, 129);
    } else {
      EXPECT_GE(ms, 284);  // attempt 2: 400 ms lowered by at most 29 %
    }
    store_connection_state(*side.connection, ConnectionState::Closed);
    clock.advance(*d);
    ASSERT_TRUE(logged(capture, "ws connection supervisor is exited"));
  }
}

TEST(SupervisorTest, StuckTransportIsForcedClosedAndReplaced) {
  log::LogCapture capture;
  runtime::ClockControl clock;
  WsServer server;
  ProtocolSide side(ConnectionKind::Plain, 1, /*drain_messages=*/false);
  side.clock = &clock;
  ScriptedSource source;
  source.push(parse_url(server.url("/")));
  ASSERT_TRUE(runtime::run(open_websocket(side.connection, source.source())).has_value());
  const auto first = server.connection_ids().at(0);
  for (int i = 0; i < 4; ++i) server.send_text(first, "m" + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return side.held_messages->size() == 1; }));
  // Stuck only once the task waits to hand up the second message: before that it would still take
  // the close command and end normally.
  ASSERT_TRUE(logged(capture, "websocket event channel is full, wait for room"));

  const auto armed = runtime::armed_timers();
  reconnect_websocket(side.connection);
  ASSERT_TRUE(logged(capture, "close transport"));
  // The line comes before the close's time limit is armed, and other timers are armed around it:
  // after the limit, keep nudging the clock until the close gives up.
  ASSERT_TRUE(runtime::wait_for_armed_timers(armed + 1));
  clock.advance(close_old_time_limit);
  ASSERT_TRUE(eventually([&] {
    if (capture.contains("close old websocket timeout")) return true;
    clock.advance(std::chrono::milliseconds(10));
    return false;
  }));
  EXPECT_TRUE(server.wait_for_closed(first));
  ASSERT_TRUE(server.wait_for_connections(2));
  // Only what was buffered before the stall comes from the old socket.
  EXPECT_EQ(runtime::run(side.held_messages->receive()), std::optional(TransportEvent::text("m0")));
  server.send_text(server.connection_ids().at(1), "fresh");
  EXPECT_EQ(runtime::run(side.held_messages->receive()), std::optional(TransportEvent::text("fresh")));
}

TEST(ConnectionTest, SendNeedsALiveTransport) {
  log::LogCapture capture;
  WsServer server;
  server.echo();
  ProtocolSide side;
  auto r = runtime::run(send_to_connection(side.connection, WsMessage::text("x")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), api::http::ws_not_ready_error());
  WsMessage kept = WsMessage::text("x");
  auto tried = try_send_to_connection(*side.connection, kept);
  ASSERT_TRUE(tried.has_value());
  ASSERT_FALSE(tried->has_value());
  EXPECT_EQ(tried->error(), api::http::ws_not_ready_error());
  EXPECT_EQ(count_lines(capture, "fail to send message to connection"), 0u);

  ScriptedSource source;
  source.push(parse_url(server.url("/")));
  ASSERT_TRUE(runtime::run(open_transport(side.connection)).has_value() == false);  // still unset: 40007
  side.connection->auth_url = std::make_shared<const UrlSource>(source.source());
  ASSERT_TRUE(runtime::run(open_transport(side.connection)).has_value());
  EXPECT_TRUE(runtime::run(send_to_connection(side.connection, WsMessage::text("x"))).has_value());
  kept = WsMessage::text("x2");
  tried = try_send_to_connection(*side.connection, kept);
  ASSERT_TRUE(tried.has_value());
  EXPECT_TRUE(tried->has_value());
  auto handle = side.connection->transport.load();
  ASSERT_TRUE(runtime::run(handle->close()).has_value());
  kept = WsMessage::text("y");
  tried = try_send_to_connection(*side.connection, kept);
  ASSERT_TRUE(tried.has_value());
  EXPECT_FALSE(tried->has_value());
  EXPECT_EQ(count_lines(capture, "fail to send message to connection: channel closed"), 1u);
  r = runtime::run(send_to_connection(side.connection, WsMessage::text("y")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), api::http::ws_not_ready_error());
  EXPECT_TRUE(capture.contains("fail to send message to connection: channel closed"));
}

TEST(ConnectionTest, CountingKindReportsItsOpens) {
  auto [telemetry, records] = api::beacon::new_beacon_channel();
  auto previous = api::beacon::replace_global_beacon_client(telemetry);
  runtime::ClockControl clock;
  WsServer server;
  ProtocolSide side(ConnectionKind::Counting);
  side.clock = &clock;
  ScriptedSource source;
  source.push(parse_url(server.url("/")));
  side.connection->auth_url = std::make_shared<const UrlSource>(source.source());
  ASSERT_TRUE(runtime::run(open_transport(side.connection)).has_value());
  ASSERT_TRUE(side.connection->statistics.load());

  mc::testing::Gate never;
  server.on_upgrade([never](const mc::testing::WsHandshake&) {
    auto u = mc::testing::WsUpgrade::accept();
    u.hold = never;
    return u;
  });
  auto pending = runtime::start(open_transport(side.connection));
  ASSERT_TRUE(server.wait_for_handshakes(2));
  clock.advance(transport::connect_deadline);
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), api::http::timeout_error());
  never.open();

  std::vector<std::string> got;
  while (auto m = records.try_receive()) got.push_back(std::get<api::beacon::BeaconSubmit>(*m).data);
  api::beacon::replace_global_beacon_client(previous);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].find(R"("object":1,"ext")"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(R"("object":2,"value":"0")"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find(R"("object":1,"ext")"), std::string::npos) << got[2];
  EXPECT_NE(got[3].find(R"("object":10,"value":"15000","ext":{"code":"499","engine":"1","host":"127.0.0.1","pingPkgNum":"0","pongPkgNum":"0","receivePkgNum":"0","receivePushPkgNum":"0","region":"BJ","sendPkgNum":"0"})"), std::string::npos) << got[3];
}

}  // namespace
}  // namespace engine::ws::connection
