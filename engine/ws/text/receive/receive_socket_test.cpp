// The receive task behind a real text socket: the loopback WebSocket server pushes, the plain
// connection core delivers into the task's message channel, events come out in order and a
// private notice reaches a subscriber on the next tick.
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/log/capture.h"
#include "engine/runtime/test_support.h"
#include "engine/runtime/timer.h"
#include "engine/util/base64.h"
#include "engine/util/json/parse.h"
#include "engine/util/json/write.h"
#include "engine/ws/connection/connection.h"
#include "engine/ws/text/packets/dispatch.h"
#include "engine/ws/text/receive/receive_loop.h"
#include "engine/ws/transport/test_support_impl.h"

namespace engine::ws::text {
namespace {

using namespace std::chrono_literals;
using binary::PushEvent;

// A stand-in for the text dispatch: {"t": topic, "d": plain JSON data}; the topic is the type.
std::expected<PushEvent, TextDispatchError> plain_dispatch(std::string text) {
  auto parsed = util::json::parse(text);
  if (!parsed || !parsed->find("t") || !parsed->find("t")->is_string() || !parsed->find("d"))
    return std::unexpected(TextDispatchError{TextDispatchError::Kind::Other, "unreadable"});
  PushEvent e;
  e.type = parsed->find("t")->as_string();
  e.data = *parsed->find("d");
  e.body = std::move(text);
  e.command = binary::Command::other(1001);
  return e;
}

bool private_never_qrn() { return false; }

// A receive task with the given dispatch behind an open text socket on the loopback server, and
// a private-event subscriber made before it starts. Private events never count as QRN here.
class TextReceiveSocketTest : public ::testing::Test {
 protected:
  struct QrnNever {
    QrnNever() { set_qrn_edition_check(&private_never_qrn); }
    ~QrnNever() { set_qrn_edition_check(nullptr); }
  };

  // Starts the task and opens the socket; `id` is then the server's side of the connection.
  void start(decltype(TextHandlers::dispatch) dispatch) {
    const auto timers = runtime::armed_timers();
    TextHandlers handlers;
    handlers.dispatch = std::move(dispatch);
    start_text_receive_task(std::move(ch.messages.receiver), std::move(ch.events.sender), handlers);
    ASSERT_TRUE(runtime::wait_for_armed_timers(timers + 1)) << "the task's tick is armed";

    const auto url = transport::testing::parse_url(server.url("/text"));
    connection::UrlSource source = [url]() -> api::http::AsyncResult<api::http::Url> { co_return url; };
    ASSERT_TRUE(runtime::run(connection::open_websocket(connection, source)).has_value());
    ASSERT_TRUE(server.wait_for_connections(1));
    id = server.connection_ids().at(0);
  }

  // The private notice the next tick hands to the subscriber.
  void expect_account_changed_after_tick() {
    clock.advance(2s);
    std::optional<PrivateEvent> got;
    ASSERT_TRUE(runtime::eventually([&] {
      if (auto v = subscriber.try_receive()) got = *v;
      return got.has_value();
    }));
    EXPECT_EQ(std::get<AccountChanged>(*got), (AccountChanged{"lb", "42"}));
  }

  // Closes the socket and drops the event receiver: the task ends.
  void close_and_expect_exit() {
    runtime::run([](connection::ConnectionPtr c) -> runtime::Task<bool> {
      co_await connection::close_websocket(std::move(c));
      co_return true;
    }(connection));
    { auto gone = std::move(ch.events.receiver); }
    EXPECT_TRUE(runtime::eventually([&] { return capture.contains("exit text message task"); }));
  }

  runtime::ClockControl clock;
  log::LogCapture capture;
  QrnNever qrn_never;
  mc::testing::WsServer server;
  TextChannels ch;
  connection::ConnectionPtr connection =
      connection::new_connection(connection::ConnectionKind::Plain, ch.states.sender, ch.messages.sender);
  runtime::BroadcastReceiver<PrivateEvent> subscriber = subscribe_private_events();
  std::uint64_t id = 0;
};

TEST_F(TextReceiveSocketTest, PushesBecomeEventsInOrderAndPrivateNoticesReachSubscribers) {
  ASSERT_NO_FATAL_FAILURE(start(&plain_dispatch));
  server.send_text(id, R"({"t":"quote/change/ST/HK/700","d":{"id":1}})");
  server.send_binary(id, std::string("\x01\x02", 2));
  server.send_text(id, R"({"t":"err","d":{"c":1}})");
  server.send_text(id, R"({"t":"private","d":{"e":"order_changed","d":{"account_channel":"lb","aaid":"42"}}})");

  std::vector<std::string> types;
  ASSERT_TRUE(runtime::eventually([&] {
    while (auto e = ch.events.receiver.try_receive()) types.push_back(e->type);
    return types.size() >= 3;
  }));
  EXPECT_EQ(types, (std::vector<std::string>{"quote/change/ST/HK/700", "err", "private"}));
  EXPECT_TRUE(capture.contains("text websocket doesn't support binary message"));
  EXPECT_FALSE(subscriber.try_receive()) << "not before the tick";

  ASSERT_NO_FATAL_FAILURE(expect_account_changed_after_tick());
  close_and_expect_exit();
}

// The real dispatch behind the loop, mapped as the module's start-up wiring maps it.
std::expected<PushEvent, TextDispatchError> real_dispatch(std::string text) {
  auto event = packets::text_dispatch(std::move(text));
  if (event) return std::move(*event);
  return std::unexpected(TextDispatchError{TextDispatchError::Kind::MemberInfoMissing,
                                           std::string(packets::MemberInfoMissing::message)});
}

std::string message(std::string_view topic, std::string_view data_json) {
  return fmt::format(R"({{"t":"{}","d":"{}"}})", topic, util::base64_encode(data_json));
}

TEST_F(TextReceiveSocketTest, TheRealDispatchBehindTheSocket) {
  ASSERT_NO_FATAL_FAILURE(start(&real_dispatch));
  server.send_text(id, message("err", R"({"c":301001})"));  // no event: a socket without member info
  server.send_binary(id, std::string("\x01\x02", 2));
  server.send_text(id, message("other/topic", R"({"n":1})"));
  server.send_text(id, "not json at all");
  server.send_text(id, message("private", R"({"e":"order_changed","d":{"account_channel":"lb","aaid":"42"}})"));

  std::vector<PushEvent> events;
  ASSERT_TRUE(runtime::eventually([&] {
    while (auto e = ch.events.receiver.try_receive()) events.push_back(std::move(*e));
    return events.size() >= 3;
  }));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, "other/topic");
  EXPECT_EQ(events[0].command, binary::Command::from_number(1001));
  EXPECT_EQ(util::json::to_text(events[0].data), R"({"n":1})");
  EXPECT_EQ(events[1].type, "unknown");
  EXPECT_EQ(events[1].command, binary::Command::from_number(0));
  EXPECT_EQ(events[1].body, "not json at all");
  EXPECT_EQ(events[2].type, "private");
  EXPECT_TRUE(capture.contains("text websocket connected without member info"));
  EXPECT_TRUE(capture.contains("text websocket doesn't support binary message"));

  ASSERT_NO_FATAL_FAILURE(expect_account_changed_after_tick());
  close_and_expect_exit();
}

}  // namespace
}  // namespace engine::ws::text
